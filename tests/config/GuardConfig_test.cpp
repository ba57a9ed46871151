// The guard settings: sizes, counts, lists, and errors that name their key.
#include "upload/config/GuardConfig.h"

#include <gtest/gtest.h>

#include "upload/base/Error.h"
#include "upload/config/ServerConfig.h"

namespace upload {
namespace {

constexpr const char* kConfig = "/srv/upload/config.ini";

// The guards of settings that hold values only for the keys given.
TGuardSettings Guards(std::initializer_list<std::pair<const char*, const char*>> values) {
  // Going through the whole server configuration, rather than a parser of one value, means the
  // keys given must also hold together as a configuration.
  TSettings settings;
  for (const auto& [key, value] : values) settings.Set(key, value);
  return ValidServerConfig(settings, kConfig).Guards;
}

TEST(GuardSettingsTest, SizesWithSuffixesAndPercentages) {
  // Each row leaves Bytes or Percent at 0, since a size is either an amount or a share.
  struct TCase {
    const char* Text;
    std::uint64_t Bytes;
    std::uint32_t Percent;
  };
  // Suffixes count in powers of 1024 and in either case: "10m" is 10 << 20, or 10485760. Spaces
  // around the text are dropped and an empty text reads as 0. The larger rows shift an unsigned
  // long long because 2 << 30 would not fit a 32-bit int.
  const TCase cases[] = {
      {"0", 0, 0},
      {"", 0, 0},
      {"1048576", 1048576, 0},
      {"512K", 512 << 10, 0},
      {"10m", 10 << 20, 0},
      {"2G", 2ull << 30, 0},
      {"1T", 1ull << 40, 0},
      {" 5% ", 0, 5},
      {"100%", 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const TSize size = ParseSize(c.Text, true);
    EXPECT_EQ(size.Bytes, c.Bytes);
    EXPECT_EQ(size.Percent, c.Percent);
  }
  // Every row breaks one rule, such as a fraction, a sign, a suffix with no number, or a space
  // before the suffix. In the last row the digits alone, about 1e17, fit 64 bits; only the
  // multiplication by 2^40 overflows, so the check has to cover the product as well.
  for (const char* bad : {"1.5G", "-1", "G", "10 G", "101%", "5%%", "1KB", "99999999999999999T"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseSize(bad, true), TError);
  }
  // The flag decides whether a percentage is allowed: the same kind of text is accepted above with
  // true.
  EXPECT_THROW(ParseSize("5%", false), TError);
}

TEST(GuardSettingsTest, AbsentKeysKeepEveryGuardOff) {
  const TGuardSettings guards = ValidServerConfig(TSettings{}, kConfig).Guards;
  char text[TNetAddress::kMaxText];
  // Format fills the buffer before the string's constructor reads it, because arguments are
  // evaluated first; its result marks where the text ends.
  EXPECT_EQ(std::string(text, guards.ListenAddress.Format(text)), "0.0.0.0");
  EXPECT_EQ(guards.MaxConnections, 0u);
  EXPECT_EQ(guards.MaxConnectionsPerAddress, 0u);
  EXPECT_TRUE(guards.AllowFrom.Empty());
  EXPECT_TRUE(guards.DenyFrom.Empty());
  EXPECT_TRUE(guards.ProxyProtocolFrom.Empty());
  EXPECT_FALSE(guards.Disk.FloorSet());
  EXPECT_EQ(guards.Disk.MaxFileSize, 0u);
  // The one default here that is not an empty or zero value: with no key given, durability is
  // still on.
  EXPECT_EQ(guards.Disk.Durability, TDurability::Sync);
  EXPECT_FALSE(guards.ClientFolders);
  EXPECT_FALSE(guards.NamedOnly);
}

TEST(GuardSettingsTest, OnlyNamedClientsAreServedWhenThePlainPortIsClosed) {
  // NamedOnly needs both settings: "no" for the plain port counts only with ClientFolders on, and
  // an empty ListenPlain does not close the port.
  const struct {
    const char* ClientFolders;
    const char* ListenPlain;
    bool Folders, NamedOnly;
  } cases[] = {{"yes", "", true, false}, {"yes", "no", true, true}, {"no", "no", false, false}};
  for (const auto& c : cases) {
    // With the plain port closed: a TLS port, and clients named by the balancer.
    const TGuardSettings guards = Guards({{"ClientFolders", c.ClientFolders},
                                          {"ListenPlain", c.ListenPlain},
                                          {"TlsPort", "60607"},
                                          {"TlsCertificate", "a.pem"},
                                          {"TlsKey", "a.key"},
                                          {"ProxyProtocolFrom", "10.0.5.10"}});
    EXPECT_EQ(guards.ClientFolders, c.Folders) << c.ClientFolders << c.ListenPlain;
    EXPECT_EQ(guards.NamedOnly, c.NamedOnly) << c.ClientFolders << c.ListenPlain;
  }
}

TEST(GuardSettingsTest, DurabilityIsSyncOrNone) {
  for (const auto& [text, durability] :
       {std::pair{"sync", TDurability::Sync}, std::pair{" none ", TDurability::None}}) {
    EXPECT_EQ(Guards({{"Durability", text}}).Disk.Durability, durability) << text;
  }
}

// The metrics listener is this host's unless the operator names others;
// an empty value is no opening to everyone.
TEST(GuardSettingsTest, MetricsAllowFromIsLoopbackUnlessItNamesOthers) {
  // The result of Parse is dereferenced unchecked, so pass only literals that parse; despite the
  // lambda's name, IPv6 text such as "::1" goes through it too.
  const auto v4 = [](const char* text) { return *TNetAddress::Parse(text); };
  for (const auto& guards : {Guards({}), Guards({{"MetricsAllowFrom", " "}})}) {
    EXPECT_TRUE(guards.MetricsAllowFrom.Contains(v4("127.0.0.1")));
    EXPECT_TRUE(guards.MetricsAllowFrom.Contains(v4("127.5.0.9")));
    EXPECT_TRUE(guards.MetricsAllowFrom.Contains(v4("::1")));
    EXPECT_FALSE(guards.MetricsAllowFrom.Contains(v4("10.0.5.7")));
  }
  const TGuardSettings named =
      Guards({{"MetricsAllowFrom", "10.0.5.7"}, {"AllowFrom", "10.1.0.0/16"}});
  EXPECT_TRUE(named.MetricsAllowFrom.Contains(v4("10.0.5.7")));
  EXPECT_FALSE(named.MetricsAllowFrom.Contains(v4("127.0.0.1")));
  EXPECT_FALSE(named.AllowFrom.Contains(v4("10.0.5.7")));
}

TEST(GuardSettingsTest, AValueThatDoesNotParseNamesItsKey) {
  struct TCase {
    const char* Key;
    const char* Value;
  };
  // The rows mark limits between kinds of value: counts take no size suffix, MaxFileSize takes no
  // percentage, lists take neither host names nor semicolons, and a prefix of 40 exceeds the 32
  // bits of an IPv4 address.
  const TCase cases[] = {
      {"ListenAddress", "localhost"},    {"MaxConnections", "-1"},
      {"MaxConnections", "10K"},         {"MaxConnectionsPerAddress", "many"},
      {"AllowFrom", "10.0.0.0/40"},      {"DenyFrom", "10.0.0.1;10.0.0.2"},
      {"ProxyProtocolFrom", "balancer"}, {"MetricsAllowFrom", "prometheus.example"},
      {"MinFreeSpace", "5 percent"},     {"MaxFileSize", "5%"},
      {"Durability", "fsync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key);
    TSettings settings;
    settings.Set(c.Key, c.Value);
    const TParsedConfig parsed = ParseServerConfig(settings, kConfig);
    // Settings are fresh for each row, so exactly one problem is expected; the assertion stops the
    // test before Problems[0] is read from an empty list.
    ASSERT_EQ(parsed.Problems.size(), 1u);
    EXPECT_EQ(parsed.Problems[0].Key, c.Key);
    // Searching backwards from position 0 can match only at the start, so this checks a prefix,
    // for example "MaxConnections '10K'".
    EXPECT_EQ(parsed.Problems[0].Message.rfind(std::string(c.Key) + " '" + c.Value + "'", 0), 0u)
        << parsed.Problems[0].Message;
  }
}

}  // namespace
}  // namespace upload
