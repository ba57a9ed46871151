// Inflates one zlib stream (RFC 1950) stored in a file into another file.
// zlib's state lives in an arena inside the object, and the caller lends the
// input and output blocks, so an inflation allocates nothing. Belongs to one
// connection; used by its thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "upload/DiskGuard.h"
#include "upload/PosixFile.h"

namespace upload {

class TInflater {
 public:
  TInflater() = default;
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;

  // Inflates the stream that starts at offset 0 of source into target. Bytes
  // after the end of the stream are ignored. Throws TError on damaged data, on
  // a stream cut short, when a write fails, and when guard (may be null)
  // refuses an output block before it is written; what was written stays.
  void Run(TFile& source, TFile& target, std::uint8_t* input, std::size_t inputSize,
           std::uint8_t* output, std::size_t outputSize, TDiskGuard* guard = nullptr);

 private:
  static void* Allocate(void* self, unsigned items, unsigned size);
  static void Release(void* self, void* address);

  // inflate's state (about 7 KB) and its 32 KB window.
  static constexpr std::size_t kArenaSize = 48 * 1024;
  alignas(std::max_align_t) unsigned char FArena[kArenaSize];
  std::size_t FArenaUsed = 0;
};

}  // namespace upload
