// The zstd context is placed in the lent arena with ZSTD_initStaticDCtx,
// which zstd declares among its functions for static linking: Debian's
// libzstd exports it, and ArenaNeeded tells at run time what the library in
// use needs, so that a later one with a larger context fails the first frame
// with a clear error rather than a write past the arena.
#define ZSTD_STATIC_LINKING_ONLY
#include "upload/files/ZstdDecoder.h"

#include <zstd.h>

#include <string>

#include "upload/base/Error.h"

namespace upload {

std::size_t TZstdDecoder::ArenaNeeded() {
  return ZSTD_estimateDStreamSize(kZstdMaxWindow);
}

void TZstdDecoder::Start() {
  if (!FContext) {
    if (ArenaNeeded() > kZstdArenaSize)
      throw TError("cannot start the zstd decoder: it needs " + std::to_string(ArenaNeeded()) +
                   " bytes, more than its arena's " + std::to_string(kZstdArenaSize));
    FContext = ZSTD_initStaticDCtx(FArena, kZstdArenaSize);
    if (!FContext) throw TError("cannot start the zstd decoder");
  }
  ZSTD_DCtx_reset(FContext, ZSTD_reset_session_only);
  ZSTD_DCtx_setParameter(FContext, ZSTD_d_windowLogMax, static_cast<int>(kZstdWindowLog));
  FHeaderChecked = false;
}

void TZstdDecoder::CheckHeader(const std::uint8_t* input, std::size_t inputSize,
                               bool& complete) const {
  ZSTD_frameHeader header;
  const std::size_t rc = ZSTD_getFrameHeader(&header, input, inputSize);
  if (ZSTD_isError(rc))
    throw TError(
        std::string("damaged compressed data: not a zstd frame (") + ZSTD_getErrorName(rc) + ")",
        TErrorKind::Damaged);
  complete = rc == 0;
  if (!complete) return;
  if (header.frameType != ZSTD_frame)
    throw TError("damaged compressed data: a skippable frame where a zstd frame belongs",
                 TErrorKind::Damaged);
  if (!header.checksumFlag)
    throw TError("damaged compressed data: a zstd frame without its content checksum",
                 TErrorKind::Damaged);
  if (header.windowSize > kZstdMaxWindow)
    throw TError("the zstd frame needs a window of " + std::to_string(header.windowSize) +
                 " bytes, more than the " + std::to_string(kZstdMaxWindow) +
                 " this server decodes with");
}

TZstdDecoder::TStep TZstdDecoder::Step(const std::uint8_t* input, std::size_t inputSize,
                                       std::uint8_t* output, std::size_t outputSize) {
  if (!FHeaderChecked) {
    // The frame's header, whole, before anything of the frame is decoded.
    bool complete = false;
    CheckHeader(input, inputSize, complete);
    if (!complete) return {};
    FHeaderChecked = true;
  }
  ZSTD_inBuffer in{input, inputSize, 0};
  ZSTD_outBuffer out{output, outputSize, 0};
  const std::size_t rc = ZSTD_decompressStream(FContext, &out, &in);
  if (ZSTD_isError(rc))
    throw TError(std::string("damaged compressed data: ") + ZSTD_getErrorName(rc),
                 TErrorKind::Damaged);
  // 0: the frame is decoded, its checksum matched, and everything is out.
  return {in.pos, out.pos, rc == 0};
}

}  // namespace upload
