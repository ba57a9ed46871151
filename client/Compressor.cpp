/*
 * Compresses the first length bytes of a file into a nameless temporary file, as one zlib stream
 * or one zstd frame. CompressToTemporary picks the format; both paths read blocks at explicit
 * offsets, extend a CRC32C over the original bytes, report progress, and append the output while
 * counting it. The result carries the open file, its compressed length, the original's checksum
 * and the format. Small classes hold the library states, so that an exception on the way releases
 * them.
 */
#include "client/Compressor.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "upload/base/Crc32c.h"
#include "upload/base/Error.h"

namespace upload::client {

namespace {

// The most that is read at once, and the size of zlib's output buffer. It must fit zlib's uInt
// counters.
constexpr std::size_t kBlockSize = 256 * 1024;

// One deflate stream, ended however the compression ends.
class TDeflater {
 public:
  TDeflater() {
    // Level, window and memory are fixed: they decide the bytes of the stream.
    if (deflateInit2(&FStream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
      throw TError("zlib cannot start compressing");
  }
  ~TDeflater() { deflateEnd(&FStream); }
  // A copy would share zlib's internal state, and deflateEnd would then run on it twice.
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;

  z_stream& Stream() { return FStream; }

 private:
  // The zeroing is needed: null allocator fields make deflateInit2 use zlib's own allocator, and
  // avail_in of 0 makes the first round of the loop read a block.
  z_stream FStream{};
};

// One zstd context, freed however the compression ends.
class TZstdCompressor {
 public:
  TZstdCompressor() : FContext(ZSTD_createCCtx()) {
    if (!FContext) throw TError("zstd cannot start compressing");
  }
  ~TZstdCompressor() { ZSTD_freeCCtx(FContext); }
  TZstdCompressor(const TZstdCompressor&) = delete;
  TZstdCompressor& operator=(const TZstdCompressor&) = delete;

  ZSTD_CCtx* Context() { return FContext; }

 private:
  ZSTD_CCtx* FContext;
};

// zstd returns sizes and errors through the same size_t, so a result has to pass through here
// before it is used as a number.
void Check(std::size_t rc) {
  if (ZSTD_isError(rc))
    throw TError(std::string("zstd failed while compressing: ") + ZSTD_getErrorName(rc));
}

TFile CreateTemporary() {
  const char* folder = getenv("TMPDIR");
  std::string pattern =
      std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/upload-client-XXXXXX";
  // mkostemp replaces the X's in pattern itself, so afterwards it holds the real path, which
  // unlink needs.
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw TSystemError("create a temporary file in " + pattern, errno);
  TFile file{TFd(fd)};
  // The open descriptor keeps the file usable without a name. Its space is freed when the last
  // descriptor closes, even if the program is killed.
  unlink(pattern.c_str());
  return file;
}

}  // namespace

namespace {

// The input, a block at a time, with its CRC32C: the file changing while it
// is read is an error.
class TInput {
 public:
  // Keeps references to the source, the checksum and the callback, so these must outlive the
  // object. The checksum goes straight into the caller's variable.
  TInput(TFile& source, std::uint64_t length, std::uint32_t& crc,
         const std::function<void(std::uint64_t)>& progress)
      : FSource(source), FLength(length), FCrc(crc), FProgress(progress), FBlock(kBlockSize) {}
  bool Done() const { return FRead == FLength; }
  // The next block.
  std::string_view Next() {
    // The minimum is taken in 64 bits, before the cast. A file of 600 KiB is asked for as 262144,
    // 262144 and 90112 bytes; after a shorter read the next one starts where it stopped.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, FLength - FRead));
    const std::size_t got = FSource.ReadAt(FBlock.data(), want, FRead);
    if (got == 0)
      throw TError("the file ended at byte " + std::to_string(FRead) + " of " +
                   std::to_string(FLength) + ": it changed while it was compressed");
    FRead += got;
    FCrc = Crc32c(FBlock.data(), got, FCrc);
    if (FProgress) FProgress(FRead);
    // The view points into FBlock and holds only until the next call overwrites it.
    return {reinterpret_cast<const char*>(FBlock.data()), got};
  }

 private:
  TFile& FSource;
  const std::uint64_t FLength;
  std::uint32_t& FCrc;
  const std::function<void(std::uint64_t)>& FProgress;
  std::vector<std::uint8_t> FBlock;
  std::uint64_t FRead = 0;
};

TCompressedFile CompressZstd(TFile& source, std::uint64_t length,
                             const std::function<void(std::uint64_t)>& progress) {
  TCompressedFile result{CreateTemporary(), 0, 0, TCompression::Zstd};
  TZstdCompressor compressor;
  ZSTD_CCtx* context = compressor.Context();
  // Level, checksum and the pledged size decide the bytes of the frame; one
  // thread, so that they do not depend on the machine.
  Check(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3));
  Check(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1));
  // The size is written in the frame's header, and zstd reports an error at the end if it was fed
  // a different number of bytes.
  Check(ZSTD_CCtx_setPledgedSrcSize(context, length));
  TInput input(source, length, result.OriginalCrc, progress);
  std::vector<std::uint8_t> output(ZSTD_CStreamOutSize());
  for (;;) {
    // True only for an empty file, which still needs one round with an empty block to produce a
    // valid frame. Otherwise the mode, determined after the read, already ends the frame with the
    // final block.
    const bool last = input.Done();
    const std::string_view block = last ? std::string_view{} : input.Next();
    const ZSTD_EndDirective mode = input.Done() ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{block.data(), block.size(), 0};
    bool finished = false;
    while (!finished) {
      ZSTD_outBuffer out{output.data(), output.size(), 0};
      const std::size_t left = ZSTD_compressStream2(context, &out, &in, mode);
      Check(left);
      result.File.Write(output.data(), out.pos);
      result.Length += out.pos;
      // One block may fill the output several times. While continuing, it is enough that the input
      // is consumed, as zstd may hold data back; at the end, left must reach 0 or the frame would
      // be cut short.
      finished = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
    }
    if (mode == ZSTD_e_end) return result;
  }
}

}  // namespace

TCompressedFile CompressToTemporary(TFile& source, std::uint64_t length,
                                    const std::function<void(std::uint64_t)>& progress,
                                    TCompression kind) {
  if (kind == TCompression::Zstd) return CompressZstd(source, length, progress);
  TCompressedFile result{CreateTemporary(), 0, 0, TCompression::Zlib};
  TDeflater deflater;
  z_stream& stream = deflater.Stream();
  std::vector<std::uint8_t> input(kBlockSize);
  std::vector<std::uint8_t> output(kBlockSize);

  std::uint64_t read = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    // Reads only when deflate has used up the previous block, since next_in points into this
    // buffer. With a length of 0 nothing is read and the stream is finished at once.
    if (stream.avail_in == 0 && read < length) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, length - read));
      const std::size_t got = source.ReadAt(input.data(), want, read);
      if (got == 0)
        throw TError("the file ended at byte " + std::to_string(read) + " of " +
                     std::to_string(length) + ": it changed while it was compressed");
      read += got;
      result.OriginalCrc = Crc32c(input.data(), got, result.OriginalCrc);
      stream.next_in = input.data();
      stream.avail_in = static_cast<uInt>(got);
      if (progress) progress(read);
    }
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    // Once the last byte is read, Z_FINISH is passed in every further round, as zlib requires,
    // until it reports Z_STREAM_END.
    status = deflate(&stream, read == length ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR only means that no progress was possible this time; the next round brings fresh
    // output space and, if due, more input.
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
      throw TError("zlib failed while compressing");
    const std::size_t produced = output.size() - stream.avail_out;
    result.File.Write(output.data(), produced);
    result.Length += produced;
  }
  return result;
}

}  // namespace upload::client
