// TClient: one client connection on loopback (127.0.0.1 unless a test names
// other addresses) that sends requests and waits a bounded time for every
// reply. Owns its socket; used by one thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/Requests.h"
#include "upload/base/Fd.h"

namespace testing_support {

// True when this machine has the IPv6 loopback (::1): tests of IPv6 skip
// without it.
bool Ipv6LoopbackWorks();

// No reply came where a test needs one: thrown, naming the request, by
// TClient::Expect and TClient::ReadReply, so that the test fails there (as
// GoogleTest reports an exception) instead of reading a reply that is not.
class TNoReply : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TClient {
 public:
  // Connects to 127.0.0.1:port at once; Connected() says whether that worked.
  explicit TClient(int port) : TClient(port, {}, "127.0.0.1") {}
  // The same from the local address from (127.0.0.2, ::1...; empty: any) to
  // the server at address to, IPv4 or IPv6.
  TClient(int port, const std::string& from, const std::string& to);

  bool Connected() const { return FConnected; }

  // Sends every byte, or stops quietly where the connection is gone.
  void SendBytes(std::string_view bytes);
  void Send(const TRequest& request) { SendBytes(request.Bytes()); }

  // The next reply, or nothing when the server closed or stayed silent.
  std::optional<TReply> Read(int timeoutMs = 3000);

  // Sends a request and returns its reply.
  std::optional<TReply> Ask(const TRequest& request, int timeoutMs = 3000) {
    Send(request);
    return Read(timeoutMs);
  }

  // The same for a test that needs the reply: throws TNoReply naming the
  // request when none came.
  TReply Expect(const TRequest& request, int timeoutMs = 3000);
  // The next reply, which answers what answering names; throws TNoReply
  // naming it when none came.
  TReply ReadReply(std::string_view answering, int timeoutMs = 3000);

  // How the server ended the connection: an orderly close (FIN), a reset
  // (RST), or not within the time (or with bytes sent first).
  enum class TEnd { Orderly, Reset, None };
  TEnd AwaitEnd(int timeoutMs = 3000);

  // True when the server closes the connection within the time, sending nothing.
  bool ClosedByServer(int timeoutMs = 3000);

  // Every byte the server sends until it closes (an HTTP/1.0 answer); throws
  // TNoReply when it has not closed within the time.
  std::string ReadToEnd(int timeoutMs = 3000);

 private:
  bool ReadBytes(std::string& out, std::size_t n, int timeoutMs);

  upload::TFd FFd;
  bool FConnected = false;
  bool FClosed = false;
  bool FReset = false;  // the close was a reset
};

}  // namespace testing_support
