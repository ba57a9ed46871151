// CRC32C: the standard's check value, pieces that extend one another, and the
// combination of two checks, against a plain bitwise reference.
#include "upload/base/Crc32c.h"

#include <gtest/gtest.h>

#include <string>

namespace upload {
namespace {

// Computes CRC32C one bit at a time, low bit first, as a slow reference for the library's Crc32c.
// The test cuts 200000 bytes in two at several places and expects both extending the first piece's
// check and combining two separate checks to give that reference.
std::uint32_t Bitwise(const std::string& data) {
  std::uint32_t crc = ~0u;
  for (const unsigned char byte : data) {
    crc ^= byte;
    // The mask is all ones when the low bit is set, otherwise zero.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78 & (0u - (crc & 1)));
  }
  return ~crc;
}

TEST(Crc32cTest, MatchesTheStandardAndExtendsAndCombinesAsOne) {
  EXPECT_EQ(Crc32c("123456789", 9), 0xe3069283u);
  EXPECT_EQ(Crc32c("", 0), 0u);
  std::string data;
  for (int i = 0; i < 200000; ++i) data += static_cast<char>(i * 131 + i / 7);
  // Cuts at 0 and data.size() leave one piece empty, so a zero length is covered.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096},
                                std::size_t{123457}, data.size()}) {
    SCOPED_TRACE(cut);
    const std::string a = data.substr(0, cut), b = data.substr(cut);
    const std::uint32_t whole = Bitwise(data);
    EXPECT_EQ(Crc32c(data.data(), data.size()), whole);
    EXPECT_EQ(Crc32c(b.data(), b.size(), Crc32c(a.data(), a.size())), whole);
    EXPECT_EQ(Crc32cCombine(Crc32c(a.data(), a.size()), Crc32c(b.data(), b.size()), b.size()),
              whole);
  }
  char text[9];
  FormatCrc32c(0x0a1b2c3d, text);
  EXPECT_STREQ(text, "0a1b2c3d");
}

}  // namespace
}  // namespace upload
