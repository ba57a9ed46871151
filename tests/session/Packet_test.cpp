/*
 * Checks the byte layout of packet headers, the limit on payload sizes, the short string coding
 * and the reply names, all without a connection. The expected header bytes are written out by
 * hand, so a mistake shared by the encoder and the decoder cannot cancel itself out. Packets from
 * the writer are then read back through the header decoder and the short string reader.
 */
#include "upload/session/Packet.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace upload {
namespace {

TEST(PacketTest, HeaderFieldsSitAtTheirOffsetsLittleEndian) {
  const THeader header{.Command = 0x0102,
                       .Param1 = 0x03040506,
                       .Param2 = 0x0708090A,
                       .Compressed = 0x0B,
                       .Param3 = 0x0C0D0E0F,
                       .DataSize = 0x10111213};
  std::array<std::uint8_t, kHeaderSize> bytes;
  // Fill with a nonzero byte first: the zeros expected at offsets 0, 1, 13 to 15 and 24 to 31 then
  // prove that Encode clears the bytes that belong to no field.
  bytes.fill(0xEE);
  header.Encode(bytes.data());

  const std::array<std::uint8_t, kHeaderSize> expected = {
      0,    0,    0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0A, 0x09, 0x08, 0x07, 0x0B, 0, 0, 0,
      0x0F, 0x0E, 0x0D, 0x0C, 0x13, 0x12, 0x11, 0x10, 0,    0,    0,    0,    0,    0, 0, 0};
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
  EXPECT_TRUE(DataSizeFits(kMaxDataSize));
  EXPECT_FALSE(DataSizeFits(kMaxDataSize + 1));
}

TEST(PacketTest, WritersGiveWhatTheReadersRead) {
  std::string bytes;
  // DataSize 5 is the length byte plus the four characters of the path.
  PutPacket(bytes, {.Command = cmdMakeDir, .DataSize = 5}, ShortString("D:\\x"));
  ASSERT_EQ(bytes.size(), kHeaderSize + 5);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const THeader decoded = THeader::Decode(data);
  EXPECT_EQ(decoded.Command, cmdMakeDir);
  EXPECT_EQ(decoded.DataSize, 5u);
  EXPECT_EQ(ShortStringText(data + kHeaderSize), "D:\\x");

  // A header may claim another length than the payload has.
  bytes.clear();
  PutPacket(bytes, {.Command = cmdChunk, .DataSize = kMaxDataSize + 1}, "ab");
  EXPECT_EQ(bytes.size(), kHeaderSize + 2);
  EXPECT_EQ(THeader::Decode(reinterpret_cast<const std::uint8_t*>(bytes.data())).DataSize,
            kMaxDataSize + 1);

  std::uint8_t field[kShortStringField];
  // At the maximum length the encoded string takes up the whole field, so one more character would
  // not fit.
  EXPECT_EQ(EncodeShortString(field, std::string(kMaxShortString, 'n')), kShortStringField);
  EXPECT_EQ(ShortStringText(field), std::string(kMaxShortString, 'n'));

  EXPECT_EQ(ReplyName(rpSendChunk), "rpSendChunk (2)");
  EXPECT_EQ(ReplyName(7), "an unknown reply (7)");
}

}  // namespace
}  // namespace upload
