// The end-of-run report: the summary line and the JSON, with names that JSON
// must escape or that are not UTF-8.
#include "client/Report.h"

#include <gtest/gtest.h>

namespace upload::client {
namespace {

// The same name goes into both name fields, so it is copied first and moved second. Fields not set
// here keep their defaults, which the JSON test expects to see as zeros and nulls.
TFileReport File(std::string name, std::uint64_t sent, bool ok, std::string result = "ok") {
  TFileReport file;
  file.Name = name;
  file.ServerName = std::move(name);
  file.BytesSent = sent;
  file.Ok = ok;
  file.Result = std::move(result);
  return file;
}

// The failed file's bytes count too: 3072 + 1024 = 4096 bytes are 4.0 KiB, and over 2 s that gives
// 2.0 KiB/s. With no bytes and no time the rate is left out.
TEST(ReportTest, SummaryCountsFilesBytesAndFailures) {
  const std::vector<TFileReport> files = {File("a", 3072, true), File("b", 1024, false, "gone")};
  EXPECT_EQ(FormatSummary(files, 2.0), "2 files, 4.0 KiB in 0:02 (2.0 KiB/s), 1 failed");
  EXPECT_EQ(FormatSummary({File("a", 0, true)}, 0.0), "1 file, 0 B in 0:00, 0 failed");
}

TEST(ReportTest, JsonEscapesWhatItMustAndKeepsUtf8) {
  struct TCase {
    std::string Name;
    const char* Json;
  } cases[] = {
      {"plain.txt", "\"plain.txt\""},
      {"报告.txt", "\"报告.txt\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\u0009here\\u000a\""},
      // GBK bytes, a lone continuation byte, an overlong slash, a cut-off sequence.
      {"\xB1\xA8.txt", "\"\\ufffd\\ufffd.txt\""},
      {"x\x80y", "\"x\\ufffdy\""},
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"end\xE6\x8A", "\"end\\ufffd\\ufffd\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Json);
    const std::string json = FormatJson({File(c.Name, 5, true)}, 1.5);
    // Comparing the whole string also pins the order of the fields and the three decimals of the
    // seconds.
    EXPECT_EQ(json, std::string("{\"files\": 1, \"bytes\": 5, \"seconds\": 1.500, \"failed\": 0, "
                                "\"results\": [{\"name\": ") +
                        c.Json + ", \"server_name\": " + c.Json +
                        ", \"bytes_sent\": 5, \"resumed_from\": 0, \"compressed_size\": null, "
                        "\"seconds\": 0.000, \"result\": \"ok\", \"window\": null, "
                        "\"negotiated\": null, \"compression\": null}]}");
  }
}

TEST(ReportTest, JsonCarriesWhatTheWindowDid) {
  TFileReport file = File("big", 5, true);
  // The last value, 2.5, must come out as 487500 queued bytes, which is 2.5 times 195000.
  file.Window = TWindowStats{12, 6.5, 8, 6, 2.5};
  const std::string json = FormatJson({file}, 1.0);
  EXPECT_NE(json.find("\"window\": {\"rounds\": 12, \"mean\": 6.50, \"peak\": 8, \"last\": 6, "
                      "\"queued_bytes\": 487500}"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace upload::client
