// Requests as a client sends them and replies as it receives them, built with
// the wire format's own writer, and the test data that goes into them. Plain
// values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "upload/session/Packet.h"

namespace testing_support {

struct TRequest {
  std::uint16_t Command = 0;
  std::uint32_t Param1 = 0;
  std::uint32_t Param2 = 0;
  std::uint8_t Compressed = 0;
  std::uint32_t Param3 = 0;
  std::string Payload{};
  std::optional<std::uint32_t> DataSize{};  // what the header claims; the payload's size otherwise
  std::uint32_t Param4 = 0;                 // the extensions' fields
  std::uint32_t Param5 = 0;

  // The header and the payload, as they travel.
  std::string Bytes() const;
};

TRequest Ping();
TRequest MakeDir(std::string_view dir);
TRequest BeginFile(std::string_view name, std::uint32_t length, bool restart = false,
                   bool keep = false, bool compressed = false);
TRequest NextChunk(std::uint32_t last, std::uint32_t final);
TRequest Chunk(std::uint32_t number, std::uint32_t final, std::string data);
TRequest EndFile();

// The protocol's extensions: cmdHello offering them; a cmdBeginFile whose
// length has 64 bits (large files); a chunk with its CRC32C (chunk checks),
// or with crc given (a wrong one, say); cmdEndFile with the file's digest
// (file checks).
TRequest Hello(std::uint32_t extensions);
TRequest LargeBeginFile(std::string_view name, std::uint64_t length, bool restart = false,
                        bool keep = false, bool compressed = false);
TRequest CheckedChunk(std::uint32_t number, std::uint32_t final, std::string data);
TRequest CheckedChunk(std::uint32_t number, std::uint32_t final, std::string data,
                      std::uint32_t crc);
TRequest CheckedEndFile(std::uint32_t digest);

// The reply as the peer sees it, with the raw bytes for layout checks.
struct TReply {
  upload::THeader Header;
  std::string Raw;
};

// The code of a reply, or kNoReply when none came.
inline constexpr std::uint16_t kNoReply = 0xFFFF;
inline std::uint16_t Code(const std::optional<TReply>& reply) {
  return reply ? reply->Header.Command : kNoReply;
}

// Bytes that differ at every position, so that a misplaced chunk shows.
std::string Pattern(std::size_t size, unsigned seed = 1);

// data as one zlib stream, as a client sends a compressed upload.
std::string Compress(std::string_view data);
// data as one zstd frame at level 3 with its content checksum (or without),
// as upload-client sends a zstd upload.
std::string CompressZstd(std::string_view data, bool checksum = true);
// cmdBeginFile of a zstd upload (zstd agreed).
TRequest ZstdBeginFile(std::string_view name, std::uint32_t length, bool restart = false,
                       bool keep = false);

}  // namespace testing_support
