/*
 * Builds the packets a test client sends and the data that fills them. A builder sets the fields
 * its command needs and leaves the others at zero; Bytes() lays them out through the wire format's
 * writer, so a test can still alter a request before that. The zstd, large and checked builders
 * start from the plain ones and overwrite one field.
 */
#include "support/Requests.h"

#include <zlib.h>
#include <zstd.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "upload/base/Crc32c.h"

namespace testing_support {

using upload::ShortString;

// DataSize, when set, goes into the header in place of the real size: 9 over a 5-byte payload
// announces 9 while the payload stays as it is.
std::string TRequest::Bytes() const {
  std::string bytes;
  upload::PutPacket(bytes,
                    {.Command = Command,
                     .Param1 = Param1,
                     .Param2 = Param2,
                     .Compressed = Compressed,
                     .Param3 = Param3,
                     .DataSize = DataSize.value_or(static_cast<std::uint32_t>(Payload.size())),
                     .Param4 = Param4,
                     .Param5 = Param5},
                    Payload);
  return bytes;
}

TRequest Ping() {
  return {.Command = upload::cmdPing};
}

TRequest MakeDir(std::string_view dir) {
  return {.Command = upload::cmdMakeDir, .Payload = ShortString(dir)};
}

TRequest BeginFile(std::string_view name, std::uint32_t length, bool restart, bool keep,
                   bool compressed) {
  return {.Command = upload::cmdBeginFile,
          .Param1 = length,
          .Param2 = restart ? 1u : 0u,
          .Compressed = compressed ? std::uint8_t{1} : std::uint8_t{0},
          .Param3 = keep ? 1u : 0u,
          .Payload = ShortString(name)};
}

TRequest NextChunk(std::uint32_t last, std::uint32_t final) {
  return {.Command = upload::cmdNextChunk, .Param1 = last, .Param2 = final};
}

TRequest Chunk(std::uint32_t number, std::uint32_t final, std::string data) {
  return {
      .Command = upload::cmdChunk, .Param1 = number, .Param2 = final, .Payload = std::move(data)};
}

TRequest EndFile() {
  return {.Command = upload::cmdEndFile};
}

// A linear congruential generator modulo 2^32: the same seed gives the same bytes, and a shorter
// pattern is the beginning of a longer one.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    state = state * 1664525u + 1013904223u;
    // The low byte of such a state repeats within 256 steps, so chunks cut at multiples of 256
    // would look alike; the top byte avoids that.
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string Compress(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  // size goes in as the room in out and comes back as the length of the stream.
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
           static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}

std::string CompressZstd(std::string_view data, bool checksum) {
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(),
                                                                     &ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t size =
      ZSTD_compress2(context.get(), out.data(), out.size(), data.data(), data.size());
  // An error comes back in the same type as a size, so it must be tested before the resize.
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

TRequest ZstdBeginFile(std::string_view name, std::uint32_t length, bool restart, bool keep) {
  TRequest request = BeginFile(name, length, restart, keep, true);
  request.Compressed = upload::kCompressedZstd;
  return request;
}

TRequest Hello(std::uint32_t extensions) {
  return {.Command = upload::cmdHello, .Param1 = extensions, .Param2 = upload::kHelloRevision};
}

// Splits the length over two fields: 5 GiB (0x140000000) gives 0x40000000 in Param1 and 1 in
// Param5. Below 4 GiB Param5 stays 0, as in a plain BeginFile.
TRequest LargeBeginFile(std::string_view name, std::uint64_t length, bool restart, bool keep,
                        bool compressed) {
  TRequest request = BeginFile(name, upload::LowWord(length), restart, keep, compressed);
  request.Param5 = upload::HighWord(length);
  return request;
}

TRequest CheckedChunk(std::uint32_t number, std::uint32_t final, std::string data) {
  // Computed in its own statement, since the order of arguments is unspecified and data could be
  // moved away before the checksum read it.
  const std::uint32_t crc = upload::Crc32c(data.data(), data.size());
  return CheckedChunk(number, final, std::move(data), crc);
}

TRequest CheckedChunk(std::uint32_t number, std::uint32_t final, std::string data,
                      std::uint32_t crc) {
  TRequest request = Chunk(number, final, std::move(data));
  request.Param4 = crc;
  return request;
}

TRequest CheckedEndFile(std::uint32_t digest) {
  TRequest request = EndFile();
  request.Param4 = digest;
  return request;
}

}  // namespace testing_support
