/*
 * Serves metrics, health, the live uploads and the clients' list over HTTP with libmicrohttpd.
 * Start binds the socket itself, hands it to the daemon and starts a watchdog thread; Stop undoes
 * both. The daemon's callbacks reach the listener through TTelemetryCallbacks, which answers
 * requests and reports connections opened, busy, answered and gone. Those reports keep FClocks,
 * the table shared with the watchdog under FMutex, from which overdue connections are shut down
 * and idle ones give way when the limit is reached.
 */
#include "upload/telemetry/TelemetryListener.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "upload/base/Error.h"
#include "upload/base/Fd.h"
#include "upload/base/Version.h"
#include "upload/files/PosixFile.h"
#include "upload/metrics/Metrics.h"
#include "upload/telemetry/ClientList.h"
#include "upload/telemetry/LiveList.h"

namespace upload {

std::string TEndpoint::Text() const {
  char text[TNetAddress::kMaxText];
  // Format returns the length of what it wrote, which bounds the string.
  const std::string address(text, Address.Format(text));
  const std::string port = std::to_string(Port);
  // The brackets set an IPv6 address's own colons apart from the one before the port, the form
  // ParseEndpoint reads back.
  return Address.IsIpv4() ? address + ":" + port : "[" + address + "]:" + port;
}

std::optional<TEndpoint> ParseEndpoint(std::string_view text) {
  std::string_view host, port;
  // "[::1]:9100" has its "]:" at 4, so the host is the 3 characters from 1, "::1", and the port
  // starts at 6, "9100".
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // IPv4 in brackets
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 without brackets
  }
  // Five digits at most keep number at or below 99999, so it cannot overflow before the range
  // check. Port 0 passes; Start then reports the port the system picked.
  if (port.empty() || port.size() > 5) return std::nullopt;
  int number = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  if (number > 65535) return std::nullopt;
  const auto address = TNetAddress::Parse(host);
  if (!address) return std::nullopt;
  return TEndpoint{*address, number};
}

// Static functions in the shapes libmicrohttpd calls. The cls pointer is the listener, except for
// ReadLive and FreeLive, where it is the live list's writer.
struct TTelemetryCallbacks {
  // What the daemon asks of the live list's writer at a time.
  static constexpr std::size_t kLivePieceBytes = 16 * 1024;

  static constexpr const char* kText = "text/plain; charset=utf-8";

  // Queues response (null: none could be made) with its headers, and lets go
  // of it.
  static MHD_Result Queue(MHD_Connection* connection, unsigned status, MHD_Response* response,
                          const char* type) {
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
      MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // A queued response is held by the daemon through its own reference, so this gives up ours
    // whether or not queueing succeeded.
    MHD_destroy_response(response);
    return queued;
  }

  static MHD_Result Reply(MHD_Connection* connection, unsigned status, const std::string& body,
                          const char* type) {
    // Copied because the body is often a temporary that is gone before the daemon has sent it.
    return Queue(connection, status,
                 MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                 MHD_RESPMEM_MUST_COPY),
                 type);
  }

  // The live list, rendered as the daemon sends it: a copy of the
  // connections' state, and never more than a piece of its text at a time.
  static MHD_Result ReplyLive(MHD_Connection* connection, const TTcpServer& server,
                              TLiveFormat format) {
    std::unique_ptr<TLiveListWriter> writer;
    try {
      writer = std::make_unique<TLiveListWriter>(CollectLive(server), format,
                                                 std::chrono::system_clock::now());
    } catch (const std::exception&) {
      return MHD_NO;  // out of memory: the request's connection is closed
    }
    // The length is not known beforehand, as the text is made while it is sent; ReadLive tells the
    // daemon where it ends.
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kLivePieceBytes,
                                                               &ReadLive, writer.get(), &FreeLive);
    // Must come before Queue, which drops our reference: if queueing fails, that can run FreeLive
    // at once, and a writer still owned here would be deleted twice. With no response FreeLive
    // never runs, and the unique_ptr deletes the writer.
    if (response) static_cast<void>(writer.release());  // FreeLive deletes it
    return Queue(connection, MHD_HTTP_OK, response,
                 format == TLiveFormat::Table ? kText : "application/json");
  }

  static ssize_t ReadLive(void* cls, std::uint64_t, char* into, size_t most) {
    // The caller is a C library, so no exception may leave this function; a failure ends the
    // response with an error instead.
    try {
      const std::size_t n = static_cast<TLiveListWriter*>(cls)->Read(into, most);
      return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : static_cast<ssize_t>(n);
    } catch (const std::exception&) {
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
  }

  static void FreeLive(void* cls) { delete static_cast<TLiveListWriter*>(cls); }

  static MHD_Result Handle(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char*, size_t* size,
                           void** state) {
    auto& self = *static_cast<TTelemetryListener*>(cls);
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0)
      return Reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", kText);
    // A GET with a body: the body is read and dropped (it counts towards the
    // request's size and time), the answer comes after it.
    if (*state == nullptr) {
      *state = &self;
      // The first call for a request comes with its headers alone, and state, null until then,
      // tells it from the later ones. Begun marks the connection busy, so that KeepASlot does not
      // pick it while it is being answered.
      self.Begun(connection);
      return MHD_YES;
    }
    if (*size != 0) {
      *size = 0;
      return MHD_YES;
    }
    const std::string_view path = url;
    if (path == "/metrics")
      return Reply(connection, MHD_HTTP_OK, self.MetricsText(),
                   "text/plain; version=0.0.4; charset=utf-8");
    if (path == "/healthz") {
      const THealthCheck::TResult health = self.Health();
      return Reply(connection, health.Healthy ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE,
                   health.Text, kText);
    }
    if (path == "/uploads") {
      const char* format = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "format");
      // Without a format, or with one other than "table", the answer is JSON.
      const bool table = format && std::strcmp(format, "table") == 0;
      return ReplyLive(connection, self.FServer, table ? TLiveFormat::Table : TLiveFormat::Json);
    }
    // Without a ledger the path falls through to the 404 below.
    if (path == "/clients" && self.FClients) {
      const char* format = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "format");
      const bool table = format && std::strcmp(format, "table") == 0;
      // connected=1: only the clients with a connection open (--uploads).
      const char* connected =
          MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "connected");
      std::vector<TClientRow> rows = self.FClients->Rows();
      // The rows are this request's own, so dropping some changes nothing for others.
      if (connected && std::strcmp(connected, "1") == 0)
        std::erase_if(rows, [](const TClientRow& row) { return row.Connections == 0; });
      return Reply(connection, MHD_HTTP_OK,
                   ClientListText(rows, self.FClients->Counting(),
                                  table ? TClientListFormat::Table : TClientListFormat::Json),
                   table ? kText : "application/json");
    }
    return Reply(connection, MHD_HTTP_NOT_FOUND, "not found\n", kText);
  }

  // MetricsAllowFrom alone: the uploads' lists are for uploads.
  static MHD_Result Accept(void* cls, const sockaddr* address, socklen_t) {
    auto& self = *static_cast<TTelemetryListener*>(cls);
    const auto peer = TNetAddress::FromSockaddr(address);
    // A peer whose address cannot be read is refused, as there is nothing to compare with the
    // allowed networks.
    if (!peer) return MHD_NO;
    if (!self.FGuard) {
      static const TGuardSettings kDefaults;
      return kDefaults.MetricsAllowFrom.Contains(*peer) ? MHD_YES : MHD_NO;
    }
    return self.FGuard->AdmitMetrics(*peer) ? MHD_YES : MHD_NO;
  }

  static void Notify(void* cls, MHD_Connection* connection, void**,
                     MHD_ConnectionNotificationCode code) {
    auto& self = *static_cast<TTelemetryListener*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      // A missing descriptor is passed as -1, which Opened takes as a connection it cannot time.
      self.Opened(connection, info ? info->connect_fd : -1);
    } else {
      self.Forget(connection);
    }
  }

  static void Completed(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    // Runs when a request ends, not the connection: a kept-alive connection comes here once per
    // request and reaches Forget when it closes.
    static_cast<TTelemetryListener*>(cls)->Answered(connection);
  }
};

// FUploadRoot has to be declared ahead of FHealth, because members are initialised in declaration
// order and FHealth's initialiser moves root away. The four clocks beyond the limit leave room for
// connections that are shut down but not yet forgotten.
TTelemetryListener::TTelemetryListener(TTcpServer& server, TConnectionGuard* guard,
                                       TUploadRoot root, TTelemetryLimits limits)
    : FServer(server),
      FGuard(guard),
      FUploadRoot(root.Path),
      FLimits(limits),
      FHealth(std::move(root), limits.HealthProbe),
      FClocks(limits.MaxConnections + 4) {}

TDiskLimits TTelemetryListener::DiskLimits() const {
  return FGuard ? FGuard->Settings()->Disk : TDiskLimits{};
}

THealthCheck::TResult TTelemetryListener::Health() {
  return FHealth.Check(FServer.Listening(), DiskLimits());
}

TTelemetryListener::~TTelemetryListener() {
  // The watchdog and the daemon's thread both use this object, so they must have ended before its
  // members go.
  Stop();
}

std::string TTelemetryListener::BoundText() const {
  return FBound.Text();
}

void TTelemetryListener::Start(const TEndpoint& endpoint) {
  if (FDaemon) return;
  const bool ipv4 = endpoint.Address.IsIpv4();
  // Held by TFd until the daemon has taken it over, so each throw below closes it.
  TFd listener(socket(ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) throw TSystemError("MetricsListen: could not create a socket", errno);
  const int on = 1;
  setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 listener to IPv6 peers, whatever the system's default is.
  if (!ipv4) setsockopt(listener.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_storage address;
  socklen_t length = endpoint.Address.ToSockaddr(endpoint.Port, address);
  if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
    throw TSystemError("MetricsListen: could not bind " + endpoint.Text(), errno);
  if (listen(listener.Get(), 64) != 0)
    throw TSystemError("MetricsListen: could not listen on " + endpoint.Text(), errno);
  // Reset because it held the length of the address bound; getsockname needs the room available.
  // What it reads back turns a configured port 0 into the real one.
  length = sizeof address;
  getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  FBound = endpoint;
  FBound.Port = TNetAddress::PortOf(address);

  {
    // Done before the daemon starts, as its callbacks can run on its own thread before
    // MHD_start_daemon returns.
    std::lock_guard lock(FMutex);
    FStopping = false;
    for (auto& clock : FClocks) clock = TRequestClock{};
  }
  const unsigned flags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | (ipv4 ? 0u : unsigned{MHD_USE_IPv6});
  // The daemon's own time limit, in whole seconds, backs the watchdog's up.
  const auto seconds = static_cast<unsigned>((FLimits.RequestTime.count() + 999) / 1000);
  FDaemon = MHD_start_daemon(
      flags, 0, &TTelemetryCallbacks::Accept, this, &TTelemetryCallbacks::Handle, this,
      MHD_OPTION_LISTEN_SOCKET, listener.Get(), MHD_OPTION_CONNECTION_LIMIT, FLimits.MaxConnections,
      MHD_OPTION_CONNECTION_TIMEOUT, seconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<std::size_t>(kMaxRequest), MHD_OPTION_NOTIFY_CONNECTION,
      &TTelemetryCallbacks::Notify, this, MHD_OPTION_NOTIFY_COMPLETED,
      &TTelemetryCallbacks::Completed, this, MHD_OPTION_END);
  if (!FDaemon)
    throw TError("MetricsListen: the HTTP listener on " + FBound.Text() + " did not start");
  [[maybe_unused]] const int handed = listener.Release();  // the daemon closes it when it stops
  FWatchdog = std::thread([this] { Watch(); });
}

void TTelemetryListener::Stop() {
  if (!FDaemon) return;
  {
    // Set under the lock so the watchdog cannot miss the wake-up between testing FStopping and
    // starting to wait. The lock is released before the join and the daemon's stop, since Watch
    // and Forget need it to finish.
    std::lock_guard lock(FMutex);
    FStopping = true;
  }
  FWake.notify_all();
  FWatchdog.join();
  MHD_stop_daemon(FDaemon);
  FDaemon = nullptr;
}

// Call with FMutex held. Asked for nullptr it finds a free slot, as an unused clock has no
// connection.
TTelemetryListener::TRequestClock* TTelemetryListener::Find(MHD_Connection* connection) {
  for (auto& clock : FClocks)
    if (clock.Connection == connection) return &clock;
  return nullptr;
}

void TTelemetryListener::Opened(MHD_Connection* connection, int fd) {
  std::lock_guard lock(FMutex);
  if (fd < 0) return;
  // With no free slot the connection goes untracked here and has just the daemon's own time limit.
  if (TRequestClock* clock = Find(nullptr)) {
    *clock = {connection, fd, TClock::now() + FLimits.RequestTime, false, {}, false};
    KeepASlot();
  }
}

void TTelemetryListener::Begun(MHD_Connection* connection) {
  std::lock_guard lock(FMutex);
  if (TRequestClock* clock = Find(connection)) clock->Idle = false;
}

void TTelemetryListener::Answered(MHD_Connection* connection) {
  std::lock_guard lock(FMutex);
  TRequestClock* clock = Find(connection);
  if (!clock) return;
  const auto now = TClock::now();
  // The new deadline covers the wait for the next request and that request together, because Begun
  // does not extend it: with 5 seconds, one that begins after 4 idle seconds has 1 left.
  clock->Deadline = now + FLimits.RequestTime;
  clock->Idle = true;
  clock->IdleSince = now;
  KeepASlot();
}

void TTelemetryListener::Forget(MHD_Connection* connection) {
  std::lock_guard lock(FMutex);
  if (TRequestClock* clock = Find(connection)) *clock = TRequestClock{};
}

// Called with FMutex held after a connection opens or turns idle. At the limit it shuts down the
// one idle longest, so a new client can get in: with a limit of 4 and four open, one of them idle,
// three stay. When none is idle, nothing is closed.
void TTelemetryListener::KeepASlot() {
  unsigned open = 0;
  TRequestClock* longest = nullptr;
  for (auto& clock : FClocks) {
    if (!clock.Connection || clock.Closed) continue;
    ++open;
    if (clock.Idle && (!longest || clock.IdleSince < longest->IdleSince)) longest = &clock;
  }
  // The socket is still open: the daemon forgets it (Forget, under FMutex)
  // before it closes it, and sees the shutdown at its next poll.
  if (open >= FLimits.MaxConnections && longest) {
    shutdown(longest->Fd, SHUT_RDWR);
    longest->Closed = true;
  }
}

unsigned TTelemetryListener::OpenConnections() const {
  std::lock_guard lock(FMutex);
  unsigned open = 0;
  // Connections already shut down but not yet forgotten are left out, as in KeepASlot.
  for (const auto& clock : FClocks) open += clock.Connection && !clock.Closed ? 1 : 0;
  return open;
}

void TTelemetryListener::Watch() {
  using namespace std::chrono_literals;
  // Requests are closed within a tenth of their time after it runs out.
  const auto tick = std::clamp<TClock::duration>(FLimits.RequestTime / 10, 10ms, 200ms);
  auto nextSample = std::chrono::steady_clock::now();
  std::unique_lock lock(FMutex);
  while (!FStopping) {
    const auto now = std::chrono::steady_clock::now();
    // A request that outlives its time: its socket is shut down, and the
    // daemon closes the connection. The socket is still open: the daemon
    // forgets it here (Forget, under FMutex) before it closes it.
    for (auto& clock : FClocks) {
      if (clock.Connection && !clock.Closed && now >= clock.Deadline) {
        shutdown(clock.Fd, SHUT_RDWR);
        clock.Closed = true;
      }
    }
    if (now >= nextSample) {
      // Released for the visit, so the daemon's callbacks, which take FMutex, do not wait for the
      // sampling of all connections.
      lock.unlock();
      FServer.VisitLive([now](TLiveUpload& live) { live.Sample(now); });
      // Counted from this pass rather than from the last due time, so a delayed pass is not
      // followed by several at once.
      nextSample = now + 1s;
      lock.lock();
      // Goes back to test FStopping, because Stop may have set it and notified while the lock was
      // released; waiting now would sleep through that for a tick.
      continue;
    }
    FWake.wait_for(lock, tick);
  }
}

std::string TTelemetryListener::MetricsText() const {
  TScrapeExtras extras;
  extras.Version = UPLOAD_VERSION;
  extras.Listening = FServer.Listening();
  try {
    // If this throws, the disk fields are skipped together, HaveDisk included, and the other
    // metrics are still written.
    const posixfs::TSpace space = posixfs::FreeSpace(FUploadRoot.c_str());
    extras.HaveDisk = true;
    extras.DiskFreeBytes = space.Available;
    extras.DiskFreeInodes = space.InodesAvailable;
    extras.DiskFloorBytes = TDiskGuard::FloorOf(DiskLimits(), space.Total);
  } catch (const TError&) {
    // Left out of this scrape: the root is not there just now.
  }
  std::string out;
  out.reserve(8192);
  FormatMetrics(Metrics(), extras, out);
  if (FClients) AppendClientMetrics(FClients->Rows(), out);
  return out;
}

}  // namespace upload
