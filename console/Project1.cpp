// upload-server: the operator console's start-up (Project1). Sets up
// the application object with the title "多线程网络传输", creates Form1 as the
// main window and runs the event loop until the application ends. Takes no
// options of its own; Qt's standard ones (-platform, -display, ...) apply.
// Without a display Qt stops it with its own message: upload-serverd is the
// server for such machines.
#include <QApplication>
#include <csignal>
#include <cstdio>

#include "console/Application.h"
#include "console/Unit1.h"

int main(int argc, char** argv) {
  // A peer that goes away, or an upload that reaches a file-size limit, ends
  // only its own connection: the failed send or write is handled there.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  QApplication Application(argc, argv);
  const QStringList arguments = QApplication::arguments();
  if (arguments.size() > 1) {
    std::fprintf(stderr,
                 "upload-server: unexpected argument '%s': the window takes no options "
                 "(upload-serverd takes --config, --port and --root)\n",
                 arguments.at(1).toLocal8Bit().constData());
    return 2;
  }
  upload::console::InitializeApplication(Application);
  TForm1 Form1;
  Form1.show();
  return Application.exec();
}
