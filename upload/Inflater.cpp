/*
 * Inflates one zlib stream from a file into another, block by block, with zlib taking its memory
 * from an arena inside the object. Run empties the arena, gives Allocate and Release to zlib, then
 * refills the input block and writes out what inflate produced, in turn, until the stream reports
 * its end. The arena is shared state, so one object serves one Run at a time.
 */
#include "upload/Inflater.h"

#include <zlib.h>

#include "upload/Error.h"

namespace upload {

void* TInflater::Allocate(void* self, unsigned items, unsigned size) {
  auto& inflater = *static_cast<TInflater*>(self);
  // Rounds up to the strictest alignment, because zlib places structures in these blocks: with an
  // alignment of 16, a request for 100 bytes takes 112.
  const std::size_t bytes =
      (static_cast<std::size_t>(items) * size + alignof(std::max_align_t) - 1) &
      ~(alignof(std::max_align_t) - 1);
  if (bytes > kArenaSize - inflater.FArenaUsed) return Z_NULL;
  void* block = inflater.FArena + inflater.FArenaUsed;
  inflater.FArenaUsed += bytes;
  return block;
}

void TInflater::Release(void*, void*) {
  // The arena is emptied as a whole when the inflation ends.
}

void TInflater::Run(TFile& source, TFile& target, std::uint8_t* input, std::size_t inputSize,
                    std::uint8_t* output, std::size_t outputSize, TDiskGuard* guard) {
  z_stream stream{};
  stream.zalloc = &TInflater::Allocate;
  stream.zfree = &TInflater::Release;
  stream.opaque = this;
  FArenaUsed = 0;
  if (inflateInit(&stream) != Z_OK) throw TError("cannot start the inflater");
  struct TEnd {
    z_stream& Stream;
    ~TEnd() { inflateEnd(&Stream); }
  } end{stream};

  std::uint64_t offset = 0;
  std::uint64_t written = 0;
  bool sourceEnded = false;
  for (;;) {
    if (stream.avail_in == 0 && !sourceEnded) {
      const std::size_t got = source.ReadAt(input, inputSize, offset);
      offset += got;
      sourceEnded = got == 0;
      stream.next_in = input;
      stream.avail_in = static_cast<uInt>(got);
    }
    stream.next_out = output;
    stream.avail_out = static_cast<uInt>(outputSize);
    const int rc = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = outputSize - stream.avail_out;
    if (produced > 0) {
      if (guard) guard->CheckWrite(written + produced, produced);
      target.Write(output, produced);
      written += produced;
    }
    if (rc == Z_STREAM_END) return;
    // Z_BUF_ERROR only says that this call made no progress; it means a cut stream once the source
    // has no more bytes to give.
    if (rc == Z_BUF_ERROR && sourceEnded)
      throw TError("the compressed data ends before its stream");
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      throw TError(std::string("damaged compressed data: ") +
                   (stream.msg ? stream.msg : "zlib error"));
  }
}

}  // namespace upload
