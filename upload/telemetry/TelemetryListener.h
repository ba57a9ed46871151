// TTelemetryListener: the local HTTP listener of MetricsListen, for a
// loopback or a management network. It serves
//   GET /metrics   the registry (Metrics.h) in the Prometheus text format 0.0.4,
//                  with the upload root's free space and the process_* values
//   GET /uploads   the live list of connections as JSON (LiveList.h);
//                  /uploads?format=table the same as a table for a terminal
//   GET /clients   each client's usage, limits and connections as JSON
//                  (ClientList.h); /clients?format=table as a table
//   GET /healthz   200 "ok" while the server listens, can write to the upload
//                  root and has more free space than MinFreeSpace; 503 and
//                  the reasons otherwise (HealthCheck.h)
// and nothing else: another method is 405, another path 404. A request
// larger than kMaxRequest, or not complete within kRequestTime of its
// connection or of the answer before it, is closed. At most kMaxConnections
// are open at once, and one slot is kept for a new connection: whenever every
// slot is taken, the connection idle longest between requests (answered, no
// new request begun) is closed. So connections that each send a small GET now
// and then cannot hold every slot and keep Prometheus or --uploads out; only
// connections in the middle of a request do, for kRequestTime at most. Only
// the addresses in the guard's MetricsAllowFrom may connect (loopback unless
// the operator names others; without a guard, loopback only); a connection
// from any other is closed at once and told on the event log. AllowFrom and
// DenyFrom are the uploads' and do not apply to it.
//
// The HTTP is libmicrohttpd's, on a thread of its own; a watchdog thread of
// this object closes requests that run out of time and samples the live
// list's rates once a second. Neither takes a lock that a connection takes per
// packet: the registry's counters are atomics, and the live list takes the
// server's registry lock, which connections take only as they open and end.
//
// Owned by whoever starts the server, on its thread (Start, Stop); the
// server and the guard must outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "upload/files/UploadTree.h"
#include "upload/guard/ClientLedger.h"
#include "upload/guard/ConnectionGuard.h"
#include "upload/net/NetAddress.h"
#include "upload/server/TcpServer.h"
#include "upload/telemetry/HealthCheck.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace upload {

// ADDRESS:PORT, IPv6 in brackets: "127.0.0.1:9606", "[::1]:9606".
struct TEndpoint {
  TNetAddress Address;
  int Port = 0;
  std::string Text() const;
};
// Nothing when text is not one (a name, no port, a port above 65535).
std::optional<TEndpoint> ParseEndpoint(std::string_view text);

// The listener's bounds of time and count; the tests shorten them.
struct TTelemetryLimits {
  std::chrono::milliseconds RequestTime{5000};
  unsigned MaxConnections = 16;
  // How long /healthz reuses the upload root's last write probe.
  std::chrono::milliseconds HealthProbe{1000};
};

class TTelemetryListener {
 public:
  static constexpr std::size_t kMaxRequest = 8 * 1024;
  static constexpr std::chrono::milliseconds kRequestTime = TTelemetryLimits{}.RequestTime;
  static constexpr unsigned kMaxConnections = TTelemetryLimits{}.MaxConnections;

  // guard may be null (loopback only, nothing told, no floor); root: whose
  // free space is told and whose folders /healthz probes.
  TTelemetryListener(TTcpServer& server, TConnectionGuard* guard, TUploadRoot root,
                     TTelemetryLimits limits = {});
  ~TTelemetryListener();  // Stop
  TTelemetryListener(const TTelemetryListener&) = delete;
  TTelemetryListener& operator=(const TTelemetryListener&) = delete;

  // Binds endpoint (port 0: any free one) and serves. Throws TError naming
  // MetricsListen when it cannot (a taken port).
  void Start(const TEndpoint& endpoint);
  void Stop();
  bool Active() const { return FDaemon != nullptr; }
  // "127.0.0.1:9606": the address with the port bound.
  std::string BoundText() const;

  // Where GET /clients and the per-client metrics come from (null: no
  // clients; /clients is then 404). Set before Start; outlives the listener.
  void ShowClients(TClientLedger* clients) { FClients = clients; }

  // The body of GET /metrics. GET /uploads is rendered as it is sent
  // (TLiveListWriter).
  std::string MetricsText() const;
  // The answer of GET /healthz.
  THealthCheck::TResult Health();

  // The connections open now and not being closed (for the tests).
  unsigned OpenConnections() const;

 private:
  using TClock = std::chrono::steady_clock;
  struct TRequestClock {
    MHD_Connection* Connection = nullptr;
    int Fd = -1;
    TClock::time_point Deadline;
    bool Idle = false;  // answered, and no new request begun
    TClock::time_point IdleSince;
    bool Closed = false;  // shut down, the daemon closes it
  };
  friend struct TTelemetryCallbacks;  // libmicrohttpd's, in the .cpp
  // The daemon's thread tells of a connection: opened (its socket fd), a
  // request begun, a request answered, closed. Each request may take until
  // RequestTime after the connection opened or the answer before it.
  void Opened(MHD_Connection* connection, int fd);
  void Begun(MHD_Connection* connection);
  void Answered(MHD_Connection* connection);
  void Forget(MHD_Connection* connection);
  TRequestClock* Find(MHD_Connection* connection);  // FMutex held
  // When every slot is taken, shuts the longest-idle connection down.
  void KeepASlot();  // FMutex held
  void Watch();

  // The floor in force: the guard's, none without a guard.
  TDiskLimits DiskLimits() const;

  TTcpServer& FServer;
  TConnectionGuard* const FGuard;
  TClientLedger* FClients = nullptr;
  const std::string FUploadRoot;
  const TTelemetryLimits FLimits;
  THealthCheck FHealth;
  TEndpoint FBound;
  MHD_Daemon* FDaemon = nullptr;

  mutable std::mutex FMutex;
  std::condition_variable FWake;
  bool FStopping = false;              // guarded by FMutex
  std::vector<TRequestClock> FClocks;  // guarded by FMutex; MaxConnections + 4
  std::thread FWatchdog;
};

}  // namespace upload
