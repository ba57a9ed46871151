// Small helpers shared by the benchmark's programs: a loopback connection, a
// clock, and writing a whole block to a descriptor.
// Plain functions and value types; each program uses them from one thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "upload/base/Error.h"
#include "upload/base/Fd.h"

namespace bench {

using upload::TError;
using upload::TFd;
using upload::TSystemError;

// Block size of the plain stream and of the plain inflate: 256 KiB.
inline constexpr std::size_t kStreamBlock = 256 * 1024;

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

inline void SetNoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A blocking connection to 127.0.0.1:port.
inline TFd ConnectLoopback(std::uint16_t port) {
  TFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw TSystemError("socket", errno);
  const sockaddr_in address = LoopbackAddress(port);
  if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw TSystemError("connect to 127.0.0.1:" + std::to_string(port), errno);
  SetNoDelay(fd.Get());
  return fd;
}

// Writes all n bytes to fd (a file or a socket), or throws.
inline void WriteAll(int fd, const void* data, std::size_t n, const char* what) {
  const auto* cursor = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t done = write(fd, cursor, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      throw TSystemError(what, errno);
    }
    cursor += done;
    n -= static_cast<std::size_t>(done);
  }
}

}  // namespace bench
