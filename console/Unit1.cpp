#include "console/Unit1.h"

#include <QChar>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <utility>

#include "console/Application.h"
#include "upload/base/Error.h"

using upload::console::RunHandler;

namespace {

QString CaptionStart() {
  return QStringLiteral("启动服务");
}
QString CaptionStop() {
  return QStringLiteral("中止服务");
}

// The text without leading and trailing blanks and control characters.
QString TrimBlanks(const QString& text) {
  qsizetype first = 0;
  qsizetype last = text.size();
  while (first < last && text.at(first) <= QLatin1Char(' ')) ++first;
  while (last > first && text.at(last - 1) <= QLatin1Char(' ')) --last;
  return text.mid(first, last - first);
}

// The character a key press types into an edit field, as the keyboard sends it
// to the field's key-press handler: printable text, Backspace, Enter and
// Escape. Tab moves the focus, Delete and the cursor keys edit, and Ctrl or
// Meta combinations are shortcuts (copy, paste, select all, undo): none of
// those types a character.
QString TypedText(const QKeyEvent& event) {
  switch (event.key()) {
    case Qt::Key_Backspace: return QStringLiteral("\b");
    case Qt::Key_Return:
    case Qt::Key_Enter: return QStringLiteral("\r");
    case Qt::Key_Escape: return QString(QChar(0x1b));
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Delete: return {};
    default: break;
  }
  if (event.modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) return {};
  const QString text = event.text();
  for (const QChar c : text)
    if (c.category() == QChar::Other_Control) return {};
  return text;
}

}  // namespace

TForm1::TForm1(std::string configPath, QWidget* parent)
    : TForm1(upload::TWindowConfig{std::move(configPath), false}, parent) {}

TForm1::TForm1(upload::TWindowConfig config, QWidget* parent)
    : QWidget(parent),
      FConfig(std::move(config)),
      FService(FConfig.Path, FEvents),
      IdTCPServer1(FService.Server()) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("文件上传服务器"));
  move(318, 204);
  resize(411, 187);
  // Button-face colour; 宋体 (Song-style fallbacks), 12 pixels high.
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, palette.color(QPalette::Button));
  setPalette(palette);
  setAutoFillBackground(true);
  QFont font = this->font();
  font.setFamilies(upload::console::SongFamilies());
  font.setPixelSize(12);
  setFont(font);

  Label1 = new QLabel(QStringLiteral("服务器监听端口："), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(32, 33, 96, 12);

  EdtPort = new QLineEdit(this);
  EdtPort->setObjectName(QStringLiteral("EdtPort"));
  EdtPort->setGeometry(136, 29, 121, 20);
  // Typed characters go through EdtPortKeyPress; an input method would bypass it.
  EdtPort->setAttribute(Qt::WA_InputMethodEnabled, false);
  EdtPort->setAcceptDrops(false);
  EdtPort->installEventFilter(this);

  Button1 = new QPushButton(CaptionStart(), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(80, 96, 75, 30);
  QPalette green = Button1->palette();
  green.setColor(QPalette::Active, QPalette::ButtonText, QColor(0, 128, 0));
  green.setColor(QPalette::Inactive, QPalette::ButtonText, QColor(0, 128, 0));
  Button1->setPalette(green);

  Button2 = new QPushButton(QStringLiteral("端口设置"), this);
  Button2->setObjectName(QStringLiteral("Button2"));
  Button2->setGeometry(280, 24, 75, 30);

  Button3 = new QPushButton(QStringLiteral("退出"), this);
  Button3->setObjectName(QStringLiteral("Button3"));
  Button3->setGeometry(232, 96, 75, 30);

  // Tab order: Button1, Button2, EdtPort, Button3; the first has the focus.
  for (QWidget* control : {static_cast<QWidget*>(Button1), static_cast<QWidget*>(Button2),
                           static_cast<QWidget*>(EdtPort), static_cast<QWidget*>(Button3)})
    control->setFocusPolicy(Qt::StrongFocus);
  setTabOrder(Button1, Button2);
  setTabOrder(Button2, EdtPort);
  setTabOrder(EdtPort, Button3);
  Button1->setFocus();

  connect(Button1, &QPushButton::clicked, this,
          [this] { RunHandler(this, [this] { Button1Click(Button1); }); });
  connect(Button2, &QPushButton::clicked, this,
          [this] { RunHandler(this, [this] { Button2Click(Button2); }); });
  connect(Button3, &QPushButton::clicked, this,
          [this] { RunHandler(this, [this] { Button3Click(Button3); }); });

  // Once a second: the service's own round (the TLS files' ends watched),
  // then the end of a flood told.
  connect(&FFlushTimer, &QTimer::timeout, this, [this] {
    if (FService.Active()) FService.Tick();
    FEvents.FlushDue();
  });
  FFlushTimer.start(1000);

  IdTCPServer1.SetDefaultPort(upload::kDefaultPort);
  FUploadConnect = IdTCPServer1.OnConnect;
  FUploadExecute = IdTCPServer1.OnExecute;
  FUploadDisconnect = IdTCPServer1.OnDisconnect;
  IdTCPServer1.OnConnect = [this](upload::TConnectionThread& AThread) {
    IdTCPServer1Connect(AThread);
  };
  IdTCPServer1.OnExecute = [this](upload::TConnectionThread& AThread) {
    IdTCPServer1Execute(AThread);
  };
  IdTCPServer1.OnDisconnect = [this](upload::TConnectionThread& AThread) {
    IdTCPServer1Disconnect(AThread);
  };
}

// FService, a member, stops the listener and waits for its threads as it goes.
TForm1::~TForm1() = default;

void TForm1::FormShow(QObject*) {
  const upload::TSettings settings = upload::LoadSettings(FConfig.Path);
  EdtPort->setText(QString::fromUtf8(settings["ServerPort"]));
  IdTCPServer1.SetDefaultPort(upload::ParseInteger(EdtPort->text().toStdString()));
}

void TForm1::FormClose(QObject*) {
  FService.Stop();
  Button1->setText(CaptionStart());
}

void TForm1::EdtPortKeyPress(QObject*, QChar& Key) {
  if (Key < QLatin1Char('0') || Key > QLatin1Char('9')) Key = QChar(0);
}

void TForm1::Button1Click(QObject*) {
  if (FService.Active()) {
    // A stop that times out keeps both listeners.
    FService.Stop();
    Button1->setText(CaptionStart());
    return;
  }
  const int port = IdTCPServer1.DefaultPort();
  if (port < 1 || port > 65535)
    throw upload::TError("Port " + std::to_string(port) + " is outside 1 to 65535.");
  // A relative UploadRoot or TransferLog lands in the per-user folder: made
  // private first.
  if (FConfig.PerUser) upload::MakeConfigFolder(FConfig.Path);
  FService.Start({.Port = port, .Root = std::nullopt});
  Button1->setText(CaptionStop());
}

void TForm1::Button2Click(QObject*) {
  const QString text = TrimBlanks(EdtPort->text());
  if (text.isEmpty()) {
    Inform(QStringLiteral("请输入服务器监听端口号！"));
    return;
  }
  if (IdTCPServer1.Active()) {
    Inform(QStringLiteral("请先终止监听服务后，再设置新的端口号！"));
    return;
  }
  const std::string portText = text.toStdString();
  IdTCPServer1.SetDefaultPort(upload::ParseInteger(portText));
  if (FConfig.PerUser) upload::MakeConfigFolder(FConfig.Path);
  upload::SaveServerPort(FConfig.Path, portText);
  Inform(QStringLiteral("端口设置成功！"));
}

void TForm1::Button3Click(QObject*) {
  // Closes the window (FormClose stops the listener) and leaves the event loop.
  QCoreApplication::quit();
}

void TForm1::IdTCPServer1Connect(upload::TConnectionThread& AThread) {
  FUploadConnect(AThread);
}

void TForm1::IdTCPServer1Execute(upload::TConnectionThread& AThread) {
  FUploadExecute(AThread);
}

void TForm1::IdTCPServer1Disconnect(upload::TConnectionThread& AThread) {
  FUploadDisconnect(AThread);
}

void TForm1::Inform(const QString& text) {
  QMessageBox::information(this, QStringLiteral("系统提示"), text, QMessageBox::Ok);
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Shown by the program, not restored by the window system.
  if (!event->spontaneous()) RunHandler(this, [this] { FormShow(this); });
}

void TForm1::closeEvent(QCloseEvent* event) {
  // A listener that cannot be stopped keeps the window open.
  if (RunHandler(this, [this] { FormClose(this); }))
    event->accept();
  else
    event->ignore();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched != EdtPort || event->type() != QEvent::KeyPress)
    return QWidget::eventFilter(watched, event);
  const QString typed = TypedText(*static_cast<QKeyEvent*>(event));
  if (typed.isEmpty()) return false;  // not a character: the field handles the key
  QString kept;
  const bool handled = RunHandler(this, [&] {
    for (QChar key : typed) {
      EdtPortKeyPress(EdtPort, key);
      if (!key.isNull()) kept += key;
    }
  });
  if (!handled || kept.isEmpty()) return true;  // dropped
  if (kept == typed) return false;              // typed as it is
  EdtPort->insert(kept);                        // the handler changed it
  return true;
}
