// TSocketBurst: many raw client sockets to one loopback port, for the tests
// that load the server with connections by the thousand, and a look at each
// one without blocking: has the server closed it, has it sent something. Owns
// its descriptors; used by one test thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <vector>

namespace testing_support {

// Raises this process's descriptor limit to its hard limit and returns it; a
// server started afterwards inherits it.
inline rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

class TSocketBurst {
 public:
  TSocketBurst() = default;
  ~TSocketBurst() { CloseAll(); }
  TSocketBurst(const TSocketBurst&) = delete;
  TSocketBurst& operator=(const TSocketBurst&) = delete;

  // Connects count sockets to 127.0.0.1:port; false when one cannot connect.
  bool Open(int port, std::size_t count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      FFds.push_back(fd);
      FConnectedAt.push_back(std::chrono::steady_clock::now());
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    }
    return true;
  }

  std::size_t Size() const { return FFds.size(); }
  // When socket i began to connect.
  std::chrono::steady_clock::time_point ConnectedAt(std::size_t i) const { return FConnectedAt[i]; }

  // Sends bytes on socket i; false when the connection is gone.
  bool Send(std::size_t i, std::string_view bytes) {
    return send(FFds[i], bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Waits up to timeoutMs for something on any socket still marked open in
  // open, and reads it. Sockets that the server closed (end of stream or
  // reset) are unmarked and returned; bytes the server sent are counted in
  // received.
  std::vector<std::size_t> TakeClosed(std::vector<char>& open, std::vector<std::size_t>& received,
                                      int timeoutMs) {
    std::vector<pollfd> entries;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < FFds.size(); ++i) {
      if (!open[i]) continue;
      entries.push_back({FFds[i], POLLIN, 0});
      index.push_back(i);
    }
    std::vector<std::size_t> closed;
    if (entries.empty() || poll(entries.data(), entries.size(), timeoutMs) <= 0) return closed;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (entries[k].revents == 0) continue;
      char buffer[256];
      const ssize_t got = recv(entries[k].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        received[index[k]] += static_cast<std::size_t>(got);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        open[index[k]] = 0;
        closed.push_back(index[k]);
      }
    }
    return closed;
  }

  void CloseAll() {
    for (int fd : FFds) close(fd);
    FFds.clear();
    FConnectedAt.clear();
  }

 private:
  std::vector<int> FFds;
  std::vector<std::chrono::steady_clock::time_point> FConnectedAt;
};

}  // namespace testing_support
