#include "upload/server/TcpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "upload/metrics/Metrics.h"
#include "upload/net/ProxyHeader.h"

namespace upload {

// The live list keeps a client's whole name.
static_assert(TLiveUpload::kMaxName >= kMaxClientName);

namespace {
// Connection threads do little but wait, copy and write: a small stack lets
// thousands of them live at once.
constexpr std::size_t kPeerStackSize = 256 * 1024;
constexpr int kAcceptPollMs = 500;
// The time a peer may stay silent (IdleTimeout) rules what comes before the
// first request too: a balancer sends its PROXY header at once, so the whole
// of it must come within that time; a TLS handshake waits no longer for the
// client's next bytes, and takes at most this many times it in all (10 s
// with the default 2 s).
constexpr int kTlsHandshakeSilences = 5;
// How long the listener rests when it cannot take connections for want of
// descriptors (or memory), before it tries again.
constexpr int kStarvedRetryMs = 100;
// How long a stop lets the connections end by themselves before it shuts
// their sockets down, which also wakes a thread blocked in a send.
constexpr std::chrono::milliseconds kStopGrace{1000};

// Threads that wait for a next connection: at most this many, each for at
// most this long.
constexpr std::size_t kMaxIdleThreads = 64;
constexpr std::chrono::seconds kIdleThreadLife{3};

TFd OpenSpare() {
  return TFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

std::string AddressText(TNetAddress address) {
  char text[TNetAddress::kMaxText];
  return {text, address.Format(text)};
}

std::string DescriptorLimitText() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  return " (RLIMIT_NOFILE " + std::to_string(limit.rlim_cur) + ")";
}

// Whether an error of an event is the end of its peer rather than a fault.
bool IsPeerGone(const TError& error) {
  return error.Kind() == TErrorKind::Stopping || error.Kind() == TErrorKind::Disconnected ||
         error.Kind() == TErrorKind::Silent;
}
}  // namespace

struct TTcpServer::TPeer {
  explicit TPeer(TTcpServer& server) : Server(server) {}
  TTcpServer& Server;
  // The connection being served; none while the thread waits for the next.
  std::optional<TConnectionThread> Thread;  // set and cleared under FMutex
  pthread_t Handle{};
  std::list<std::unique_ptr<TPeer>>::iterator Self;
  std::condition_variable Woken;  // a waiting thread is given a connection, or the server stops
};

TTcpServer::TTcpServer() : FPipePoolSize(DefaultPipePoolSize()) {}

// Pipes for splicing payloads: a transfer holds one only while it moves bytes
// already queued, so a few per processor serve every connection at once, with
// room for transfers whose threads the scheduler has set aside midway. With
// 1,000 connections that all sent a chunk at once (2 processors), 8 pipes and
// a 16 KiB bounce area took 47.9 KiB per connection, 16 pipes and 4 KiB 36.3,
// and 64 pipes 34.9: what is left is the thread and the processor's fields
// (30 KiB since the inflater's memory moved to the processor's end, untouched
// by connections that do not inflate). A borrower that finds none copies
// through its bounce area, which then counts in its memory.
std::size_t TTcpServer::DefaultPipePoolSize() {
  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(8 * processors, 8, 32);
}

TTcpServer::~TTcpServer() {
  try {
    SetActive(false);
  } catch (const TError&) {
    // Threads that outlive the time-out are still waited for: they use this object.
    std::unique_lock lock(FMutex);
    FPeerEnded.wait(lock, [this] { return FLive.empty() && FIdle.empty(); });
    lock.unlock();
    ReapFinished();
  }
}

void TTcpServer::SetActive(bool active) {
  if (active && !FActive) Start();
  if (!active && FActive) Stop();
}

std::string TTcpServer::ListenAddressText(int port) const {
  char text[TNetAddress::kMaxText];
  const std::string address(text, FListenAddress.Format(text));
  const std::string portText = std::to_string(port);
  return FListenAddress.IsIpv4() ? address + ":" + portText : "[" + address + "]:" + portText;
}

std::size_t TTcpServer::ConnectionCount() const {
  std::lock_guard lock(FMutex);
  return FLive.size();
}

void TTcpServer::VisitLive(const std::function<void(TLiveUpload&)>& visit) const {
  std::lock_guard lock(FMutex);
  for (const auto& peer : FLive)
    if (peer->Thread && peer->Thread->Live.IsOpen()) visit(peer->Thread->Live);
}

TFd TTcpServer::Listen(int port, int& bound) const {
  if (port < 0 || port > 65535)
    throw TError("Port " + std::to_string(port) + " is outside 1 to 65535.");
  const bool ipv4 = FListenAddress.IsIpv4();
  TFd listener(socket(ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) throw TSystemError("Could not create a socket", errno);
  const int fd = listener.Get();
  const int on = 1;
  const int off = 0;
  // Without it a restart may find the port held by connections closing.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    Tell(TLogLevel::Warning, "socket-option",
         "the listener on " + ListenAddressText(port) +
             " has no SO_REUSEADDR: " + std::strerror(errno));
  // An IPv6 listener on :: takes IPv4 clients too, whatever the system's default.
  if (!ipv4 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
    throw TSystemError("Could not take IPv4 clients on " + ListenAddressText(port), errno);
  sockaddr_storage address;
  socklen_t length = FListenAddress.ToSockaddr(port, address);
  std::uint8_t bytes[16];
  FListenAddress.Bytes(bytes);
  // One address, not the wildcard: it may not be configured yet (a service
  // that starts before the network is up, an address that moves between
  // machines); the listener binds it all the same and takes connections once
  // it is there.
  const std::uint8_t* const host = ipv4 ? bytes + 12 : bytes;
  if (std::any_of(host, host + (ipv4 ? 4 : 16), [](std::uint8_t b) { return b != 0; })) {
    const int rc = ipv4 ? setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on)
                        : setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
    if (rc != 0)
      Tell(TLogLevel::Warning, "socket-option",
           "the listener on " + ListenAddressText(port) +
               " binds only an address already configured (no IP_FREEBIND): " +
               std::strerror(errno));
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    const int error = errno;
    if (error == EADDRINUSE)
      throw TError("Could not bind socket. Address and port are already in use.");
    throw TSystemError("Could not bind socket to " + ListenAddressText(port), error);
  }
  if (listen(fd, SOMAXCONN) != 0)
    throw TSystemError("Could not listen on port " + std::to_string(port), errno);
  length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw TSystemError("Could not read the port bound on " + ListenAddressText(port), errno);
  bound = TNetAddress::PortOf(address);
  return listener;
}

void TTcpServer::Start() {
  if (FDefaultPort < 0 || FDefaultPort > 65535)
    throw TError("Port " + std::to_string(FDefaultPort) + " is outside 1 to 65535.");
  TFd listener;
  TFd tlsListener;
  if (FListenPlain) listener = Listen(FDefaultPort, FBoundPort);
  if (FTlsPort >= 0) {
    if (!FTlsContext) throw TError("the TLS port has no certificate");
    tlsListener = Listen(FTlsPort, FBoundTlsPort);
  }
  if (!listener && !tlsListener) throw TError("no port to listen on");

  TFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) throw TSystemError("eventfd", errno);
  if (!FStopFd) FStopFd = TFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!FStopFd) throw TSystemError("eventfd", errno);
  if (!FDrainFd) FDrainFd = TFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!FDrainFd) throw TSystemError("eventfd", errno);
  FWakeFd = std::move(wake);
  FSpareFd = OpenSpare();
  if (FPipePoolSize > 0) FPipes.emplace(FPipePoolSize);
  // As many areas as pipes: the TLS port's chunks in large writes.
  if (FPipePoolSize > 0 && FTlsPort >= 0) FBounces.emplace(FPipePoolSize);
  FListenFd = std::move(listener);
  FTlsListenFd = std::move(tlsListener);
  FStopRequested.store(false);
  FDraining.store(false);
  FDrainCut = false;
  FAcceptThread = std::thread([this] { AcceptLoop(); });
  FActive = true;
  if (FTlsListenFd) TellTlsWarnings(*FTlsContext);
}

void TTcpServer::Stop() {
  if (FAcceptThread.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t rc = write(FWakeFd.Get(), &one, sizeof one);
    FAcceptThread.join();
    FListenFd.Reset();
    FTlsListenFd.Reset();
    FWakeFd.Reset();
    FSpareFd.Reset();
  }
  std::unique_lock lock(FMutex);
  const std::uint64_t one = 1;
  const auto allEnded = [this] { return FLive.empty() && FIdle.empty(); };
  if (FDrainTimeout.count() > 0) {
    // Each connection ends at its next wait between requests, the request
    // under way answered; no thread waits for a next connection.
    FDraining.store(true);
    [[maybe_unused]] ssize_t drained = write(FDrainFd.Get(), &one, sizeof one);
    for (auto& peer : FIdle) peer->Woken.notify_one();
    FPeerEnded.wait_for(lock, FDrainTimeout, [&] { return allEnded() || FDrainCut; });
  }
  FStopRequested.store(true);
  // Waiting connections wake and end as their processors do when a peer goes,
  // releasing their files before their sockets close.
  [[maybe_unused]] ssize_t rc = write(FStopFd.Get(), &one, sizeof one);
  for (auto& peer : FIdle) peer->Woken.notify_one();
  if (!FPeerEnded.wait_for(lock, std::min(kStopGrace, FStopTimeout), allEnded)) {
    for (auto& peer : FLive) peer->Thread->FConnection.Shutdown();
    if (!FPeerEnded.wait_for(lock, FStopTimeout - std::min(kStopGrace, FStopTimeout), allEnded))
      throw TError("Terminate Thread Timeout");
  }
  lock.unlock();
  ReapFinished();
  FStopFd.Reset();
  FDrainFd.Reset();
  FDraining.store(false);
  FPipes.reset();
  FBounces.reset();
  FActive = false;
  FBoundPort = 0;
  FBoundTlsPort = 0;
}

void TTcpServer::CutDrain() {
  std::lock_guard lock(FMutex);
  if (!FDraining.load()) return;
  FDrainCut = true;
  FPeerEnded.notify_all();
}

void TTcpServer::AcceptLoop() {
  // A listener that is not there has -1, which poll passes over.
  pollfd entries[3] = {
      {FListenFd.Get(), POLLIN, 0}, {FTlsListenFd.Get(), POLLIN, 0}, {FWakeFd.Get(), POLLIN, 0}};
  int timeout = kAcceptPollMs;
  for (;;) {
    const int rc = poll(entries, 3, timeout);
    const int error = errno;
    ReapFinished();
    if (rc < 0 && error != EINTR) {
      // Out of memory for the poll: try again in a moment rather than stop
      // listening for good.
      Tell(TLogLevel::Warning, "accept",
           std::string("the listener cannot wait for connections: ") + std::strerror(error));
      std::this_thread::sleep_for(std::chrono::milliseconds(kStarvedRetryMs));
      continue;
    }
    if (entries[2].revents != 0) break;
    const bool resting = entries[0].events == 0;
    bool starved = false;
    for (int i = 0; i < 2; ++i)
      if (entries[i].fd >= 0 && (resting || (rc > 0 && (entries[i].revents & POLLIN))))
        starved = !AcceptPending(entries[i].fd, i == 1) || starved;
    // A queue that cannot be taken stays readable: rest without listening
    // for a moment rather than spin on it.
    entries[0].events = entries[1].events = starved ? 0 : POLLIN;
    timeout = starved ? kStarvedRetryMs : kAcceptPollMs;
  }
}

void TTcpServer::SetTlsContext(std::shared_ptr<const TTlsContext> context) {
  // A reload's context: its warnings are told as the start's were.
  if (FActive && context) TellTlsWarnings(*context);
  std::lock_guard lock(FMutex);
  FTlsContext = std::move(context);
}

TEventLog* TTcpServer::Log() const {
  if (FLog) return FLog;
  return FGuard ? FGuard->EventLog() : nullptr;
}

void TTcpServer::Tell(TLogLevel level, std::string_view kind, std::string_view text) const {
  if (TEventLog* log = Log()) log->Log(level, kind, text);
}

void TTcpServer::TellTlsWarnings(const TTlsContext& context) const {
  // Each one its own line, never held back: a few, and each says another thing.
  for (const std::string& warning : context.Warnings()) Tell(TLogLevel::Warning, "", warning);
}

void TTcpServer::TellAcceptFailure(int listenFd, int error, std::string_view outcome) const {
  TEventLog* log = Log();
  if (!log || !log->Enabled(TLogLevel::Warning)) return;
  const bool descriptors = error == EMFILE || error == ENFILE;
  const std::string port =
      std::to_string(listenFd == FTlsListenFd.Get() ? FBoundTlsPort : FBoundPort);
  log->Log(TLogLevel::Warning, descriptors ? "descriptors" : "accept",
           (descriptors ? "out of descriptors" + DescriptorLimitText()
                        : std::string("cannot accept a connection")) +
               " on port " + port + ": " + std::strerror(error) + "; " + std::string(outcome));
}

void TTcpServer::TellEscaped(const TConnectionThread& thread, const char* event) const {
  TEventLog* log = Log();
  if (!log) return;
  const std::string start = AddressText(thread.FAddress) + ": connection ended, " + event;
  try {
    throw;
  } catch (const TError& error) {
    const bool told = std::string_view(event) == "OnConnect" || IsPeerGone(error);
    log->Log(told ? TLogLevel::Debug : TLogLevel::Warning, "connection",
             start + ": " + error.what());
  } catch (const std::exception& error) {
    log->Log(TLogLevel::Warning, "connection", start + ": " + error.what());
  } catch (...) {
    log->Log(TLogLevel::Warning, "connection", start + ": an exception of an unknown type");
  }
}

bool TTcpServer::AcceptPending(int listenFd, bool tls) {
  // The spare can be lost to another thread that took the descriptor freed
  // below; it is taken back as soon as one is free.
  if (!FSpareFd) FSpareFd = OpenSpare();
  for (;;) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    TFd peer(accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC));
    if (peer) {
      try {
        StartPeer(std::move(peer),
                  TNetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&address))
                      .value_or(TNetAddress{}),
                  tls);
      } catch (const std::exception& error) {
        // No memory for its thread's state, say: this connection closes, the
        // listener goes on.
        Tell(TLogLevel::Warning, "accept",
             std::string("a connection closed before it was served: ") + error.what());
      }
      continue;
    }
    const int error = errno;
    switch (error) {
      case EINTR:
      case ECONNABORTED: continue;
      case EAGAIN: return true;
      // A network error of the connection itself, which accept(2) passes on:
      // that connection is gone, the next may be taken.
      case ENETDOWN:
      case EPROTO:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
      case EPERM: TellAcceptFailure(listenFd, error, "that connection is dropped"); continue;
      default: break;
    }
    if ((error == EMFILE || error == ENFILE) && FSpareFd) {
      // Out of descriptors: free the spare one to take the connection off the
      // queue and close it, so that the peer learns at once and the queue drains.
      FSpareFd.Reset();
      length = sizeof address;
      TFd taken(accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC));
      const bool closed = static_cast<bool>(taken);
      taken.Reset();  // before the spare is taken back: its descriptor is the one free
      FSpareFd = OpenSpare();
      if (closed) {
        const auto peerAddress = TNetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&address));
        TellAcceptFailure(listenFd, error,
                          "the connection from " +
                              (peerAddress ? AddressText(*peerAddress) : std::string("?")) +
                              " is closed at once");
        continue;
      }
    }
    // Starved: no spare, or no memory. Connections wait in the queue.
    TellAcceptFailure(listenFd, error, "the listener rests for 100 ms");
    return false;
  }
}

void TTcpServer::StartPeer(TFd fd, TNetAddress address, bool tls) {
  // Refused before any thread is started or any byte is read: fd closes here.
  TAdmission admission;
  if (FGuard) admission = FGuard->Admit(address);
  if (admission.Refused()) return;
  const int on = 1;
  // Replies would wait for the peer's acknowledgements: slower, not wrong.
  if (setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    Tell(TLogLevel::Warning, "socket-option",
         AddressText(address) + ": the connection has no TCP_NODELAY: " + std::strerror(errno));
  std::unique_lock lock(FMutex);
  if (!FIdle.empty()) {
    // The thread that waited least recently ended its connection: its stack
    // and processor are the likeliest still in the caches.
    const auto waiting = std::prev(FIdle.end());
    Attach(**waiting, std::move(fd), address, std::move(admission), tls);
    FLive.splice(FLive.end(), FIdle, waiting);
    (*waiting)->Woken.notify_one();
    return;
  }
  FLive.push_back(std::make_unique<TPeer>(*this));
  TPeer& peer = *FLive.back();
  Attach(peer, std::move(fd), address, std::move(admission), tls);
  peer.Self = std::prev(FLive.end());
  lock.unlock();

  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  bool defaultStack = false;
  if (rc == 0) {
    // With the default stack (8 MiB of address space) the thread still runs.
    defaultStack = pthread_attr_setstacksize(&attributes, kPeerStackSize) != 0;
    rc = pthread_create(&peer.Handle, &attributes, &TTcpServer::PeerThreadMain, &peer);
    pthread_attr_destroy(&attributes);
  }
  if (rc != 0) {
    // No thread for this connection: close it and go on listening. Out of the
    // registry first, so that a failure to tell it leaves no peer to wait for.
    lock.lock();
    FLive.erase(peer.Self);
    FPeerEnded.notify_all();
    lock.unlock();
    Tell(TLogLevel::Warning, "thread",
         AddressText(address) + ": connection closed, no thread to serve it: " + std::strerror(rc));
  } else if (defaultStack) {
    Tell(TLogLevel::Warning, "thread", "a connection's thread has the default stack size");
  }
}

void* TTcpServer::PeerThreadMain(void* argument) {
  auto& peer = *static_cast<TPeer*>(argument);
  peer.Server.RunPeer(peer);
  return nullptr;
}

void TTcpServer::Attach(TPeer& peer, TFd fd, TNetAddress address, TAdmission admission, bool tls) {
  // No splice on the TLS path: its bytes are decrypted in user space.
  peer.Thread.emplace(std::move(fd), FStopFd.Get(), FPipes && !tls ? &*FPipes : nullptr,
                      FDrainFd.Get());
  if (tls) peer.Thread->FTlsContext = FTlsContext;
  peer.Thread->FAddress = address;
  peer.Thread->FAdmission = std::move(admission);
  if (const TGuardSettings* guards = peer.Thread->Guards())
    peer.Thread->FConnection.SetIdleTimeout(guards->IdleTimeoutMs);
}

void TTcpServer::RunPeer(TPeer& peer) {
  do {
    ServeConnection(peer);
  } while (FinishPeer(peer));
}

void TTcpServer::ServeConnection(TPeer& peer) {
  TConnectionThread& thread = *peer.Thread;
  bool connected = false;
  try {
    // The guards first, then the balancer's PROXY header, then TLS.
    if ((!thread.FAdmission.AwaitsProxyHeader() || AdmitProxiedPeer(thread)) &&
        (!thread.FTlsContext || StartTls(thread))) {
      char text[TNetAddress::kMaxText];
      thread.Live.Open({text, thread.FAddress.Format(text)}, thread.ClientName());
      if (OnConnect) OnConnect(thread);
      connected = true;
      Metrics().ConnectionsServed.Add();
      Metrics().ConnectionsOpen.Add();
    }
  } catch (...) {
    // A connection that cannot be set up is closed without further events.
    TellEscaped(thread, "OnConnect");
  }
  if (connected) {
    try {
      while (OnExecute && thread.FConnection.Connected() && !FStopRequested.load())
        OnExecute(thread);
    } catch (...) {
      // An error that escapes a step ends this connection only.
      TellEscaped(thread, "OnExecute");
    }
    thread.FConnection.Disconnect();
    try {
      if (OnDisconnect) OnDisconnect(thread);
    } catch (...) {
      TellEscaped(thread, "OnDisconnect");
    }
    Metrics().ConnectionsOpen.Sub();
  }
  thread.Live.Close();
  // What the connection held (its processor and upload file) goes before the
  // socket closes: a peer that reconnects the moment it sees the end finds the
  // file free.
  thread.Data.Reset();
  thread.FAdmission.Release();
}

bool TTcpServer::AdmitProxiedPeer(TConnectionThread& thread) {
  TProxyHeader header;
  try {
    header = ReadProxyHeader(thread.FConnection, thread.FConnection.IdleTimeout());
  } catch (const TError& error) {
    if (!FStopRequested.load()) FGuard->ReportBadProxyHeader(thread.FAddress, error.what());
    return false;
  }
  if (header.Local) return true;  // a health check: the balancer speaks for itself
  TAdmission admission = FGuard->AdmitProxied(header.Source);
  if (admission.Refused()) return false;
  thread.FAdmission = std::move(admission);
  if (const TGuardSettings* guards = thread.Guards())
    thread.FConnection.SetIdleTimeout(guards->IdleTimeoutMs);
  thread.FAddress = header.Source;
  // The name of a client whose certificate the balancer verified.
  thread.FProxyNameLength = header.Name().copy(thread.FProxyName, sizeof thread.FProxyName);
  char text[TNetAddress::kMaxText];
  thread.FConnection.SetPeerAddress({text, header.Source.Format(text)});
  return true;
}

bool TTcpServer::StartTls(TConnectionThread& thread) {
  thread.FTls.emplace(thread.FConnection, std::move(thread.FTlsContext),
                      FBounces ? &*FBounces : nullptr);
  try {
    const int silence = thread.FConnection.IdleTimeout();
    thread.FTls->Handshake(silence, kTlsHandshakeSilences * silence);
    Metrics().TlsHandshakeDone(thread.FTls->Resumed());
    return true;
  } catch (const TTlsHandshakeError& error) {
    Metrics().TlsHandshakeFailed(error.Failure(), error.Refusal());
    if (FGuard) FGuard->ReportTls(thread.FAddress, error.Kind(), error.what(), error.Reason());
  } catch (const TError& error) {
    // A stop ends the handshakes under way: no failure of theirs.
    if (!FStopRequested.load()) {
      Metrics().TlsHandshakeFailed(IsPeerGone(error) ? TTlsFailure::Closed : TTlsFailure::Protocol,
                                   TCertificateRefusal::Other);
      if (FGuard) FGuard->ReportTls(thread.FAddress, "tls-handshake", error.what());
    }
  }
  thread.FTls.reset();
  return false;
}

bool TTcpServer::FinishPeer(TPeer& peer) {
  std::unique_lock lock(FMutex);
  peer.Thread->FTls.reset();  // its close_notify
  TFd socket = peer.Thread->FConnection.TakeDescriptor();
  peer.Thread.reset();
  const bool wait = FReuseThreads && !FStopRequested.load() && !FDraining.load() &&
                    FIdle.size() < kMaxIdleThreads;
  FIdle.splice(FIdle.end(), FLive, peer.Self);
  if (wait) {
    FPeerEnded.notify_all();
    // The socket closes outside the registry's lock, which the accept thread
    // and every other ending connection wait for, and only once this thread
    // is among the waiting ones: a peer that reconnects the moment it sees
    // the end is given this thread.
    lock.unlock();
    socket.Reset();
    lock.lock();
    peer.Woken.wait_for(lock, kIdleThreadLife, [&] {
      return peer.Thread.has_value() || FStopRequested.load() || FDraining.load();
    });
    if (peer.Thread) return true;  // StartPeer moved it back to FLive
  }
  FFinished.splice(FFinished.end(), FIdle, peer.Self);
  FPeerEnded.notify_all();
  return false;
}

void TTcpServer::ReapFinished() {
  std::list<std::unique_ptr<TPeer>> finished;
  {
    std::lock_guard lock(FMutex);
    finished.swap(FFinished);
  }
  for (auto& peer : finished) pthread_join(peer->Handle, nullptr);
}

}  // namespace upload
