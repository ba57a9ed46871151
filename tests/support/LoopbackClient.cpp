#include "support/LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>

namespace testing_support {

TClient::TClient(int port) : FFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FConnected = connect(FFd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const int on = 1;
  setsockopt(FFd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void TClient::SendBytes(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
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
  return !ReadBytes(raw, 1, timeoutMs) && FClosed;
}

bool TClient::ReadBytes(std::string& out, std::size_t n, int timeoutMs) {
  char buffer[64];
  while (out.size() < n) {
    if (upload::PollFor(FFd.Get(), POLLIN, timeoutMs) <= 0) return false;
    const ssize_t got = recv(FFd.Get(), buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) {
      FClosed = true;
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

}  // namespace testing_support
