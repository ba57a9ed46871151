// bench-inflate: the yardstick of a compressed upload's completion. Inflates
// one zlib stream (or, with --zstd, decodes one zstd frame) from SOURCE into
// TARGET with the plain library: read, decode and write in 256 KiB blocks, as
// directly as the library allows.
//
//   bench-inflate [--zstd] SOURCE TARGET
//
// Prints "bytes=N seconds=S", N being the decoded length.
#include <fcntl.h>
#include <zlib.h>
#include <zstd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/BenchSupport.h"

namespace {

// Keeps calling inflate until it reports Z_STREAM_END, so a stream of any length needs only the
// two blocks. Bytes in the source behind the stream's end are ignored. An existing target is
// truncated first, and after a failure it keeps what was decoded so far.
std::uint64_t Inflate(const std::string& sourcePath, const std::string& targetPath) {
  const bench::TFd source(open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) throw bench::TSystemError("open " + sourcePath, errno);
  const bench::TFd target(open(targetPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!target) throw bench::TSystemError("create " + targetPath, errno);

  // Zeroed fields give zlib its default allocators, and avail_in of 0 makes the first pass read.
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw bench::TError("inflateInit failed");
  // Frees zlib's state on return and on a throw alike. It is declared after inflateInit succeeded,
  // so it has a state to end.
  struct TEnd {
    z_stream& Stream;
    ~TEnd() { inflateEnd(&Stream); }
  } end{stream};

  std::vector<unsigned char> input(bench::kStreamBlock);
  std::vector<unsigned char> output(bench::kStreamBlock);
  std::uint64_t total = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // A pass can stop because output is full while input remains; reading then would overwrite
    // bytes not yet decoded.
    if (stream.avail_in == 0) {
      const ssize_t got = read(source.Get(), input.data(), input.size());
      if (got < 0) throw bench::TSystemError("read " + sourcePath, errno);
      // The loop still runs, so Z_STREAM_END has not come: the source is cut short or empty.
      if (got == 0) throw bench::TError("the stream ends early");
      stream.next_in = input.data();
      stream.avail_in = static_cast<uInt>(got);
    }
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    // Z_BUF_ERROR only means that this call could make no progress. A stream that asks for a
    // preset dictionary (Z_NEED_DICT) is refused here too.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      throw bench::TError("damaged stream");
    // avail_out counts what is left free: 262144 - 62144 gives 200000 bytes to write.
    const std::size_t produced = output.size() - stream.avail_out;
    bench::WriteAll(target.Get(), output.data(), produced, "write");
    total += produced;
  }
  return total;
}

// Same loop as Inflate, but the end shows as a return value of 0 from the decoder.
std::uint64_t DecodeZstd(const std::string& sourcePath, const std::string& targetPath) {
  const bench::TFd source(open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) throw bench::TSystemError("open " + sourcePath, errno);
  const bench::TFd target(open(targetPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!target) throw bench::TSystemError("create " + targetPath, errno);
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(),
                                                                     &ZSTD_freeDCtx);
  std::vector<unsigned char> input(bench::kStreamBlock);
  std::vector<unsigned char> output(bench::kStreamBlock);
  std::uint64_t total = 0;
  // Size and position are both 0, which counts as used up and forces the first read.
  ZSTD_inBuffer in{input.data(), 0, 0};
  for (;;) {
    if (in.pos == in.size) {
      const ssize_t got = read(source.Get(), input.data(), input.size());
      if (got < 0) throw bench::TSystemError("read " + sourcePath, errno);
      if (got == 0) throw bench::TError("the frame ends early");
      in = {input.data(), static_cast<std::size_t>(got), 0};
    }
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    // rc is an error code, 0, or a hint for the next input size, never a count of decoded bytes;
    // that is out.pos.
    const std::size_t rc = ZSTD_decompressStream(context.get(), &out, &in);
    if (ZSTD_isError(rc))
      throw bench::TError(std::string("damaged frame: ") + ZSTD_getErrorName(rc));
    bench::WriteAll(target.Get(), output.data(), out.pos, "write");
    total += out.pos;
    // Tested after the write, so the frame's last bytes reach the target.
    if (rc == 0) return total;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Decodes a zlib stream or a zstd frame from one file into another with the plain "
      "library."};
  app.name("bench-inflate");
  std::string source, target;
  bool zstd = false;
  app.add_flag("--zstd", zstd, "SOURCE is one zstd frame");
  app.add_option("SOURCE", source, "the zlib stream")->required();
  app.add_option("TARGET", target, "the inflated file")->required();
  return bench::RunProgram(app, argc, argv, [&] {
    // The time covers opening, reading, decoding and writing, but no sync to disk.
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t bytes = zstd ? DecodeZstd(source, target) : Inflate(source, target);
    bench::TResultLine().Add("bytes", bytes).Add("seconds", bench::SecondsSince(start)).Print();
  });
}
