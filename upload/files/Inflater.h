// TInflater: the zlib kind of TStreamDecoder (StreamDecoder.h): one zlib
// stream (RFC 1950). zlib's state lives in an arena that the owner lends for
// the object's life (kInflateArenaSize bytes), so an inflation allocates
// nothing; the object itself is small. Belongs to one connection; used by its
// thread only, and its arena is touched only by a connection that inflates.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "upload/files/StreamDecoder.h"

namespace upload {

// inflate's state (about 7 KB) and its 32 KB window.
inline constexpr std::size_t kInflateArenaSize = 48 * 1024;

class TInflater final : public TStreamDecoder {
 public:
  // arena: kInflateArenaSize bytes, aligned for any type, that outlive the
  // object; touched only once a stream begins.
  explicit TInflater(unsigned char* arena) : FArena(arena) {}
  ~TInflater() override { End(); }

 private:
  void Start() override;
  TStep Step(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
             std::size_t outputSize) override;
  void Stop() noexcept override;

  static void* Allocate(void* self, unsigned items, unsigned size);
  static void Release(void* self, void* address);

  z_stream FStream{};
  unsigned char* FArena;
  std::size_t FArenaUsed = 0;
};

}  // namespace upload
