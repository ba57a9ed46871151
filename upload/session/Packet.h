// The wire format shared by the server and the client: one 32-byte header per
// packet, followed (in requests only) by DataSize payload bytes.
//
// Header layout, all integers little-endian:
//
//   offset width field       meaning
//   0      2     (none)      not interpreted; 0 in replies
//   2      2     Command     request code (cmd...) or reply code (rp...)
//   4      4     Param1      per code
//   8      4     Param2      per code
//   12     1     Compressed  read with cmdBeginFile only: nonzero = one zlib stream
//   13     3     (none)      not interpreted; 0 in replies
//   16     4     Param3      per code
//   20     4     DataSize    payload bytes that follow: 0 to kMaxDataSize
//   24     8     (none)      not interpreted; 0 in replies
//
// Fields are encoded and decoded byte by byte, so the layout is the same on any
// host. Plain value types: no ownership, no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace upload {

// The port a server listens on and a client connects to unless told otherwise.
inline constexpr std::uint16_t kDefaultPort = 60606;

inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::uint32_t kMaxDataSize = 195000;
inline constexpr std::size_t kPacketSize = kHeaderSize + kMaxDataSize;
static_assert(kPacketSize == 195032, "a packet record is a 32-byte header and 195,000 data bytes");

// A short string: one length byte (0 to kMaxShortString) and that many bytes.
inline constexpr std::size_t kMaxShortString = 250;
inline constexpr std::size_t kShortStringField = kMaxShortString + 1;

// The text of a short string stored in a field of kShortStringField bytes.
inline std::string_view ShortStringText(const std::uint8_t* field) {
  return {reinterpret_cast<const char*>(field + 1), field[0]};
}

// Stores text (at most kMaxShortString bytes) as a short string at dst, which
// has room for text.size() + 1 bytes; returns the bytes written.
inline std::size_t EncodeShortString(std::uint8_t* dst, std::string_view text) {
  dst[0] = static_cast<std::uint8_t>(text.size());
  std::memcpy(dst + 1, text.data(), text.size());
  return text.size() + 1;
}

// Appends text (at most kMaxShortString bytes) to dst as a short string.
inline void PutShortString(std::string& dst, std::string_view text) {
  dst += static_cast<char>(text.size());
  dst += text;
}

// text as a short string, ready to be a payload.
inline std::string ShortString(std::string_view text) {
  std::string bytes;
  PutShortString(bytes, text);
  return bytes;
}

// Request codes.
inline constexpr std::uint16_t cmdBeginFile = 0;
inline constexpr std::uint16_t cmdNextChunk = 1;
inline constexpr std::uint16_t cmdChunk = 2;
inline constexpr std::uint16_t cmdEndFile = 3;
inline constexpr std::uint16_t cmdPing = 10;
inline constexpr std::uint16_t cmdMakeDir = 11;

// Reply codes.
inline constexpr std::uint16_t rpFileReady = 1;
inline constexpr std::uint16_t rpSendChunk = 2;
inline constexpr std::uint16_t rpAllReceived = 3;
inline constexpr std::uint16_t rpPingAck = 11;
inline constexpr std::uint16_t rpDirReady = 12;
inline constexpr std::uint16_t rpDirFailed = 20;

// A code as people read it, from a table of names: "rpSendChunk (2)", or
// unknown and the number.
struct TCodeName {
  std::uint16_t Code;
  const char* Name;
};
template <std::size_t N>
std::string CodeName(std::uint16_t code, const TCodeName (&names)[N], const char* unknown) {
  const std::string number = " (" + std::to_string(code) + ")";
  for (const TCodeName& entry : names)
    if (entry.Code == code) return entry.Name + number;
  return unknown + number;
}

// A reply code as people read it: "rpSendChunk (2)", "an unknown reply (7)".
inline std::string ReplyName(std::uint16_t code) {
  static constexpr TCodeName kNames[] = {
      {rpFileReady, "rpFileReady"}, {rpSendChunk, "rpSendChunk"}, {rpAllReceived, "rpAllReceived"},
      {rpPingAck, "rpPingAck"},     {rpDirReady, "rpDirReady"},   {rpDirFailed, "rpDirFailed"},
  };
  return CodeName(code, kNames, "an unknown reply");
}

// A request code as people read it: "cmdBeginFile (0)", "an unknown request (9)".
inline std::string RequestName(std::uint16_t code) {
  static constexpr TCodeName kNames[] = {
      {cmdBeginFile, "cmdBeginFile"}, {cmdNextChunk, "cmdNextChunk"}, {cmdChunk, "cmdChunk"},
      {cmdEndFile, "cmdEndFile"},     {cmdPing, "cmdPing"},           {cmdMakeDir, "cmdMakeDir"},
  };
  return CodeName(code, kNames, "an unknown request");
}

namespace offsets {
inline constexpr std::size_t kCommand = 2;
inline constexpr std::size_t kParam1 = 4;
inline constexpr std::size_t kParam2 = 8;
inline constexpr std::size_t kCompressed = 12;
inline constexpr std::size_t kParam3 = 16;
inline constexpr std::size_t kDataSize = 20;
}  // namespace offsets

inline void EncodeFixed16(std::uint8_t* dst, std::uint16_t value) {
  dst[0] = static_cast<std::uint8_t>(value);
  dst[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void EncodeFixed32(std::uint8_t* dst, std::uint32_t value) {
  dst[0] = static_cast<std::uint8_t>(value);
  dst[1] = static_cast<std::uint8_t>(value >> 8);
  dst[2] = static_cast<std::uint8_t>(value >> 16);
  dst[3] = static_cast<std::uint8_t>(value >> 24);
}

inline std::uint16_t DecodeFixed16(const std::uint8_t* src) {
  return static_cast<std::uint16_t>(src[0] | (src[1] << 8));
}

inline std::uint32_t DecodeFixed32(const std::uint8_t* src) {
  return static_cast<std::uint32_t>(src[0]) | (static_cast<std::uint32_t>(src[1]) << 8) |
         (static_cast<std::uint32_t>(src[2]) << 16) | (static_cast<std::uint32_t>(src[3]) << 24);
}

// The decoded fields of one header.
struct THeader {
  std::uint16_t Command = 0;
  std::uint32_t Param1 = 0;
  std::uint32_t Param2 = 0;
  std::uint8_t Compressed = 0;
  std::uint32_t Param3 = 0;
  std::uint32_t DataSize = 0;

  static THeader Decode(const std::uint8_t* src) {
    THeader h;
    h.Command = DecodeFixed16(src + offsets::kCommand);
    h.Param1 = DecodeFixed32(src + offsets::kParam1);
    h.Param2 = DecodeFixed32(src + offsets::kParam2);
    h.Compressed = src[offsets::kCompressed];
    h.Param3 = DecodeFixed32(src + offsets::kParam3);
    h.DataSize = DecodeFixed32(src + offsets::kDataSize);
    return h;
  }

  // Writes all 32 bytes: the bytes that carry no field are zero.
  void Encode(std::uint8_t* dst) const {
    std::memset(dst, 0, kHeaderSize);
    EncodeFixed16(dst + offsets::kCommand, Command);
    EncodeFixed32(dst + offsets::kParam1, Param1);
    EncodeFixed32(dst + offsets::kParam2, Param2);
    dst[offsets::kCompressed] = Compressed;
    EncodeFixed32(dst + offsets::kParam3, Param3);
    EncodeFixed32(dst + offsets::kDataSize, DataSize);
  }
};

// Appends one packet to dst: the header as given, then the payload. A header
// whose DataSize differs from payload.size() makes a packet that lies about
// its length, which tests need.
inline void PutPacket(std::string& dst, const THeader& header, std::string_view payload = {}) {
  const std::size_t start = dst.size();
  dst.resize(start + kHeaderSize);
  header.Encode(reinterpret_cast<std::uint8_t*>(dst.data() + start));
  dst += payload;
}

// A DataSize the receive area can hold. A value that is negative when read as a
// signed 32-bit number is larger than kMaxDataSize here as well.
inline bool DataSizeFits(std::uint32_t dataSize) {
  return dataSize <= kMaxDataSize;
}

}  // namespace upload
