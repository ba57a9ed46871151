// upload-serverd: the upload server without a window, for servers and tests.
//
//   upload-serverd [--config FILE] [--port N] [--root DIR] [--check-config]
//   upload-serverd --partials [--config FILE] [--root DIR] [--json]
//
// --check-config reads the settings as a start would, prints each problem
// (exit 1) or "configuration ok" (exit 0), and changes nothing on disk.
// Prints "listening on ADDRESS:PORT" (IPv6 in brackets) once it listens;
// SIGINT or SIGTERM stops it as the window's stop button does; SIGHUP reopens
// the logs (after logrotate moved them) and applies every setting that can
// change while it runs (LiveSettings.h). Under systemd (Type=notify) it also sends READY=1 once it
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

#include "serverd/LiveSettings.h"
#include "serverd/PartialsCommand.h"
#include "serverd/ServiceNotify.h"
#include "serverd/UploadsCommand.h"
#include "upload/base/EventLog.h"
#include "upload/base/Version.h"
#include "upload/config/ConfigCheck.h"
#include "upload/config/GuardConfig.h"
#include "upload/config/MetricsConfig.h"
#include "upload/config/PartialConfig.h"
#include "upload/config/Settings.h"
#include "upload/config/TlsConfig.h"
#include "upload/files/PosixFile.h"
#include "upload/guard/ConnectionGuard.h"
#include "upload/metrics/Metrics.h"
#include "upload/server/ConnectionHooks.h"
#include "upload/server/PartialSweeper.h"
#include "upload/server/TcpServer.h"
#include "upload/telemetry/TelemetryListener.h"

namespace {

// --check-config: each problem on standard error, "configuration ok" on
// standard output when there is none.
int CheckConfig(const std::string& configPath, const std::optional<int>& port,
                const std::optional<std::string>& root) {
  upload::TSettings settings;
  try {
    settings = upload::LoadSettings(configPath);
  } catch (const std::exception& e) {
    std::cerr << configPath << ": " << e.what() << std::endl;
    return 1;
  }
  if (port) settings.ServerPort = std::to_string(*port);
  if (root) settings.UploadRoot = *root;
  auto problems = upload::CheckSettings(settings, configPath);
  for (auto& problem : problems) {
    // A value from the command line is on no line of the file.
    if ((port && problem.Key == "ServerPort") || (root && problem.Key == "UploadRoot"))
      problem.Line = 0;
    std::cerr << upload::FormatProblem(problem, configPath) << "\n";
  }
  if (!problems.empty()) return 1;
  std::cout << "configuration ok" << std::endl;
  return 0;
}

// "0.0.0.0:60606", "0.0.0.0:60606, TLS on 0.0.0.0:60607", or with the plain
// port off "0.0.0.0:60607 (TLS)": the first address is the one a plain
// client (or, without one, a TLS client) connects to.
std::string ListeningText(const upload::TTcpServer& server) {
  const std::string tls =
      server.BoundTlsPort() != 0 ? server.ListenAddressText(server.BoundTlsPort()) : "";
  if (server.BoundPort() == 0) return tls + " (TLS)";
  const std::string plain = server.ListenAddressText(server.BoundPort());
  return tls.empty() ? plain : plain + ", TLS on " + tls;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Receives uploaded files over TCP and writes them below the upload root."};
  app.name("upload-serverd");
  std::string configPath = upload::DefaultConfigPath();
  std::optional<int> port;
  std::optional<std::string> root;
  app.add_option("--config", configPath,
                 "settings file (default: config.ini beside the program; installed in a system "
                 "folder without one, " +
                     std::string(upload::kInstalledConfigPath) + ")");
  app.add_option("--port", port, "listening port, overrides ServerPort (0: any free port)");
  app.add_option("--root", root, "upload root folder, overrides UploadRoot");
  bool checkConfig = false;
  app.add_flag("--check-config", checkConfig,
               "check the settings as a start would, print each problem, and exit (0: none)");
  bool uploads = false;
  std::string metricsAddress;
  app.add_flag("--uploads", uploads,
               "print the connections and uploads under way, read from the running server's "
               "MetricsListen, and exit");
  app.add_option("--metrics-address", metricsAddress,
                 "with --uploads: ADDRESS:PORT of the listener (default: MetricsListen)");
  bool partials = false, partialsJson = false;
  app.add_flag("--partials", partials,
               "print the staged partial uploads (PartialUploads=hidden), largest first, and exit");
  app.add_flag("--json", partialsJson, "with --partials: as JSON");
  app.set_version_flag("--version", "upload-serverd " UPLOAD_VERSION, "print the version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  if (checkConfig) return CheckConfig(configPath, port, root);
  if (uploads) return upload::PrintUploads(configPath, metricsAddress);
  if (partials) return upload::PrintPartials(configPath, root, partialsJson);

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
  upload::TLiveSettings live(configPath, events, guard);
  upload::TUploadRoot uploadRoot;
  upload::TTcpServer server;
  std::optional<upload::TTelemetryListener> telemetry;
  std::optional<upload::TPartialSweeper> sweeper;
  try {
    upload::TSettings settings = upload::LoadSettings(configPath);
    const upload::TSettings fromFile = settings;
    if (root) settings.UploadRoot = *root;
    const int listenPort = port ? *port : upload::ParseInteger(settings.ServerPort);
    const upload::TLogSettings logSettings = upload::PrepareLogSettings(settings, configPath);
    const auto metricsListen = upload::ParseMetricsListen(settings);
    upload::TGuardSettings guards = upload::ParseGuardSettings(settings);
    const upload::TTlsSettings tls = upload::ParseTlsSettings(settings, configPath);
    const std::int64_t partialExpiry = upload::ParsePartialExpiry(settings);
    server.SetTlsPort(tls.Port == 0 ? -1 : tls.Port);
    server.SetListenPlain(tls.ListenPlain);
    server.SetTlsContext(upload::LoadTlsContext(tls));
    live.OnTlsReload = [&server](std::shared_ptr<const upload::TTlsContext> context) {
      server.SetTlsContext(std::move(context));
    };
    server.SetListenAddress(guards.ListenAddress);
    guard.Update(std::move(guards));
    uploadRoot = upload::PrepareUploadRoot(settings, configPath);
    if (const std::size_t leftovers = upload::posixfs::RemoveLeftoverTemporaries(uploadRoot.Path))
      events.Log(upload::TLogLevel::Info, "",
                 "removed " + std::to_string(leftovers) + " temporary files a crash left below " +
                     uploadRoot.Path);
    // Abandoned partials expire from the start on, and once a minute.
    if (uploadRoot.Hidden()) sweeper.emplace(uploadRoot, events, partialExpiry);
    live.OnPartialExpiryReload = [&sweeper](std::int64_t seconds) {
      if (sweeper) sweeper->SetExpiry(seconds);
    };
    live.Start(fromFile, logSettings);
    upload::BindUploadHooks(server, uploadRoot, &live.Report());
    server.SetGuard(&guard);
    server.SetDefaultPort(listenPort);
    server.SetActive(true);
    if (metricsListen) {
      telemetry.emplace(server, &guard, uploadRoot.Path);
      telemetry->Start(*metricsListen);
    }
    upload::NotifyServiceManager("READY=1\nSTATUS=listening on " + ListeningText(server));
  } catch (const std::exception& e) {
    // At error level, so that the journal files it as one.
    events.Log(upload::TLogLevel::Error, "", std::string("cannot start: ") + e.what());
    return 1;
  }
  // Under systemd standard output goes to the journal too, where this line
  // would tell the start a second time.
  if (upload::DetectLogStyle(STDOUT_FILENO) != upload::TLogStyle::Journal)
    std::cout << "listening on " << ListeningText(server) << " (upload root " << uploadRoot.Path
              << ")" << std::endl;
  events.Log(
      upload::TLogLevel::Info, "",
      "started: " +
          (server.BoundPort() != 0 ? "port " + std::to_string(server.BoundPort()) + ", " : "") +
          (server.BoundTlsPort() != 0 ? "TLS port " + std::to_string(server.BoundTlsPort()) + ", "
                                      : "") +
          "upload root " + uploadRoot.Path +
          (telemetry ? ", metrics on " + telemetry->BoundText() : std::string()));
  // systemctl status: what runs now, sent once a second while it changes.
  upload::TServiceStatus status;

  for (;;) {
    const timespec second{1, 0};
    const int signal = sigtimedwait(&signals, nullptr, &second);
    if (signal == SIGINT || signal == SIGTERM) break;
    if (signal == SIGHUP) live.Reload();
    live.Tick();
    try {
      status.Tick();
    } catch (const std::exception& e) {
      events.Log(upload::TLogLevel::Warning, "status", e.what());
    }
    // The end of a flood is told within a second, even when nothing follows it.
    events.FlushDue();
  }
  try {
    upload::NotifyServiceManager("STOPPING=1");
  } catch (const std::exception& e) {
    events.Log(upload::TLogLevel::Warning, "", e.what());  // the stop goes on
  }
  telemetry.reset();
  try {
    server.SetActive(false);
  } catch (const std::exception& e) {
    events.Log(upload::TLogLevel::Error, "", std::string("cannot stop: ") + e.what());
    events.Flush();
    std::fflush(nullptr);
    _exit(1);  // connection threads still run; the process ends them
  }
  live.StopHooks();
  events.Log(upload::TLogLevel::Info, "", "stopped");
  return 0;
}
