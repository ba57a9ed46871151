// upload-serverd: the upload server without a window, for servers and tests.
//
//   upload-serverd [--config FILE] [--port N] [--root DIR] [--check-config]
//   upload-serverd --partials [--config FILE] [--root DIR] [--json]
//   upload-serverd --uploads | --clients [--json] [--config FILE] [--metrics-address ADDRESS:PORT]
//   upload-serverd --rerun-failed-hooks [--config FILE] [--root DIR] [--since TIME]
//
// The server is TUploadService (upload/service/UploadService.h), as the window
// builds it. --check-config reads the settings through the parse a start runs,
// prints each problem (exit 1) or "configuration ok" (exit 0, after the
// warnings, if any: a certificate near its end), and changes nothing on disk.
// --rerun-failed-hooks runs the failed hooks again (serverd/RerunCommand.h):
// exit 0 when none fails again, 1 otherwise. Prints "listening on
// ADDRESS:PORT" (IPv6 in brackets) once it listens; SIGINT or SIGTERM stops it as the window's stop
// button does (gracefully: running uploads end their current chunk within StopTimeout), and a
// second one during that stop ends every connection at once; SIGHUP reopens the logs (after
// logrotate moved them) and applies every setting that can change while it runs
// (upload/service/LiveSettings.h). Under systemd (Type=notify) it also sends READY=1 once it
// listens and STOPPING=1 as it stops. Events go to standard error, one line each (EventLog.h);
// under systemd a complete upload goes to the journal as an info entry with fields (UPLOAD_PATH=,
// CLIENT=, UPLOAD_SIZE=...). Exit 0 after a clean stop, 1 when it cannot start or stop, 2 on bad
// arguments.
#include <pthread.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serverd/PartialsCommand.h"
#include "serverd/RerunCommand.h"
#include "serverd/ServiceNotify.h"
#include "serverd/SystemdJournal.h"
#include "serverd/UploadsCommand.h"
#include "upload/base/EventLog.h"
#include "upload/base/Version.h"
#include "upload/config/ConfigCheck.h"
#include "upload/config/Settings.h"
#include "upload/service/UploadService.h"

namespace {

// --check-config: each problem on standard error, "configuration ok" on
// standard output when there is none but warnings (a certificate near its
// end), which are told as "warning: ..." first.
int CheckConfig(const std::string& configPath, const upload::TOverrides& overrides) {
  upload::TConfigFile file;
  try {
    file = upload::ReadConfigFile(configPath);
  } catch (const std::exception& e) {
    std::cerr << configPath << ": " << e.what() << std::endl;
    return 1;
  }
  upload::ApplyOverrides(file.Settings, overrides);
  std::vector<upload::TConfigProblem> problems;
  try {
    problems = upload::CheckConfig(file, configPath);
  } catch (const std::exception& e) {
    std::cerr << configPath << ": " << e.what() << std::endl;
    return 1;
  }
  bool failed = false;
  for (const auto& problem : problems) {
    // A warning is told as one, and fails nothing.
    std::cerr << (problem.FailsCheck() ? "" : "warning: ")
              << upload::FormatProblem(problem, configPath) << "\n";
    failed = failed || problem.FailsCheck();
  }
  if (failed) return 1;
  std::cout << "configuration ok" << std::endl;
  return 0;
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
  bool clients = false;
  app.add_flag("--clients", clients,
               "print each client's folder, usage, quota, rate and connections, read from the "
               "running server's MetricsListen, and exit");
  app.add_option("--metrics-address", metricsAddress,
                 "with --uploads or --clients: ADDRESS:PORT of the listener (default: "
                 "MetricsListen)");
  bool partials = false, partialsJson = false;
  app.add_flag("--partials", partials,
               "print the staged partial uploads (PartialUploads=hidden), largest first, and exit");
  app.add_flag("--json", partialsJson, "with --partials or --clients: as JSON");
  bool rerun = false;
  std::optional<std::string> since;
  auto* rerunFlag = app.add_flag(
      "--rerun-failed-hooks", rerun,
      "run UploadHook again for each line of UploadHookFailures as the server ran it, drop the "
      "lines that now succeed, and exit (0: none failed again); may run beside the server");
  app.add_option("--since", since,
                 "with --rerun-failed-hooks: only the lines since TIME (2026-12-14, "
                 "2026-12-14T09:00, local time; or 12h, 7d: that long ago)")
      ->needs(rerunFlag)
      ->type_name("TIME");
  app.set_version_flag("--version", "upload-serverd " UPLOAD_VERSION, "print the version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  const upload::TOverrides overrides{port, root};
  if (checkConfig) return CheckConfig(configPath, overrides);
  if (uploads) return upload::PrintUploads(configPath, metricsAddress);
  if (clients) return upload::PrintClients(configPath, metricsAddress, partialsJson);
  if (partials) return upload::PrintPartials(configPath, root, partialsJson);
  if (rerun) {
    upload::TRerunOptions options{configPath, root, std::nullopt};
    if (since) {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      options.Since = upload::ParseSince(*since, now);
      if (!options.Since) {
        std::cerr << "--since: '" << *since
                  << "' is neither a time (2026-12-14, 2026-12-14T09:00) nor a duration (12h, 7d)"
                  << std::endl;
        return 2;
      }
    }
    return upload::RerunFailedHooks(options);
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

  upload::TEventLog events(STDERR_FILENO);
  // Under systemd a complete upload is an entry of the journal with fields of
  // its own (TUploadFields); elsewhere nothing changes.
  upload::TSystemdJournal journal;
  events.SetJournal(&journal);
  upload::TUploadService service(configPath, events);
  try {
    service.Start(overrides, [&service] {
      upload::NotifyServiceManager("READY=1\nSTATUS=listening on " + service.ListeningText());
      // Under systemd standard output goes to the journal too, where this
      // line would tell the start a second time.
      if (upload::DetectLogStyle(STDOUT_FILENO) != upload::TLogStyle::Journal)
        std::cout << "listening on " << service.ListeningText() << " (upload root "
                  << service.UploadRoot().Path << ")" << std::endl;
    });
  } catch (const std::exception& e) {
    // At error level, so that the journal files it as one.
    events.Log(upload::TLogLevel::Error, "", std::string("cannot start: ") + e.what());
    return 1;
  }
  // systemctl status: what runs now, sent once a second while it changes.
  upload::TServiceStatus status;

  for (;;) {
    const timespec second{1, 0};
    const int signal = sigtimedwait(&signals, nullptr, &second);
    if (signal == SIGINT || signal == SIGTERM) break;
    if (signal == SIGHUP) service.Reload();
    service.Tick();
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
  // While the stop lets uploads end their chunk, a second stop signal ends
  // it at once.
  std::jthread secondSignal([&service, &signals](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const timespec tenth{0, 100'000'000};
      const int signal = sigtimedwait(&signals, nullptr, &tenth);
      if (signal == SIGINT || signal == SIGTERM) service.CutStop();
    }
  });
  try {
    service.Stop();
    secondSignal.request_stop();
  } catch (const std::exception& e) {
    events.Log(upload::TLogLevel::Error, "", std::string("cannot stop: ") + e.what());
    events.Flush();
    std::fflush(nullptr);
    _exit(1);  // connection threads still run; the process ends them
  }
  return 0;
}
