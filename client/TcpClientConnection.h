// TTcpClientConnection: one client connection to an upload server over TCP.
// Connecting is bounded in time, and so is every send and every wait for a
// reply. Requests leave with TCP_NODELAY, header and payload in one gather
// write, so a small request is never held back waiting for an
// acknowledgement. Owns its socket; used by one thread.
#pragma once

#include <cstdint>
#include <string>

#include "client/ClientConnection.h"
#include "upload/base/Fd.h"

namespace upload::client {

inline constexpr int kConnectTimeoutMs = 10000;
// How long a reply, or room in the socket's send queue, may take.
inline constexpr int kReplyTimeoutMs = 30000;

class TTcpClientConnection final : public TClientConnection {
 public:
  // Connects to the first address of host that accepts. Throws TError naming
  // host and port: refused, unreachable, not resolved, or timed out.
  TTcpClientConnection(const std::string& host, std::uint16_t port);

  void SendRequest(const THeader& header, const void* payload) override;
  void HoldRequests(bool hold) override { FHold = hold; }
  THeader ReadReply() override;
  TClose WaitForClose(int timeoutMs) override;

 private:
  // Waits up to timeoutMs for the socket to become readable; false on time-out.
  bool WaitReadable(int timeoutMs);

  TFd FFd;
  bool FHold = false;  // send with MSG_MORE
  std::string FPeer;   // "host:port", for messages
};

}  // namespace upload::client
