// TUploadService: the upload server as one object, built from config.ini the
// same way for every front end (upload-serverd, the window): the TCP server
// with its TLS port, the guards, the client quotas (the ledger and the count
// of usage), the upload root, the logs, the report and the hook runner
// (TLiveSettings), the upload hooks, the expiry of hidden partials and the
// metrics listener.
//
// A start reads the settings through the parse --check-config runs
// (ServerConfig.h), then, in order: loads the TLS files; prepares the upload
// root (and the staging folder) and removes the temporaries a crash left;
// reads ClientQuotaFile and starts the count of usage (in the background:
// uploads that meet a quota wait for its first result); opens the logs and
// starts the hooks; starts the sweeper; binds the metrics
// listener, then the server's listeners. A problem of the settings stops it
// as a TConfigError naming the key; a port that is taken, of either listener,
// as a TError ("Could not bind socket. ..."). A start that fails leaves
// nothing running. Once both listen, listening (when given) is called (an
// exception from it fails the start too), and "started: ..." is logged,
// followed by a warning or an error for each certificate or revocation list
// of the TLS files near its end or past it (TTlsExpiryWatch: an expired one
// does not stop the start, and is told again every minute).
// Stop ends the connections first, gracefully: it stops accepting, lets each
// connection end its request under way (a chunk arriving is answered, its
// bytes durable) for up to StopTimeout, and then ends those still open (a
// stop that times out keeps everything running and throws); then the metrics
// listener, the hooks and the sweeper, and logs "stopped". CutStop, from
// another thread while Stop runs (a second stop signal), ends the grace at
// once. Reload (SIGHUP) is TLiveSettings::Reload; a new StopTimeout applies
// to the next stop.
//
// Owned by its front end, and used on that front end's thread only; the
// connection threads use only the root, the report and the guards, which a
// start replaces while the server is stopped.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "upload/base/EventLog.h"
#include "upload/config/Settings.h"
#include "upload/files/UploadTree.h"
#include "upload/guard/ClientLedger.h"
#include "upload/guard/ConnectionGuard.h"
#include "upload/server/PartialSweeper.h"
#include "upload/server/TcpServer.h"
#include "upload/server/UsageCounter.h"
#include "upload/service/LiveSettings.h"
#include "upload/service/TlsExpiryWatch.h"
#include "upload/telemetry/TelemetryListener.h"

namespace upload {

class TUploadService {
 public:
  // events must outlive the service.
  TUploadService(std::string configPath, TEventLog& events);
  ~TUploadService();  // as a stop, without its events
  TUploadService(const TUploadService&) = delete;
  TUploadService& operator=(const TUploadService&) = delete;

  // The server component; its events are bound to the upload hooks. A front
  // end may set its port and its stop timeout while it is stopped.
  TTcpServer& Server() { return FServer; }
  const TTcpServer& Server() const { return FServer; }
  bool Active() const { return FServer.Active(); }
  // The upload root of the current or last start.
  const TUploadRoot& UploadRoot() const { return FRoot; }
  const std::string& ConfigPath() const { return FConfigPath; }
  // Each client's usage, limits and connections.
  TClientLedger& Clients() { return FClients; }

  void Start(const TOverrides& overrides, const std::function<void()>& listening = {});
  // SIGHUP: what changed in config.ini, applied while connections run.
  void Reload() { FLive.Reload(); }
  // About once a second while it runs: the retired hook runners reaped, and
  // the TLS files' ends watched.
  void Tick() {
    FLive.Tick();
    FExpiry.Tick();
  }
  // Nothing when it is not active.
  void Stop();
  // Ends the grace of a Stop under way on another thread; any thread.
  void CutStop() { FServer.CutDrain(); }

  // "0.0.0.0:60606", "0.0.0.0:60606, TLS on 0.0.0.0:60607", or with the
  // plain port off "0.0.0.0:60607 (TLS)": the first address is the one a
  // plain client (or, without one, a TLS client) connects to.
  std::string ListeningText() const;

 private:
  // What a start made, ended; the server is not active.
  void Unwind();

  const std::string FConfigPath;
  TEventLog& FEvents;
  // Declared before the server, whose connection threads use them.
  TConnectionGuard FGuard;
  TClientLedger FClients;
  TLiveSettings FLive;
  TTlsExpiryWatch FExpiry;
  TUploadRoot FRoot;
  TTcpServer FServer;
  std::optional<TPartialSweeper> FSweeper;
  std::optional<TUsageCounter> FCounter;
  // Declared after the server, whose connections it lists, so that it ends first.
  std::optional<TTelemetryListener> FTelemetry;
};

}  // namespace upload
