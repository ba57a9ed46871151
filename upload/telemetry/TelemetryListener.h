// TTelemetryListener: the local HTTP listener of MetricsListen, for a
// loopback or a management network. It serves
//   GET /metrics   the registry (Metrics.h) in the Prometheus text format 0.0.4,
//                  with the upload root's free space and the process_* values
//   GET /uploads   the live list of connections as JSON (LiveList.h);
//                  /uploads?format=table the same as a table for a terminal
// and nothing else: another method is 405, another path 404. A request
// larger than kMaxRequest, or not complete within kRequestTime, is closed; at
// most kMaxConnections are open at once. The address lists of the guard
// (AllowFrom, DenyFrom) apply to it as they apply to uploads.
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

#include "upload/guard/ConnectionGuard.h"
#include "upload/net/NetAddress.h"
#include "upload/server/TcpServer.h"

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

class TTelemetryListener {
 public:
  static constexpr std::size_t kMaxRequest = 8 * 1024;
  static constexpr std::chrono::seconds kRequestTime{5};
  static constexpr unsigned kMaxConnections = 16;

  // guard may be null (no address lists); uploadRoot: whose free space is told.
  TTelemetryListener(TTcpServer& server, TConnectionGuard* guard, std::string uploadRoot);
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

  // The body of GET /metrics. GET /uploads is rendered as it is sent
  // (TLiveListWriter).
  std::string MetricsText() const;

 private:
  struct TRequestClock {
    MHD_Connection* Connection = nullptr;
    int Fd = -1;
    std::chrono::steady_clock::time_point Deadline;
    bool Closed = false;
  };
  friend struct TTelemetryCallbacks;  // libmicrohttpd's, in the .cpp
  // A request may take until now + kRequestTime (connection opened, or its
  // last request completed).
  void Restart(MHD_Connection* connection, int fd);
  void Forget(MHD_Connection* connection);
  void Watch();

  TTcpServer& FServer;
  TConnectionGuard* const FGuard;
  const std::string FUploadRoot;
  TEndpoint FBound;
  MHD_Daemon* FDaemon = nullptr;

  std::mutex FMutex;
  std::condition_variable FWake;
  bool FStopping = false;                      // guarded by FMutex
  TRequestClock FClocks[kMaxConnections + 4];  // guarded by FMutex
  std::thread FWatchdog;
};

}  // namespace upload
