// The server runs out of descriptors (a low RLIMIT_NOFILE for its process)
// under a burst of connections: it refuses or closes the excess at once, keeps
// serving the connections it holds, and once they end it serves again with
// its idle count of threads and descriptors. Two bursts in a row show that it
// recovers each time. Slow: the CI stage runs it.
#include "ResumableUpload.h"
#include "ServerProcess.h"
#include "SocketBurst.h"

namespace upload {
namespace {

using namespace testing_support;

TEST(HostileLoadTest, RunningOutOfDescriptorsClosesTheExcessAndRecovers) {
  constexpr std::size_t kBurst = 300;
  constexpr int kSpareDescriptors = 40;
  TTempDir dir;
  const fs::path root = dir.Path() / "root";
  TServerProcess server(root);
  ASSERT_GT(server.Port(), 0);
  const int idleThreads = server.Threads();
  const int idleDescriptors = server.Descriptors();
  server.SetLimit(RLIMIT_NOFILE, idleDescriptors + kSpareDescriptors);

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("burst " + std::to_string(round));
    TSocketBurst burst;
    ASSERT_TRUE(burst.Open(server.Port(), kBurst));
    // Every connection of the burst is either served (its ping is answered)
    // or closed by the server; none waits unanswered.
    std::vector<char> open(kBurst, 1);
    std::vector<std::size_t> got(kBurst, 0);
    const std::string ping = Ping().Bytes();
    for (std::size_t i = 0; i < kBurst; ++i) burst.Send(i, ping);
    const auto settled = [&] {
      for (std::size_t i = 0; i < kBurst; ++i)
        if (open[i] && got[i] < kHeaderSize) return false;
      return true;
    };
    for (int step = 0; step < 150 && !settled(); ++step) burst.TakeClosed(open, got, 20);
    std::size_t served = 0, closed = 0, waiting = 0;
    for (std::size_t i = 0; i < kBurst; ++i) {
      if (got[i] >= kHeaderSize)
        ++served;
      else if (!open[i])
        ++closed;
      else
        ++waiting;
    }
    EXPECT_EQ(waiting, 0u) << served << " served, " << closed << " closed";
    EXPECT_GE(served, 10u);
    EXPECT_GE(closed, kBurst / 2);
    EXPECT_TRUE(server.Alive());
    std::printf("burst %d of %zu: %zu served, %zu closed by the server\n", round, kBurst, served,
                closed);

    burst.CloseAll();
    EXPECT_TRUE(WaitUntil([&] { return server.Descriptors() == idleDescriptors; }, 10s));
    const std::string data = Pattern(500000, round);
    const std::string name = "after-burst-" + std::to_string(round);
    EXPECT_TRUE(UploadFile(server.Port(), "C:\\", name, data).Completed);
    EXPECT_TRUE(SameBytes(ReadFile(root / "C" / name), data));
  }
  EXPECT_TRUE(WaitUntil(
      [&] { return server.Threads() == idleThreads && server.Descriptors() == idleDescriptors; },
      10s));
}

}  // namespace
}  // namespace upload
