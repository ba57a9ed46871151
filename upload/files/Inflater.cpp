/*
 * Runs zlib streams one after another out of a fixed arena. Start rewinds the arena and lets zlib
 * allocate from it through Allocate, Step feeds the stream and reports how far it got, and Stop
 * ends the stream without giving blocks back.
 */
#include "upload/files/Inflater.h"

#include <string>

#include "upload/base/Error.h"

namespace upload {

void* TInflater::Allocate(void* self, unsigned items, unsigned size) {
  auto& inflater = *static_cast<TInflater*>(self);
  // Rounded up so that the next block stays aligned too: where the strictest alignment is 16, 100
  // bytes take 112.
  const std::size_t bytes =
      (static_cast<std::size_t>(items) * size + alignof(std::max_align_t) - 1) &
      ~(alignof(std::max_align_t) - 1);
  if (bytes > kInflateArenaSize - inflater.FArenaUsed) return Z_NULL;
  void* block = inflater.FArena + inflater.FArenaUsed;
  inflater.FArenaUsed += bytes;
  return block;
}

void TInflater::Release(void*, void*) {
  // The arena is emptied as a whole when the next stream begins.
}

void TInflater::Start() {
  FStream = z_stream{};
  FStream.zalloc = &TInflater::Allocate;
  FStream.zfree = &TInflater::Release;
  FStream.opaque = this;
  // Must come before inflateInit, which already takes its state from the arena.
  FArenaUsed = 0;
  if (inflateInit(&FStream) != Z_OK) throw TError("cannot start the inflater");
}

void TInflater::Stop() noexcept {
  inflateEnd(&FStream);
}

TInflater::TStep TInflater::Step(const std::uint8_t* input, std::size_t inputSize,
                                 std::uint8_t* output, std::size_t outputSize) {
  FStream.next_in = const_cast<Bytef*>(input);  // zlib reads it only
  FStream.avail_in = static_cast<uInt>(inputSize);
  FStream.next_out = output;
  FStream.avail_out = static_cast<uInt>(outputSize);
  const int rc = inflate(&FStream, Z_NO_FLUSH);
  TStep step;
  step.Consumed = inputSize - FStream.avail_in;
  step.Produced = outputSize - FStream.avail_out;
  // Z_BUF_ERROR only means that no progress was possible with these buffers, so it yields a step
  // instead of an error.
  if (rc == Z_STREAM_END) {
    step.Ended = true;
  } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
    throw TError(
        std::string("damaged compressed data: ") + (FStream.msg ? FStream.msg : "zlib error"),
        TErrorKind::Damaged);
  }
  return step;
}

}  // namespace upload
