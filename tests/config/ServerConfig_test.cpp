// The one parse of the settings: every problem kept with its key and line,
// and the checks across keys that a bind would otherwise find at start.
#include "upload/config/ServerConfig.h"

#include <gtest/gtest.h>

#include "support/Files.h"

namespace upload {
namespace {

using namespace testing_support;

constexpr const char* kConfig = "/srv/upload/config.ini";

TSettings With(std::initializer_list<std::pair<const char*, const char*>> values) {
  TSettings settings;
  for (const auto& [key, value] : values) settings.Set(key, value);
  return settings;
}

// The keys of the problems, in their order.
std::vector<std::string> KeysOf(const TParsedConfig& parsed) {
  std::vector<std::string> keys;
  for (const TConfigProblem& problem : parsed.Problems) keys.push_back(problem.Key);
  return keys;
}

TEST(ServerConfig, EveryProblemIsKeptWithItsKeyAndLine) {
  TSettings settings;
  settings.Set("CodePage", "KOI9", 3);
  settings.Set("UploadHookJobs", "0", 7);
  settings.Set("Durability", "bogus", 2);
  settings.Set("PartialExpiry", "7d", 9);  // without hidden partials
  const TParsedConfig parsed = ParseServerConfig(settings, kConfig);
  EXPECT_EQ(KeysOf(parsed), (std::vector<std::string>{"CodePage", "UploadHookJobs", "Durability",
                                                      "PartialExpiry"}));
  for (const TConfigProblem& problem : parsed.Problems) {
    EXPECT_EQ(problem.Line, settings.Line(problem.Key)) << problem.Key;
    EXPECT_EQ(problem.Kind, TProblemKind::Invalid);
    EXPECT_TRUE(problem.StopsStart());
  }
  try {
    ValidServerConfig(settings, kConfig);
    ADD_FAILURE() << "parsed";
  } catch (const TConfigError& error) {
    EXPECT_EQ(error.Key(), "CodePage");
    EXPECT_EQ(std::string(error.what()), parsed.Problems[0].Message);
  }
}

TEST(ServerConfig, TheDefaultsAreTheServerAsItFirstWas) {
  const TServerConfig config = ValidServerConfig(TSettings{}, kConfig);
  EXPECT_EQ(config.Port, kDefaultPort);
  EXPECT_EQ(config.Root.Path, "/srv/upload/uploads");
  EXPECT_EQ(config.Root.CodePage, TCodePage::Gbk);
  EXPECT_NE(config.Root.Resident, nullptr);
  EXPECT_FALSE(config.Root.Hidden());
  EXPECT_EQ(config.Tls.Port, 0);
  EXPECT_FALSE(config.Metrics);
  EXPECT_EQ(config.PartialExpiry, 0);
}

// The metrics listener may not take a port the server listens on, on an
// address either covers; elsewhere the same number is free.
TEST(ServerConfig, TheMetricsListenerNeedsAPortOfItsOwn) {
  const struct {
    const char* Label;
    TSettings Settings;
    bool Refused;
  } cases[] = {
      {"ServerPort, all IPv4 addresses", With({{"MetricsListen", "127.0.0.1:60606"}}), true},
      {"ServerPort, the same address",
       With({{"ListenAddress", "127.0.0.2"}, {"MetricsListen", "127.0.0.2:60606"}}), true},
      {"ServerPort, :: takes every address",
       With({{"ListenAddress", "::"}, {"MetricsListen", "127.0.0.1:60606"}}), true},
      {"ServerPort, metrics on ::", With({{"MetricsListen", "[::]:60606"}}), true},
      {"TlsPort",
       With({{"TlsPort", "60607"},
             {"TlsCertificate", "a.pem"},
             {"TlsKey", "a.key"},
             {"MetricsListen", "127.0.0.1:60607"}}),
       true},
      {"another address",
       With({{"ListenAddress", "127.0.0.2"}, {"MetricsListen", "127.0.0.3:60606"}}), false},
      {"IPv6 loopback beside all IPv4 addresses", With({{"MetricsListen", "[::1]:60606"}}), false},
      {"the plain port closed",
       With({{"ListenPlain", "no"},
             {"TlsPort", "60607"},
             {"TlsCertificate", "a.pem"},
             {"TlsKey", "a.key"},
             {"MetricsListen", "127.0.0.1:60606"}}),
       false},
      {"any free port", With({{"ServerPort", "0"}, {"MetricsListen", "127.0.0.1:0"}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const TParsedConfig parsed = ParseServerConfig(c.Settings, kConfig);
    EXPECT_EQ(KeysOf(parsed),
              c.Refused ? std::vector<std::string>{"MetricsListen"} : std::vector<std::string>{});
  }
}

TEST(ServerConfig, AKeyThatFailsIsToldOnceAndTheChecksOfOthersStill) {
  // TlsPort 'x' is not told again as a TLS port without a certificate; the
  // metrics listener on ServerPort's port still is.
  const TParsedConfig parsed =
      ParseServerConfig(With({{"TlsPort", "x"}, {"MetricsListen", "127.0.0.1:60606"}}), kConfig);
  EXPECT_EQ(KeysOf(parsed), (std::vector<std::string>{"TlsPort", "MetricsListen"}));
}

}  // namespace
}  // namespace upload
