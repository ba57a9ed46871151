/*
 * Serves plain TCP by pairing each blocking step with poll, so that a stop or a time-out can end
 * it. A wait polls the socket beside the stop and drain descriptors and then counts what is
 * queued; ReadExact or ReceiveToFile takes those counted bytes, by recv or by splice with a copy
 * for the rest. Send keeps its own deadline. Disconnect and Abort only set a flag or an option,
 * and the descriptor is released in Close.
 */
#include "upload/net/TcpConnection.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "upload/net/NetAddress.h"
#include "upload/net/SpliceTransfer.h"

namespace upload {

TTcpConnection::TTcpConnection(TFd fd, int stopFd, TPipePool* pipes, int drainFd)
    : FFd(std::move(fd)), FStopFd(stopFd), FDrainFd(drainFd), FPipes(pipes) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // On failure FPeerLength stays 0, so PeerAddress is empty until SetPeerAddress gives one.
  if (getpeername(FFd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  // An IPv4 client of a dual-stack listener shows as plain IPv4.
  if (const auto peer = TNetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&address)))
    FPeerLength = peer->Format(FPeer);
}

std::uint32_t TTcpConnection::WaitAndReceive(int timeoutMs) {
  return Wait(timeoutMs, false);
}

std::uint32_t TTcpConnection::WaitForRequest(int timeoutMs) {
  return Wait(timeoutMs, true);
}

std::uint32_t TTcpConnection::Wait(int timeoutMs, bool drain) {
  if (!Connected()) throw TReceiveError(TErrorKind::Disconnected, "the connection is closed");
  // An entry of -1 is passed over by poll.
  pollfd entries[3] = {
      {FFd.Get(), POLLIN, 0}, {FStopFd, POLLIN, 0}, {drain ? FDrainFd : -1, POLLIN, 0}};
  const int rc = PollFor(entries, 3, timeoutMs);
  // Stop and drain are looked at before the socket, so a peer that keeps sending cannot hold off a
  // shutdown.
  if (rc > 0 && (entries[1].revents != 0 || entries[2].revents != 0))
    throw TReceiveError(TErrorKind::Stopping, "the server is stopping");
  if (rc == 0) throw TReceiveError(TErrorKind::Silent, "no data from the peer in time");
  if (rc < 0) throw TReceiveError(TErrorKind::Disconnected, "poll failed");
  int queued = 0;
  // poll also reports a closed peer as readable. Nothing queued after a wake-up is therefore how
  // the end of the stream shows here.
  if (ioctl(FFd.Get(), FIONREAD, &queued) != 0 || queued <= 0)
    throw TReceiveError(TErrorKind::Disconnected, "the peer closed the connection");
  return static_cast<std::uint32_t>(queued);
}

void TTcpConnection::Pause(int timeoutMs) {
  if (!Connected()) throw TReceiveError(TErrorKind::Disconnected, "the connection is closed");
  if (FStopFd < 0) {
    TConnection::Pause(timeoutMs);
    return;
  }
  pollfd entry{FStopFd, POLLIN, 0};
  // The reverse of Wait: running out of time is the normal end, and only a stop or a poll error
  // throws.
  const int rc = PollFor(&entry, 1, timeoutMs);
  if (rc > 0) throw TReceiveError(TErrorKind::Stopping, "the server is stopping");
  if (rc < 0) throw TReceiveError(TErrorKind::Disconnected, "poll failed");
}

void TTcpConnection::ReadExact(void* dst, std::size_t n) {
  auto* cursor = static_cast<char*>(dst);
  while (n > 0) {
    // Even with MSG_WAITALL a signal can cut recv short, so the loop moves on by what came and
    // asks for the rest.
    const ssize_t got = recv(FFd.Get(), cursor, n, MSG_WAITALL);
    if (got > 0) {
      cursor += got;
      n -= static_cast<std::size_t>(got);
    } else if (got == 0) {
      throw TError("the peer closed the connection during a read");
    } else if (errno != EINTR) {
      // Of the peer, whatever the number says (ENOTCONN, ETIMEDOUT): no storage error.
      throw TSystemError("recv", errno, TErrorKind::Failed);
    }
  }
}

std::size_t TTcpConnection::ReceiveToFile(TFile& file, std::size_t n, std::size_t /*upTo*/,
                                          std::uint8_t* bounce, std::size_t bounceSize) {
  // The count was all the socket held: the counted bytes are the transfer.
  const std::size_t spliced =
      FPipes ? SpliceToFile(FFd.Get(), file, n, *FPipes, bounce, bounceSize) : 0;
  // Spliced bytes are in the file already, so only the rest is copied: with n 10000 and 6000
  // spliced, 4000 go this way. Without a pool all n do.
  if (spliced < n) TConnection::ReceiveToFile(file, n - spliced, n - spliced, bounce, bounceSize);
  return n;
}

std::size_t TTcpConnection::Send(const void* data, std::size_t n) {
  if (!Connected()) throw TError("send on a closed connection");
  const auto* cursor = static_cast<const char*>(data);
  std::size_t sent = 0;
  // One deadline for the whole reply, not renewed by partial progress. With a limit of 2000 ms and
  // 1500 gone, the next wait for room lasts at most 500.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(FIdleTimeoutMs);
  while (sent < n) {
    // MSG_DONTWAIT keeps a full buffer from blocking here whatever the descriptor's mode, and
    // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE.
    const ssize_t rc = send(FFd.Get(), cursor + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (rc > 0) {
      sent += static_cast<std::size_t>(rc);
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The peer takes no replies: as silent as one that sends nothing.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd entries[2] = {{FFd.Get(), POLLOUT, 0}, {FStopFd, POLLIN, 0}};
      const int ready = left.count() > 0 ? PollFor(entries, 2, static_cast<int>(left.count())) : 0;
      if (ready > 0 && entries[1].revents != 0) {
        Disconnect();
        throw TReceiveError(TErrorKind::Stopping, "the server is stopping");
      }
      if (ready <= 0) {
        Disconnect();
        throw TReceiveError(TErrorKind::Silent, "the peer took no reply in time");
      }
      continue;
    }
    break;  // the peer is gone; the next wait notices it
  }
  return sent;
}

void TTcpConnection::SetPeerAddress(std::string_view address) {
  // An address longer than the array is cut, and no terminator is written: FPeerLength alone marks
  // the end.
  FPeerLength = address.copy(FPeer, sizeof FPeer);
}

void TTcpConnection::Disconnect() {
  FDisconnected.store(true, std::memory_order_release);
}

void TTcpConnection::Abort() {
  if (FFd) {
    // Takes effect only when the descriptor is closed, so it has to be set while the socket is
    // still open.
    const linger reset{1, 0};
    setsockopt(FFd.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  Disconnect();
}

void TTcpConnection::Shutdown() {
  // The descriptor is kept, so its number cannot be reused while the connection's thread may still
  // be using it.
  if (FFd) shutdown(FFd.Get(), SHUT_RDWR);
}

void TTcpConnection::Close() {
  // The flag goes first, so a wait begun after this throws instead of polling a released
  // descriptor.
  FDisconnected.store(true, std::memory_order_release);
  FFd.Reset();
}

}  // namespace upload
