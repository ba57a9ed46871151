// TZstdDecoder: the zstd kind of TStreamDecoder (StreamDecoder.h): one zstd
// frame (RFC 8878), which must carry its content checksum, so that damage
// anywhere in it fails the decoding, and which may need a window of at most
// kZstdMaxWindow bytes. The decoder's whole state (its context, its input
// block and the frame's window) lives in an arena that the owner lends for
// the object's life (kZstdArenaSize bytes): zstd places its context there
// (ZSTD_initStaticDCtx), once a first frame begins, and takes nothing from
// the heap. A frame touches only as much of the arena as its window needs:
// about 100 KiB for a file of a few KiB, the whole 2.5 MiB for a large one.
//
// Belongs to one connection; used by its thread only, and its arena is
// touched only by a connection that decodes zstd.
#pragma once

#include <cstddef>
#include <cstdint>

#include "upload/files/StreamDecoder.h"

struct ZSTD_DCtx_s;

namespace upload {

// The largest window a frame may need: 2 MiB, what zstd's default level 3
// takes for input of 256 KiB and more (levels up to 5 alike). A frame that
// needs more is refused before anything of it is decoded.
inline constexpr unsigned kZstdWindowLog = 21;
inline constexpr std::size_t kZstdMaxWindow = std::size_t{1} << kZstdWindowLog;
// The decoder's context with its buffers for such a window
// (ZSTD_estimateDStreamSize: 2,586,424 bytes with zstd 1.5.4), and room to
// spare for a later zstd's larger context; Start checks it.
inline constexpr std::size_t kZstdArenaSize = 2688 * 1024;

class TZstdDecoder final : public TStreamDecoder {
 public:
  // arena: kZstdArenaSize bytes, aligned to 8, that outlive the object;
  // touched only once a frame begins.
  explicit TZstdDecoder(unsigned char* arena) : FArena(arena) {}
  ~TZstdDecoder() override { End(); }

  // What the arena must hold for the window this decoder takes.
  static std::size_t ArenaNeeded();

 private:
  void Start() override;
  TStep Step(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
             std::size_t outputSize) override;
  void Stop() noexcept override {}

  // Refuses a frame whose header says what this decoder does not take.
  void CheckHeader(const std::uint8_t* input, std::size_t inputSize, bool& complete) const;

  unsigned char* FArena;
  ZSTD_DCtx_s* FContext = nullptr;  // in the arena, once made; never freed
  bool FHeaderChecked = false;
};

}  // namespace upload
