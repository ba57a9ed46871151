// ClientQuota's value and the lines of ClientQuotaFile: what each item sets,
// the errors that name the file and the line, and names that cannot reach a
// line that is not theirs however they are made.
#include "upload/config/QuotaFile.h"

#include <gtest/gtest.h>

#include "support/Files.h"
#include "upload/base/Error.h"
#include "upload/config/ServerConfig.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::string_literals;

// Checks client limits from the smallest piece up: one value in ParseClientLimits, the text of a
// quota file in ParseQuotaLines, look-ups by name in TClientPolicies, and a file on disk through
// LoadClientPolicies and ValidServerConfig. A policy holds its quota, file count and rate as
// optionals, so an item left out differs from 0 and lets the default show through. The parser
// takes its text and the name used in errors as separate arguments, so only the last test needs a
// folder.
constexpr std::uint64_t kG = 1ull << 30;
constexpr std::uint64_t kM = 1ull << 20;

TEST(QuotaFileTest, LimitsSetWhatTheirItemsSay) {
  struct TCase {
    const char* Text;
    // True for the limits on a line of the quota file, false for ClientQuota's value. Only the
    // former may hold "rate" and "unlimited", so the same text can be good in one place and an
    // error in the other.
    bool FileLine;
    TClientPolicy Expected;
  };
  const auto policy = [](std::optional<std::uint64_t> quota, std::optional<std::uint64_t> files,
                         std::optional<std::uint64_t> rate) {
    TClientPolicy p;
    p.Quota = quota;
    p.Files = files;
    p.Rate = rate;
    return p;
  };
  // Sizes are powers of 1024: "512K" is 512 << 10 = 524288. "unlimited" sets the quota and the
  // file count to kUnlimited but leaves the rate empty.
  const TCase cases[] = {
      {"", false, policy({}, {}, {})},
      {"20G", false, policy(20 * kG, {}, {})},
      {" 20g ,  100000 FILES ", false, policy(20 * kG, 100000, {})},
      {"1000 files", false, policy({}, 1000, {})},
      {"1G, 1000 files, rate 2M", true, policy(kG, 1000, 2 * kM)},
      {"rate 512K", true, policy({}, {}, 512 << 10)},
      {"unlimited", true, policy(kUnlimited, kUnlimited, {})},
      {"0", false, policy(0, {}, {})},  // nothing may be written
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    // Compares whole policies, so an item set by mistake fails as well as one that is missing.
    EXPECT_EQ(ParseClientLimits(c.Text, c.FileLine), c.Expected);
  }
  // A rate of 0 is refused although a quota of 0 is accepted above. The last row is larger than
  // 2^64 - 1 and so does not fit the 64-bit count.
  const struct {
    const char* Text;
    bool FileLine;
  } errors[] = {
      {"20 G", false},      {"20G,", false},        {"lots", false},
      {"5%", false},        {"10 folders", false},  {"rate 2M", false},  // ClientMaxRate's
      {"unlimited", false}, {"rate", true},         {"rate 0", true},
      {"rate 2M 3M", true}, {"1000 files 2", true}, {"99999999999999999999", true},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.Text);
    EXPECT_THROW(static_cast<void>(ParseClientLimits(e.Text, e.FileLine)), TError);
  }
}

TEST(QuotaFileTest, LinesAndTheErrorsThatNameTheirLine) {
  // Mixes CRLF and LF ends, a blank line, a tab after the name, a comment behind the limits and a
  // last line without a newline; four clients must remain.
  const auto lines = ParseQuotaLines(
      "# quotas\r\n\nalice 100G\n  bob\t1G, 1000 files, rate 2M   # the test client\n"
      "anonymous 10G\nCarol.x-y_z@example.org+1 unlimited",
      "/etc/q");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.at("alice").Quota, 100 * kG);
  EXPECT_EQ(lines.at("bob").Rate, 2 * kM);
  EXPECT_EQ(lines.at("anonymous").Quota, 10 * kG);
  EXPECT_EQ(lines.at("Carol.x-y_z@example.org+1").Files, kUnlimited);

  const struct {
    std::string Text;
    const char* Message;
  } errors[] = {
      {"alice 1G\nalice 2G\n", "/etc/q:2: alice is given twice"},
      {"alice\n", "/etc/q:1: alice has no limits"},
      {"\nbob and carol 2G\n", "/etc/q:2: bob: 'and carol 2G' is no size"},
      {"alice 1G\n-x 1G\n", "/etc/q:2: '-x' is no client name"},
      {"al/ice 1G\n", "/etc/q:1: 'al/ice' is no client name"},
      {"alice 1G\x1b[2J\n", "/etc/q:1: a control byte (27)"},
      {"al\xc3\xa9 1G\n",
       "/etc/q:1: 'al?"
       "?' is no client name"},
      {std::string(300, 'a') + " 1G\n", "/etc/q:1: 'aaaaaaaa"},  // longer than a folder name
      {"alice " + std::string(5000, '1') + "\n", "/etc/q:1: longer than 4096 bytes"},
      {std::string("alice 1G\0bob 2G\n", 16), "/etc/q:1: a control byte (0)"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.Text.substr(0, 40));
    try {
      static_cast<void>(ParseQuotaLines(e.Text, "/etc/q"));
      ADD_FAILURE() << "parsed";
    } catch (const TError& error) {
      // rfind from position 0 matches only at the start, so a message may go on after the part
      // given, as it does for the name of 300 letters.
      EXPECT_EQ(std::string(error.what()).rfind(e.Message, 0), 0u) << error.what();
    }
  }
}

// A client's name comes from its certificate: whatever bytes it holds, the
// lookup finds its own line or ClientQuota's, never another's; the clients
// without a name are "anonymous", and AnonymousLimits=no exempts them.
TEST(QuotaFileTest, NoNameReachesALineThatIsNotItsOwn) {
  const auto lines = ParseQuotaLines("alice 1G\nbob 2G, rate 1M\nanonymous 3G\n", "q");
  TClientPolicy defaults;
  defaults.Quota = 5 * kG;
  defaults.Files = 10;
  const TClientPolicies policies(defaults, lines);
  // The s suffix on "alice\0" keeps its NUL. Without it the string would end there and become
  // plain "alice", which does have a line.
  const std::string hostile[] = {
      "alice ",      " alice",  "alice\nbob",       "bob 2G",       "alice#",
      "#alice",      "ALICE",   "alice\0"s,         "anonymous\n",  std::string(300, 'a'),
      "bob, rate 9", "alice\r", "\x1b]0;alice\x07", "anonymous 3G", "bo\xc3\xb6",
  };
  for (const std::string& name : hostile) {
    SCOPED_TRACE(name);
    // Falling through to the defaults gives 5G and 10 files, values that no line holds, and no
    // rate, which only bob's line has.
    const TClientPolicy policy = policies.For(name);
    EXPECT_EQ(policy.Quota, 5 * kG);
    EXPECT_EQ(policy.Files, 10u);
    EXPECT_FALSE(policy.Rate);
  }
  EXPECT_EQ(policies.For("alice").Quota, kG);
  EXPECT_EQ(policies.For("alice").Files, 10u);  // ClientQuota's, under the line
  EXPECT_EQ(policies.For("bob").Rate, kM);
  EXPECT_EQ(policies.For("").Quota, 3 * kG);
  EXPECT_EQ(policies.For("anonymous").Quota, 3 * kG);
  // With the last argument false, a client without a name is exempt and has no quota, even though
  // the lines still hold one for "anonymous". Named clients keep their limits.
  const TClientPolicies exempt(defaults, lines, false);
  EXPECT_TRUE(exempt.For("").Exempt);
  EXPECT_FALSE(exempt.For("").Quota);
  EXPECT_FALSE(exempt.For("alice").Exempt);
}

// The file is read as a start reads it: a FIFO in its place is no file, a
// missing one is an error, and the settings need ClientFolders.
TEST(QuotaFileTest, TheSettingsReadTheFile) {
  TTempDir dir;
  const std::string path = (dir.Path() / "quotas").string();
  WriteFile(path, "alice 1G\n");
  TQuotaSettings settings;
  settings.Defaults.Quota = 2 * kG;
  settings.File = path;
  const TClientPolicies policies = LoadClientPolicies(settings);
  EXPECT_EQ(policies.For("alice").Quota, kG);
  EXPECT_EQ(policies.For("bob").Quota, 2 * kG);
  EXPECT_TRUE(policies.AnyQuota());
  EXPECT_FALSE(TClientPolicies().AnyQuota());
  // A configured file that is missing must throw; falling back on the defaults would silently drop
  // the limits of its lines.
  settings.File = (dir.Path() / "missing").string();
  EXPECT_THROW(static_cast<void>(LoadClientPolicies(settings)), TError);

  TSettings text;
  text.Set("ClientQuota", "20G, 1000 files");
  // A relative name is resolved beside the config file, so "quotas" becomes the path written
  // above.
  text.Set("ClientQuotaFile", "quotas");
  text.Set("ClientFolders", "yes");
  const TServerConfig config = ValidServerConfig(text, (dir.Path() / "config.ini").string());
  EXPECT_EQ(config.Quotas.Defaults.Quota, 20 * kG);
  EXPECT_EQ(config.Quotas.Defaults.Files, 1000u);
  EXPECT_EQ(config.Quotas.File, path);
  EXPECT_TRUE(config.Quotas.AnonymousLimited);
}

}  // namespace
}  // namespace upload
