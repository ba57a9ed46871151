// A full disk during an upload and during the inflation of a compressed one,
// against the real server. Two ways to fill it:
//  - Tmpfs: drive D of the upload root is a link, as an operator places one,
//    to a small tmpfs mounted for the test (where mounting is allowed);
//  - FileSizeLimit: the server runs with a low RLIMIT_FSIZE, so that any file
//    stops growing at the limit.
// Either way the failing connection ends, the server and its other uploads go
// on, the file keeps what was written, and once there is room the upload is
// continued to a byte-identical file.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "support/Assertions.h"
#include "support/Files.h"
#include "support/LoopbackClient.h"
#include "support/Process.h"
#include "support/Requests.h"
#include "support/UploadLoop.h"

namespace upload {
namespace {

using namespace testing_support;

constexpr std::size_t kRoom = 1 << 20;  // what the full disk takes of one file

enum class TFullDisk { Tmpfs, FileSizeLimit };
const char* Name(TFullDisk way) {
  return way == TFullDisk::Tmpfs ? "Tmpfs" : "FileSizeLimit";
}
void PrintTo(TFullDisk way, std::ostream* out) {
  *out << Name(way);
}

class DiskFullTest : public ::testing::TestWithParam<TFullDisk> {
 protected:
  void SetUp() override {
    FRoot = FDir.Path() / "root";
    fs::create_directories(FRoot);
    if (GetParam() == TFullDisk::Tmpfs) {
      const fs::path disk = FDir.Path() / "small-disk";
      fs::create_directories(disk);
      if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "mounting a tmpfs is not permitted here; FileSizeLimit covers this";
      FMount = disk;
      fs::create_directory_symlink(disk, FRoot / "D");
    }
    FServer = std::make_unique<TServerd>(ServerdArgs(FRoot));
    ASSERT_GT(FServer->Port(), 0);
    if (GetParam() == TFullDisk::FileSizeLimit) FServer->SetLimit(RLIMIT_FSIZE, kRoom);
  }
  void TearDown() override {
    FServer.reset();
    if (!FMount.empty()) umount2(FMount.c_str(), MNT_DETACH);
  }

  void MakeRoom() {
    if (GetParam() == TFullDisk::Tmpfs)
      ASSERT_EQ(mount("tmpfs", FMount.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0);
    else
      FServer->SetLimit(RLIMIT_FSIZE, RLIM_INFINITY);
  }

  int Port() const { return FServer->Port(); }

  TTempDir FDir;
  fs::path FRoot;
  fs::path FMount;
  std::unique_ptr<TServerd> FServer;
};

TEST_P(DiskFullTest, UploadStopsAtAFullDiskAndContinuesOnceThereIsRoom) {
  const std::string big = Pattern(3 * kRoom, 1);
  const std::string other = Pattern(300000, 2);
  const std::size_t chunk = 64 * 1024;

  // Another upload is under way on drive C when drive D fills up.
  TClient otherClient(Port());
  ASSERT_EQ(Code(otherClient.Ask(MakeDir("C:\\other\\"), kReplyWaitMs)), rpDirReady);
  ASSERT_EQ(Code(otherClient.Ask(BeginFile("o.bin", 300000), kReplyWaitMs)), rpFileReady);
  ASSERT_EQ(Code(otherClient.Ask(Chunk(1, 2, other.substr(0, 150000)), kReplyWaitMs)), rpSendChunk);

  {
    TClient client(Port());
    ASSERT_EQ(Code(client.Ask(MakeDir("D:\\in\\"), kReplyWaitMs)), rpDirReady);
    ASSERT_EQ(Code(client.Ask(BeginFile("big.bin", static_cast<std::uint32_t>(big.size())),
                              kReplyWaitMs)),
              rpFileReady);
    std::size_t answered = 0;
    for (std::size_t offset = 0; offset < big.size(); offset += chunk) {
      const auto reply = client.Ask(Chunk(1, 99, big.substr(offset, chunk)), kReplyWaitMs);
      if (!reply) break;
      answered += chunk;
    }
    EXPECT_LT(answered, big.size()) << "the disk never filled up";
    EXPECT_TRUE(client.ClosedByServer(kReplyWaitMs));
  }
  const std::string kept = ReadFile(FRoot / "D" / "in" / "big.bin");
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LE(kept.size(), kRoom);
  EXPECT_TRUE(IsPrefixOf(kept, big));

  // The other upload goes on to its end.
  EXPECT_EQ(Code(otherClient.Ask(Chunk(2, 2, other.substr(150000)), kReplyWaitMs)), rpAllReceived);
  otherClient.Send(EndFile());
  EXPECT_TRUE(otherClient.ClosedByServer(kReplyWaitMs));
  EXPECT_TRUE(SameBytes(ReadFile(FRoot / "C" / "other" / "o.bin"), other));
  EXPECT_TRUE(FServer->Alive());

  MakeRoom();
  const TUploadRun run = UploadFile(Port(), "D:\\in\\", "big.bin", big);
  EXPECT_EQ(run.Offset, kept.size());
  EXPECT_TRUE(run.Completed);
  EXPECT_TRUE(SameBytes(ReadFile(FRoot / "D" / "in" / "big.bin"), big));
}

TEST_P(DiskFullTest, CompressedUploadThatInflatesPastTheFreeSpaceStaysAsSent) {
  const std::string block = Pattern(1000, 3);
  std::string content;
  while (content.size() < 4 * kRoom) content += block;
  const std::string stored = Compress(content);
  ASSERT_LT(stored.size(), kRoom / 4);

  const TUploadRun run = UploadFile(Port(), "D:\\z\\", "z.txt", stored, true);
  EXPECT_TRUE(run.Completed);  // the client learns nothing of the completion's outcome
  // Damaged data: the compressed upload stays under its name, and the part
  // inflated before the disk filled stays in the temporary file.
  EXPECT_TRUE(SameBytes(ReadFile(FRoot / "D" / "z" / "z.txt"), stored));
  const std::string partial = ReadFile(FRoot / "D" / "z" / "z.txt.tmp");
  EXPECT_LT(partial.size(), content.size());
  EXPECT_TRUE(IsPrefixOf(partial, content));

  // The server lives and serves the other drive.
  TClient client(Port());
  EXPECT_EQ(Code(client.Ask(Ping(), kReplyWaitMs)), rpPingAck);
  EXPECT_TRUE(UploadFile(Port(), "C:\\", "after.txt", "served").Completed);
  EXPECT_EQ(ReadFile(FRoot / "C" / "after.txt"), "served");

  // Once there is room, the client's next run rewrites the upload and it inflates.
  MakeRoom();
  EXPECT_TRUE(UploadFile(Port(), "D:\\z\\", "z.txt", stored, true).Completed);
  EXPECT_TRUE(SameBytes(ReadFile(FRoot / "D" / "z" / "z.txt"), content));
}

INSTANTIATE_TEST_SUITE_P(, DiskFullTest,
                         ::testing::Values(TFullDisk::Tmpfs, TFullDisk::FileSizeLimit),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace upload
