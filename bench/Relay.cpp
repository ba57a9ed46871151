#include "bench/Relay.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace bench {

namespace {

using TClock = std::chrono::steady_clock;
using TTime = TClock::time_point;

constexpr std::size_t kReadBlock = 64 * 1024;
// Arrivals a direction remembers; reading waits while they are all in use.
constexpr std::size_t kArrivals = 4096;

void SetNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

sockaddr_in Address(const std::string& address, std::uint16_t port) {
  sockaddr_in result = LoopbackAddress(port);
  if (inet_pton(AF_INET, address.c_str(), &result.sin_addr) != 1)
    throw TError("not an IPv4 address: " + address);
  if ((ntohl(result.sin_addr.s_addr) >> 24) != 127)
    throw TError("the relay stays on loopback: " + address + " is not in 127.0.0.0/8");
  return result;
}

}  // namespace

// One direction of a connection: bytes read from From, held, written to To.
struct TDirection {
  int From = -1, To = -1;
  std::unique_ptr<std::uint8_t[]> Ring;  // QueueBytes, touched only as it fills
  std::size_t Capacity = 0;
  std::uint64_t Read = 0, Written = 0;  // totals; Read - Written bytes are held
  struct TArrival {
    std::uint64_t End;  // Read after these bytes
    TTime Due;          // when they may be forwarded
  };
  std::array<TArrival, kArrivals> Arrivals;
  std::size_t First = 0, Count = 0;  // the arrivals not yet forwarded in full
  TTime LinkFree;                    // when the link has sent what it holds
  bool SourceEnded = false;          // From sent its FIN
  TTime EndDue;                      // when that FIN may be forwarded
  bool Ended = false;                // the FIN went on to To

  bool CanRead() const { return !SourceEnded && Read - Written < Capacity && Count < kArrivals; }
  // The earliest moment something is due, or TTime::max().
  TTime NextDue() const {
    if (Count > 0) return Arrivals[First].Due;
    if (SourceEnded && !Ended) return EndDue;
    return TTime::max();
  }
};

struct TRelay::TConnection {
  TFd Client, Target;
  TDirection Up, Down;  // client to target, target to client
  bool Broken = false;
  bool WaitsToWrite[2] = {false, false};  // Up, Down: the last write came up short
};

namespace {

// Reads what fits from d.From and schedules it. False on a reset or error.
bool ReadInto(TDirection& d, const TLinkProfile& link, TTime now) {
  while (d.CanRead()) {
    const std::size_t at = d.Read % d.Capacity;
    const std::size_t room =
        std::min({d.Capacity - (d.Read - d.Written), d.Capacity - at, kReadBlock});
    const ssize_t got = recv(d.From, d.Ring.get() + at, room, 0);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    const TTime start = std::max(now, d.LinkFree);
    if (got == 0) {
      d.SourceEnded = true;
      d.EndDue = start + link.RoundTrip / 2;
      return true;
    }
    const auto sending = link.BytesPerSecond == 0
                             ? std::chrono::nanoseconds(0)
                             : std::chrono::nanoseconds(static_cast<std::uint64_t>(got) *
                                                        1000000000ull / link.BytesPerSecond);
    d.LinkFree = start + sending;
    d.Read += static_cast<std::uint64_t>(got);
    d.Arrivals[(d.First + d.Count) % kArrivals] = {d.Read, d.LinkFree + link.RoundTrip / 2};
    ++d.Count;
  }
  return true;
}

// Writes what is due to d.To. False on an error; sets waits when To is full.
bool WriteDue(TDirection& d, TTime now, bool& waits) {
  waits = false;
  while (d.Count > 0 && d.Arrivals[d.First].Due <= now) {
    const std::uint64_t end = d.Arrivals[d.First].End;
    while (d.Written < end) {
      const std::size_t at = d.Written % d.Capacity;
      const std::size_t n = std::min<std::uint64_t>(end - d.Written, d.Capacity - at);
      const ssize_t put = send(d.To, d.Ring.get() + at, n, MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          waits = true;
          return true;
        }
        return false;
      }
      d.Written += static_cast<std::uint64_t>(put);
    }
    d.First = (d.First + 1) % kArrivals;
    --d.Count;
  }
  if (d.Count == 0 && d.SourceEnded && !d.Ended && d.EndDue <= now) {
    shutdown(d.To, SHUT_WR);
    d.Ended = true;
  }
  return true;
}

}  // namespace

TRelay::TRelay(const TLinkProfile& link, const std::string& listenAddress, std::uint16_t listenPort,
               const std::string& targetAddress, std::uint16_t targetPort)
    : FLink(link), FTarget(Address(targetAddress, targetPort)) {
  if (FLink.QueueBytes == 0) throw TError("a relay needs room for a queue");
  FListener = TFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!FListener) throw TSystemError("socket", errno);
  const int on = 1;
  setsockopt(FListener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = Address(listenAddress, listenPort);
  if (bind(FListener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw TSystemError("bind " + listenAddress + ":" + std::to_string(listenPort), errno);
  if (listen(FListener.Get(), 128) != 0) throw TSystemError("listen", errno);
  socklen_t length = sizeof address;
  getsockname(FListener.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  FPort = ntohs(address.sin_port);
  SetNonBlocking(FListener.Get());
}

TRelay::~TRelay() = default;

void TRelay::Accept() {
  for (;;) {
    TFd client(accept4(FListener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) return;
    TFd target(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!target ||
        connect(target.Get(), reinterpret_cast<const sockaddr*>(&FTarget), sizeof FTarget) != 0)
      continue;  // the client sees its connection close
    SetNonBlocking(target.Get());
    SetNoDelay(client.Get());
    SetNoDelay(target.Get());
    auto connection = std::make_unique<TConnection>();
    const TTime now = TClock::now();
    for (TDirection* d : {&connection->Up, &connection->Down}) {
      d->Capacity = FLink.QueueBytes;
      d->Ring = std::make_unique_for_overwrite<std::uint8_t[]>(FLink.QueueBytes);
      d->LinkFree = now;
    }
    connection->Up.From = connection->Down.To = client.Get();
    connection->Up.To = connection->Down.From = target.Get();
    // The client's first bytes leave after the handshake's round trip.
    connection->Up.LinkFree = now + FLink.RoundTrip;
    connection->Client = std::move(client);
    connection->Target = std::move(target);
    FConnections.push_back(std::move(connection));
  }
}

void TRelay::Run(const volatile int& stop) {
  std::vector<pollfd> entries;
  while (!stop) {
    // The listener, then each connection's two sockets.
    entries.assign(1, pollfd{FListener.Get(), POLLIN, 0});
    TTime wake = TClock::now() + std::chrono::milliseconds(100);
    for (const auto& c : FConnections) {
      short client = 0, target = 0;
      if (c->Up.CanRead()) client |= POLLIN;
      if (c->Down.CanRead()) target |= POLLIN;
      if (c->WaitsToWrite[0]) target |= POLLOUT;
      if (c->WaitsToWrite[1]) client |= POLLOUT;
      // A socket with nothing left to read or write would report its hang-up
      // again and again: it leaves the poll.
      const bool clientDone = c->Up.SourceEnded && c->Down.Ended;
      const bool targetDone = c->Down.SourceEnded && c->Up.Ended;
      entries.push_back({clientDone ? -1 : c->Client.Get(), client, 0});
      entries.push_back({targetDone ? -1 : c->Target.Get(), target, 0});
      if (!c->WaitsToWrite[0]) wake = std::min(wake, c->Up.NextDue());
      if (!c->WaitsToWrite[1]) wake = std::min(wake, c->Down.NextDue());
    }
    const auto left = std::max(wake - TClock::now(), TClock::duration(0));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000),
                           static_cast<long>(ns % 1000000000)};
    if (ppoll(entries.data(), entries.size(), &timeout, nullptr) < 0 && errno != EINTR)
      throw TSystemError("ppoll", errno);

    const TTime now = TClock::now();
    if (entries[0].revents & POLLIN) Accept();
    for (std::size_t i = 0; i < FConnections.size() && 1 + 2 * i + 1 < entries.size(); ++i) {
      TConnection& c = *FConnections[i];
      const short clientEvents = entries[1 + 2 * i].revents;
      const short targetEvents = entries[2 + 2 * i].revents;
      if ((clientEvents | targetEvents) & (POLLNVAL | POLLERR)) c.Broken = true;
      if (!c.Broken && (clientEvents & (POLLIN | POLLHUP | POLLERR)))
        c.Broken = !ReadInto(c.Up, FLink, now);
      if (!c.Broken && (targetEvents & (POLLIN | POLLHUP | POLLERR)))
        c.Broken = !ReadInto(c.Down, FLink, now);
      if (!c.Broken) c.Broken = !WriteDue(c.Up, now, c.WaitsToWrite[0]);
      if (!c.Broken) c.Broken = !WriteDue(c.Down, now, c.WaitsToWrite[1]);
    }
    // A connection ends when both directions have, or at once when broken.
    std::erase_if(FConnections, [](const std::unique_ptr<TConnection>& c) {
      if (c->Broken) {
        // A reset on one side becomes a reset on the other.
        const linger abort{1, 0};
        setsockopt(c->Client.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        setsockopt(c->Target.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return true;
      }
      return c->Up.Ended && c->Down.Ended;
    });
  }
}

}  // namespace bench
