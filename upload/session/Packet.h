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
//                            (2 = one zstd frame, with zstd agreed: kCompressedZstd)
//   13     3     (none)      not interpreted; 0 in replies
//   16     4     Param3      per code
//   20     4     DataSize    payload bytes that follow: 0 to kMaxDataSize
//   24     4     Param4      per code, between peers that negotiated it; otherwise
//                            not interpreted, and 0 in replies
//   28     4     Param5      the same
//
// The protocol's extensions (cmdHello, below) give the last eight bytes their
// meaning; a server never reads them from a client that has not negotiated,
// and never sets them in a reply to one, so that an old peer sees exactly
// the protocol it knows.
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
// The extensions a client speaks (Param1: kExt... bits, Param2: 1). A server
// that knows it answers rpHello; one that does not reads it in full and
// ignores it, as it does every unknown code, so a client that sends cmdPing
// right after it learns which server it has from the first reply.
inline constexpr std::uint16_t cmdHello = 12;

// Reply codes.
inline constexpr std::uint16_t rpFileReady = 1;
inline constexpr std::uint16_t rpSendChunk = 2;
inline constexpr std::uint16_t rpAllReceived = 3;
inline constexpr std::uint16_t rpPingAck = 11;
inline constexpr std::uint16_t rpDirReady = 12;
// The answer to cmdHello: Param1 the extensions accepted (those offered that
// the server speaks); Param2 and Param3 the low and high words of MaxFileSize
// (0: none); Param4 and Param5 those of the bytes the server will still take
// before MinFreeSpace stops it (all of kUnknownSpace: it cannot tell).
inline constexpr std::uint16_t rpHello = 13;
inline constexpr std::uint16_t rpDirFailed = 20;
// With kExtChunkChecks: a chunk whose bytes do not match its CRC32C. Param1
// the chunk's number as it came, Param2 the request's Param2, Param3 and
// Param5 the low and high words of the offset to send from again. Nothing of
// the chunk counts; every chunk after it is answered the same way, and
// dropped, until that chunk's number comes again (cmdEndFile meanwhile is
// dropped too).
inline constexpr std::uint16_t rpChunkBad = 21;
// With kExtReasons: the request could not be served, right before the server
// ends the connection. Param1 the reason (kReason...), Param2 and Param3 the
// low and high words of the limit that refused it, where one did.
inline constexpr std::uint16_t rpRefused = 22;
// With kExtManyFiles: the answer to cmdEndFile, after which the connection
// takes the next request. Param1 0: the upload is complete, in place and
// durable, and Param4 and Param5 are the low and high words of its length as
// stored (inflated, for a compressed upload); otherwise Param1 is the reason
// it failed (kReason...), and Param2 and Param3 are the low and high words of
// the limit that refused it, where one did. What arrived stays, as after a
// failed completion of one upload per connection.
inline constexpr std::uint16_t rpFileDone = 14;

// The extensions (cmdHello's and rpHello's Param1).
// 64-bit lengths and offsets: cmdBeginFile's length is Param1 with Param5 as
// its high word, and so is rpFileReady's offset.
inline constexpr std::uint32_t kExtLargeFiles = 1u << 0;
// cmdChunk's Param4 is the CRC32C of its payload (0 for an empty one).
inline constexpr std::uint32_t kExtChunkChecks = 1u << 1;
// cmdEndFile's Param4 is the CRC32C of the whole file as it is to be stored
// (inflated, for a compressed upload): the upload is complete only when the
// server's own matches it.
inline constexpr std::uint32_t kExtFileChecks = 1u << 2;
// Refusals and failed completions are told by rpRefused before the end.
inline constexpr std::uint32_t kExtReasons = 1u << 3;
// The four extensions that keep one upload per connection: the first ones,
// which every server that speaks extensions speaks.
inline constexpr std::uint32_t kExtAll =
    kExtLargeFiles | kExtChunkChecks | kExtFileChecks | kExtReasons;
// Many files on one connection: cmdEndFile is answered rpFileDone and the
// connection takes the next request. A request of an upload that cannot be
// served is answered rpRefused (whether or not reasons were agreed), and the
// upload's cmdNextChunk, cmdChunk and cmdEndFile that follow it, up to the
// next cmdBeginFile, are read and dropped unanswered.
inline constexpr std::uint32_t kExtManyFiles = 1u << 4;
// cmdBeginFile's Compressed may be kCompressedZstd: the upload is one zstd
// frame, with its content checksum.
inline constexpr std::uint32_t kExtZstd = 1u << 5;
// Every extension this server speaks and this client offers.
inline constexpr std::uint32_t kExtSpoken = kExtAll | kExtManyFiles | kExtZstd;
inline constexpr std::uint32_t kHelloRevision = 1;
inline constexpr std::uint64_t kUnknownSpace = ~std::uint64_t{0};

// rpRefused's reasons.
inline constexpr std::uint32_t kReasonTooLarge = 1;     // over MaxFileSize: the limit is it
inline constexpr std::uint32_t kReasonDiskFloor = 2;    // MinFreeSpace: the limit is what is left
inline constexpr std::uint32_t kReasonNameRefused = 3;  // a name the server does not take
inline constexpr std::uint32_t kReasonInUse = 4;        // another connection holds the file
inline constexpr std::uint32_t kReasonDamaged = 5;      // damaged data, a file check that failed
inline constexpr std::uint32_t kReasonDiskFull = 6;     // the disk or a quota of it is full
inline constexpr std::uint32_t kReasonFailed = 7;       // anything else
inline constexpr std::uint32_t kReasonChecked = 8;      // the check before an upload said no
inline constexpr std::uint32_t kReasonBusy = 9;         // it could not be checked now: try later

// cmdBeginFile's Compressed: 0 plain; any other value one zlib stream, as
// before zstd; kCompressedZstd one zstd frame where zstd was agreed.
inline constexpr std::uint8_t kCompressedZlib = 1;
inline constexpr std::uint8_t kCompressedZstd = 2;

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
      {rpPingAck, "rpPingAck"},     {rpDirReady, "rpDirReady"},   {rpHello, "rpHello"},
      {rpFileDone, "rpFileDone"},   {rpDirFailed, "rpDirFailed"}, {rpChunkBad, "rpChunkBad"},
      {rpRefused, "rpRefused"},
  };
  return CodeName(code, kNames, "an unknown reply");
}

// A request code as people read it: "cmdBeginFile (0)", "an unknown request (9)".
inline std::string RequestName(std::uint16_t code) {
  static constexpr TCodeName kNames[] = {
      {cmdBeginFile, "cmdBeginFile"}, {cmdNextChunk, "cmdNextChunk"}, {cmdChunk, "cmdChunk"},
      {cmdEndFile, "cmdEndFile"},     {cmdPing, "cmdPing"},           {cmdMakeDir, "cmdMakeDir"},
      {cmdHello, "cmdHello"},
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
inline constexpr std::size_t kParam4 = 24;
inline constexpr std::size_t kParam5 = 28;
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
  std::uint32_t Param4 = 0;  // the extensions' fields: see the layout above
  std::uint32_t Param5 = 0;

  static THeader Decode(const std::uint8_t* src) {
    THeader h;
    h.Command = DecodeFixed16(src + offsets::kCommand);
    h.Param1 = DecodeFixed32(src + offsets::kParam1);
    h.Param2 = DecodeFixed32(src + offsets::kParam2);
    h.Compressed = src[offsets::kCompressed];
    h.Param3 = DecodeFixed32(src + offsets::kParam3);
    h.DataSize = DecodeFixed32(src + offsets::kDataSize);
    h.Param4 = DecodeFixed32(src + offsets::kParam4);
    h.Param5 = DecodeFixed32(src + offsets::kParam5);
    return h;
  }

  // Writes all 32 bytes: the bytes that carry no field are zero, and so are
  // Param4 and Param5 unless they were set.
  void Encode(std::uint8_t* dst) const {
    std::memset(dst, 0, kHeaderSize);
    EncodeFixed16(dst + offsets::kCommand, Command);
    EncodeFixed32(dst + offsets::kParam1, Param1);
    EncodeFixed32(dst + offsets::kParam2, Param2);
    dst[offsets::kCompressed] = Compressed;
    EncodeFixed32(dst + offsets::kParam3, Param3);
    EncodeFixed32(dst + offsets::kDataSize, DataSize);
    EncodeFixed32(dst + offsets::kParam4, Param4);
    EncodeFixed32(dst + offsets::kParam5, Param5);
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

// A 64-bit value split into a header's two words, and joined again.
inline std::uint64_t JoinWords(std::uint32_t low, std::uint32_t high) {
  return static_cast<std::uint64_t>(high) << 32 | low;
}
inline std::uint32_t LowWord(std::uint64_t value) {
  return static_cast<std::uint32_t>(value);
}
inline std::uint32_t HighWord(std::uint64_t value) {
  return static_cast<std::uint32_t>(value >> 32);
}

// A DataSize the receive area can hold. A value that is negative when read as a
// signed 32-bit number is larger than kMaxDataSize here as well.
inline bool DataSizeFits(std::uint32_t dataSize) {
  return dataSize <= kMaxDataSize;
}

}  // namespace upload
