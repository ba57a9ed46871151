/*
 * Connects a test to a server over TCP, sends requests and reads fixed-size reply headers with a
 * time limit. Read, ClosedByServer and AwaitEnd all go through ReadBytes, while ReadToEnd has its
 * own loop for answers of unknown length. Both loops record in FClosed and FReset how the
 * connection ended, and the callers use these flags to tell a closed connection from a silent one.
 * Expect and ReadReply build on Read and turn a missing reply into TNoReply.
 */
#include "support/LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace testing_support {

namespace {

// address:port as a socket address of family; its length, 0 when address is
// no address of that family.
socklen_t SocketAddress(int family, const std::string& address, int port,
                        sockaddr_storage& storage) {
  storage = {};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton returns 1 only for a valid address, so malformed text gives length 0 and the
    // constructor does not connect.
    return inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1 ? sizeof v4 : 0;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<std::uint16_t>(port));
  return inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1 ? sizeof v6 : 0;
}

}  // namespace

TClient::TClient(int port, const std::string& from, const std::string& to) {
  const int family = to.find(':') == std::string::npos ? AF_INET : AF_INET6;
  FFd.Reset(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage local{}, remote{};
  // With no local address, the length 1 just passes the non-zero check below; bind is then skipped
  // and the kernel picks the address.
  const socklen_t localLength = from.empty() ? 1 : SocketAddress(family, from, 0, local);
  const socklen_t remoteLength = SocketAddress(family, to, port, remote);
  // The order matters: bind must come before connect to fix the source address. The first step
  // that fails skips the rest and leaves FConnected false, without an exception.
  FConnected =
      FFd && localLength != 0 && remoteLength != 0 &&
      (from.empty() || bind(FFd.Get(), reinterpret_cast<sockaddr*>(&local), localLength) == 0) &&
      connect(FFd.Get(), reinterpret_cast<sockaddr*>(&remote), remoteLength) == 0;
  // Turns off Nagle's algorithm, so a small request leaves at once instead of waiting for earlier
  // data to be acknowledged.
  const int on = 1;
  setsockopt(FFd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void TClient::SendBytes(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a lost connection an error return; otherwise SIGPIPE could end the whole
    // test process. send may take only part of the bytes, hence the loop.
    const ssize_t rc = send(FFd.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (rc <= 0) return;
    sent += static_cast<std::size_t>(rc);
  }
}

std::optional<TReply> TClient::Read(int timeoutMs) {
  std::string raw;
  if (!ReadBytes(raw, upload::kHeaderSize, timeoutMs)) return std::nullopt;
  return TReply{upload::THeader::Decode(reinterpret_cast<const std::uint8_t*>(raw.data())), raw};
}

bool TClient::ClosedByServer(int timeoutMs) {
  std::string raw;
  // A false from ReadBytes alone could also mean a timeout; FClosed tells the two apart. A byte
  // that does arrive is consumed.
  return !ReadBytes(raw, 1, timeoutMs) && FClosed;
}

TClient::TEnd TClient::AwaitEnd(int timeoutMs) {
  std::string raw;
  if (ReadBytes(raw, 1, timeoutMs) || !FClosed) return TEnd::None;
  return FReset ? TEnd::Reset : TEnd::Orderly;
}

bool TClient::ReadBytes(std::string& out, std::size_t n, int timeoutMs) {
  char buffer[64];
  while (out.size() < n) {
    if (upload::PollFor(FFd.Get(), POLLIN, timeoutMs) <= 0) return false;
    // Asks for no more than is still missing, so bytes of a following reply stay in the socket for
    // the next call.
    const ssize_t got = recv(FFd.Get(), buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) {
      FClosed = true;
      // An orderly close returns 0 and leaves errno alone, so errno counts only when got is
      // negative.
      FReset = got < 0 && errno == ECONNRESET;
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

std::string TClient::ReadToEnd(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole answer: each pass waits only for the time left, so a server that
  // keeps sending cannot extend it.
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string out;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || upload::PollFor(FFd.Get(), POLLIN, static_cast<int>(left)) <= 0)
      throw TNoReply("the server did not close within " + std::to_string(timeoutMs) + " ms (" +
                     std::to_string(out.size()) + " bytes came)");
    const ssize_t got = recv(FFd.Get(), buffer, sizeof buffer, 0);
    if (got <= 0) {
      FClosed = true;
      FReset = got < 0 && errno == ECONNRESET;
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

bool Ipv6LoopbackWorks() {
  upload::TFd probe(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // Creating the socket can succeed on a machine without ::1, so the bind decides. Port 0 lets the
  // kernel choose a free one.
  return probe && bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

TReply TClient::Expect(const TRequest& request, int timeoutMs) {
  Send(request);
  return ReadReply(upload::RequestName(request.Command), timeoutMs);
}

TReply TClient::ReadReply(std::string_view answering, int timeoutMs) {
  std::optional<TReply> reply = Read(timeoutMs);
  if (!reply)
    throw TNoReply(
        "no reply to " + std::string(answering) + " within " + std::to_string(timeoutMs) +
        " ms: " + (FClosed ? "the server closed the connection" : "the server stayed silent"));
  return std::move(*reply);
}

}  // namespace testing_support
