// The server runs out of descriptors (a low RLIMIT_NOFILE for its process)
// under bursts of connections: it closes the excess at once, keeps serving the
// connections it holds, and once they end it serves again with its idle count
// of threads and descriptors, however often that happens. Without
// MaxConnections, TLS handshakes that stall (a thread and a descriptor each)
// are held to the cap derived from the descriptor limit; with a cap above
// the descriptors, running out of them is told, a line a second.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <thread>

#include "SocketBurst.h"
#include "support/Assertions.h"
#include "support/Files.h"
#include "support/LoopbackClient.h"
#include "support/Process.h"
#include "support/Requests.h"
#include "support/TestCertificates.h"
#include "support/UploadLoop.h"
#include "upload/base/Fd.h"
#include "upload/guard/ConnectionGuard.h"

namespace upload {
namespace {

using namespace testing_support;

// Descriptors the server may open beyond those it holds when idle.
constexpr int kHeadroom = 40;

struct TBurstOutcome {
  std::size_t Served = 0;   // its ping was answered
  std::size_t Closed = 0;   // the server closed it
  std::size_t Waiting = 0;  // neither, after 5 s
};

class DescriptorExhaustionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A cap above the descriptors: they run out first (unset, the cap
    // derived from them would keep them from running out).
    const fs::path config = FDir.Path() / "config.ini";
    WriteFile(config, "[ServerConfig]\nMaxConnections=100000\n");
    FServer = std::make_unique<TServerd>(ServerdArgs(FDir.Path() / "root", config));
    ASSERT_GT(FServer->Port(), 0);
    FIdleThreads = FServer->Threads();
    FIdleDescriptors = FServer->Descriptors();
    FServer->SetLimit(RLIMIT_NOFILE, FIdleDescriptors + kHeadroom);
  }

  // Opens count connections at once and pings on each of them.
  TBurstOutcome Burst(TSocketBurst& burst, std::size_t count) {
    TBurstOutcome outcome;
    EXPECT_TRUE(burst.Open(FServer->Port(), count));
    std::vector<char> open(burst.Size(), 1);
    std::vector<std::size_t> got(burst.Size(), 0);
    const std::string ping = Ping().Bytes();
    for (std::size_t i = 0; i < burst.Size(); ++i) burst.Send(i, ping);
    const auto settled = [&] {
      for (std::size_t i = 0; i < burst.Size(); ++i)
        if (open[i] && got[i] < kHeaderSize) return false;
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!settled() && std::chrono::steady_clock::now() < deadline)
      burst.TakeClosed(open, got, 20);
    for (std::size_t i = 0; i < burst.Size(); ++i) {
      if (got[i] >= kHeaderSize)
        ++outcome.Served;
      else if (!open[i])
        ++outcome.Closed;
      else
        ++outcome.Waiting;
    }
    return outcome;
  }

  bool BackToIdle() {
    return WaitUntil(
        [&] {
          return FServer->Threads() == FIdleThreads && FServer->Descriptors() == FIdleDescriptors;
        },
        10s);
  }

  TTempDir FDir;
  std::unique_ptr<TServerd> FServer;
  int FIdleThreads = 0;
  int FIdleDescriptors = 0;
};

TEST_F(DescriptorExhaustionTest, ExcessConnectionsAreClosedAndTheServerRecovers) {
  constexpr std::size_t kBurst = 300;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("burst " + std::to_string(round));
    TSocketBurst burst;
    const TBurstOutcome outcome = Burst(burst, kBurst);
    EXPECT_EQ(outcome.Waiting, 0u);
    EXPECT_GE(outcome.Served, 10u);
    EXPECT_GE(outcome.Closed, kBurst / 2);
    EXPECT_TRUE(FServer->Alive());
    std::printf("burst %d of %zu: %zu served, %zu closed by the server\n", round, kBurst,
                outcome.Served, outcome.Closed);

    burst.CloseAll();
    EXPECT_TRUE(BackToIdle());
    const std::string data = Pattern(500000, round);
    const std::string name = "after-burst-" + std::to_string(round);
    EXPECT_TRUE(UploadFile(FServer->Port(), "C:\\", name, data).Completed);
    EXPECT_TRUE(SameBytes(ReadFile(FDir.Path() / "root" / "C" / name), data));
  }
  EXPECT_TRUE(BackToIdle());
}

TEST_F(DescriptorExhaustionTest, ConnectionsComingAndGoingAtTheLimitDoNotWearTheServerDown) {
  // Clients that connect, open a file and leave, while bursts push the server
  // past its limit again and again: descriptors free up and are taken again
  // by other threads while the listener sheds the excess.
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 8; ++t) {
    churn.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        TClient client(FServer->Port());
        client.Ask(BeginFile("c" + std::to_string(t) + "-" + std::to_string(i % 20), 1), 500);
        client.Send(EndFile());
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    TSocketBurst excess;
    excess.Open(FServer->Port(), 60);
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  for (auto& thread : churn) thread.join();

  // Afterwards the server is as it was: idle counts, and a burst past the
  // limit handled as the first one was.
  EXPECT_TRUE(BackToIdle()) << "descriptors " << FServer->Descriptors() << ", idle "
                            << FIdleDescriptors;
  TSocketBurst burst;
  const TBurstOutcome outcome = Burst(burst, 100);
  EXPECT_EQ(outcome.Waiting, 0u) << outcome.Served << " served, " << outcome.Closed << " closed";
  EXPECT_GE(outcome.Closed, 50u);
}

// A free TCP port on loopback, for a listener that cannot take port 0.
int FreeLoopbackPort() {
  const TFd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

// upload-serverd with a TLS port, and clients that stall in their TLS
// handshake: a record header that promises a 512-byte ClientHello, then a
// byte of it every 400 ms, each in time to keep the server waiting.
class StalledHandshakeTest : public ::testing::Test {
 protected:
  // Starts the server with guard lines for config.ini, then sets its
  // descriptor limit to its idle count and headroom (returned).
  rlim_t Start(const std::string& guards, int headroom) {
    const TTestPki pki(FDir.Path());
    FTlsPort = FreeLoopbackPort();
    EXPECT_GT(FTlsPort, 0);
    const fs::path config = FDir.Path() / "config.ini";
    WriteFile(config,
              "[ServerConfig]\nListenAddress=127.0.0.1\nTlsPort=" + std::to_string(FTlsPort) +
                  "\nTlsCertificate=server.pem\nTlsKey=server.key\n" + guards);
    FServer.emplace(ServerdArgs(FDir.Path() / "root", config));
    EXPECT_GT(FServer->Port(), 0) << FServer->ListeningLine();
    FIdleThreads = FServer->Threads();
    const rlim_t limit = static_cast<rlim_t>(FServer->Descriptors() + headroom);
    FServer->SetLimit(RLIMIT_NOFILE, limit);
    return limit;
  }

  // Opens count stalled handshakes more, and keeps every open one stalled
  // for duration; FOpen marks the ones the server has not closed.
  void Stall(std::size_t count, std::chrono::milliseconds duration) {
    const std::size_t first = FStalls.Size();
    EXPECT_TRUE(FStalls.Open(FTlsPort, count));
    FOpen.resize(FStalls.Size(), 1);
    FReceived.resize(FStalls.Size(), 0);
    for (std::size_t i = first; i < FStalls.Size(); ++i)
      FStalls.Send(i, std::string("\x16\x03\x01\x02\x00", 5));
    const auto end = std::chrono::steady_clock::now() + duration;
    auto renew = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      if (std::chrono::steady_clock::now() >= renew) {
        for (std::size_t i = 0; i < FStalls.Size(); ++i)
          if (FOpen[i]) FStalls.Send(i, std::string(1, '\x01'));
        renew += 400ms;
      }
      FStalls.TakeClosed(FOpen, FReceived, 20);
    }
  }
  std::size_t OpenStalls() const { return std::count(FOpen.begin(), FOpen.end(), 1); }

  TTempDir FDir;
  std::optional<TServerd> FServer;
  int FTlsPort = 0;
  int FIdleThreads = 0;
  TSocketBurst FStalls;
  std::vector<char> FOpen;
  std::vector<std::size_t> FReceived;
};

// Unset, MaxConnections is derived from the descriptor limit: the stalls
// get that many connections (a thread each) and the rest are refused, before
// the descriptors run out.
TEST_F(StalledHandshakeTest, WithoutCapsTheyAreHeldToTheCapTheDescriptorLimitGives) {
  const rlim_t limit = Start("", 300);
  const std::uint32_t cap = MaxConnectionsFor(limit);
  ASSERT_LT(cap, 300u);
  Stall(400, 1500ms);
  EXPECT_EQ(OpenStalls(), cap);
  EXPECT_LE(FServer->Threads(), FIdleThreads + static_cast<int>(cap));
  EXPECT_TRUE(FServer->Process().WaitForErr("connection refused, MaxConnections reached (unset: " +
                                            std::to_string(cap) + ", from the descriptor limit)"));

  // Once they go, the server serves again.
  FStalls.CloseAll();
  EXPECT_TRUE(WaitUntil([&] { return FServer->Threads() <= FIdleThreads + 64; }, 10s));
  TClient client(FServer->Port());
  EXPECT_EQ(client.Expect(Ping()).Header.Command, rpPingAck);
  EXPECT_EQ(FServer->Stop(), 0);
  EXPECT_EQ(FServer->Process().Err().find("out of descriptors"), std::string::npos);
}

// With a cap above the descriptors, stalls take them all: every connection
// beyond is closed at once with the spare descriptor, and that is told once
// a second with a count of the lines held back, however long it lasts.
TEST_F(StalledHandshakeTest, RunningOutOfDescriptorsIsToldOnceASecond) {
  const rlim_t limit = Start("MaxConnections=100000\n", 40);
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 6; ++round) Stall(50, 500ms);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(OpenStalls(), 50u);
  EXPECT_EQ(FServer->Stop(), 0);
  const std::string events = FServer->Process().Err();
  const std::string told = "warning: out of descriptors (RLIMIT_NOFILE " + std::to_string(limit) +
                           ") on port " + std::to_string(FTlsPort) +
                           ": Too many open files; the connection from 127.0.0.1 is closed at once";
  EXPECT_NE(events.find(told), std::string::npos) << events;
  std::size_t lines = 0;
  for (std::size_t at = events.find("warning: out of descriptors"); at != std::string::npos;
       at = events.find("warning: out of descriptors", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 2) << events;
  EXPECT_NE(events.find("more \"descriptors\" lines held back"), std::string::npos) << events;
}

}  // namespace
}  // namespace upload
