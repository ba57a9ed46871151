// A socket address written from an address and a port reads back as the
// same: the family, the length, the address and the port.
#include "upload/net/NetAddress.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

namespace upload {
namespace {

TEST(NetAddressTest, ASocketAddressReadsBackAsItWasWritten) {
  struct TCase {
    const char* Text;
    int Port;
    int Family;
    socklen_t Length;
  };
  const TCase cases[] = {
      {"192.0.2.7", 60606, AF_INET, sizeof(sockaddr_in)},
      {"::ffff:192.0.2.7", 1, AF_INET, sizeof(sockaddr_in)},  // mapped: IPv4 on the wire
      {"0.0.0.0", 0, AF_INET, sizeof(sockaddr_in)},
      {"2001:db8::1", 65535, AF_INET6, sizeof(sockaddr_in6)},
      {"::", 9606, AF_INET6, sizeof(sockaddr_in6)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const TNetAddress address = *TNetAddress::Parse(c.Text);
    sockaddr_storage storage;
    EXPECT_EQ(address.ToSockaddr(c.Port, storage), c.Length);
    EXPECT_EQ(storage.ss_family, c.Family);
    EXPECT_EQ(TNetAddress::PortOf(storage), c.Port);
    const auto back = TNetAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&storage));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == address);
  }
}

}  // namespace
}  // namespace upload
