// The TCP server component: a listener on one local address (all IPv4 ones
// unless told otherwise; "::" takes IPv6 and IPv4 clients at once), an accept
// loop, and one thread per connection that runs three events: OnConnect once,
// OnExecute again and again while the connection is open, OnDisconnect once.
// A thread whose connection has ended closes it and then waits, a bounded
// number of them for a bounded time, to serve the next connection, which
// saves making a thread (and its processor) for every connection.
//
// A stop closes the listeners first; with a drain time (SetDrainTimeout) it
// then lets each connection end at its next wait between requests (the drain
// descriptor), so that the request under way is answered; then every wait
// ends at once (the stop descriptor), and the sockets of connections that
// have not ended a second later are shut down.
//
// The owner (the window or the headless server) sets the events and the port on
// its own thread while the server is stopped, and switches it with SetActive.
// The registry of connections is guarded by FMutex; the events run on the
// connection threads and must not touch the server.
//
// What goes wrong outside a connection's own handling is told on the event
// log, one kind per cause so that a flood gives a line a second and a count:
// a connection that gets no thread ("thread"), an accept that fails
// ("accept"), running out of descriptors ("descriptors": the spare one is
// given up to take the connection off the queue and close it, then taken
// back), a socket option refused ("socket-option"), an exception that
// escaped an event ("connection"); and, each on a line of its own, the
// warnings of each TLS context the server starts with or is given. An
// event's TError is the system's own: from OnConnect it is a refusal that
// whoever threw it has told, so it is told at debug level; from OnExecute
// and OnDisconnect at warning level, but for a peer gone, silent or a stop.
// Any other exception is told as a warning wherever it comes from.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "upload/base/EventLog.h"
#include "upload/guard/ConnectionGuard.h"
#include "upload/metrics/LiveUpload.h"
#include "upload/net/BouncePool.h"
#include "upload/net/Connection.h"
#include "upload/net/NetAddress.h"
#include "upload/net/PipePool.h"
#include "upload/net/TcpConnection.h"
#include "upload/net/TlsConnection.h"
#include "upload/net/TlsContext.h"
#include "upload/session/Packet.h"

namespace upload {

// A per-connection object slot that owns what it holds.
class TDataSlot {
 public:
  template <class T>
  void Set(std::unique_ptr<T> object) {
    FObject = TOwner(object.release(), [](void* p) { delete static_cast<T*>(p); });
  }
  template <class T>
  T* Get() const {
    return static_cast<T*>(FObject.get());
  }
  void Reset() { FObject.reset(); }
  // Hands the object over; the slot is empty afterwards. T must be the type set.
  template <class T>
  std::unique_ptr<T> Take() {
    return std::unique_ptr<T>(static_cast<T*>(FObject.release()));
  }

 private:
  using TOwner = std::unique_ptr<void, void (*)(void*)>;
  TOwner FObject{nullptr, [](void*) {}};
};

// One accepted connection as its events see it. A thread serves one
// connection at a time, and may serve several in turn.
class TConnectionThread {
 public:
  TConnectionThread(TFd fd, int stopFd, TPipePool* pipes = nullptr, int drainFd = -1)
      : FConnection(std::move(fd), stopFd, pipes, drainFd) {}
  // The TLS layer once its handshake is done, the socket otherwise.
  TConnection& Connection() {
    if (FTls) return *FTls;
    return FConnection;
  }
  // The TLS layer of a connection to the TLS port; null on the plain port.
  const TTlsConnection* Tls() const { return FTls ? &*FTls : nullptr; }
  // The client's address: the peer's own, or the one a trusted balancer's
  // PROXY header names.
  TNetAddress Address() const { return FAddress; }
  // The guard settings the connection was admitted under; null without a guard.
  const TGuardSettings* Guards() const { return FAdmission.Settings(); }
  // Where the connections of one client share their pace; null without a guard.
  TClientRates* ClientRates() const { return FAdmission.ClientRates(); }
  // The client's name: its verified certificate's on the TLS port, else the
  // one a trusted balancer's PROXY header vouches for (a certificate it
  // verified); empty: none.
  std::string_view ClientName() const {
    if (FTls && !FTls->ClientName().empty()) return FTls->ClientName();
    return {FProxyName, FProxyNameLength};
  }
  TDataSlot Data;
  // What the connection does now, for the live list (open while it is served).
  TLiveUpload Live;

 private:
  friend class TTcpServer;
  TTcpConnection FConnection;
  // Destroyed before the socket: its close_notify goes first.
  std::optional<TTlsConnection> FTls;
  std::shared_ptr<const TTlsContext>
      FTlsContext;  // a connection to the TLS port, until its handshake
  TNetAddress FAddress;
  TAdmission FAdmission;
  char FProxyName[kMaxClientName] = {};  // from the PROXY header's SSL TLV
  std::size_t FProxyNameLength = 0;
};

using TConnectionEvent = std::function<void(TConnectionThread&)>;

class TTcpServer {
 public:
  TTcpServer();
  ~TTcpServer();  // stops the listener and waits for every connection thread
  TTcpServer(const TTcpServer&) = delete;
  TTcpServer& operator=(const TTcpServer&) = delete;

  TConnectionEvent OnConnect;
  TConnectionEvent OnExecute;
  TConnectionEvent OnDisconnect;

  // The address the listener binds: 0.0.0.0 until set.
  TNetAddress ListenAddress() const { return FListenAddress; }
  void SetListenAddress(TNetAddress address) { FListenAddress = address; }
  // "0.0.0.0:60606", "[::]:60606": the listen address with a port.
  std::string ListenAddressText(int port) const;

  int DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(int port) { FDefaultPort = port; }
  // A second listener on the same address whose connections speak TLS from
  // their first byte (negative: none, the default; 0: any free port), and whether the plain port
  // listens at all. Set while the server is stopped.
  void SetTlsPort(int port) { FTlsPort = port; }
  void SetListenPlain(bool listen) { FListenPlain = listen; }
  // What the TLS port's next connections use; any thread (a reload swaps it).
  void SetTlsContext(std::shared_ptr<const TTlsContext> context);

  // Checks every new connection before its thread starts (null: none). Set
  // while the server is stopped; the guard must outlive its activity.
  void SetGuard(TConnectionGuard* guard) { FGuard = guard; }
  // Where the server tells what goes wrong (see above); null: the guard's
  // log, and none without a guard either. Set while the server is stopped;
  // the log must outlive its activity.
  void SetEventLog(TEventLog* log) { FLog = log; }

  // How long SetActive(false) waits for the connection threads once it has
  // ended their connections.
  void SetStopTimeout(std::chrono::milliseconds timeout) { FStopTimeout = timeout; }
  // How long SetActive(false) first lets the connections end by themselves
  // (StopTimeout; 0, the default: not at all). It stops accepting, and each
  // connection ends at its next wait between requests: one idle between
  // files at once, one with a request under way (a chunk arriving) once it
  // is answered. Connections still open when it is over are ended as
  // without it. Set and read on the owner's thread.
  void SetDrainTimeout(std::chrono::milliseconds timeout) { FDrainTimeout = timeout; }
  std::chrono::milliseconds DrainTimeout() const { return FDrainTimeout; }
  // Ends a drain under way at once (a second stop signal), so that the stop
  // ends every connection now; nothing when none is under way. Any thread.
  void CutDrain();
  // Whether a connection's thread, once its connection has ended, waits for
  // the next one (a bounded number of threads, for a bounded time) instead of
  // ending. Takes effect at the next start.
  void SetThreadReuse(bool reuse) { FReuseThreads = reuse; }
  static std::size_t DefaultPipePoolSize();
  // How many pipes the connections share to splice payloads into files, and
  // as many bounce areas for the TLS port's (0: none, every payload is copied
  // through its connection's own bounce area). Takes effect at the next start.
  void SetPipePoolSize(std::size_t count) { FPipePoolSize = count; }

  bool Active() const { return FActive; }
  // Active and taking connections: a stop closes the listeners first, and a
  // stop that timed out leaves the server active without them. Any thread.
  bool Listening() const { return FActive && !FStopRequested.load(); }
  // true: binds ListenAddress:DefaultPort (0 takes any free port) and accepts; throws
  // TError and stays inactive when it cannot. false: stops accepting, drains
  // (SetDrainTimeout), closes every connection and waits for their threads;
  // throws "Terminate Thread Timeout" and stays active when they do not end
  // in time.
  void SetActive(bool active);

  // The port actually bound while active.
  int BoundPort() const { return FBoundPort; }
  int BoundTlsPort() const { return FBoundTlsPort; }
  std::size_t ConnectionCount() const;
  // Calls visit with the live state of every connection being served, under
  // the registry's lock (which the connection threads take only as a
  // connection opens or ends, never per packet): visit must be quick.
  void VisitLive(const std::function<void(TLiveUpload&)>& visit) const;

 private:
  struct TPeer;

  void Start();
  void Stop();
  void AcceptLoop();
  // Takes every connection waiting in the queue; false when it had to stop for
  // want of descriptors or memory.
  bool AcceptPending(int listenFd, bool tls);
  // Binds a listener on ListenAddress:port; bound is the port it got.
  TFd Listen(int port, int& bound) const;
  void StartPeer(TFd fd, TNetAddress address, bool tls);
  // Gives the peer the connection fd of the client at address, admitted as
  // admission. Under FMutex, or before the peer's thread starts.
  void Attach(TPeer& peer, TFd fd, TNetAddress address, TAdmission admission, bool tls);
  void RunPeer(TPeer& peer);
  void ServeConnection(TPeer& peer);
  // A trusted balancer's connection: reads its PROXY header and checks the
  // client it names. False when the connection is to end.
  bool AdmitProxiedPeer(TConnectionThread& thread);
  // A connection to the TLS port: its handshake. False when the connection
  // is to end (told on the event log).
  bool StartTls(TConnectionThread& thread);
  // Closes the peer's connection, then parks the thread until it is given
  // the next one. False when the thread is to end.
  bool FinishPeer(TPeer& peer);
  void ReapFinished();
  static void* PeerThreadMain(void* peer);
  // The log in use: FLog, else the guard's; null: none.
  TEventLog* Log() const;
  void Tell(TLogLevel level, std::string_view kind, std::string_view text) const;
  // A connection that could not be taken off the queue: told once a second
  // (the "descriptors" or "accept" kind's flood rule).
  void TellAcceptFailure(int listenFd, int error, std::string_view outcome) const;
  // An exception that escaped event (OnConnect, OnExecute, OnDisconnect).
  void TellEscaped(const TConnectionThread& thread, const char* event) const;
  void TellTlsWarnings(const TTlsContext& context) const;

  TNetAddress FListenAddress = *TNetAddress::Parse("0.0.0.0");
  int FDefaultPort = kDefaultPort;
  TConnectionGuard* FGuard = nullptr;
  TEventLog* FLog = nullptr;
  int FBoundPort = 0;
  int FTlsPort = -1;
  int FBoundTlsPort = 0;
  bool FListenPlain = true;
  std::shared_ptr<const TTlsContext> FTlsContext;  // guarded by FMutex
  std::atomic<bool> FActive{false};                // written by the owner, read by a reload too
  std::chrono::milliseconds FStopTimeout{5000};
  std::chrono::milliseconds FDrainTimeout{0};
  std::size_t FPipePoolSize;
  bool FReuseThreads = true;
  std::optional<TPipePool> FPipes;      // while active
  std::optional<TBouncePool> FBounces;  // while active, with a TLS port

  TFd FListenFd;     // the plain port; none with SetListenPlain(false)
  TFd FTlsListenFd;  // the TLS port; none without one
  TFd FWakeFd;
  // Readable once a stop begins: every connection's wait watches it.
  TFd FStopFd;
  // Readable once a drain begins: every connection's wait between requests
  // watches it.
  TFd FDrainFd;
  TFd FSpareFd;  // held in reserve for running out of descriptors
  std::thread FAcceptThread;
  std::atomic<bool> FStopRequested{false};
  // A drain is under way: no connection is taken, no thread waits for one.
  std::atomic<bool> FDraining{false};
  bool FDrainCut = false;  // guarded by FMutex: CutDrain ended it

  mutable std::mutex FMutex;
  std::condition_variable FPeerEnded;
  std::list<std::unique_ptr<TPeer>> FLive;      // guarded by FMutex; each serves a connection
  std::list<std::unique_ptr<TPeer>> FIdle;      // guarded by FMutex; waiting for a connection
  std::list<std::unique_ptr<TPeer>> FFinished;  // guarded by FMutex; joined by the accept thread
};

}  // namespace upload
