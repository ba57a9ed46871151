// MinFreeSpace against the real server and a real file system: the upload
// root is a small tmpfs mounted for the test (where mounting is allowed), so
// the free space the server asks statvfs for is the one the test fills.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include "support/Files.h"
#include "support/LoopbackClient.h"
#include "support/Process.h"
#include "support/Requests.h"
#include "support/UploadLoop.h"

namespace upload {
namespace {

using namespace testing_support;

constexpr std::uint64_t kFloor = 2 << 20;

std::uint64_t FreeBytes(const fs::path& path) {
  struct statvfs info {};
  statvfs(path.c_str(), &info);
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

TEST(FreeSpaceFloorTest, UploadsStopAboveTheFloorAndContinueOnceThereIsRoom) {
  TTempDir dir;
  const fs::path disk = dir.Path() / "disk";
  fs::create_directories(disk);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "mounting a tmpfs is not permitted here; DiskGuardTest covers the floor";
  struct TUnmount {
    fs::path Path;
    ~TUnmount() { umount2(Path.c_str(), MNT_DETACH); }
  } unmount{disk};
  WriteFile(dir.Path() / "config.ini", "[ServerConfig]\nMinFreeSpace=2M\n");
  TServerd server(
      {"--config", (dir.Path() / "config.ini").string(), "--port", "0", "--root", disk.string()});
  const int port = server.Port();
  ASSERT_GT(port, 0);

  const std::string data = Pattern(3 << 20, 5);
  const std::size_t chunk = 64 * 1024;
  const auto uploadFrom = [&](TClient& client) {
    const auto ready =
        client.Ask(BeginFile("big.bin", static_cast<std::uint32_t>(data.size())), kReplyWaitMs);
    if (!ready || ready->Header.Command != rpFileReady) return false;
    const auto chunks = static_cast<std::uint32_t>((data.size() + chunk - 1) / chunk);
    for (std::size_t offset = ready->Header.Param1; offset < data.size(); offset += chunk) {
      const auto n = static_cast<std::uint32_t>(offset / chunk + 1);
      if (!client.Ask(Chunk(n, chunks, data.substr(offset, chunk)), kReplyWaitMs)) return false;
    }
    client.Send(EndFile());
    return client.ClosedByServer(kReplyWaitMs);
  };

  // The chunk that would cross the floor ends the connection unwritten.
  {
    TClient client(port);
    EXPECT_FALSE(uploadFrom(client));
  }
  const std::uint64_t written = fs::file_size(disk / "big.bin");
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, data.size());
  EXPECT_GE(FreeBytes(disk), kFloor);
  EXPECT_EQ(ReadFile(disk / "big.bin"), data.substr(0, written));

  // Below the floor already: a cmdBeginFile creates nothing.
  WriteFile(disk / "filler", std::string(FreeBytes(disk) - kFloor + 4096, 'f'));
  {
    TClient client(port);
    client.Send(BeginFile("new.bin", 10));
    EXPECT_TRUE(client.ClosedByServer(kReplyWaitMs));
  }
  EXPECT_FALSE(fs::exists(disk / "new.bin"));

  // Room again: the upload continues to a byte-identical file.
  fs::remove(disk / "filler");
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0);
  {
    TClient client(port);
    EXPECT_TRUE(uploadFrom(client));
  }
  EXPECT_TRUE(ReadFile(disk / "big.bin") == data);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace upload
