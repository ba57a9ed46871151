// Thousands of connections that send nothing, or one byte now and then, while
// a real upload runs: the upload completes, the silent ones are closed after
// 2 s, the trickling ones only once they fall silent, and the server's threads
// and descriptors come back to their idle count. Slow: the CI stage runs it.
#include <gtest/gtest.h>

#include <algorithm>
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
using TClock = std::chrono::steady_clock;

double Seconds(TClock::duration d) {
  // Keeps the fraction: 1500 ms gives 1.5.
  return std::chrono::duration<double>(d).count();
}

// One loop on this thread feeds the trickling connections and collects the closes of both groups,
// while the upload runs on a thread of its own. Times are gathered in the loop and judged after
// it.
TEST(HostileLoadTest, ThousandsOfSilentAndTricklingConnectionsLeaveARealUploadAlone) {
  constexpr std::size_t kSilent = 2000;
  constexpr std::size_t kTrickling = 500;
  // Asks for 5500 descriptors, and does so before the server starts, because a child process
  // inherits its parent's limits.
  ASSERT_GE(RaiseDescriptorLimit(), 2 * (kSilent + kTrickling) + 500)
      << "the hard descriptor limit is too low for this test";
  TTempDir dir;
  const fs::path root = dir.Path() / "root";
  TServerd server(ServerdArgs(root));
  ASSERT_GT(server.Port(), 0);
  // Taken before any connection exists, as the counts the server must return to at the end.
  const int idleThreads = server.Threads();
  const int idleDescriptors = server.Descriptors();

  // The real upload, paced so that it runs through the whole load.
  const std::string data = Pattern(8 << 20, 11);
  std::atomic<bool> uploaded{false};
  TUploadRun run;
  std::thread uploader([&] {
    // run is a plain object written by this thread, so it may be read only after the join; the
    // loop watches the atomic flag instead.
    run = UploadFile(server.Port(), "C:\\real\\", "r.bin", data, false, 64 * 1024, 25ms);
    uploaded = true;
  });

  TSocketBurst silent, trickling;
  const auto start = TClock::now();
  ASSERT_TRUE(silent.Open(server.Port(), kSilent));
  ASSERT_TRUE(trickling.Open(server.Port(), kTrickling));

  std::vector<char> silentOpen(kSilent, 1), tricklingOpen(kTrickling, 1);
  std::vector<std::size_t> silentGot(kSilent, 0), tricklingGot(kTrickling, 0);
  // The minima start high and the maximum at 0, so the first close replaces them. With no close at
  // all, the lower bounds would still hold, which is why the open connections are counted too.
  double silentFirst = 1e9, silentLast = 0, tricklingFirst = 1e9;
  std::size_t closedWhileTrickling = 0;
  int peakThreads = 0;
  const std::string ping = Ping().Bytes();
  std::size_t trickled = 0;
  bool trickleStopped = false;
  TClock::time_point lastTrickle = start, nextTrickle = start;
  // The limit of 40 s turns a connection that never closes into a failed expectation rather than a
  // hang.
  while (TClock::now() < start + 40s) {
    const auto now = TClock::now();
    if (!trickleStopped && now >= nextTrickle) {
      // One byte of a ping header every 500 ms: never silent for 2 s.
      for (std::size_t i = 0; i < kTrickling; ++i)
        if (tricklingOpen[i]) trickling.Send(i, std::string_view(ping).substr(trickled % 32, 1));
      ++trickled;
      lastTrickle = now;
      nextTrickle = now + 500ms;
      // Trickling goes on until the upload is done and more than 4 s have passed, twice the 2 s of
      // silence the server allows. Decided in a sending round, so lastTrickle stays the time of
      // the final byte.
      trickleStopped = uploaded && now - start > 4s;
    }
    for (std::size_t i : silent.TakeClosed(silentOpen, silentGot, 20)) {
      // Runs from the connect to the moment this loop notices the close, so a slow pass adds to
      // it; the upper bound of 5 s leaves room for that.
      const double lived = Seconds(TClock::now() - silent.ConnectedAt(i));
      silentFirst = std::min(silentFirst, lived);
      silentLast = std::max(silentLast, lived);
    }
    for (std::size_t i : trickling.TakeClosed(tricklingOpen, tricklingGot, 0)) {
      (void)i;
      if (!trickleStopped) ++closedWhileTrickling;
      // Measured from the latest round, since each byte starts the silence anew.
      tricklingFirst = std::min(tricklingFirst, Seconds(TClock::now() - lastTrickle));
    }
    peakThreads = std::max(peakThreads, server.Threads());
    const auto open = [](const std::vector<char>& v) { return std::count(v.begin(), v.end(), 1); };
    if (trickleStopped && open(silentOpen) == 0 && open(tricklingOpen) == 0) break;
  }
  uploader.join();

  EXPECT_TRUE(run.Completed);
  EXPECT_TRUE(SameBytes(ReadFile(root / "C" / "real" / "r.bin"), data));
  // Asks for 2000 threads at one moment, which the silent connections alone must account for; the
  // 500 trickling ones are not required on top.
  EXPECT_GE(peakThreads, static_cast<int>(kSilent)) << "the connections were not served at once";

  EXPECT_EQ(std::count(silentOpen.begin(), silentOpen.end(), 1), 0);
  EXPECT_GE(silentFirst, 1.9) << "a silent connection was closed early";
  EXPECT_LE(silentLast, 5.0) << "a silent connection was kept too long";
  EXPECT_EQ(closedWhileTrickling, 0u);
  EXPECT_EQ(std::count(tricklingOpen.begin(), tricklingOpen.end(), 1), 0);
  EXPECT_GE(tricklingFirst, 1.9);
  // The server must close a silent connection without sending it a single byte.
  EXPECT_EQ(std::count_if(silentGot.begin(), silentGot.end(), [](auto n) { return n > 0; }), 0);

  silent.CloseAll();
  trickling.CloseAll();
  // Polled for up to 10 s, because threads and descriptors may go a little after the connections
  // do.
  EXPECT_TRUE(WaitUntil(
      [&] { return server.Threads() == idleThreads && server.Descriptors() == idleDescriptors; },
      10s))
      << "threads " << server.Threads() << " (idle " << idleThreads << "), descriptors "
      << server.Descriptors() << " (idle " << idleDescriptors << ")";
  std::printf("silent connections closed after %.2f to %.2f s; %d threads at the peak\n",
              silentFirst, silentLast, peakThreads);
}

}  // namespace
}  // namespace upload
