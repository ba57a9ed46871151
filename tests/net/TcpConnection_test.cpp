// TTcpConnection over real loopback sockets: a peer that stops reading its
// replies.
#include "upload/net/TcpConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "support/Process.h"
#include "support/ServerFixture.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class TcpConnectionTest : public TServerFixture {};

// A peer with a small receive buffer, so that unread replies fill it soon.
TFd StalledPeer(int port) {
  TFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.Reset();
  return fd;
}

// Sends bytes whole, waiting at most timeout for room each time.
bool SendAll(int fd, const std::string& bytes, std::chrono::milliseconds timeout) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n =
        send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (PollFor(fd, POLLOUT, static_cast<int>(timeout.count())) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

TEST_F(TcpConnectionTest, APeerThatStopsReadingIsEndedAndItsUploadCanBeContinued) {
  const std::string data = Pattern(200000);
  TFd peer = StalledPeer(Port());
  ASSERT_TRUE(peer);
  ASSERT_TRUE(SendAll(peer.Get(), BeginFile("held.bin", 200000).Bytes(), 3s));
  ASSERT_TRUE(SendAll(peer.Get(), Chunk(1, 2, data.substr(0, 100000)).Bytes(), 3s));
  // Pings whose replies it never reads, until nothing more goes: the server
  // is stuck in a send, its buffers and the peer's full.
  std::string pings;
  for (int i = 0; i < 2048; ++i) pings += Ping().Bytes();
  bool stalled = false;
  for (int i = 0; i < 20000 && !stalled; ++i) stalled = !SendAll(peer.Get(), pings, 500ms);
  ASSERT_TRUE(stalled);

  // Within the time a silent peer gets, the server ends it and lets the file
  // go: another connection continues the upload from what was written.
  std::optional<TReply> ready;
  const bool continued = WaitUntil(
      [&] {
        TClient other(Port());
        ready = other.Ask(BeginFile("held.bin", 200000), 1000);
        if (!ready || ready->Header.Command != rpFileReady) return false;
        EXPECT_EQ(ready->Header.Param1, 100000u);
        EXPECT_EQ(Code(other.Ask(Chunk(1, 1, data.substr(100000)))), rpAllReceived);
        other.Send(EndFile());
        EXPECT_TRUE(other.ClosedByServer());
        return true;
      },
      10s);
  ASSERT_TRUE(continued);
  EXPECT_EQ(ReadFile(Root() / "held.bin"), data);
}

}  // namespace
}  // namespace upload
