// TTcpClientConnection: one client connection to an upload server over TCP.
// Connecting is bounded in time, and so is every send and every wait for a
// reply. Requests leave with TCP_NODELAY, header and payload in one gather
// write, so a small request is never held back waiting for an
// acknowledgement. With TLS (a TClientTls of the run), the same requests go
// inside TLS: the server's certificate and name are checked in the handshake,
// held requests leave in one record, and the orderly end after cmdEndFile is
// the server's close_notify (a close without it is no proof and counts as a
// reset). A server that refuses the client in TLS is told in words
// (TClientTls::AlertText, TTlsRefused), and so is one that ends the
// connection in order before any reply (ClosedBeforeReplyText). Owns its
// socket; used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/ClientConnection.h"
#include "client/ClientTls.h"
#include "upload/base/Fd.h"

namespace upload::client {

inline constexpr int kConnectTimeoutMs = 10000;
// How long a reply, or room in the socket's send queue, may take.
inline constexpr int kReplyTimeoutMs = 30000;

class TTcpClientConnection final : public TClientConnection {
 public:
  // Connects to the first address of host that accepts. Throws TError naming
  // host and port: TConnectFailed when refused, unreachable or timed out,
  // TConnectionEnded when the server ends the connection inside the TLS
  // handshake without an alert (its guards refused it at once).
  // tls (not owned, may be null): the run's TLS, which must outlive this.
  TTcpClientConnection(const std::string& host, std::uint16_t port, TClientTls* tls = nullptr);
  ~TTcpClientConnection() override;
  TTcpClientConnection(const TTcpClientConnection&) = delete;
  TTcpClientConnection& operator=(const TTcpClientConnection&) = delete;

  void SendRequest(const THeader& header, const void* payload) override;
  void HoldRequests(bool hold) override { FHold = hold; }
  THeader ReadReply() override;
  TClose WaitForClose(int timeoutMs) override;
  // Whether a byte of a reply has come: a connection that ends before one
  // was closed by the server at once (its guards: MaxConnectionsPerAddress,
  // MaxConnections), or by a server going down.
  bool Replied() const { return FReplied; }

 private:
  // Waits up to timeoutMs for the socket to become readable; false on time-out.
  bool WaitReadable(int timeoutMs);
  void Handshake(TClientTls& tls);
  void SendTls();
  // One SSL_read (SSL_peek with peek) into dst: the bytes read, 0 at
  // close_notify; throws TTlsRefused on an alert, TConnectionEnded on a
  // reset or a close without close_notify.
  std::size_t ReadTls(void* dst, std::size_t n, bool peek = false);

  TFd FFd;
  bool FHold = false;              // send with MSG_MORE
  std::string FPeer;               // "host:port", for messages
  TClientTls* FTls = nullptr;      // the run's, with TLS
  TSslHandle FSsl;                 // with TLS
  std::vector<std::uint8_t> FOut;  // TLS: requests held for one record
  bool FReplied = false;           // a byte of a reply has come
};

}  // namespace upload::client
