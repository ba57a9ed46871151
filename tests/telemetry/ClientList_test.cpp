// GET /clients and the per-client metrics: a client's name, whatever bytes its
// certificate gave it, stays inside its JSON string, its table cell and its
// label.
#include "upload/telemetry/ClientList.h"

#include <gtest/gtest.h>

namespace upload {
namespace {

// Gives three rows: bob from the policy, mallory from the seat, and anonymous.
std::vector<TClientRow> Rows() {
  TClientLedger ledger;
  TClientPolicy defaults;
  defaults.Quota = 1ull << 30;
  // Quota is left unset, so bob falls back to the default of 1 GiB, which the JSON shows as
  // 1073741824.
  TClientPolicy bob;
  bob.Rate = 2 << 20;
  bob.Files = kUnlimited;
  ledger.SetPolicies(
      std::make_shared<const TClientPolicies>(defaults, TClientPolicies::TLines{{"bob", bob}}));
  ledger.BeginCount();
  TRootUsage usage;
  usage.Top["bob"] = {1536, 2};
  ledger.EndCount(usage);
  // The seat is held until the rows have been built, so mallory's row counts one connection.
  const auto seat = ledger.Seat("mallory\"} 1\nupload_client_bytes{client=\"x\x1b[2J", 0);
  return ledger.Rows();
}

TEST(ClientListTest, NamesStayInTheirPlace) {
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  std::string metrics;
  AppendClientMetrics(rows, metrics);
  EXPECT_NE(metrics.find("upload_client_bytes{client=\"bob\"} 1536\n"), std::string::npos);
  EXPECT_NE(metrics.find("upload_client_quota_bytes{client=\"anonymous\"} 1073741824\n"),
            std::string::npos);
  // An unlimited quota has no series at all; the JSON gives null for it.
  EXPECT_EQ(metrics.find("upload_client_quota_files{client=\"bob\"}"), std::string::npos);
  // The quote and the newline are escaped, and the escape byte, which a label cannot carry as an
  // escape, becomes a question mark.
  EXPECT_NE(metrics.find("upload_client_connections{client=\"mallory\\\"} "
                         "1\\nupload_client_bytes{client=\\\"x?[2J\"} 1\n"),
            std::string::npos);
  EXPECT_NE(metrics.find("upload_client_refusals_total{client=\"bob\",reason=\"files\"} 0\n"),
            std::string::npos);
  // Every line is a comment or one series of a known name.
  for (std::size_t at = 0; at < metrics.size();) {
    const std::size_t end = metrics.find('\n', at);
    const std::string_view line(metrics.data() + at, end - at);
    EXPECT_TRUE(line.starts_with("# ") || line.starts_with("upload_client_")) << line;
    // Had the newline in mallory's name gone through raw, a line with this text would start there;
    // escaped, a backslash stands before the quote.
    EXPECT_EQ(line.find("{client=\"x"), std::string_view::npos) << line;
    at = end + 1;
  }

  const std::string json = ClientListText(rows, true, TClientListFormat::Json);
  EXPECT_NE(json.find("{\"name\":\"bob\",\"folder\":\"bob\",\"bytes\":1536,\"files\":2,"
                      "\"reserved_bytes\":0,\"quota_bytes\":1073741824,\"quota_files\":null,"
                      "\"rate_bytes_per_second\":2097152,\"exempt\":false,\"connections\":0,"
                      "\"refusals\":{\"quota\":0,\"files\":0,\"connections\":0}}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"mallory\\\"} 1\\u000aupload_client_bytes{client=\\\"x\\u001b[2J\""),
            std::string::npos)
      << json;
  const std::string table = ClientListText(rows, true, TClientListFormat::Table);
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 5);  // heading, 3 clients, count
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  // The newline before the name ties the match to the start of a row.
  const std::size_t bob = table.find("\nbob ");
  ASSERT_NE(bob, std::string::npos) << table;
  const std::string line = table.substr(bob + 1, table.find('\n', bob + 1) - bob - 1);
  // 1536 bytes are 1.5 x 1024, hence 1.5K; the rate 2 << 20 reads 2.0M/s.
  for (const char* cell : {" /bob ", " 1.5K ", " 1.0G ", " 2 ", " 2.0M/s "})
    EXPECT_NE(line.find(cell), std::string::npos) << cell << " in " << line;
  EXPECT_NE(json.find("\"folder\":null"), std::string::npos);  // mallory has none
}

}  // namespace
}  // namespace upload
