/*
 * Closes a held descriptor before taking another, and turns poll into a wait that signals neither
 * cut short nor prolong, by fixing the deadline once on the steady clock.
 */
#include "upload/base/Fd.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace upload {

void TFd::Reset(int fd) noexcept {
  if (FFd >= 0) close(FFd);
  FFd = fd;
}

int PollFor(pollfd* entries, nfds_t count, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A time left below zero is passed as 0, because a negative timeout would make poll wait
    // without end.
    const int rc = poll(entries, count, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

int PollFor(int fd, short events, int timeoutMs) {
  pollfd entry{fd, events, 0};
  return PollFor(&entry, 1, timeoutMs);
}

}  // namespace upload
