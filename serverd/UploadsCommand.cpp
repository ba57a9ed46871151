/*
 * Asks a running server's metrics listener for its table of uploads over a plain HTTP/1.0 request
 * and prints the body unchanged. The address comes from the command line or else from the
 * settings, and both go through the same parser. Failures on the way are thrown as exceptions,
 * which PrintUploads turns into one line on standard error and exit code 1.
 */
#include "serverd/UploadsCommand.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "upload/base/Error.h"
#include "upload/base/Fd.h"
#include "upload/config/MetricsConfig.h"
#include "upload/config/Settings.h"

namespace upload {

namespace {

// Bounds each single wait for data, not the whole answer: the time starts again with every poll.
constexpr int kTimeoutMs = 5000;

// One HTTP/1.0 GET of path, the whole answer until the listener closes.
std::string Fetch(const TEndpoint& endpoint, const std::string& path) {
  TNetAddress address = endpoint.Address;
  // A listener on every address answers on loopback.
  std::uint8_t bytes[16];
  address.Bytes(bytes);
  // An IPv4 address sits in the last four of the 16 bytes, hence the offset of 12.
  const std::uint8_t* host = address.IsIpv4() ? bytes + 12 : bytes;
  bool any = true;
  for (int i = 0; i < (address.IsIpv4() ? 4 : 16); ++i) any = any && host[i] == 0;
  if (any) address = *TNetAddress::Parse(address.IsIpv4() ? "127.0.0.1" : "::1");
  TFd fd(socket(address.IsIpv4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw TSystemError("socket", errno);
  sockaddr_storage storage;
  const socklen_t length = address.ToSockaddr(endpoint.Port, storage);
  TEndpoint shown{address, endpoint.Port};
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&storage), length) != 0)
    throw TSystemError("cannot connect to the metrics listener " + shown.Text(), errno);
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + shown.Text() + "\r\n\r\n";
  // MSG_NOSIGNAL turns a closed connection into an EPIPE error; main runs this command before it
  // ignores SIGPIPE.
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
  // In "HTTP/1.0 200 OK" the code takes positions 9 to 11, so the comparison below needs at least
  // 12 characters.
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12 || end == std::string::npos)
    throw TError(shown.Text() + " gave no HTTP answer");
  // The error quotes the status line from the code on, such as "404 Not Found".
  if (answer.compare(9, 3, "200") != 0)
    throw TError(shown.Text() + " answered " + answer.substr(9, answer.find('\r') - 9));
  return answer.substr(end + 4);
}

}  // namespace

int PrintUploads(const std::string& configPath, const std::string& metricsAddress) {
  try {
    TSettings settings;
    if (metricsAddress.empty()) {
      // Read only when no address was given, so --metrics-address works without a readable
      // settings file.
      settings = LoadSettings(configPath);
    } else {
      settings.MetricsListen = metricsAddress;
    }
    const auto endpoint = ParseMetricsListen(settings);
    if (!endpoint)
      throw TError(configPath + " sets no MetricsListen (or give --metrics-address ADDRESS:PORT)");
    // Fetch returns only a complete answer with status 200, so a failure there leaves standard
    // output empty.
    std::cout << Fetch(*endpoint, "/uploads?format=table") << std::flush;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "upload-serverd: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace upload
