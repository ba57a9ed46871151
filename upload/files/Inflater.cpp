#include "upload/files/Inflater.h"

#include <limits>

#include "upload/base/Crc32c.h"
#include "upload/base/Error.h"

namespace upload {

void* TInflater::Allocate(void* self, unsigned items, unsigned size) {
  auto& inflater = *static_cast<TInflater*>(self);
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

void TInflater::Begin() {
  End();
  FStream = z_stream{};
  FStream.zalloc = &TInflater::Allocate;
  FStream.zfree = &TInflater::Release;
  FStream.opaque = this;
  FArenaUsed = 0;
  FConsumed = 0;
  FProduced = 0;
  FOutputCrc = 0;
  FEnded = false;
  if (inflateInit(&FStream) != Z_OK) throw TError("cannot start the inflater");
  FRunning = true;
}

void TInflater::End() {
  if (FRunning) inflateEnd(&FStream);
  FRunning = false;
}

bool TInflater::Advance(TFile& source, std::uint64_t end, TFile& target, std::uint8_t* input,
                        std::size_t inputSize, std::uint8_t* output, std::size_t outputSize,
                        TDiskGuard* guard) {
  while (!FEnded && FConsumed < end) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(inputSize, end - FConsumed));
    const std::size_t got = source.ReadAt(input, want, FConsumed);
    if (got == 0) break;  // the file ends first
    FStream.next_in = input;
    FStream.avail_in = static_cast<uInt>(got);
    do {
      FStream.next_out = output;
      FStream.avail_out = static_cast<uInt>(outputSize);
      const int rc = inflate(&FStream, Z_NO_FLUSH);
      const std::size_t produced = outputSize - FStream.avail_out;
      if (produced > 0) {
        if (guard) guard->CheckWrite(FProduced + produced, produced);
        target.Write(output, produced);
        FOutputCrc = Crc32c(output, produced, FOutputCrc);
        FProduced += produced;
      }
      if (rc == Z_STREAM_END) {
        FEnded = true;  // what follows the stream is ignored
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        throw TError(
            std::string("damaged compressed data: ") + (FStream.msg ? FStream.msg : "zlib error"),
            TErrorKind::Damaged);
    } while (FStream.avail_in > 0 || FStream.avail_out == 0);
    FConsumed += got - FStream.avail_in;
  }
  return FEnded;
}

void TInflater::Run(TFile& source, TFile& target, std::uint8_t* input, std::size_t inputSize,
                    std::uint8_t* output, std::size_t outputSize, TDiskGuard* guard) {
  Begin();
  const bool ended = Advance(source, std::numeric_limits<std::uint64_t>::max(), target, input,
                             inputSize, output, outputSize, guard);
  End();
  if (!ended) throw TError("the compressed data ends before its stream", TErrorKind::Damaged);
}

}  // namespace upload
