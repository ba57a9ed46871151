// The application object's part of the operator console: its title,
// its font, and its default error handler, which shows an error that leaves an
// event handler in a box titled with the application title. Project1 sets the
// application up; TForm1 runs its handlers through RunHandler so that no
// exception ever reaches Qt. Main thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <exception>
#include <stdexcept>

class QApplication;
class QWidget;

namespace upload::console {

// "多线程网络传输".
QString ApplicationTitleText();

// The font families asked for, in order: "宋体" first, then Song-style CJK
// fonts that Debian installs (fonts-arphic-uming), so that the Chinese texts
// have glyphs where 宋体 is missing.
QStringList SongFamilies();

// Sets the application title and the application font (the families above,
// at the platform's size). Project1 calls it before it creates Form1.
void InitializeApplication(QApplication& app);

// The application title as the application object holds it.
QString ApplicationTitle();

// The text the default error handler shows: the error's message, with a final
// period added when it ends in a character above '.'.
QString ExceptionText(const std::exception& error);

// The default error handler: a modal box with the application title, the error
// icon, the message of ExceptionText and an OK button. Returns when it is closed.
void ShowException(const std::exception& error, QWidget* parent = nullptr);

// Runs handler; an exception that leaves it is shown by ShowException and goes
// no further. Returns false when one did.
template <class THandler>
bool RunHandler(QWidget* parent, THandler&& handler) noexcept {
  try {
    try {
      handler();
      return true;
    } catch (const std::exception& error) {
      ShowException(error, parent);
    } catch (...) {
      ShowException(std::runtime_error("Unknown error"), parent);
    }
  } catch (...) {
    // The box itself failed (out of memory): nothing more can be shown.
  }
  return false;
}

}  // namespace upload::console
