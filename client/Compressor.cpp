#include "client/Compressor.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "upload/base/Crc32c.h"
#include "upload/base/Error.h"

namespace upload::client {

namespace {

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
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;

  z_stream& Stream() { return FStream; }

 private:
  z_stream FStream{};
};

TFile CreateTemporary() {
  const char* folder = getenv("TMPDIR");
  std::string pattern =
      std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/upload-client-XXXXXX";
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw TSystemError("create a temporary file in " + pattern, errno);
  TFile file{TFd(fd)};
  unlink(pattern.c_str());
  return file;
}

}  // namespace

TCompressedFile CompressToTemporary(TFile& source, std::uint64_t length,
                                    const std::function<void(std::uint64_t)>& progress) {
  TCompressedFile result{CreateTemporary(), 0, 0};
  TDeflater deflater;
  z_stream& stream = deflater.Stream();
  std::vector<std::uint8_t> input(kBlockSize);
  std::vector<std::uint8_t> output(kBlockSize);

  std::uint64_t read = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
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
    status = deflate(&stream, read == length ? Z_FINISH : Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
      throw TError("zlib failed while compressing");
    const std::size_t produced = output.size() - stream.avail_out;
    result.File.Write(output.data(), produced);
    result.Length += produced;
  }
  return result;
}

}  // namespace upload::client
