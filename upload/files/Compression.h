// How an upload's bytes travel: as they are to be stored, as one zlib stream
// (RFC 1950), or as one zstd frame (RFC 8878). The kind is the upload's from
// its cmdBeginFile on: the store that decodes it, the partial's record and
// the continuation all follow it. Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace upload {

enum class TCompression : std::uint8_t {
  None = 0,
  Zlib = 1,
  Zstd = 2,
};

// "none", "zlib", "zstd": the word of the partial's record and of the logs.
inline const char* CompressionName(TCompression kind) {
  switch (kind) {
    case TCompression::None: return "none";
    case TCompression::Zlib: return "zlib";
    case TCompression::Zstd: return "zstd";
  }
  return "none";
}

// The first bytes of every zstd frame (its magic number, little-endian).
inline constexpr unsigned char kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

// Whether a stored partial whose first bytes are first (up to 4 of them; as
// many as it has) can be the start of a stream of kind: a zstd frame begins
// with its magic number, a zlib stream with a header whose check bits make
// its two bytes a multiple of 31 (RFC 1950). Plain bytes can be anything.
inline bool MayBegin(TCompression kind, std::string_view first) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(first[i]); };
  switch (kind) {
    case TCompression::None: return true;
    case TCompression::Zstd:
      for (std::size_t i = 0; i < first.size() && i < sizeof kZstdMagic; ++i)
        if (byte(i) != kZstdMagic[i]) return false;
      return true;
    case TCompression::Zlib:
      if (first.empty()) return true;
      // Deflate, with a window of at most 32 KiB.
      if ((byte(0) & 0x0F) != 8 || (byte(0) >> 4) > 7) return false;
      return first.size() < 2 || (byte(0) * 256 + byte(1)) % 31 == 0;
  }
  return true;
}

}  // namespace upload
