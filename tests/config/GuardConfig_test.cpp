// The guard settings: sizes, counts, lists, and errors that name their key.
#include "upload/config/GuardConfig.h"

#include <gtest/gtest.h>

#include "upload/base/Error.h"

namespace upload {
namespace {

// A size is either bytes or a percentage, and the field that does not apply stays 0. Suffixes
// count in powers of 1024 in either case, so "512K" is 512 * 1024 = 524288. Empty text gives the
// same result as "0".
TEST(GuardSettingsTest, SizesWithSuffixesAndPercentages) {
  struct TCase {
    const char* Text;
    std::uint64_t Bytes;
    std::uint32_t Percent;
  };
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
    // The second argument allows percentages; with false, the last check of this test expects "5%"
    // to be refused.
    const TSize size = ParseSize(c.Text, true);
    EXPECT_EQ(size.Bytes, c.Bytes);
    EXPECT_EQ(size.Percent, c.Percent);
  }
  // Blanks around a value are accepted, as in " 5% ", but not between the number and its suffix.
  // The digits of the last value fit in 64 bits; multiplied by 2^40 they no longer do, so the
  // overflow has to be found after the suffix is applied.
  for (const char* bad : {"1.5G", "-1", "G", "10 G", "101%", "5%%", "1KB", "99999999999999999T"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseSize(bad, true), TError);
  }
  EXPECT_THROW(ParseSize("5%", false), TError);
}

// Default-constructed settings stand for a file that sets none of these keys. A limit of 0 and an
// empty list are the values that leave a guard off, while durability starts at Sync.
TEST(GuardSettingsTest, AbsentKeysKeepEveryGuardOff) {
  const TGuardSettings guards = ParseGuardSettings(TSettings{});
  // Format writes into this buffer, and what it returns marks the end of the text, so the string
  // does not depend on a terminating null.
  char text[TNetAddress::kMaxText];
  EXPECT_EQ(std::string(text, guards.ListenAddress.Format(text)), "0.0.0.0");
  EXPECT_EQ(guards.MaxConnections, 0u);
  EXPECT_EQ(guards.MaxConnectionsPerAddress, 0u);
  EXPECT_TRUE(guards.AllowFrom.Empty());
  EXPECT_TRUE(guards.DenyFrom.Empty());
  EXPECT_TRUE(guards.ProxyProtocolFrom.Empty());
  EXPECT_FALSE(guards.Disk.FloorSet());
  EXPECT_EQ(guards.Disk.MaxFileSize, 0u);
  EXPECT_EQ(guards.Disk.Durability, TDurability::Sync);
  EXPECT_FALSE(guards.ClientFolders);
  EXPECT_FALSE(guards.NamedOnly);
}

// NamedOnly needs both keys: ClientFolders on and ListenPlain "no". An empty ListenPlain leaves it
// false, and so does "no" when ClientFolders is off, as the third case shows.
TEST(GuardSettingsTest, OnlyNamedClientsAreServedWhenThePlainPortIsClosed) {
  const struct {
    const char* ClientFolders;
    const char* ListenPlain;
    bool Folders, NamedOnly;
  } cases[] = {{"yes", "", true, false}, {"yes", "no", true, true}, {"no", "no", false, false}};
  for (const auto& c : cases) {
    TSettings settings;
    settings.ClientFolders = c.ClientFolders;
    settings.ListenPlain = c.ListenPlain;
    const TGuardSettings guards = ParseGuardSettings(settings);
    EXPECT_EQ(guards.ClientFolders, c.Folders) << c.ClientFolders << c.ListenPlain;
    EXPECT_EQ(guards.NamedOnly, c.NamedOnly) << c.ClientFolders << c.ListenPlain;
  }
}

TEST(GuardSettingsTest, DurabilityIsSyncOrNone) {
  // The blanks around "none" are dropped before the word is compared.
  for (const auto& [text, durability] :
       {std::pair{"sync", TDurability::Sync}, std::pair{" none ", TDurability::None}}) {
    TSettings settings;
    settings.Durability = text;
    EXPECT_EQ(ParseGuardSettings(settings).Disk.Durability, durability) << text;
  }
}

// The member pointer lets one loop put a bad value into a different setting for each case. The
// settings are new each time, so the value under test is the one that differs from the defaults.
TEST(GuardSettingsTest, AValueThatDoesNotParseNamesItsKey) {
  struct TCase {
    std::string TSettings::*Field;
    const char* Value;
    const char* Key;
  };
  const TCase cases[] = {
      {&TSettings::ListenAddress, "localhost", "ListenAddress"},
      {&TSettings::MaxConnections, "-1", "MaxConnections"},
      {&TSettings::MaxConnections, "10K", "MaxConnections"},
      {&TSettings::MaxConnectionsPerAddress, "many", "MaxConnectionsPerAddress"},
      {&TSettings::AllowFrom, "10.0.0.0/40", "AllowFrom"},
      {&TSettings::DenyFrom, "10.0.0.1;10.0.0.2", "DenyFrom"},
      {&TSettings::ProxyProtocolFrom, "balancer", "ProxyProtocolFrom"},
      {&TSettings::MinFreeSpace, "5 percent", "MinFreeSpace"},
      {&TSettings::MaxFileSize, "5%", "MaxFileSize"},
      {&TSettings::Durability, "fsync", "Durability"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key);
    TSettings settings;
    settings.*c.Field = c.Value;
    try {
      ParseGuardSettings(settings);
      ADD_FAILURE() << "accepted " << c.Value;
    } catch (const TError& error) {
      // Searching backwards from position 0 finds the text at the very start or not at all, so 0
      // means that the message begins with the key and the quoted value. The rest of the message
      // is free to vary.
      EXPECT_EQ(std::string(error.what()).rfind(std::string(c.Key) + " '" + c.Value + "'", 0), 0u)
          << error.what();
    }
  }
}

}  // namespace
}  // namespace upload
