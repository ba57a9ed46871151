// The PROXY header: good headers of both versions however they are split,
// the bytes after them left for the packets, bad ones refused, and the
// client's name taken from the SSL TLV only when it says verified.
#include "upload/net/ProxyHeader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/Requests.h"
#include "support/ScriptConnection.h"

namespace upload {
namespace {

using namespace testing_support;

// Appends raw TLVs to a header from the real writer and then corrects its length field, so a test
// can put TLVs behind the addresses that the writer itself would not produce. The TLVs are not
// checked here, which lets the bad cases use the same helper.
std::string V2(const TProxyHeader& header, std::string_view tlvs = {}) {
  std::uint8_t bytes[kMaxProxyV2Written];
  // The destination is IPv4 even when the source is IPv6. The address block is then still the 36
  // bytes that the 4,096-byte case below counts on.
  const std::size_t length =
      WriteProxyHeaderV2(header, *TNetAddress::Parse("198.51.100.1"), 60606, bytes);
  std::string out(reinterpret_cast<const char*>(bytes), length);
  // The body is what follows the 16 fixed bytes: 12 address bytes and 14 bytes of TLVs make 26.
  // TLVs the writer added for a client name are already in length, so they stay counted.
  const std::size_t body = length - kProxyV2HeaderSize + tlvs.size();
  // Bytes 14 and 15 hold the body's length, high byte first: 4,097 is written as 0x10 0x01.
  // Without the patch the parser would take the appended TLVs for the packets after the header.
  out[14] = static_cast<char>(body >> 8);
  out[15] = static_cast<char>(body & 0xff);
  return out + std::string(tlvs);
}

TProxyHeader Client(const char* address, std::uint16_t port) {
  return {false, *TNetAddress::Parse(address), port};
}

// The string is built from the count that Format returns, so it does not depend on a NUL in the
// buffer.
std::string Text(TNetAddress address) {
  char text[TNetAddress::kMaxText];
  return {text, address.Format(text)};
}

TEST(ProxyHeaderTest, GoodHeadersAreReadWhereverTheyAreSplit) {
  // Two TLVs, of 3 + 3 and 3 + 5 bytes. The count of 14 is needed because a plain C string would
  // end at the first zero byte, and the literal is broken before abc because those letters would
  // be read as part of the hex escape.
  const std::string tlvs = std::string(
      "\x04\x00\x03"
      "abc"
      "\x20\x00\x05"
      "\x01\x00\x00\x00\x00",
      14);
  struct TCase {
    const char* Label;
    std::string Bytes;
    bool Local;
    const char* Source;
    std::uint16_t Port;
  };
  // The limits are met exactly. The longest v1 line is 107 bytes with its CR LF, and in the
  // 4,096-byte case the TLV's length 0x0fd9 is 4,057, which with its 3 header bytes and 36 address
  // bytes fills the body.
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
       V2(Client("2001:db8::9", 2),
          std::string("\x01\x0f\xd9", 3) + std::string(4096 - 36 - 3, 'x')),
       false, "2001:db8::9", 2},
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
    // A v1 line starts with P and the v2 signature does not, so the first byte tells which limit
    // applies to the case.
    ASSERT_LE(c.Bytes.size(), c.Bytes[0] == 'P' ? kMaxProxyV1Line : 16 + kMaxProxyV2Body);
    const auto check = [&](std::vector<std::string> blocks) {
      TScriptConnection connection(std::move(blocks));
      const TProxyHeader header = ReadProxyHeader(connection, 1000);
      EXPECT_EQ(header.Local, c.Local);
      if (!c.Local) {
        EXPECT_EQ(Text(header.Source), c.Source);
        EXPECT_EQ(header.SourcePort, c.Port);
      }
      // The last block holds the header's end and the packet together, so a reader that took more
      // than the header would leave fewer bytes here.
      EXPECT_EQ(connection.Unread(), after.size());  // the packet after it is left alone
    };
    check({c.Bytes + after});
    // Each inner boundary is tried, so the signature, the length field, the addresses and the CR
    // LF are each cut in two at some point. The packet comes in the same block as the second half.
    for (std::size_t split = 1; split < c.Bytes.size(); ++split) {
      SCOPED_TRACE(split);
      check({c.Bytes.substr(0, split), c.Bytes.substr(split) + after});
    }
    std::vector<std::string> bytewise;
    for (const char byte : c.Bytes) bytewise.emplace_back(1, byte);
    // The packet joins the header's last byte, so reading too far would show here as well.
    bytewise.back() += after;
    check(bytewise);
  }
}

TEST(ProxyHeaderTest, BadHeadersEndTheConnection) {
  std::string wrongSignature = V2(Client("192.0.2.7", 1));
  wrongSignature[5] = 'X';
  std::string version1 = V2(Client("192.0.2.7", 1));
  // The high half of this byte is the version and the low half the command: 0x21 becomes 0x11,
  // still a PROXY command but of version 1.
  version1[12] = 0x11;
  // With the 12 address bytes the body is 4,097 bytes, one above the limit.
  std::string tooLongV2 = V2(Client("192.0.2.7", 1), std::string(4096 - 12 + 1, '\0'));
  // The length is lowered to match the 8 bytes kept, so the header is complete by its own count
  // and fails because IPv4 needs 12. The high length byte is already 0.
  std::string shortInet = V2(Client("192.0.2.7", 1)).substr(0, 16 + 8);
  shortInet[15] = 8;
  // The length field still counts the byte taken off, so the input ends inside the header.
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

// A TLV as it travels: type, length (big-endian), value.
std::string Tlv(std::uint8_t type, std::string_view value, std::size_t length) {
  // The length is given apart from the value so that a case can lie about it: type 0x04, value id
  // and length 3 travel as 04 00 03 and two bytes, one short.
  std::string out{static_cast<char>(type), static_cast<char>(length >> 8),
                  static_cast<char>(length & 0xff)};
  return out + std::string(value);
}
std::string Tlv(std::uint8_t type, std::string_view value) {
  return Tlv(type, value, value.size());
}
// The SSL TLV: client bits, verify, then sub-TLVs.
std::string Ssl(std::uint8_t client, std::uint32_t verify, std::string_view subs) {
  // Verify goes out high byte first, and 0 means verified: 19 becomes 0 0 0 19, and the name is
  // then ignored.
  const char fixed[] = {static_cast<char>(client), static_cast<char>(verify >> 24),
                        static_cast<char>(verify >> 16), static_cast<char>(verify >> 8),
                        static_cast<char>(verify)};
  // The explicit 5 keeps the zero bytes of verify, which would otherwise end the string early.
  return Tlv(kProxyTlvSsl, std::string(fixed, 5) + std::string(subs));
}

TEST(ProxyHeaderTest, TheClientNameComesOnlyFromAVerifiedCertificate) {
  const std::string cn = Tlv(kProxySslSubTlvCn, "alice");
  const std::string version = Tlv(0x21, "TLSv1.3");
  const std::string longest(kMaxClientName, 'n');
  // Both need the TLS bit beside a certificate bit; the second stands for a certificate shown
  // earlier in the session, not on this connection.
  constexpr std::uint8_t kCert = kProxySslClientTls | kProxySslClientCertConnection;
  constexpr std::uint8_t kResumed = kProxySslClientTls | kProxySslClientCertSession;
  struct TCase {
    const char* Label;
    std::string Tlvs;
    bool Good;
    std::string Name;
  };
  // Good with an empty name means the connection goes on without an identity; not Good means the
  // header is refused. Control bytes are refused just in a name that would count: the same NUL
  // under verify 19 passes, since that name is dropped.
  const TCase cases[] = {
      {"verified", Ssl(kCert, 0, version + cn), true, "alice"},
      {"verified in a resumed session", Ssl(kResumed, 0, cn), true, "alice"},
      {"among other TLVs", Tlv(0x04, "id") + Ssl(kCert, 0, cn) + Tlv(0x01, ""), true, "alice"},
      {"the longest CN", Ssl(kCert, 0, Tlv(kProxySslSubTlvCn, longest)), true, longest},
      {"bytes no folder takes are kept as they are",
       Ssl(kCert, 0, Tlv(kProxySslSubTlvCn, "../a b")), true, "../a b"},
      // No identity: cut at its NUL for a hook it would name another client.
      {"a NUL in a verified CN", Ssl(kCert, 0, Tlv(kProxySslSubTlvCn, std::string("bob\0.x", 6))),
       false, ""},
      {"a newline in a verified CN", Ssl(kCert, 0, Tlv(kProxySslSubTlvCn, "bob\nx")), false, ""},
      {"ESC in a verified CN", Ssl(kCert, 0, Tlv(kProxySslSubTlvCn, "\x1b[2Jbob")), false, ""},
      {"DEL in a verified CN", Ssl(kCert, 0, Tlv(kProxySslSubTlvCn, "bob\x7f")), false, ""},
      {"a NUL in a CN not verified",
       Ssl(kCert, 19, Tlv(kProxySslSubTlvCn, std::string("bob\0.x", 6))), true, ""},
      {"not verified", Ssl(kCert, 19, cn), true, ""},
      {"no certificate", Ssl(kProxySslClientTls, 0, cn), true, ""},
      {"certificate bits without TLS", Ssl(kProxySslClientCertConnection, 0, cn), true, ""},
      {"no CN", Ssl(kCert, 0, version), true, ""},
      {"an empty CN", Ssl(kCert, 0, Tlv(kProxySslSubTlvCn, "")), true, ""},
      {"no SSL TLV", Tlv(0x04, "id"), true, ""},
      {"a CN outside the SSL TLV", cn, true, ""},
      {"CN too long", Ssl(kCert, 0, Tlv(kProxySslSubTlvCn, longest + "n")), false, ""},
      {"SSL TLV shorter than its fields", Tlv(kProxyTlvSsl, std::string("\x03\0\0\0", 4)), false,
       ""},
      {"sub-TLV cut by the SSL TLV's end", Ssl(kCert, 0, cn.substr(0, 2)), false, ""},
      {"sub-TLV longer than the SSL TLV", Ssl(kCert, 0, Tlv(kProxySslSubTlvCn, "alice", 6)), false,
       ""},
      {"TLV longer than the header", Ssl(kCert, 0, cn) + Tlv(0x04, "id", 3), false, ""},
      {"TLV header cut by the header's end", Ssl(kCert, 0, cn) + "\x04", false, ""},
      {"two SSL TLVs", Ssl(kCert, 0, cn) + Ssl(kCert, 0, ""), false, ""},
      {"two CNs", Ssl(kCert, 0, cn + Tlv(kProxySslSubTlvCn, "bob")), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    // The TLVs start after 12 address bytes for one source and after 36 for the other.
    for (const char* source : {"192.0.2.7", "2001:db8::7"}) {
      const std::string bytes = V2(Client(source, 1), c.Tlvs);
      for (const std::size_t block : {bytes.size(), std::size_t{1}}) {
        TProxyHeaderParser parser;
        TProxyHeaderParser::TResult result = TProxyHeaderParser::TResult::Indeterminate;
        // The loop ends at a verdict or when the bytes run out, so a header left Indeterminate
        // fails the check below. MaxTake must be above 0 until the verdict, or at would stand
        // still.
        for (std::size_t at = 0;
             at < bytes.size() && result == TProxyHeaderParser::TResult::Indeterminate;) {
          // The parser is given no more than it asks for, the way a reader that must leave the
          // following packets alone has to feed it.
          const std::size_t n = std::min({block, parser.MaxTake(), bytes.size() - at});
          result = parser.Consume(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n);
          at += n;
        }
        ASSERT_EQ(result,
                  c.Good ? TProxyHeaderParser::TResult::Good : TProxyHeaderParser::TResult::Bad);
        if (c.Good) {
          EXPECT_EQ(parser.Header().Name(), c.Name);
        }
      }
    }
  }
  // A refused name has its own reason, its bytes escaped.
  TScriptConnection refused({V2(Client("192.0.2.7", 1),
                                Ssl(kCert, 0, Tlv(kProxySslSubTlvCn, std::string("bob\0.x", 6))))});
  // The message itself is compared, so the error is caught by hand, and a header that is read
  // without one is reported as a failure.
  try {
    ReadProxyHeader(refused, 1000);
    ADD_FAILURE() << "read";
  } catch (const TError& error) {
    // The NUL appears as the four characters \x00; raw, it would end the C string after bob and
    // hide the rest.
    EXPECT_STREQ(error.what(),
                 "the client name 'bob\\x00.x' of the PROXY header holds a control byte");
  }
  // A LOCAL header's TLVs are not read: a health check names nobody.
  TScriptConnection local({V2(TProxyHeader{}, Ssl(kCert, 0, cn))});
  EXPECT_EQ(ReadProxyHeader(local, 1000).Name(), "");
}

TEST(ProxyHeaderTest, TheWritersNameAVerifiedClientThatReadsBack) {
  TProxyHeader header = Client("2001:db8::7", 9);
  const std::string longest(kMaxClientName, 'n');
  // copy adds no NUL, so ClientNameLength alone marks the name's end. A field smaller than
  // kMaxClientName would cut the name and fail the comparison below.
  header.ClientNameLength = longest.copy(header.ClientName, sizeof header.ClientName);
  // No TLVs are passed, so the name read back comes from the writer's own SSL TLV.
  TScriptConnection connection({V2(header)});
  const TProxyHeader read = ReadProxyHeader(connection, 1000);
  EXPECT_EQ(read.Name(), longest);
  EXPECT_EQ(Text(read.Source), "2001:db8::7");
}

}  // namespace
}  // namespace upload
