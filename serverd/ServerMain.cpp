// upload-serverd: the upload server without a window, for servers and tests.
//
//   upload-serverd [--config FILE] [--port N] [--root DIR] [--previous-design]
//
// Prints "listening on ADDRESS:PORT" (IPv6 in brackets) once it listens;
// SIGINT or SIGTERM stops it as the window's stop button does; SIGHUP reopens
// the transfer log (after logrotate moved it) and reloads what can change while
// it runs (Reload). Under systemd (Type=notify) it also sends READY=1 once it
// listens and STOPPING=1 as it stops. Events go to standard error, one line
// each (EventLog.h). Exit 0 after a clean stop, 1 when it cannot start or
// stop, 2 on bad arguments.
#include <pthread.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "serverd/ServiceNotify.h"
#include "upload/base/EventLog.h"
#include "upload/config/GuardConfig.h"
#include "upload/config/Settings.h"
#include "upload/guard/ConnectionGuard.h"
#include "upload/report/HookRunner.h"
#include "upload/report/TransferLog.h"
#include "upload/report/UploadReport.h"
#include "upload/server/ConnectionHooks.h"
#include "upload/server/TcpServer.h"

namespace {

// What SIGHUP does: reads the settings file again and applies what can change
// while connections run (the guards). The port, the listen address, the root
// and the code page need a restart: the log says so when they changed.
void Reload(const std::string& configPath, const upload::TSettings& started,
            upload::TConnectionGuard& guard, upload::TEventLog& log) {
  try {
    const upload::TSettings settings = upload::LoadSettings(configPath);
    guard.Update(upload::ParseGuardSettings(settings));
    const std::pair<const char*, bool> fixed[] = {
        {"ServerPort", settings.ServerPort != started.ServerPort},
        {"ListenAddress", settings.ListenAddress != started.ListenAddress},
        {"UploadRoot", settings.UploadRoot != started.UploadRoot},
        {"CodePage", settings.CodePage != started.CodePage},
    };
    for (const auto& [key, changed] : fixed)
      if (changed)
        log.Log(upload::TLogLevel::Warning, {},
                std::string(key) + " changed: it takes effect after a restart");
    log.Log(upload::TLogLevel::Info, {}, "settings reloaded from " + configPath);
  } catch (const std::exception& e) {
    log.Log(upload::TLogLevel::Error, {},
            std::string("settings not reloaded, the old ones stay: ") + e.what());
  }
}

}  // namespace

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
  app.set_version_flag("--version", "upload-serverd " UPLOAD_VERSION, "print the version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  // The stop signals and SIGHUP are taken by sigtimedwait below, never by a
  // connection thread; hooks start with them unblocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // An upload that reaches a file-size limit (ulimit -f) then fails its write
  // with EFBIG and ends its own connection; the signal would end the server.
  std::signal(SIGXFSZ, SIG_IGN);

  // Declared before the server, whose connection threads use them.
  upload::TEventLog events(STDERR_FILENO);
  upload::TConnectionGuard guard(&events);
  upload::TUploadRoot uploadRoot;
  std::optional<upload::TTransferLog> transfers;
  std::optional<upload::THookRunner> hooks;
  std::optional<upload::TUploadReport> report;
  upload::TTcpServer server;
  upload::TSettings settings;
  try {
    settings = upload::LoadSettings(configPath);
    const upload::TSettings fromFile = settings;
    if (root) settings.UploadRoot = *root;
    const int listenPort = port ? *port : upload::ParseInteger(settings.ServerPort);
    const upload::TLogSettings logSettings = upload::PrepareLogSettings(settings, configPath);
    events.SetLevel(logSettings.Level);
    upload::TGuardSettings guards = upload::ParseGuardSettings(settings);
    server.SetListenAddress(guards.ListenAddress);
    guard.Update(std::move(guards));
    uploadRoot = upload::PrepareUploadRoot(settings, configPath);
    if (!logSettings.TransferLogPath.empty())
      transfers.emplace(logSettings.TransferLogPath, events);
    if (!logSettings.HookCommand.empty())
      hooks.emplace(logSettings.HookCommand, logSettings.HookJobs,
                    std::chrono::seconds(logSettings.HookTimeoutSeconds), events);
    report.emplace(events, transfers ? &*transfers : nullptr, hooks ? &*hooks : nullptr);
    upload::BindUploadHooks(
        server, uploadRoot, &*report,
        previousDesign ? upload::TServerDesign::Previous : upload::TServerDesign::Current);
    server.SetGuard(&guard);
    server.SetDefaultPort(listenPort);
    server.SetActive(true);
    settings = fromFile;  // a reload compares the file with the file
    upload::NotifyServiceManager("READY=1\nSTATUS=listening on " +
                                 server.ListenAddressText(server.BoundPort()));
  } catch (const std::exception& e) {
    std::cerr << "upload-serverd: " << e.what() << std::endl;
    return 1;
  }
  std::cout << "listening on " << server.ListenAddressText(server.BoundPort()) << " (upload root "
            << uploadRoot.Path << ")" << std::endl;
  events.Log(
      upload::TLogLevel::Info, "",
      "started: port " + std::to_string(server.BoundPort()) + ", upload root " + uploadRoot.Path);

  for (;;) {
    const timespec second{1, 0};
    const int signal = sigtimedwait(&signals, nullptr, &second);
    if (signal == SIGINT || signal == SIGTERM) break;
    if (signal == SIGHUP) {
      if (transfers) {
        transfers->Reopen();
        events.Log(upload::TLogLevel::Info, "", "transfer log reopened: " + transfers->Path());
      }
      Reload(configPath, settings, guard, events);
    }
    // The end of a flood is told within a second, even when nothing follows it.
    events.FlushDue();
  }
  try {
    upload::NotifyServiceManager("STOPPING=1");
  } catch (const std::exception& e) {
    events.Log(upload::TLogLevel::Warning, "", e.what());  // the stop goes on
  }
  try {
    server.SetActive(false);
  } catch (const std::exception& e) {
    events.Log(upload::TLogLevel::Error, "", std::string("cannot stop: ") + e.what());
    events.Flush();
    std::fflush(nullptr);
    _exit(1);  // connection threads still run; the process ends them
  }
  if (hooks) hooks->Stop();
  events.Log(upload::TLogLevel::Info, "", "stopped");
  return 0;
}
