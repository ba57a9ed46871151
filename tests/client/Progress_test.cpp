// The texts of the progress display: sizes, times, and bar lines that never
// wrap, which would break the redraw in place.
#include "client/Progress.h"

#include <gtest/gtest.h>

namespace upload::client {
namespace {

// Pins the wording of sizes, times and bar lines with fixed inputs, then checks that each bar
// keeps to its width for short, long and double-width labels.
TEST(ProgressTest, SizesAndDurations) {
  EXPECT_EQ(FormatBytes(0), "0 B");
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(1024), "1.0 KiB");
  EXPECT_EQ(FormatBytes(1536 * 1024), "1.5 MiB");
  EXPECT_EQ(FormatBytes(std::uint64_t{5} << 30), "5.0 GiB");
  EXPECT_EQ(FormatDuration(0), "0:00");
  // Rounding to whole seconds comes before the split into minutes: 59.6 becomes 60, shown as 1:00
  // and not 0:60.
  EXPECT_EQ(FormatDuration(59.6), "1:00");
  EXPECT_EQ(FormatDuration(3723), "1:02:03");
}

TEST(ProgressTest, BarLinesFitTheTerminal) {
  std::string wide;
  // 120 bytes but 40 characters of two columns each, so counting bytes would misjudge the width.
  for (int i = 0; i < 40; ++i) wide += "报";
  const std::string labels[] = {"a.bin", std::string(100, 'n'), wide};
  for (const std::string& label : labels) {
    for (std::size_t width : {20u, 40u, 79u, 199u}) {
      SCOPED_TRACE(::testing::Message() << label << " in " << width);
      // 500000 of 1000000 bytes remain at 100000 a second: 50% and 5 s left.
      const std::string line = FormatBar(label, "sending", 1000000, 500000, 100000, width);
      EXPECT_LE(DisplayWidth(line), width);
      if (width >= 79) {
        EXPECT_NE(line.find("50%"), std::string::npos) << line;
        EXPECT_NE(line.find("0:05 left"), std::string::npos) << line;
      }
    }
  }
  // A rate of zero gives no estimate; below, an empty file counts as complete.
  EXPECT_NE(FormatBar("a", "sending", 100, 0, 0, 79).find("--:-- left"), std::string::npos);
  EXPECT_NE(FormatBar("a", "sending", 0, 0, 0, 79).find("100%"), std::string::npos);
}

}  // namespace
}  // namespace upload::client
