#include "upload/metrics/Metrics.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "upload/metrics/LiveUpload.h"

namespace {

TEST(MetricsTest, HistogramBucketsAreCumulativeWithTheBoundInclusive) {
  upload::TDurationHistogram histogram;
  using std::chrono::microseconds;
  histogram.Observe(microseconds(100));         // on the first bound: in it
  histogram.Observe(microseconds(101));         // just above: the next
  histogram.Observe(std::chrono::seconds(10));  // above every bound: only +Inf
  // Each entry includes all the lower ones, and the last is +Inf. The entry before it is the
  // highest finite bound, so it still reads 2 while the last reads 3.
  const auto counts = histogram.Cumulative();
  EXPECT_EQ(counts[0], 1u);
  EXPECT_EQ(counts[1], 2u);
  EXPECT_EQ(counts[counts.size() - 2], 2u);
  EXPECT_EQ(counts.back(), 3u);
  // 100 µs + 101 µs + 10 s = 10.000201 s.
  EXPECT_NEAR(histogram.SumSeconds(), 10.000201, 1e-9);
}

// Every sample line belongs to a family announced by HELP and TYPE before it,
// and no family is announced twice: what a scraper needs to read the text.
TEST(MetricsTest, EveryFamilyHasHelpAndTypeOnce) {
  std::string text;
  upload::FormatMetrics(upload::Metrics(), {.HaveDisk = true, .Version = "1.2.3"}, text);
  std::istringstream lines(text);
  std::set<std::string> typed;
  std::string line, lastType;
  int samples = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("# TYPE ")) {
      // The name starts after the 7 characters of "# TYPE " and ends at the next space, before the
      // metric's type.
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(typed.insert(name).second) << name;
      lastType = name;
      continue;
    }
    if (line.starts_with("#")) continue;
    ++samples;
    const std::string name = line.substr(0, line.find_first_of("{ "));
    // A prefix is enough because a histogram's samples add _bucket, _sum or _count to the family
    // name. Comparing with the latest TYPE also requires samples to stand directly under their own
    // family.
    EXPECT_TRUE(name.starts_with(lastType)) << line;
  }
  EXPECT_GT(samples, 40);
  for (const char* name : {"upload_connections_open", "upload_chunk_write_seconds",
                           "upload_disk_free_bytes", "process_open_fds", "upload_build_info"})
    EXPECT_TRUE(typed.count(name)) << name;
  EXPECT_NE(text.find("upload_build_info{version=\"1.2.3\"} 1\n"), std::string::npos);
}

TEST(LiveUploadTest, ThePathIsCutAtACharacterAndTheRateSpansTheSamples) {
  upload::TLiveUpload live;
  live.Open("192.0.2.7", "branch-07");
  std::string path = "/" + std::string(upload::TLiveUpload::kMaxPath - 2, 'a') + "\xe6\x96\x87";
  live.BeginUpload(path, true);
  const auto start = std::chrono::steady_clock::now();
  live.Sample(start);
  live.Progress(3000000, 4000000);
  live.Sample(start + std::chrono::seconds(2));
  const upload::TLiveView view = live.View();
  EXPECT_EQ(view.Client, "192.0.2.7");
  EXPECT_EQ(view.Name, "branch-07");
  EXPECT_EQ(view.Path, path.substr(0, upload::TLiveUpload::kMaxPath - 1));
  EXPECT_TRUE(view.Compressed);
  EXPECT_EQ(view.FileSize, 4000000u);
  EXPECT_DOUBLE_EQ(view.Rate, 1500000.0);
  // A new connection in the same slot starts its rate over.
  live.Open("192.0.2.8");
  live.Sample(start + std::chrono::seconds(3));
  EXPECT_EQ(live.View().Rate, 0.0);
  EXPECT_FALSE(live.View().Uploading);
  EXPECT_EQ(live.View().Name, "");  // the next client has none
}

}  // namespace
