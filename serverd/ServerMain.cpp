// upload-serverd: the upload server without a window, for servers and tests.
//
//   upload-serverd [--config FILE] [--port N] [--root DIR] [--previous-design]
//
// Prints "listening on 0.0.0.0:PORT" once it listens; SIGINT or SIGTERM stops
// it as the window's stop button does. Exit 0 after a clean stop, 1 when it
// cannot start or stop, 2 on bad arguments.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <unistd.h>

#include "upload/ConnectionHooks.h"
#include "upload/Settings.h"
#include "upload/TcpServer.h"

int main(int argc, char** argv) {
  CLI::App app{"Receives uploaded files over TCP and writes them below the upload root."};
  app.name("upload-serverd");
  std::string configPath = upload::DefaultConfigPath();
  std::optional<int> port;
  std::optional<std::string> root;
  app.add_option("--config", configPath, "settings file (default: config.ini beside the program)");
  app.add_option("--port", port, "listening port, overrides ServerPort (0: any free port)");
  app.add_option("--root", root, "upload root folder, overrides UploadRoot");
  bool previousDesign = false;
  app.add_flag("--previous-design", previousDesign,
               "serve as the earlier design did (payloads through the receive area, a new thread "
               "per connection, inflation at the end), for side-by-side benchmarks");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  // The stop signals are taken by sigwait below, never by a connection thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // An upload that reaches a file-size limit (ulimit -f) then fails its write
  // with EFBIG and ends its own connection; the signal would end the server.
  std::signal(SIGXFSZ, SIG_IGN);

  upload::TTcpServer server;
  upload::TUploadRoot uploadRoot;
  try {
    upload::TSettings settings = upload::LoadSettings(configPath);
    if (root) settings.UploadRoot = *root;
    const int listenPort = port ? *port : upload::ParseInteger(settings.ServerPort);
    uploadRoot = upload::PrepareUploadRoot(settings, configPath);
    upload::BindUploadHooks(
        server, uploadRoot,
        previousDesign ? upload::TServerDesign::Previous : upload::TServerDesign::Current);
    server.SetDefaultPort(listenPort);
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::cerr << "upload-serverd: " << e.what() << std::endl;
    return 1;
  }
  std::cout << "listening on 0.0.0.0:" << server.BoundPort() << " (upload root " << uploadRoot.Path
            << ")" << std::endl;

  int signal = 0;
  sigwait(&stopSignals, &signal);
  try {
    server.SetActive(false);
  } catch (const std::exception& e) {
    std::cerr << "upload-serverd: " << e.what() << std::endl;
    std::fflush(nullptr);
    _exit(1);  // connection threads still run; the process ends them
  }
  return 0;
}
