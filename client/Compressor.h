// Compression of a file, as one zlib stream (RFC 1950, 32 KB window) or one
// zstd frame (level 3, its content checksum on, its size in its header), in an
// anonymous temporary file, so that a large input never sits in memory. The
// same input gives the same stream with the same library, which is what lets
// an interrupted compressed upload continue on a later run. Plain functions;
// the returned file belongs to the caller.
#pragma once

#include <cstdint>
#include <functional>

#include "upload/files/Compression.h"
#include "upload/files/PosixFile.h"

namespace upload::client {

struct TCompressedFile {
  TFile File;  // removed from the folder already: it goes away when closed
  std::uint64_t Length = 0;
  std::uint32_t OriginalCrc = 0;  // CRC32C of the input: the file check of the inflated file
  TCompression Kind = TCompression::Zlib;
};

// Compresses source's first length bytes as kind (Zlib or Zstd) into a new
// temporary file in $TMPDIR (or /tmp), and keeps the input's CRC32C as it
// reads it. progress, when given, is called with the input bytes read so far.
// Throws TError when reading, writing or the library fails.
TCompressedFile CompressToTemporary(TFile& source, std::uint64_t length,
                                    const std::function<void(std::uint64_t)>& progress = {},
                                    TCompression kind = TCompression::Zlib);

}  // namespace upload::client
