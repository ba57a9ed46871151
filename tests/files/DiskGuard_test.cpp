// MaxFileSize and MinFreeSpace as a connection meets them: at cmdBeginFile, at
// a chunk, and during the inflation of a compressed upload, with a free-space
// source that the test sets.
#include "upload/files/DiskGuard.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/Files.h"
#include "support/Requests.h"
#include "support/ScriptConnection.h"
#include "upload/session/SocketProcess.h"

namespace upload {
namespace {

using namespace testing_support;

// Space.Available less what the files in Folder take, as a file system would tell.
class TFakeSpace final : public TFreeSpace {
 public:
  TSpace Query() override {
    ++Queries;
    std::uint64_t used = 0;
    for (const auto& entry : fs::recursive_directory_iterator(Folder))
      if (entry.is_regular_file()) used += entry.file_size();
    return {Space.Available > used ? Space.Available - used : 0, Space.Total, Space.InodesAvailable,
            Space.InodesTotal};
  }
  fs::path Folder;
  TSpace Space{1ull << 40, 1ull << 41};
  int Queries = 0;
};

class DiskGuardTest : public ::testing::Test {
 protected:
  DiskGuardTest() {
    FRoot.Path = FDir.Path().string();
    FRoot.CodePage = TCodePage::Gbk;
    FSpace.Folder = FDir.Path();
  }

  // Serves the requests on one connection; returns the replies' codes and
  // the error that ended it, if any.
  std::pair<std::vector<std::uint16_t>, std::string> Serve(const TDiskLimits& limits,
                                                           const std::vector<TRequest>& requests) {
    std::vector<std::string> blocks;
    for (const auto& request : requests) blocks.push_back(request.Bytes());
    TScriptConnection connection(blocks);
    std::string error;
    {
      auto processor =
          std::make_unique<TSocketProcesser>(connection, FRoot, nullptr, limits, &FSpace);
      try {
        for (int step = 0; step < 100000 && connection.Connected(); ++step) processor->RecvData();
      } catch (const TError& e) {
        error = e.what();
      }
    }
    std::vector<std::uint16_t> codes;
    for (const auto& reply : connection.Replies()) codes.push_back(reply.Header.Command);
    return {codes, error};
  }

  TTempDir FDir;
  TUploadRoot FRoot;
  TFakeSpace FSpace;
};

constexpr std::uint64_t kFloor = 1 << 20;

TEST_F(DiskGuardTest, TheFloorAtBeginAndAtEachChunk) {
  struct TCase {
    const char* Label;
    TDiskLimits Limits;
    std::uint64_t Available, Total;
    std::vector<std::uint16_t> Replies;
    const char* OnDisk;  // nullptr: no file at all
  };
  const TCase cases[] = {
      {"already below: no file", {0, kFloor}, kFloor - 1, 1ull << 30, {}, nullptr},
      {"room for the first chunk only",
       {0, kFloor},
       kFloor + 4,
       1ull << 30,
       {rpFileReady, rpSendChunk},
       "abcd"},
      {"room for both",
       {0, kFloor},
       kFloor + 8,
       1ull << 30,
       {rpFileReady, rpSendChunk, rpAllReceived},
       "abcdefgh"},
      {"5 % of 100 MiB",
       {0, 0, 5},
       5 * kFloor + 4,
       100 * kFloor,
       {rpFileReady, rpSendChunk},
       "abcd"},
      {"no floor", {}, 0, 0, {rpFileReady, rpSendChunk, rpAllReceived}, "abcdefgh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    FSpace.Space = {c.Available, c.Total};
    FSpace.Queries = 0;
    fs::remove(FDir.Path() / "f.bin");
    const auto [replies, error] = Serve(
        c.Limits, {BeginFile("f.bin", 8), Chunk(1, 2, "abcd"), Chunk(2, 2, "efgh"), EndFile()});
    EXPECT_EQ(replies, c.Replies);
    EXPECT_EQ(error.empty(), c.Replies.size() == 3) << error;
    if (c.OnDisk)
      EXPECT_EQ(ReadFile(FDir.Path() / "f.bin"), c.OnDisk);
    else
      EXPECT_FALSE(fs::exists(FDir.Path() / "f.bin"));
    EXPECT_LE(FSpace.Queries, 3);  // one at begin, at most one per chunk
  }
}

// A folder takes an inode and a block: below the floor, in bytes or (with a
// percentage) in inodes, none is made; one that exists is still ready.
TEST_F(DiskGuardTest, NewFoldersKeepToTheFloor) {
  struct TCase {
    const char* Label;
    TDiskLimits Limits;
    TFreeSpace::TSpace Space;
    std::uint16_t Reply;
  };
  const TCase cases[] = {
      {"bytes below the floor", {0, kFloor}, {kFloor - 1, 1ull << 30, 1000, 1000}, rpDirFailed},
      {"inodes below 5 %", {0, 0, 5}, {1ull << 30, 1ull << 31, 49, 1000}, rpDirFailed},
      {"inodes at 5 %", {0, 0, 5}, {1ull << 30, 1ull << 31, 50, 1000}, rpDirReady},
      {"a byte floor leaves inodes alone", {0, kFloor}, {kFloor, 1ull << 30, 0, 1000}, rpDirReady},
      {"no floor", {}, {0, 0, 0, 1000}, rpDirReady},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    FSpace.Space = c.Space;
    const std::string folder = "D:\\f" + std::to_string(index++) + "\\";
    const auto [replies, error] = Serve(c.Limits, {MakeDir(folder), MakeDir("D:\\")});
    // The drive's folder is made by the first request when it is allowed.
    EXPECT_EQ(replies.at(0), c.Reply) << error;
    EXPECT_EQ(fs::is_directory(FDir.Path() / "D" / ("f" + std::to_string(index - 1))),
              c.Reply == rpDirReady);
  }
  // An existing folder is ready whatever the free space.
  FSpace.Space = {0, 1ull << 30, 0, 1000};
  EXPECT_EQ(Serve({0, kFloor}, {MakeDir("D:\\f4\\")}).first,
            std::vector<std::uint16_t>{rpDirReady});
}

TEST_F(DiskGuardTest, TheSizeLimitAtBeginAndAtEachChunk) {
  struct TCase {
    const char* Label;
    std::uint32_t Announced;
    std::vector<std::uint16_t> Replies;
    const char* OnDisk;
  };
  const TCase cases[] = {
      {"announced at the limit", 8, {rpFileReady, rpSendChunk, rpAllReceived}, "abcdefgh"},
      {"announced below it", 4, {rpFileReady, rpSendChunk, rpAllReceived}, "abcdefgh"},
      {"announced above: no file", 9, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    fs::remove(FDir.Path() / "f.bin");
    TDiskLimits limits;
    limits.MaxFileSize = 8;
    // The third chunk would take the file past the limit, announced or not.
    const auto [replies, error] =
        Serve(limits, {BeginFile("f.bin", c.Announced), Chunk(1, 2, "abcd"), Chunk(2, 2, "efgh"),
                       Chunk(3, 3, "i"), EndFile()});
    EXPECT_EQ(replies, c.Replies);
    EXPECT_FALSE(error.empty());
    if (c.OnDisk)
      EXPECT_EQ(ReadFile(FDir.Path() / "f.bin"), c.OnDisk);
    else
      EXPECT_FALSE(fs::exists(FDir.Path() / "f.bin"));
  }
  // A refused cmdBeginFile does not cut or rename an existing file either.
  WriteFile(FDir.Path() / "kept.bin", "old");
  TDiskLimits limits;
  limits.MaxFileSize = 2;
  Serve(limits, {BeginFile("kept.bin", 3, true, true)});
  EXPECT_EQ(ReadFile(FDir.Path() / "kept.bin"), "old");
  EXPECT_FALSE(fs::exists(FDir.Path() / "kept(1).bin"));
}

TEST_F(DiskGuardTest, AnInflationThatWouldCrossALimitIsDamagedData) {
  // Inflates to more than one output block, from less than one chunk.
  const std::string plain = Pattern(60000, 3) + std::string(400000, 'a');
  const std::string stream = Compress(plain);
  ASSERT_LT(stream.size(), kMaxDataSize);
  struct TCase {
    const char* Label;
    TDiskLimits Limits;
    std::uint64_t Available;
    bool Inflated;
  };
  const TCase cases[] = {
      {"inflated size above MaxFileSize", {stream.size() + 1000}, 1ull << 40, false},
      {"inflated size at MaxFileSize", {plain.size()}, 1ull << 40, true},
      {"inflation crosses the floor", {0, kFloor}, kFloor + stream.size() + 1000, false},
      {"room for it", {0, kFloor}, kFloor + plain.size() + stream.size(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    fs::remove(FDir.Path() / "z.bin");
    fs::remove(FDir.Path() / "z.bin.tmp");
    FSpace.Space = {c.Available, 1ull << 40};
    const auto [replies, error] =
        Serve(c.Limits,
              {BeginFile("z.bin", static_cast<std::uint32_t>(stream.size()), false, false, true),
               Chunk(1, 1, stream), EndFile()});
    EXPECT_EQ(replies, (std::vector<std::uint16_t>{rpFileReady, rpAllReceived}));
    EXPECT_EQ(error.empty(), c.Inflated) << error;
    // Refused: the compressed upload stays as it came, as with a full disk.
    EXPECT_TRUE(ReadFile(FDir.Path() / "z.bin") == (c.Inflated ? plain : stream));
  }
}

}  // namespace
}  // namespace upload
