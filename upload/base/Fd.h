// TFd: the one owner of a POSIX descriptor (a file, a socket, an eventfd). It
// closes the descriptor when it goes; it moves and never copies, so a
// descriptor has exactly one owner. PollFor: poll on one descriptor until a
// deadline, however often signals interrupt it.
//
// A TFd belongs to the object that holds it and is used by that object's
// thread; Get may be read by another thread while the owner keeps it alive.
#pragma once

#include <poll.h>

#include <utility>

namespace upload {

class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) noexcept : FFd(fd) {}
  ~TFd() { Reset(); }
  TFd(TFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  TFd& operator=(TFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.FFd, -1));
    return *this;
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;

  [[nodiscard]] int Get() const { return FFd; }
  explicit operator bool() const { return FFd >= 0; }
  // Closes the descriptor held, if any, and holds fd instead.
  void Reset(int fd = -1) noexcept;
  // Gives the descriptor up to the caller, who closes it; holds none after.
  [[nodiscard]] int Release() noexcept { return std::exchange(FFd, -1); }

 private:
  int FFd = -1;
};

// Waits up to timeoutMs for events on fd; the time left is recomputed after
// every interruption by a signal. Returns poll's result: above 0 ready, 0 timed
// out, below 0 failed (errno tells why).
[[nodiscard]] int PollFor(int fd, short events, int timeoutMs);
// The same over several descriptors; their revents tell which are ready.
[[nodiscard]] int PollFor(pollfd* entries, nfds_t count, int timeoutMs);

}  // namespace upload
