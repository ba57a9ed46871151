#include "console/Application.h"

#include <QApplication>
#include <QFont>
#include <QMessageBox>

namespace upload::console {

QString ApplicationTitleText() {
  return QStringLiteral("多线程网络传输");
}

QStringList SongFamilies() {
  return {QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("AR PL UMing CN"),
          QStringLiteral("Noto Serif CJK SC")};
}

void InitializeApplication(QApplication& app) {
  // The title is the application's name: the default error handler's caption,
  // and on X11 the class of its windows. Not the display name, which Qt would
  // append to every window caption.
  QApplication::setApplicationName(ApplicationTitleText());
  QFont font = app.font();
  font.setFamilies(SongFamilies());
  QApplication::setFont(font);
}

QString ApplicationTitle() {
  return QCoreApplication::applicationName();
}

QString ExceptionText(const std::exception& error) {
  QString text = QString::fromUtf8(error.what());
  if (!text.isEmpty() && text.back() > QLatin1Char('.')) text += QLatin1Char('.');
  return text;
}

void ShowException(const std::exception& error, QWidget* parent) {
  QMessageBox::critical(parent, ApplicationTitle(), ExceptionText(error), QMessageBox::Ok);
}

}  // namespace upload::console
