// The operator window as the operator meets it: the real TForm1 with
// its real server component, driven through its controls under Qt's offscreen
// platform. Message boxes are the real QMessageBox instances, inspected and
// closed by TBoxWatcher while they run.
#include "console/Unit1.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "client/ClientTls.h"
#include "client/TcpClientConnection.h"
#include "console/Application.h"
#include "support/Files.h"
#include "support/LoopbackClient.h"
#include "support/Ports.h"
#include "support/Requests.h"
#include "support/TestCertificates.h"
#include "support/Wait.h"
#include "upload/config/Settings.h"
#include "upload/session/Packet.h"

namespace {

// The title tells the two kinds of box apart: the window's own messages carry kPrompt, those of
// the default error handler carry kTitle, which is also the application's title.
const QString kPrompt = QStringLiteral("系统提示");
const QString kTitle = QStringLiteral("多线程网络传输");
const QString kStart = QStringLiteral("启动服务");
const QString kStop = QStringLiteral("中止服务");

// One message box as it was shown.
struct TBox {
  // The fields are copies, so a test can still read them after the box itself has been closed and
  // destroyed.
  QString Title;
  QString Text;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons Buttons;
};

// Watches for message boxes while it lives: each one that becomes the active
// modal widget is recorded and closed with its OK button. Of watchers that
// live at once, the newest one takes the boxes.
class TBoxWatcher : public QObject {
 public:
  // A modal box blocks the code that opened it but runs an event loop of its own, and this timer
  // fires inside that loop. So the watcher must exist before the click that may open a box;
  // without one the click would not return.
  TBoxWatcher() {
    FLive.append(this);
    connect(&FTimer, &QTimer::timeout, this, &TBoxWatcher::Poll);
    FTimer.start(5);
  }
  // Leaving the list hands the boxes back to the watcher made before this one, if it still lives.
  ~TBoxWatcher() override { FLive.removeOne(this); }
  QList<TBox> Boxes;

 private:
  void Poll() {
    // The list holds at least this watcher, so last() has an element. An older watcher does
    // nothing here, which keeps one box from being counted twice.
    if (FLive.last() != this) return;
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // A box may still be the active modal widget at the next tick, so the one handled last is
    // skipped. FLast is a QPointer and turns null when its box is destroyed; a later box at the
    // same address is therefore taken as new.
    if (!box || !box->isVisible() || box == FLast) return;
    FLast = box;
    // Recorded before the click, because the click ends the box.
    Boxes.append({box->windowTitle(), box->text(), box->icon(), box->standardButtons()});
    // A box without an OK button is rejected instead, so that the test goes on and fails on the
    // recorded buttons rather than hanging.
    if (QAbstractButton* ok = box->button(QMessageBox::Ok))
      ok->click();
    else
      box->reject();
  }
  // Shared by the watchers without a lock: they are made, polled and destroyed on the GUI thread.
  static inline QList<TBoxWatcher*> FLive;
  QTimer FTimer;
  QPointer<QMessageBox> FLast;
};

// A listener of another program on a port of all local addresses.
class TPortHolder {
 public:
  TPortHolder() {
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(FFd, 4);
    socklen_t length = sizeof address;
    getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
  }
  ~TPortHolder() { close(FFd); }
  int Port() const { return FPort; }

 private:
  int FFd = -1;
  int FPort = 0;
};

using testing_support::Code;
using testing_support::FreePort;
using testing_support::ReadFile;
using testing_support::TClient;
using testing_support::WriteFile;

// How long a client waits for a reply or for the server to close.
constexpr int kWaitMs = 5000;

// The temporary client closes its connection on return, so the probe leaves nothing open on the
// client's side.
bool CanConnect(int port) {
  return TClient(port).Connected();
}

std::string ReadAll(const QString& path) {
  return ReadFile(path.toStdString());
}

void WriteAll(const QString& path, const std::string& text) {
  WriteFile(path.toStdString(), text);
}

// GET path from the HTTP listener on port, as HTTP/1.0: the whole answer, or
// why there is none.
std::string HttpGet(int port, const std::string& path) {
  // The server ends an HTTP/1.0 answer by closing, which is what ReadToEnd waits for. Failures
  // come back as text, so a test can print them in place of the answer; Status gives "none" for
  // "not connected".
  TClient http(port);
  if (!http.Connected()) return "not connected";
  http.SendBytes("GET " + path + " HTTP/1.0\r\n\r\n");
  try {
    return http.ReadToEnd(kWaitMs);
  } catch (const testing_support::TNoReply& error) {
    return error.what();
  }
}

// The status code of an HTTP answer.
std::string Status(const std::string& answer) {
  // In "HTTP/1.0 200" the version takes positions 0 to 7, the space 8 and the code 9 to 11, so 12
  // characters are the least that hold a code.
  return answer.starts_with("HTTP/1.") && answer.size() >= 12 ? answer.substr(9, 3) : "none";
}

// The box's fields as one line, for readable failures.
QString Describe(const TBox& box) {
  // Icon and buttons appear as Qt's numbers: an information box with OK alone ends in icon=1
  // buttons=1024.
  return QStringLiteral("[%1] %2 icon=%3 buttons=%4")
      .arg(box.Title, box.Text)
      .arg(int(box.Icon))
      .arg(int(box.Buttons));
}

}  // namespace

// Qt Test runs the private slots as tests, in the order they are declared. init and cleanup run
// around each test and around each row of a data-driven one, whose rows come from the slot of the
// same name ending in _data. The helpers above the slots return bool because QVERIFY only leaves
// the function it stands in: used in the test itself, it ends the test.
class TForm1Test : public QObject {
  Q_OBJECT

 private:
  // Made anew by init and removed with its contents by cleanup. The forms are locals of the tests,
  // so they are gone before their folder is.
  QTemporaryDir* FDir = nullptr;
  QString ConfigPath() const { return FDir->filePath(QStringLiteral("config.ini")); }
  std::string Config() const { return ConfigPath().toStdString(); }

  // Shows the window as the program does and waits until it is up.
  static bool Show(TForm1& form) {
    form.show();
    return QTest::qWaitForWindowExposed(&form);
  }

  static bool IsBox(const TBox& box, const QString& title, const QString& text,
                    QMessageBox::Icon icon) {
    // The buttons must be OK and nothing else; a box offering OK and Cancel does not match.
    const bool same = box.Title == title && box.Text == text && box.Icon == icon &&
                      box.Buttons == QMessageBox::StandardButtons(QMessageBox::Ok);
    // QVERIFY would only report that the expression was false, so the box's real contents are
    // printed here.
    if (!same) qWarning("unexpected box: %s", qPrintable(Describe(box)));
    return same;
  }
  // One of the window's own message boxes.
  static bool IsInfo(const TBox& box, const QString& text) {
    return IsBox(box, kPrompt, text, QMessageBox::Information);
  }
  // The default error handler's box.
  static bool IsError(const TBox& box, const QString& text) {
    return IsBox(box, kTitle, text, QMessageBox::Critical);
  }

  // Types port into the field and presses Button2: the success box, the port set.
  static bool SetPort(TForm1& form, int port) {
    // The watcher has to come first, as click() returns only after the box has been closed. The
    // size is tested before the first box is read, so a missing box gives false and not an access
    // outside the list.
    TBoxWatcher boxes;
    form.EdtPort->setText(QString::number(port));
    form.Button2->click();
    // Compares the server component's port too, since the success box alone would not prove that
    // the number arrived there.
    return boxes.Boxes.size() == 1 && IsInfo(boxes.Boxes[0], QStringLiteral("端口设置成功！")) &&
           form.IdTCPServer1.DefaultPort() == port;
  }

  // Presses Button1 to start: no box, the listener active, the caption changed.
  static bool Start(TForm1& form) {
    TBoxWatcher boxes;
    form.Button1->click();
    // Printed before the result is formed, so that a failed start shows the message it failed
    // with.
    for (const TBox& box : boxes.Boxes) qWarning("unexpected box: %s", qPrintable(Describe(box)));
    return boxes.Boxes.isEmpty() && form.IdTCPServer1.Active() && form.Button1->text() == kStop;
  }

 private slots:
  void initTestCase() {
    // Runs once, before the first test, so the font and the title are in place when the first
    // window is built.
    upload::console::InitializeApplication(*qApp);
    // Closing a window in one test must not end the application for the next.
    QApplication::setQuitOnLastWindowClosed(false);
  }
  void init() {
    FDir = new QTemporaryDir;
    QVERIFY(FDir->isValid());
  }
  void cleanup() {
    delete FDir;
    FDir = nullptr;
  }

  void ApplicationHasTheTitleAndASongFont() {
    QCOMPARE(upload::console::ApplicationTitle(), kTitle);
    // value(0) yields an empty string for an empty list, so a font without families fails the
    // comparison cleanly.
    QCOMPARE(QApplication::font().families().value(0), QStringLiteral("宋体"));
  }

  void LayoutTextsAndColoursFollowTheTable() {
    TForm1 form(Config());
    QVERIFY(Show(form));
    QCOMPARE(form.objectName(), QStringLiteral("Form1"));
    QCOMPARE(form.windowTitle(), QStringLiteral("文件上传服务器"));
    // The window's frame is at 318, 204; the area inside it is 411 x 187.
    QCOMPARE(form.frameGeometry().topLeft(), QPoint(318, 204));
    // size() leaves out the frame that frameGeometry() includes, so position and size are checked
    // against different rectangles.
    QCOMPARE(form.size(), QSize(411, 187));
    QCOMPARE(form.palette().color(QPalette::Window), form.palette().color(QPalette::Button));

    struct TControl {
      QWidget* Widget;
      const char* Name;
      QRect Geometry;
      QString Text;
    };
    // Rectangles are x, y, width and height within the window. EdtPort's text is the default port,
    // which is there only because the window has been shown.
    const TControl controls[] = {
        {form.Label1, "Label1", {32, 33, 96, 12}, QStringLiteral("服务器监听端口：")},
        {form.EdtPort, "EdtPort", {136, 29, 121, 20}, QStringLiteral("60606")},
        {form.Button1, "Button1", {80, 96, 75, 30}, kStart},
        {form.Button2, "Button2", {280, 24, 75, 30}, QStringLiteral("端口设置")},
        {form.Button3, "Button3", {232, 96, 75, 30}, QStringLiteral("退出")},
    };
    for (const TControl& control : controls) {
      QCOMPARE(control.Widget->objectName(), QString::fromLatin1(control.Name));
      QCOMPARE(control.Widget->parentWidget(), &form);
      QCOMPARE(control.Widget->geometry(), control.Geometry);
      QVERIFY(control.Widget->isVisible());
      // Looking the control up by name must lead to the same object as the form's member.
      QCOMPARE(form.findChild<QWidget*>(QString::fromLatin1(control.Name)), control.Widget);
    }
    // Text is read through the members, as TControl holds plain QWidget pointers and QWidget has
    // no text().
    QCOMPARE(form.Label1->text(), controls[0].Text);
    QCOMPARE(form.EdtPort->text(), controls[1].Text);
    QCOMPARE(form.Button1->text(), controls[2].Text);
    QCOMPARE(form.Button2->text(), controls[3].Text);
    QCOMPARE(form.Button3->text(), controls[4].Text);

    // Button1 has green text (clGreen), the others the default.
    QCOMPARE(form.Button1->palette().color(QPalette::Active, QPalette::ButtonText),
             QColor(0, 128, 0));
    QCOMPARE(form.Button1->palette().color(QPalette::Inactive, QPalette::ButtonText),
             QColor(0, 128, 0));
    QVERIFY(form.Button2->palette().color(QPalette::ButtonText) != QColor(0, 128, 0));

    // 宋体 asked for first, 12 pixels high; the font used has every glyph.
    QCOMPARE(form.font().families().value(0), QStringLiteral("宋体"));
    QCOMPARE(form.font().pixelSize(), 12);
    // QFontInfo describes the font really used, which differs from the one asked for when that is
    // not installed. It must then be one of SongFamilies.
    const QString used = QFontInfo(form.font()).family();
    QVERIFY2(upload::console::SongFamilies().contains(used), qPrintable(used));
    const QFontMetrics metrics(form.font());
    // A glyph missing from the font would be drawn as an empty box, so the characters are checked
    // one by one, and below also those of texts that appear only later.
    for (const TControl& control : controls)
      for (const QChar c : control.Text) QVERIFY2(metrics.inFont(c), qPrintable(control.Text));
    for (const QString& text :
         {kStop, kPrompt, kTitle, QStringLiteral("请先终止监听服务后，再设置新的端口号！")})
      for (const QChar c : text) QVERIFY2(metrics.inFont(c), qPrintable(text));
  }

  void TabOrderIsButton1Button2EdtPortButton3() {
    TForm1 form(Config());
    QVERIFY(Show(form));
    QCOMPARE(form.focusWidget(), form.Button1);
    QList<QWidget*> chain;
    // The focus chain is a ring that also holds widgets Tab does not stop at, so these are
    // filtered out by policy. The walk ends on coming back to Button1, and the limit of 10 ends it
    // should the ring not lead back there.
    QWidget* next = form.Button1;
    do {
      if (next->focusPolicy() & Qt::TabFocus) chain.append(next);
      next = next->nextInFocusChain();
    } while (next != form.Button1 && chain.size() < 10);
    QCOMPARE(chain, (QList<QWidget*>{form.Button1, form.Button2, form.EdtPort, form.Button3}));
    QCOMPARE(form.Label1->focusPolicy(), Qt::NoFocus);

    // Tab in the field still moves on: EdtPortKeyPress does not take it.
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.EdtPort->setFocus();
    // From EdtPort the next stop is Button3, by the order just checked.
    QTest::keyClick(form.EdtPort, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form.Button3);
  }

  void FirstStartWithoutConfigUses60606AndWritesNothing() {
    // Made before the form, so a box opened while the window is being built or shown would be
    // recorded too.
    TBoxWatcher boxes;
    TForm1 form(Config());
    QCOMPARE(form.IdTCPServer1.DefaultPort(), 60606);
    // The constructor sets the port but not the text; the field is filled when the window is
    // shown.
    QCOMPARE(form.EdtPort->text(), QString());  // empty at design
    QVERIFY(Show(form));
    QCOMPARE(form.EdtPort->text(), QStringLiteral("60606"));
    QCOMPARE(form.IdTCPServer1.DefaultPort(), 60606);
    QVERIFY(!form.IdTCPServer1.Active());
    QCOMPARE(form.Button1->text(), kStart);
    QVERIFY(boxes.Boxes.isEmpty());
    QVERIFY(!QFile::exists(ConfigPath()));
    form.close();
    QVERIFY(!QFile::exists(ConfigPath()));
  }

  void StoredPortIsShownAndUsed() {
    const int port = FreePort();
    WriteAll(ConfigPath(), "[ServerConfig]\nServerPort=" + std::to_string(port) + "\n");
    TBoxWatcher boxes;
    TForm1 form(Config());
    QVERIFY(Show(form));
    QVERIFY(boxes.Boxes.isEmpty());
    QCOMPARE(form.EdtPort->text(), QString::number(port));
    QCOMPARE(form.IdTCPServer1.DefaultPort(), port);
    QVERIFY(!form.IdTCPServer1.Active());
    // The port read from the file reaches the listener without Button2 being pressed first.
    QVERIFY(Start(form));
    QVERIFY(CanConnect(port));
  }

  void NonIntegerStoredPortShowsTheErrorAndKeeps60606() {
    WriteAll(ConfigPath(), "[ServerConfig]\nServerPort=abc\n");
    TBoxWatcher boxes;
    TForm1 form(Config());
    QVERIFY(Show(form));
    QCOMPARE(boxes.Boxes.size(), 1);
    QVERIFY(IsError(boxes.Boxes[0], QStringLiteral("'abc' is not a valid integer value.")));
    // The program runs on: the window is up, the field shows the text.
    QVERIFY(form.isVisible());
    // The field takes the stored text even though it does not convert, while the port keeps its
    // default. The file is left as it was, so the operator can still see and correct the value.
    QCOMPARE(form.EdtPort->text(), QStringLiteral("abc"));
    QCOMPARE(form.IdTCPServer1.DefaultPort(), 60606);
    QVERIFY(!form.IdTCPServer1.Active());
    QCOMPARE(ReadAll(ConfigPath()), std::string("[ServerConfig]\nServerPort=abc\n"));
  }

  void KeyPressKeepsOnlyDigits() {
    TBoxWatcher boxes;
    TForm1 form(Config());
    QVERIFY(Show(form));
    QLineEdit* edit = form.EdtPort;
    edit->setFocus();
    edit->setText(QStringLiteral("123"));
    edit->setCursorPosition(3);

    // Letters, signs, blanks and Backspace are dropped.
    QTest::keyClicks(edit, QStringLiteral("aZ+-. "));
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClick(edit, Qt::Key_Plus);
    QTest::keyClick(edit, Qt::Key_Minus, Qt::ShiftModifier);
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::keyClick(edit, Qt::Key_Escape);
    QCOMPARE(edit->text(), QStringLiteral("123"));
    QCOMPARE(edit->cursorPosition(), 3);

    // Digits are typed.
    QTest::keyClicks(edit, QStringLiteral("45"));
    QCOMPARE(edit->text(), QStringLiteral("12345"));

    // Delete still edits, and so does typing over a selection.
    edit->setCursorPosition(0);
    QTest::keyClick(edit, Qt::Key_Delete);
    QCOMPARE(edit->text(), QStringLiteral("2345"));
    QTest::keyClick(edit, Qt::Key_Right);
    QTest::keyClick(edit, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(edit, Qt::Key_7);
    QCOMPARE(edit->text(), QStringLiteral("2745"));
    QTest::keyClick(edit, Qt::Key_A,
                    Qt::ControlModifier);  // select all: a shortcut, not a character
    QCOMPARE(edit->selectedText(), QStringLiteral("2745"));
    QTest::keyClick(edit, Qt::Key_9);
    QCOMPARE(edit->text(), QStringLiteral("9"));
    // Backspace is dropped with a single digit in the field as well, so emptying it takes Delete.
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(edit->text(), QStringLiteral("9"));
    QVERIFY(boxes.Boxes.isEmpty());
  }

  void KeyPressHandlerDropsEveryNonDigit() {
    TForm1 form(Config());
    // Calls the handler directly, which takes the character by reference and sets it to null to
    // drop it. The range goes past ASCII to 0x30FF, so digits of other scripts, such as U+0660,
    // must be dropped too; a test with QChar::isDigit would let them through.
    for (char16_t c = 0; c < 0x3100; ++c) {
      QChar key(c);
      form.EdtPortKeyPress(form.EdtPort, key);
      if (c >= u'0' && c <= u'9')
        QCOMPARE(key, QChar(c));
      else
        QVERIFY2(key.isNull(), qPrintable(QString::number(c)));
    }
  }

  void Button2WithTextThatIsNoPortChangesNothing() {
    struct TCase {
      QString Text;
      bool Error;  // the error handler's box; otherwise the prompt's
      QString Message;
    };
    // Blank text is caught before any conversion and gets the window's own prompt. Other text is
    // converted, and a failure there goes to the error handler. setText stands in for pasting, as
    // it does not pass through the key filter.
    const TCase cases[] = {
        {QStringLiteral(" \t "), false, QStringLiteral("请输入服务器监听端口号！")},
        {QStringLiteral("12ab"), true,  // pasted, not typed
         QStringLiteral("'12ab' is not a valid integer value.")},
    };
    for (const TCase& c : cases) {
      // A new window for each case, so its port starts from the default and no case can profit
      // from the one before.
      TForm1 form(Config());
      QVERIFY(Show(form));
      form.EdtPort->setText(c.Text);
      TBoxWatcher boxes;
      form.Button2->click();
      QCOMPARE(boxes.Boxes.size(), 1);
      QVERIFY2(c.Error ? IsError(boxes.Boxes[0], c.Message) : IsInfo(boxes.Boxes[0], c.Message),
               qPrintable(c.Text));
      QCOMPARE(form.IdTCPServer1.DefaultPort(), 60606);
      QVERIFY(!QFile::exists(ConfigPath()));
    }
  }

  void Button2WhileActiveShowsTheSecondMessageAndChangesNothing() {
    const int port = FreePort();
    TForm1 form(Config());
    QVERIFY(Show(form));
    QVERIFY(SetPort(form, port));
    QVERIFY(Start(form));
    // The whole file is kept for comparison, so a refused change may not touch any other part of
    // it either.
    const std::string stored = ReadAll(ConfigPath());

    form.EdtPort->setText(QString::number(FreePort()));
    TBoxWatcher boxes;
    form.Button2->click();
    QCOMPARE(boxes.Boxes.size(), 1);
    QVERIFY(IsInfo(boxes.Boxes[0], QStringLiteral("请先终止监听服务后，再设置新的端口号！")));
    QCOMPARE(form.IdTCPServer1.DefaultPort(), port);
    QCOMPARE(ReadAll(ConfigPath()), stored);
    QVERIFY(form.IdTCPServer1.Active());

    // An empty field gets the first message, active or not.
    form.EdtPort->clear();
    form.Button2->click();
    QCOMPARE(boxes.Boxes.size(), 2);
    QVERIFY(IsInfo(boxes.Boxes[1], QStringLiteral("请输入服务器监听端口号！")));
  }

  void Button2SetsAndStoresThePort() {
    WriteAll(ConfigPath(),
             "; operator's notes\n[ServerConfig]\nUploadRoot=store\nCodePage=UTF-8\n");
    TForm1 form(Config());
    QVERIFY(Show(form));
    // The blanks are trimmed and "07001" is stored, while the port in use is the integer 7001.
    form.EdtPort->setText(QStringLiteral(" 07001 "));
    TBoxWatcher boxes;
    form.Button2->click();
    QCOMPARE(boxes.Boxes.size(), 1);
    QVERIFY(IsInfo(boxes.Boxes[0], QStringLiteral("端口设置成功！")));
    // Leading zeros: the integer is used, the text stored as typed (trimmed).
    QCOMPARE(form.IdTCPServer1.DefaultPort(), 7001);
    // Saving the port replaces or adds that one key: the other settings and the operator's comment
    // have to survive it.
    const upload::TSettings stored = upload::LoadSettings(Config());
    QCOMPARE(stored.ServerPort, std::string("07001"));
    QCOMPARE(stored.UploadRoot, std::string("store"));
    QCOMPARE(stored.CodePage, std::string("UTF-8"));
    QVERIFY(ReadAll(ConfigPath()).find("; operator's notes") != std::string::npos);

    // The next start of the window shows it.
    TForm1 again(Config());
    // The second window reads the file the first one wrote; neither is listening, so they do not
    // compete for the port.
    QVERIFY(Show(again));
    QCOMPARE(again.EdtPort->text(), QStringLiteral("07001"));
    QCOMPARE(again.IdTCPServer1.DefaultPort(), 7001);
  }

  void APerUserConfigIsMadePrivatelyWhenThePortIsSaved() {
    // As installed: a program in a system folder, its settings below XDG_CONFIG_HOME.
    const QString xdg = FDir->filePath(QStringLiteral("xdg"));
    const upload::TWindowConfig config =
        upload::WindowConfigPath("/usr/lib/upload-server-test", xdg.toUtf8().constData(), nullptr);
    const QString perUser = xdg + QStringLiteral("/upload-server/config.ini");
    QCOMPARE(QString::fromStdString(config.Path), perUser);
    const int port = FreePort();
    TForm1 form(config);
    QVERIFY(Show(form));
    // The folder itself must be absent as well, so working out the path and showing the window
    // create nothing.
    QVERIFY(!QFile::exists(xdg));  // nothing written until the port is saved
    QVERIFY(SetPort(form, port));
    QCOMPARE(upload::LoadSettings(config.Path).ServerPort, std::to_string(port));
    for (const QString& folder : {xdg, xdg + QStringLiteral("/upload-server")}) {
      struct stat info {};
      QCOMPARE(stat(folder.toUtf8().constData(), &info), 0);
      // The mask drops the file type bits. Both folders, the outer one too, must be open to their
      // owner only.
      QCOMPARE(info.st_mode & 0777, 0700u);
    }
    // The default UploadRoot, relative, lands beside the file used.
    QVERIFY(Start(form));
    // Read after the start.
    QCOMPARE(QString::fromStdString(form.UploadRoot().Path),
             xdg + QStringLiteral("/upload-server/uploads"));
  }

  void Button2WhenConfigCannotBeWrittenSetsThePortButSaysSo() {
    // For a path given outright the missing folder is not created, unlike the per-user one in the
    // test before.
    const QString missing = FDir->filePath(QStringLiteral("no-such-folder/config.ini"));
    TForm1 form(missing.toStdString());
    QVERIFY(Show(form));
    form.EdtPort->setText(QStringLiteral("7002"));
    TBoxWatcher boxes;
    form.Button2->click();
    QCOMPARE(boxes.Boxes.size(), 1);
    QCOMPARE(boxes.Boxes[0].Title, kTitle);
    QCOMPARE(boxes.Boxes[0].Icon, QMessageBox::Critical);
    // Only the beginning is compared, with the path; the rest of the message is left open.
    QVERIFY2(boxes.Boxes[0].Text.startsWith(QStringLiteral("Cannot write ") + missing),
             qPrintable(boxes.Boxes[0].Text));
    // The port is in use in spite of the failed write, so the listener can still be started on it,
    // but the next start of the window will not know it.
    QCOMPARE(form.IdTCPServer1.DefaultPort(), 7002);
    QVERIFY(!QFile::exists(missing));
  }

  void Button1TogglesAndListensOnThePortSetLast() {
    const int first = FreePort();
    TForm1 form(Config());
    QVERIFY(Show(form));
    QVERIFY(SetPort(form, first));
    // Setting the port does not open it; that takes Button1.
    QVERIFY(!CanConnect(first));

    QVERIFY(Start(form));
    // BoundPort is what the listener really uses, DefaultPort only what the next start will ask
    // for.
    QCOMPARE(form.IdTCPServer1.BoundPort(), first);
    {
      // The hooks serve the connection: a ping is answered.
      TClient client(first);
      QVERIFY(client.Connected());
      QCOMPARE(Code(client.Ask(testing_support::Ping(), kWaitMs)), upload::rpPingAck);
    }

    TBoxWatcher boxes;
    form.Button1->click();
    QVERIFY(boxes.Boxes.isEmpty());
    QVERIFY(!form.IdTCPServer1.Active());
    QCOMPARE(form.Button1->text(), kStart);
    QVERIFY(!CanConnect(first));

    const int second = FreePort();
    QVERIFY(SetPort(form, second));
    QVERIFY(Start(form));
    QVERIFY(CanConnect(second));
    // The old port must not stay open beside the new one after a change.
    QVERIFY(!CanConnect(first));
    form.Button1->click();
    QVERIFY(!form.IdTCPServer1.Active());
    QCOMPARE(form.Button1->text(), kStart);
  }

  void StartOnATakenPortFailsAndTheCaptionStays() {
    // Lives to the end of the test, so the port stays taken while the start is tried.
    TPortHolder taken;
    TForm1 form(Config());
    QVERIFY(Show(form));
    QVERIFY(SetPort(form, taken.Port()));
    TBoxWatcher boxes;
    form.Button1->click();
    QCOMPARE(boxes.Boxes.size(), 1);
    QVERIFY(IsError(boxes.Boxes[0],
                    QStringLiteral("Could not bind socket. Address and port are already in use.")));
    QVERIFY(!form.IdTCPServer1.Active());
    QCOMPARE(form.Button1->text(), kStart);

    // After a failed start, a port set with Button2 is the one the next start uses.
    const int other = FreePort();
    // Works only because the failed start left the component inactive: Button2 refuses a new port
    // while the listener runs.
    QVERIFY(SetPort(form, other));
    QVERIFY(Start(form));
    QVERIFY(CanConnect(other));
  }

  void StartOutsidePortRangeFailsClearly_data() {
    QTest::addColumn<QString>("port");
    QTest::newRow("zero") << QStringLiteral("0");
    QTest::newRow("negative") << QStringLiteral("-1");
    QTest::newRow("above") << QStringLiteral("65536");
  }
  void StartOutsidePortRangeFailsClearly() {
    // Fetches the value of the current row by its column name, so the variable and the column must
    // be called the same.
    QFETCH(QString, port);
    TForm1 form(Config());
    QVERIFY(Show(form));
    form.EdtPort->setText(port);
    TBoxWatcher boxes;
    form.Button2->click();  // no range check here: set and stored as typed
    QCOMPARE(form.IdTCPServer1.DefaultPort(), port.toInt());
    form.Button1->click();
    // One box for Button2 and one for Button1: the range is checked by the start, not when the
    // port is set. For 65536 the first says success, the second that the port is outside 1 to
    // 65535.
    QCOMPARE(boxes.Boxes.size(), 2);
    QVERIFY(IsInfo(boxes.Boxes[0], QStringLiteral("端口设置成功！")));
    QVERIFY(IsError(boxes.Boxes[1], QStringLiteral("Port %1 is outside 1 to 65535.").arg(port)));
    QVERIFY(!form.IdTCPServer1.Active());
    QCOMPARE(form.Button1->text(), kStart);
  }

  // The settings are well-formed lines with values the start cannot use; named is the part of the
  // message that must point the operator to the key.
  void StartWithABadSettingFailsNamingIt_data() {
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("named");
    QTest::newRow("code page") << QStringLiteral("CodePage=EBCDIC")
                               << QStringLiteral("CodePage 'EBCDIC'");
    QTest::newRow("transfer log that cannot be opened")
        << QStringLiteral("TransferLog=no/such/folder/xferlog") << QStringLiteral("TransferLog");
    QTest::newRow("guard") << QStringLiteral("MinFreeSpace=5 percent")
                           << QStringLiteral("MinFreeSpace '5 percent'");
    QTest::newRow("metrics listener") << QStringLiteral("MetricsListen=localhost:9606")
                                      << QStringLiteral("MetricsListen 'localhost:9606'");
  }
  void StartWithABadSettingFailsNamingIt() {
    QFETCH(QString, config);
    QFETCH(QString, named);
    WriteAll(ConfigPath(), "[ServerConfig]\n" + config.toStdString() + "\n");
    TForm1 form(Config());
    QVERIFY(Show(form));
    // SetPort passing shows that the bad value is not reported yet at this point, and that saving
    // the port does not stumble over it.
    QVERIFY(SetPort(form, FreePort()));
    TBoxWatcher boxes;
    form.Button1->click();
    QCOMPARE(boxes.Boxes.size(), 1);
    QCOMPARE(boxes.Boxes[0].Icon, QMessageBox::Critical);
    // Looks for the key, and in most rows its value, within the message, so the wording around
    // them may change.
    QVERIFY2(boxes.Boxes[0].Text.contains(named), qPrintable(boxes.Boxes[0].Text));
    QVERIFY(!form.IdTCPServer1.Active());
    QCOMPARE(form.Button1->text(), kStart);
  }

  void TheMetricsListenerStartsAndStopsWithTheListener() {
    const int metricsPort = FreePort();
    WriteAll(ConfigPath(),
             "[ServerConfig]\nMetricsListen=127.0.0.1:" + std::to_string(metricsPort) + "\n");
    const int port = FreePort();
    TForm1 form(Config());
    QVERIFY(Show(form));
    QVERIFY(SetPort(form, port));
    QVERIFY(!CanConnect(metricsPort));
    // Stopped by Button1 first, then by closing the window; each stop frees
    // the port for the next start.
    for (const bool byClosing : {false, true}) {
      // The second pass starts again with the settings of the first, which works only if the stop
      // released both ports.
      QVERIFY(Start(form));
      TClient client(port);
      QVERIFY(client.Connected());
      // The reply proves that the server has taken the connection in, so the count read below is
      // already 1.
      QCOMPARE(Code(client.Ask(testing_support::Ping(), kWaitMs)), upload::rpPingAck);
      const std::string metrics = HttpGet(metricsPort, "/metrics");
      // The line breaks on both sides make this match a whole line; without the last one a count
      // of 10 would match too. The HTTP request itself is not counted as a connection.
      QVERIFY2(Status(metrics) == "200" &&
                   metrics.find("\nupload_connections_open 1\n") != std::string::npos,
               metrics.c_str());
      const std::string uploads = HttpGet(metricsPort, "/uploads");
      QVERIFY2(Status(uploads) == "200" &&
                   uploads.find("{\"client\":\"127.0.0.1\"") != std::string::npos,
               uploads.c_str());
      TBoxWatcher boxes;
      if (byClosing)
        QVERIFY(form.close());
      else
        form.Button1->click();
      // The client is still connected at this point, so the stop has to end its connection without
      // an error.
      QVERIFY(boxes.Boxes.isEmpty());
      QVERIFY(!form.IdTCPServer1.Active());
      QVERIFY(!CanConnect(metricsPort));
    }
  }

  // A taken port, the server's or the metrics listener's, is an error box,
  // and neither listens.
  void StartWithEitherPortTakenStartsNeither_data() {
    QTest::addColumn<bool>("metricsTaken");
    QTest::newRow("metrics port") << true;
    QTest::newRow("server port") << false;
  }
  void StartWithEitherPortTakenStartsNeither() {
    QFETCH(bool, metricsTaken);
    TPortHolder taken;
    // One of the two ports is the holder's and the other is free, so a start fails at exactly one
    // listener.
    const int port = metricsTaken ? FreePort() : taken.Port();
    const int metricsPort = metricsTaken ? taken.Port() : FreePort();
    WriteAll(ConfigPath(),
             "[ServerConfig]\nMetricsListen=127.0.0.1:" + std::to_string(metricsPort) + "\n");
    TForm1 form(Config());
    QVERIFY(Show(form));
    QVERIFY(SetPort(form, port));
    TBoxWatcher boxes;
    form.Button1->click();
    QCOMPARE(boxes.Boxes.size(), 1);
    QVERIFY(IsError(
        boxes.Boxes[0],
        metricsTaken
            ? QStringLiteral("MetricsListen: could not bind 127.0.0.1:%1: Address "
                             "already in use.")
                  .arg(metricsPort)
            : QStringLiteral("Could not bind socket. Address and port are already in use.")));
    QVERIFY(!form.IdTCPServer1.Active());
    QCOMPARE(form.Button1->text(), kStart);
    // Probes the port that is not held: the holder accepts connections on its own port, so a probe
    // there would prove nothing. A listener opened before the other one failed must have been
    // closed again.
    QVERIFY(!CanConnect(metricsTaken ? port : metricsPort));
  }

  // The window reads every setting upload-serverd does: a TlsPort in
  // config.ini opens the TLS port beside the window's own, and the start and
  // stop go as without it.
  void ATlsPortInTheSettingsServesTls() {
    // Writes its files into the folder of config.ini, which is why the settings can name them
    // without a path.
    const testing_support::TTestPki pki(FDir->path().toStdString());
    const int tlsPort = FreePort();
    WriteAll(ConfigPath(), "[ServerConfig]\nTlsPort=" + std::to_string(tlsPort) +
                               "\nTlsCertificate=server.pem\nTlsKey=server.key\n");
    const int port = FreePort();
    TForm1 form(Config());
    QVERIFY(Show(form));
    QVERIFY(SetPort(form, port));
    QVERIFY(Start(form));
    QCOMPARE(form.IdTCPServer1.BoundTlsPort(), tlsPort);
    {
      // The client is given the test CA and the name localhost, as it connects by address. tls is
      // declared before the connection that points to it, so it is destroyed after it.
      upload::client::TClientTls tls({pki.Ca().string(), "", "", "localhost"});
      upload::client::TTcpClientConnection connection("127.0.0.1",
                                                      static_cast<std::uint16_t>(tlsPort), &tls);
      upload::THeader ping;
      ping.Command = upload::cmdPing;
      connection.SendRequest(ping, nullptr);
      QCOMPARE(connection.ReadReply().Command, upload::rpPingAck);
      // Accepts whichever TLS 1.x version the two sides settle on.
      QVERIFY(tls.Summary().Version.starts_with("TLSv1."));
    }
    // The plain port goes on serving beside the TLS port. This client stays connected, so the stop
    // below also has to end an open connection.
    TClient plain(port);
    QCOMPARE(Code(plain.Ask(testing_support::Ping(), kWaitMs)), upload::rpPingAck);
    TBoxWatcher boxes;
    form.Button1->click();
    QVERIFY(boxes.Boxes.isEmpty());
    QVERIFY(!CanConnect(tlsPort));
    QCOMPARE(form.Button1->text(), kStart);
  }

  void UploadsAreWrittenToTheTransferLog() {
    WriteAll(ConfigPath(), "[ServerConfig]\nUploadRoot=store\nTransferLog=xferlog\n");
    const int port = FreePort();
    TForm1 form(Config());
    QVERIFY(Show(form));
    QVERIFY(SetPort(form, port));
    QVERIFY(Start(form));
    TClient client(port);
    QVERIFY(client.Connected());
    using namespace testing_support;
    QCOMPARE(Code(client.Ask(BeginFile("a b.txt", 2), kWaitMs)), upload::rpFileReady);
    QCOMPARE(Code(client.Ask(Chunk(1, 1, "ok"), kWaitMs)), upload::rpAllReceived);
    client.Send(EndFile());
    // Waiting for the server to close makes sure the upload has ended before the log is read.
    QVERIFY(client.ClosedByServer(kWaitMs));
    const std::string log = ReadAll(FDir->filePath(QStringLiteral("xferlog")));
    // The search starts at the address and leaves out the time fields before it, which change from
    // run to run. The space in "a b.txt" is written as an underscore, because spaces separate the
    // fields of a line.
    QVERIFY2(
        log.find(" 127.0.0.1 2 /a_b.txt b _ i a anonymous upload 0 * c\n") != std::string::npos,
        log.c_str());
  }

  void TheGuardsApplyWhileItRuns() {
    WriteAll(ConfigPath(), "[ServerConfig]\nMaxConnections=1\nMaxFileSize=1K\n");
    const int port = FreePort();
    TForm1 form(Config());
    QVERIFY(Show(form));
    QVERIFY(SetPort(form, port));
    QVERIFY(Start(form));
    using namespace testing_support;
    TClient first(port);
    QVERIFY(first.Connected());
    // The reply shows that the first connection is counted; without waiting for it, the second
    // could be the one let in.
    QCOMPARE(Code(first.Ask(Ping(), kWaitMs)), upload::rpPingAck);
    TClient second(port);  // over MaxConnections: closed at once
    second.Send(Ping());
    QVERIFY(second.ClosedByServer(kWaitMs));
    // 1K is 1024 bytes, so a declared size of 1025 is one byte too many. The refusal comes on the
    // announcement, before any data is sent.
    first.Send(BeginFile("big.bin", 1025));  // over MaxFileSize
    QVERIFY(first.ClosedByServer(kWaitMs));
    QVERIFY(!QFile::exists(FDir->filePath(QStringLiteral("uploads/big.bin"))));
  }

  void UploadsWorkWhileItRuns() {
    WriteAll(ConfigPath(), "[ServerConfig]\nUploadRoot=store\n");
    const int port = FreePort();
    TForm1 form(Config());
    QVERIFY(Show(form));
    QVERIFY(SetPort(form, port));
    QVERIFY(Start(form));
    // The relative UploadRoot is resolved against the folder of config.ini and not the working
    // directory.
    QCOMPARE(QString::fromStdString(form.UploadRoot().Path),
             FDir->filePath(QStringLiteral("store")));

    const std::string content = "uploaded through the window\n";
    TClient client(port);
    QVERIFY(client.Connected());
    using namespace testing_support;
    QCOMPARE(Code(client.Ask(MakeDir("D:\\incoming\\"), kWaitMs)), upload::rpDirReady);
    // The size announced, 28 bytes, is what the single chunk delivers, so the reply to it is
    // already rpAllReceived.
    QCOMPARE(Code(client.Ask(BeginFile("a.txt", std::uint32_t(content.size())), kWaitMs)),
             upload::rpFileReady);
    QCOMPARE(Code(client.Ask(Chunk(1, 1, content), kWaitMs)), upload::rpAllReceived);
    client.Send(EndFile());
    QVERIFY(client.ClosedByServer(kWaitMs));  // the server completes the file and closes
    QCOMPARE(ReadAll(FDir->filePath(QStringLiteral("store/D/incoming/a.txt"))), content);
  }

  void StopThatTimesOutKeepsTheListenerActive() {
    const int port = FreePort();
    TForm1 form(Config());
    QVERIFY(Show(form));
    QVERIFY(SetPort(form, port));
    // A connection thread that does not end until released.
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    // Takes the place of the handler that would serve the connection, so the thread ignores the
    // stop request. The limit of 30 seconds lets it end even if the flag is not set.
    form.IdTCPServer1.OnExecute = [&](upload::TConnectionThread&) {
      entered = true;
      testing_support::WaitUntil([&] { return release.load(); }, std::chrono::seconds(30));
    };
    form.IdTCPServer1.SetStopTimeout(std::chrono::milliseconds(200));
    QVERIFY(Start(form));
    TClient client(port);
    QVERIFY(client.Connected());
    // The stop can only time out once the handler is really running; this waits for it while
    // events are processed.
    QTRY_VERIFY(entered.load());

    TBoxWatcher boxes;
    form.Button1->click();
    QCOMPARE(boxes.Boxes.size(), 1);
    QVERIFY(IsError(boxes.Boxes[0], QStringLiteral("Terminate Thread Timeout.")));
    // After the timeout the state and the caption still say active, so Button1 remains a stop
    // button and the stop can be tried again.
    QVERIFY(form.IdTCPServer1.Active());
    QCOMPARE(form.Button1->text(), kStop);

    // Closing the window fails the same way, and the window stays.
    form.close();
    // The same watcher goes on counting, so the second box is the one from closing.
    QCOMPARE(boxes.Boxes.size(), 2);
    QVERIFY(IsError(boxes.Boxes[1], QStringLiteral("Terminate Thread Timeout.")));
    QVERIFY(form.isVisible());

    // With the thread free to end, the repeated stop succeeds. The count staying at 2 shows that
    // it raised no further box.
    release = true;
    form.Button1->click();
    QCOMPARE(boxes.Boxes.size(), 2);
    QVERIFY(!form.IdTCPServer1.Active());
    QCOMPARE(form.Button1->text(), kStart);
  }

  void ClosingTheWindowStopsTheListener() {
    const int port = FreePort();
    TForm1 form(Config());
    QVERIFY(Show(form));
    QVERIFY(SetPort(form, port));
    QVERIFY(Start(form));
    TClient client(port);
    QVERIFY(client.Connected());
    TBoxWatcher boxes;
    QVERIFY(form.close());
    QVERIFY(boxes.Boxes.isEmpty());
    QVERIFY(!form.isVisible());
    QVERIFY(!form.IdTCPServer1.Active());
    // Checked right after close() returns: the stop waits for the connections to end and does not
    // leave them behind.
    QCOMPARE(form.IdTCPServer1.ConnectionCount(), std::size_t(0));
    QVERIFY(!CanConnect(port));
    QVERIFY(client.ClosedByServer(kWaitMs));  // its connection was closed
  }

  void DestroyingTheWindowStopsTheListener() {
    const int port = FreePort();
    {
      // The block ends the window's life without close(), so the destructor alone has to stop the
      // listener.
      TForm1 form(Config());
      QVERIFY(Show(form));
      QVERIFY(SetPort(form, port));
      QVERIFY(Start(form));
      QVERIFY(CanConnect(port));
    }
    QVERIFY(!CanConnect(port));
  }

  void Button3EndsTheApplication() {
    const int port = FreePort();
    TForm1 form(Config());
    QVERIFY(Show(form));
    QVERIFY(SetPort(form, port));
    QVERIFY(Start(form));
    // The click is queued and runs once exec() has started its event loop; a request to end made
    // before that would be lost. As initTestCase turned off quitting with the last window, the
    // button itself has to end the application.
    QTimer::singleShot(0, form.Button3, &QPushButton::click);
    QTimer guard;  // should the application not end
    guard.setSingleShot(true);
    // The exit code 3 differs from the expected 0, so an application that does not end fails the
    // test after 10 seconds and does not hang it.
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(3); });
    guard.start(10000);
    TBoxWatcher boxes;
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(boxes.Boxes.isEmpty());
    // Ending the application must also close the window and stop the listener; leaving the event
    // loop alone would do neither while the form still lives.
    QVERIFY(!form.isVisible());
    QVERIFY(!form.IdTCPServer1.Active());
    QVERIFY(!CanConnect(port));
  }
};

// The generated main builds the QApplication before the test object runs, so qApp is valid in
// initTestCase. The moc output is included below because a class with Q_OBJECT that is defined in
// a source file needs it in the same file.
QTEST_MAIN(TForm1Test)
#include "Unit1_test.moc"
