// Inflates one zlib stream (RFC 1950) stored in a file into another file,
// either at once (Run) or a part at a time as the stored bytes grow (Begin,
// then Advance as often as wanted, then End). zlib's state lives in an arena
// that the owner lends for the object's life (kInflateArenaSize bytes), as it
// lends the input and output blocks, so an inflation allocates nothing; the
// object itself is small. Belongs to one connection; used by its thread
// only, and touched only by a connection that inflates.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "upload/files/DiskGuard.h"
#include "upload/files/PosixFile.h"

namespace upload {

// inflate's state (about 7 KB) and its 32 KB window.
inline constexpr std::size_t kInflateArenaSize = 48 * 1024;

class TInflater {
 public:
  // arena: kInflateArenaSize bytes, aligned for any type, that outlive the
  // object; touched only once a stream begins.
  explicit TInflater(unsigned char* arena) : FArena(arena) {}
  ~TInflater() { End(); }
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;

  // Inflates the stream that starts at offset 0 of source into target. Bytes
  // after the end of the stream are ignored. Throws TError on damaged data, on
  // a stream cut short, when a write fails, and when guard (may be null)
  // refuses an output block before it is written; what was written stays.
  void Run(TFile& source, TFile& target, std::uint8_t* input, std::size_t inputSize,
           std::uint8_t* output, std::size_t outputSize, TDiskGuard* guard = nullptr);

  // Starts a stream at offset 0 of its source.
  void Begin();
  // Inflates the source's bytes from Consumed() up to offset end (or the end
  // of the file, if that comes first) into target. Every byte read is taken
  // in, so the input block is free again on return. True once the stream has
  // ended. Throws as Run does, except for a stream cut short; guard checks
  // each output block against what the stream produced since Begin.
  bool Advance(TFile& source, std::uint64_t end, TFile& target, std::uint8_t* input,
               std::size_t inputSize, std::uint8_t* output, std::size_t outputSize,
               TDiskGuard* guard = nullptr);
  std::uint64_t Consumed() const { return FConsumed; }
  // The CRC32C of what the stream produced since Begin: the inflated file's
  // digest, kept as it is written (a pass over each output block).
  std::uint32_t OutputCrc() const { return FOutputCrc; }
  bool Ended() const { return FEnded; }
  // Releases zlib's state; nothing when no stream runs.
  void End();

 private:
  static void* Allocate(void* self, unsigned items, unsigned size);
  static void Release(void* self, void* address);

  z_stream FStream{};
  bool FRunning = false;
  bool FEnded = false;
  std::uint64_t FConsumed = 0;
  std::uint64_t FProduced = 0;
  std::uint32_t FOutputCrc = 0;
  unsigned char* FArena;
  std::size_t FArenaUsed = 0;
};

}  // namespace upload
