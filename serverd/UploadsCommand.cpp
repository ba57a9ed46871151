#include "serverd/UploadsCommand.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "upload/base/Error.h"
#include "upload/base/Fd.h"
#include "upload/config/MetricsConfig.h"
#include "upload/config/Settings.h"

namespace upload {

namespace {

constexpr int kTimeoutMs = 5000;

// One HTTP/1.0 GET of path, the whole answer until the listener closes.
std::string Fetch(const TEndpoint& endpoint, const std::string& path) {
  TNetAddress address = endpoint.Address;
  // A listener on every address answers on loopback.
  std::uint8_t bytes[16];
  address.Bytes(bytes);
  const std::uint8_t* host = address.IsIpv4() ? bytes + 12 : bytes;
  bool any = true;
  for (int i = 0; i < (address.IsIpv4() ? 4 : 16); ++i) any = any && host[i] == 0;
  if (any) address = *TNetAddress::Parse(address.IsIpv4() ? "127.0.0.1" : "::1");
  address.Bytes(bytes);
  const bool ipv4 = address.IsIpv4();
  TFd fd(socket(ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw TSystemError("socket", errno);
  sockaddr_storage storage{};
  socklen_t length;
  if (ipv4) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, bytes + 12, 4);
    v4.sin_port = htons(static_cast<std::uint16_t>(endpoint.Port));
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, bytes, 16);
    v6.sin6_port = htons(static_cast<std::uint16_t>(endpoint.Port));
    length = sizeof v6;
  }
  TEndpoint shown{address, endpoint.Port};
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&storage), length) != 0)
    throw TSystemError("cannot connect to the metrics listener " + shown.Text(), errno);
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + shown.Text() + "\r\n\r\n";
  if (send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    throw TSystemError("cannot send to " + shown.Text(), errno);
  std::string answer;
  char buffer[16384];
  for (;;) {
    pollfd entry{fd.Get(), POLLIN, 0};
    if (poll(&entry, 1, kTimeoutMs) <= 0) throw TError(shown.Text() + " did not answer in time");
    const ssize_t got = recv(fd.Get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw TSystemError("cannot read from " + shown.Text(), errno);
    if (got == 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  // The status line, then the body after the blank line.
  const auto end = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12 || end == std::string::npos)
    throw TError(shown.Text() + " gave no HTTP answer");
  if (answer.compare(9, 3, "200") != 0)
    throw TError(shown.Text() + " answered " + answer.substr(9, answer.find('\r') - 9));
  return answer.substr(end + 4);
}

}  // namespace

int PrintUploads(const std::string& configPath, const std::string& metricsAddress) {
  try {
    TSettings settings;
    if (metricsAddress.empty()) {
      settings = LoadSettings(configPath);
    } else {
      settings.MetricsListen = metricsAddress;
    }
    const auto endpoint = ParseMetricsListen(settings);
    if (!endpoint)
      throw TError(configPath + " sets no MetricsListen (or give --metrics-address ADDRESS:PORT)");
    std::cout << Fetch(*endpoint, "/uploads?format=table") << std::flush;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "upload-serverd: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace upload
