// The zstd decoder on its own: one frame decoded whole however its bytes
// arrive (its header cut between two steps included), what follows the frame
// ignored, and the frames it refuses before decoding anything: no content
// checksum, a window larger than its arena holds, not zstd at all; damage
// anywhere fails on the frame's checksum.
#include "upload/files/ZstdDecoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <memory>

#include "support/Assertions.h"
#include "support/Files.h"
#include "support/Requests.h"
#include "upload/base/Crc32c.h"
#include "upload/base/Error.h"
#include "upload/base/MappedArea.h"

namespace upload {
namespace {

using namespace testing_support;

class ZstdDecoderTest : public ::testing::Test {
 protected:
  TFile Open(const char* name) {
    return TFile{
        TFd(open((FDir.Path() / name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))};
  }
  // stream stored whole, decoded at once; the decoded bytes.
  std::string Decode(const std::string& stream) {
    TFile source = Open("stream"), target = Open("decoded");
    source.Write(stream.data(), stream.size());
    FDecoder.Run(source, target, FInput, sizeof FInput, FOutput, sizeof FOutput);
    return ReadFile(FDir.Path() / "decoded");
  }

  TTempDir FDir;
  TMappedArea FArena{kZstdArenaSize};
  TZstdDecoder FDecoder{FArena.Data()};
  std::uint8_t FInput[16 * 1024];
  std::uint8_t FOutput[8 * 1024];
};

TEST_F(ZstdDecoderTest, ItsArenaHoldsWhatTheLibraryNeeds) {
  EXPECT_LE(TZstdDecoder::ArenaNeeded(), kZstdArenaSize);
}

TEST_F(ZstdDecoderTest, AFrameArrivingInPiecesDecodesWhole) {
  const std::string content = Pattern(100000, 7) + std::string(200000, 'x');
  const std::string stream = CompressZstd(content) + "bytes after the frame";
  TFile source = Open("stream"), target = Open("decoded");
  FDecoder.Begin();
  // The stream grows as chunks do, the first ones shorter than the frame's
  // header: what cannot be decoded yet is read again with more.
  std::uint64_t stored = 0;
  for (const std::size_t piece :
       {std::size_t{2}, std::size_t{3}, std::size_t{9000}, stream.size()}) {
    const std::size_t n = std::min(piece, stream.size() - stored);
    source.Write(stream.data() + stored, n);
    stored += n;
    FDecoder.Advance(source, stored, target, FInput, sizeof FInput, FOutput, sizeof FOutput);
  }
  EXPECT_TRUE(FDecoder.Ended());
  EXPECT_EQ(FDecoder.OutputCrc(), Crc32c(content.data(), content.size()));
  FDecoder.End();
  EXPECT_TRUE(SameBytes(ReadFile(FDir.Path() / "decoded"), content));
  EXPECT_EQ(Decode(CompressZstd("")), "");
}

TEST_F(ZstdDecoderTest, FramesItDoesNotTakeAreRefusedAsTheyBegin) {
  const std::string content = Pattern(300000, 3);
  std::string damaged = CompressZstd(content);
  damaged[damaged.size() / 2] ^= 0x10;
  // A window of 4 MiB, past the 2 MiB this decoder holds.
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(),
                                                                     &ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, 22);
  const std::string large = std::string(5 << 20, 'w');
  std::string wide(ZSTD_compressBound(large.size()), '\0');
  wide.resize(ZSTD_compress2(context.get(), wide.data(), wide.size(), large.data(), large.size()));
  struct TCase {
    const char* Label;
    std::string Stream;
    TErrorKind Kind;
    const char* Says;
  } cases[] = {
      {"no content checksum", CompressZstd(content, false), TErrorKind::Damaged,
       "without its content checksum"},
      {"a window too large", wide, TErrorKind::Failed, "needs a window of 4194304 bytes"},
      {"not zstd", Compress(content), TErrorKind::Damaged, "not a zstd frame"},
      {"damaged", damaged, TErrorKind::Damaged, "damaged compressed data"},
      {"cut short", CompressZstd(content).substr(0, 5000), TErrorKind::Damaged,
       "ends before its stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    try {
      Decode(c.Stream);
      ADD_FAILURE() << "decoded";
    } catch (const TError& e) {
      EXPECT_EQ(e.Kind(), c.Kind);
      EXPECT_NE(std::string(e.what()).find(c.Says), std::string::npos) << e.what();
    }
    FDecoder.End();
  }
  // The decoder takes the next frame as if nothing had happened.
  EXPECT_TRUE(SameBytes(Decode(CompressZstd(content)), content));
}

}  // namespace
}  // namespace upload
