// The PROXY header: good headers of both versions however they are split,
// the bytes after them left for the packets, and bad ones refused.
#include "upload/net/ProxyHeader.h"

#include <gtest/gtest.h>

#include "support/Requests.h"
#include "support/ScriptConnection.h"

namespace upload {
namespace {

using namespace testing_support;

std::string V2(const TProxyHeader& header, std::string_view tlvs = {}) {
  std::uint8_t bytes[kProxyV2HeaderSize + 36];
  const std::size_t length =
      WriteProxyHeaderV2(header, *TNetAddress::Parse("198.51.100.1"), 60606, bytes);
  std::string out(reinterpret_cast<const char*>(bytes), length);
  const std::size_t body = length - kProxyV2HeaderSize + tlvs.size();
  out[14] = static_cast<char>(body >> 8);
  out[15] = static_cast<char>(body & 0xff);
  return out + std::string(tlvs);
}

TProxyHeader Client(const char* address, std::uint16_t port) {
  return {false, *TNetAddress::Parse(address), port};
}

std::string Text(TNetAddress address) {
  char text[TNetAddress::kMaxText];
  return {text, address.Format(text)};
}

TEST(ProxyHeaderTest, GoodHeadersAreReadWhereverTheyAreSplit) {
  const std::string tlvs = std::string(
      "\x04\x00\x03"
      "abc"
      "\x20\x00\x01"
      "\x07",
      10);
  struct TCase {
    const char* Label;
    std::string Bytes;
    bool Local;
    const char* Source;
    std::uint16_t Port;
  };
  const TCase cases[] = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 56324 60606\r\n", false, "192.0.2.7", 56324},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 4000 60606\r\n", false, "2001:db8::7", 4000},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", true, "", 0},
      {"v1 UNKNOWN, longest line",
       "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
       "65535 65535\r\n",
       true, "", 0},
      {"v2 TCP4", V2(Client("192.0.2.7", 56324)), false, "192.0.2.7", 56324},
      {"v2 TCP6", V2(Client("2001:db8::7", 4000)), false, "2001:db8::7", 4000},
      {"v2 TCP4 with TLVs", V2(Client("203.0.113.9", 1), tlvs), false, "203.0.113.9", 1},
      {"v2 TCP6, 4,096 bytes after the fixed part",
       V2(Client("2001:db8::9", 2), std::string(4096 - 36, '\x01')), false, "2001:db8::9", 2},
      {"v2 LOCAL", V2(TProxyHeader{}), true, "", 0},
      {"v2 LOCAL with TLVs", V2(TProxyHeader{}, tlvs), true, "", 0},
      {"v2 PROXY, family UNSPEC",
       std::string(reinterpret_cast<const char*>(kProxyV2Signature), 12) +
           std::string("\x21\x00\x00\x00", 4),
       true, "", 0},
  };
  const std::string after = Ping().Bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    ASSERT_LE(c.Bytes.size(), c.Bytes[0] == 'P' ? kMaxProxyV1Line : 16 + kMaxProxyV2Body);
    const auto check = [&](std::vector<std::string> blocks) {
      TScriptConnection connection(std::move(blocks));
      const TProxyHeader header = ReadProxyHeader(connection, 1000);
      EXPECT_EQ(header.Local, c.Local);
      if (!c.Local) {
        EXPECT_EQ(Text(header.Source), c.Source);
        EXPECT_EQ(header.SourcePort, c.Port);
      }
      EXPECT_EQ(connection.Unread(), after.size());  // the packet after it is left alone
    };
    check({c.Bytes + after});
    for (std::size_t split = 1; split < c.Bytes.size(); ++split) {
      SCOPED_TRACE(split);
      check({c.Bytes.substr(0, split), c.Bytes.substr(split) + after});
    }
    std::vector<std::string> bytewise;
    for (const char byte : c.Bytes) bytewise.emplace_back(1, byte);
    bytewise.back() += after;
    check(bytewise);
  }
}

TEST(ProxyHeaderTest, BadHeadersEndTheConnection) {
  std::string wrongSignature = V2(Client("192.0.2.7", 1));
  wrongSignature[5] = 'X';
  std::string version1 = V2(Client("192.0.2.7", 1));
  version1[12] = 0x11;
  std::string tooLongV2 = V2(Client("192.0.2.7", 1), std::string(4096 - 12 + 1, '\0'));
  std::string shortInet = V2(Client("192.0.2.7", 1)).substr(0, 16 + 8);
  shortInet[15] = 8;
  std::string cutV2 = V2(Client("2001:db8::7", 1));
  cutV2.resize(cutV2.size() - 1);
  struct TCase {
    const char* Label;
    std::string Bytes;
  };
  const TCase cases[] = {
      {"v1 cut short", "PROXY TCP4 192.0.2.7 198.51"},
      {"v1 line of 108 bytes", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"},
      {"v1 without CR", "PROXY UNKNOWN\n"},
      {"v1 lower case", "proxy TCP4 192.0.2.7 198.51.100.1 1 2\r\n"},
      {"v1 IPv6 under TCP4", "PROXY TCP4 2001:db8::7 198.51.100.1 1 2\r\n"},
      {"v1 port above 65535", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 2\r\n"},
      {"v1 one field too many", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2 3\r\n"},
      {"v1 two blanks", "PROXY TCP4  192.0.2.7 198.51.100.1 1 2\r\n"},
      {"v1 control byte", std::string("PROXY UNKNOWN\0\r\n", 16)},
      {"v2 wrong signature", wrongSignature},
      {"v2 version 1", version1},
      {"v2 longer than 16 + 4,096", tooLongV2},
      {"v2 INET with 8 address bytes", shortInet},
      {"v2 cut short", cutV2},
      {"packets instead of a header", Ping().Bytes() + Ping().Bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    TScriptConnection connection({c.Bytes});
    EXPECT_THROW(ReadProxyHeader(connection, 1000), TError);
  }
}

}  // namespace
}  // namespace upload
