// The server runs out of descriptors (a low RLIMIT_NOFILE for its process)
// under bursts of connections: it closes the excess at once, keeps serving the
// connections it holds, and once they end it serves again with its idle count
// of threads and descriptors, however often that happens.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SocketBurst.h"
#include "support/Assertions.h"
#include "support/Files.h"
#include "support/LoopbackClient.h"
#include "support/Process.h"
#include "support/Requests.h"
#include "support/UploadLoop.h"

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
    FServer = std::make_unique<TServerd>(ServerdArgs(FDir.Path() / "root"));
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

}  // namespace
}  // namespace upload
