// TSwarmSocket: the wire side of one of the load generator's connections. A
// non-blocking TCP socket to 127.0.0.1 that sends one request at a time
// (header and payload in one gather write, resumed where the socket stopped)
// and cuts what arrives into 32-byte replies. With a TLS context it speaks
// TLS: Connected runs the handshake too (verifying the server's certificate
// for 127.0.0.1), and the requests and replies go through the session (the
// header and the payload as records of their own). The protocol's steps are
// the swarm's (Swarm.h). Used by the swarm's single thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bench/BenchSupport.h"
#include "upload/session/Packet.h"

struct ssl_st;
struct ssl_ctx_st;

namespace bench {

class TSwarmSocket {
 public:
  enum class TState { Moved, Idle, Closed, Failed };

  // Starts a connection to 127.0.0.1:port and adds it to the epoll set with
  // tag; tls (a client context, which must outlive the socket): over TLS.
  // False, with why, when that fails at once.
  bool Open(std::uint16_t port, int epoll, std::uint32_t tag, std::string& why,
            ssl_ctx_st* tls = nullptr);
  // True once the connection stands (and its handshake is done); false while
  // it is under way, or when it failed (then why is set).
  bool Connected(std::string& why);
  bool IsOpen() const { return static_cast<bool>(FFd); }
  void Close();  // also takes it out of the epoll set

  // Queues one request; payload must live until it is sent.
  void Queue(const upload::THeader& header, const std::uint8_t* payload);
  bool Sending() const { return FSending; }
  std::chrono::steady_clock::time_point LastRequest() const { return FLastRequest; }

  // Sends what the socket takes of the queued request: Moved when any byte
  // went, Idle when none could.
  TState Send(std::string& why);
  // Reads what has arrived and hands each complete reply to onReply, which
  // returns false to stop reading. Moved when any byte came, Idle when none,
  // Closed when the peer closed with no partial reply pending.
  TState Receive(const std::function<bool(const std::uint8_t*)>& onReply, std::string& why);

 private:
  // One write or read of n bytes through TLS; as send and recv answer, with
  // errno EAGAIN when the session waits for the socket, and 0 at its end.
  long TlsWrite(const std::uint8_t* data, std::uint32_t n, std::string& why);
  long TlsRead(std::uint8_t* data, std::uint32_t n, std::string& why);

  struct TSslFree {
    void operator()(ssl_st* ssl) const;
  };
  TFd FFd;
  ssl_ctx_st* FTlsContext = nullptr;
  std::unique_ptr<ssl_st, TSslFree> FSsl;
  bool FTcpUp = false;
  bool FSending = false;
  std::uint8_t FHead[upload::kHeaderSize] = {};
  const std::uint8_t* FPayload = nullptr;
  std::uint32_t FPayloadSize = 0;
  std::uint32_t FSent = 0;
  std::chrono::steady_clock::time_point FLastRequest;
  std::array<std::uint8_t, 16 * upload::kHeaderSize> FIn{};
  std::uint32_t FInHave = 0;
};

}  // namespace bench
