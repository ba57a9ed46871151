// Address lists: parsing, prefixes of both families, merged ranges, errors.
#include "upload/guard/AddressList.h"

#include <gtest/gtest.h>

#include <string>

#include "upload/base/Error.h"

namespace upload {
namespace {

// Parse's result is dereferenced unchecked, so address must be a valid literal. Text that may fail
// to parse belongs in a test that looks at the optional first.
bool ListHas(const TAddressList& list, const char* address) {
  return list.Contains(*TNetAddress::Parse(address));
}

TEST(AddressListTest, ContainsWhatItsEntriesCover) {
  struct TCase {
    const char* List;
    const char* Address;
    bool Expected;
  };
  const TCase cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.7/32", "192.0.2.6", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of a prefix are ignored
      {"0.0.0.0/0", "203.0.113.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // all of IPv4, none of IPv6
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "192.0.2.1", true},  // IPv4 lives in ::ffff:0:0/96
      {"::ffff:192.0.2.0/120", "192.0.2.200", true},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {" 10.0.0.1 ,\t10.0.0.3 ,", "10.0.0.3", true},
      {"10.0.0.1, 10.0.0.3", "10.0.0.2", false},
      {"10.0.0.0/9, 10.128.0.0/9", "10.200.0.1", true},  // adjacent ranges merged
      {"10.0.0.0/8, 10.1.0.0/16", "10.2.0.0", true},     // a range inside another
      {"", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.List) + " / " + c.Address);
    EXPECT_EQ(ListHas(TAddressList::Parse(c.List), c.Address), c.Expected);
  }
}

TEST(AddressListTest, HundredsOfEntriesKeepEveryAnswer) {
  std::string text;
  for (int i = 0; i < 500; i += 2)
    text += "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24,";
  const TAddressList list = TAddressList::Parse(text);
  for (int i = 0; i < 500; ++i) {
    const std::string inside =
        "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".77";
    EXPECT_EQ(ListHas(list, inside.c_str()), i % 2 == 0) << inside;
  }
}

TEST(AddressListTest, RefusesWhatIsNoAddressOrPrefix) {
  const char* errors[] = {"10.0.0",          "10.0.0.0/33",  "2001:db8::/129", "10.0.0.0/",
                          "10.0.0.0/-1",     "host.example", "[::1]",          "10.0.0.1,,10.0.0.2",
                          "1.2.3.4 5.6.7.8", "fe80::1%eth0", "10.0.0.0/8x"};
  for (const char* text : errors) {
    SCOPED_TRACE(text);
    EXPECT_THROW(TAddressList::Parse(text), TError);
  }
}

TEST(NetAddressTest, TextFormsAndCountingKeys) {
  char text[TNetAddress::kMaxText];
  // Format returns the length it wrote, which bounds the copy out of the shared buffer. "-" stands
  // for text that does not parse.
  const auto show = [&](const char* address) {
    const auto parsed = TNetAddress::Parse(address);
    return parsed ? std::string(text, parsed->Format(text)) : std::string("-");
  };
  EXPECT_EQ(show("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(show("::ffff:192.0.2.7"), "192.0.2.7");  // as a dual-stack listener sees IPv4
  EXPECT_EQ(show("2001:DB8:0:0::1"), "2001:db8::1");
  EXPECT_EQ(show("192.0.2"), "-");
  // Per address: one IPv4 address, one IPv6 /64.
  const auto key = [](const char* address) { return TNetAddress::Parse(address)->CountingKey(); };
  EXPECT_NE(key("192.0.2.7"), key("192.0.2.8"));
  EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff::9"));
  EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
}

}  // namespace
}  // namespace upload
