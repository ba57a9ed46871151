/*
 * Pins down the byte layout of the packet header and the upper limit on its data size, by encoding
 * a header, decoding it again and decoding raw bytes.
 */
#include "upload/Packet.h"

#include <gtest/gtest.h>

#include <array>

namespace upload {
namespace {

TEST(PacketTest, HeaderFieldsSitAtTheirOffsetsLittleEndian) {
  THeader header;
  // No byte value occurs twice across the fields, so a swapped byte or field shows up in the
  // comparison.
  header.Command = 0x0102;
  header.Param1 = 0x03040506;
  header.Param2 = 0x0708090A;
  header.Compressed = 0x0B;
  header.Param3 = 0x0C0D0E0F;
  header.DataSize = 0x10111213;
  std::array<std::uint8_t, kHeaderSize> bytes;
  // Bytes that Encode skipped would keep 0xEE and fail the comparison, which expects zeros in the
  // gaps.
  bytes.fill(0xEE);
  header.Encode(bytes.data());

  // Command starts at offset 2, so 0x0102 appears there as 02 01.
  const std::array<std::uint8_t, kHeaderSize> expected = {
      0, 0, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0A, 0x09, 0x08, 0x07, 0x0B, 0, 0, 0,
      0x0F, 0x0E, 0x0D, 0x0C, 0x13, 0x12, 0x11, 0x10, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes, expected);

  const THeader decoded = THeader::Decode(bytes.data());
  EXPECT_EQ(decoded.Command, header.Command);
  EXPECT_EQ(decoded.Param1, header.Param1);
  EXPECT_EQ(decoded.Param2, header.Param2);
  EXPECT_EQ(decoded.Compressed, header.Compressed);
  EXPECT_EQ(decoded.Param3, header.Param3);
  EXPECT_EQ(decoded.DataSize, header.DataSize);
}

TEST(PacketTest, DecodingIgnoresTheUninterpretedBytes) {
  std::array<std::uint8_t, kHeaderSize> bytes;
  bytes.fill(0xFF);
  const THeader decoded = THeader::Decode(bytes.data());
  EXPECT_EQ(decoded.Command, 0xFFFF);
  EXPECT_EQ(decoded.DataSize, 0xFFFFFFFFu);
  EXPECT_FALSE(DataSizeFits(decoded.DataSize));  // negative as a signed number
  // The limit itself is still allowed; one more is not.
  EXPECT_TRUE(DataSizeFits(kMaxDataSize));
  EXPECT_FALSE(DataSizeFits(kMaxDataSize + 1));
}

}  // namespace
}  // namespace upload
