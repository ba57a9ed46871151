// upload-server: the operator console's start-up (Project1). Sets up
// the application object with the title "多线程网络传输", creates Form1 as the
// main window and runs the event loop until the application ends.
//
//   upload-server [--config FILE] [Qt options]
//   upload-server --version
//
// --config names the settings file; without it WindowConfigPath chooses one
// (beside the program, or the user's own). Qt's standard options (-platform,
// -display, ...) apply. --help and --version need no display; anything else does: without
// one Qt stops it with its own message, and upload-serverd is the server for
// such machines. Exit 2 on bad arguments, 1 when no settings file can be
// chosen (said in the error box).
#include <CLI/CLI.hpp>
#include <QApplication>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "console/Application.h"
#include "console/Unit1.h"
#include "upload/base/Version.h"
#include "upload/config/Settings.h"

int main(int argc, char** argv) {
  CLI::App options{
      "The operator window of the upload server: sets the listening port and starts and "
      "stops the listener.\n"
      "Settings: config.ini beside the program when one is there or the program's folder is "
      "the user's to write (a build tree, a portable copy); otherwise, as installed in "
      "/usr/bin, the user's own $XDG_CONFIG_HOME/upload-server/config.ini "
      "(~/.config/upload-server/config.ini).\n"
      "Qt's standard options (-platform, -display, ...) apply too."};
  options.name("upload-server");
  std::optional<std::string> configPath;
  options.add_option("--config", configPath, "settings file, instead of the one chosen above")
      ->type_name("FILE");
  options.set_version_flag("--version", "upload-server " UPLOAD_VERSION,
                           "print the version and exit");
  // Answered before Qt starts, so that they need no display.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << options.help();
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << "upload-server " UPLOAD_VERSION "\n";
      return 0;
    }
  }

  // A peer that goes away, or an upload that reaches a file-size limit, ends
  // only its own connection: the failed send or write is handled there.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  QApplication Application(argc, argv);
  // Qt has taken its own options out of argc and argv: the rest are ours.
  try {
    options.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    options.exit(e);
    return 2;
  }
  upload::console::InitializeApplication(Application);

  upload::TWindowConfig config;
  if (configPath) {
    config.Path = *configPath;
  } else {
    try {
      config = upload::WindowConfigPath();
    } catch (const std::exception& error) {
      upload::console::ShowException(error);
      return 1;
    }
  }
  TForm1 Form1(std::move(config));
  Form1.show();
  return Application.exec();
}
