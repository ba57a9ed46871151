// The POSIX file services: what a close reports, and which files a read of a
// settings-named file takes.
#include "upload/files/PosixFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/Files.h"
#include "upload/base/Error.h"

namespace upload {
namespace {

TEST(PosixFileTest, CloseCheckedReportsAFailedCloseAndClosesAllTheSame) {
  // A descriptor that is no longer open makes close fail, as a write that a
  // distributed file system held back and then lost does.
  const int stale = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(stale, 0);
  ASSERT_EQ(close(stale), 0);
  TFile failing{TFd(stale)};
  try {
    failing.CloseChecked();
    ADD_FAILURE() << "a failed close went unreported";
  } catch (const TSystemError& e) {
    EXPECT_EQ(e.ErrorNumber(), EBADF);
    EXPECT_NE(std::string(e.what()).find("close"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(failing.IsOpen());

  TFile good{TFd(open("/dev/null", O_RDWR | O_CLOEXEC))};
  ASSERT_TRUE(good.IsOpen());
  EXPECT_NO_THROW(good.CloseChecked());
  EXPECT_FALSE(good.IsOpen());
  EXPECT_NO_THROW(good.CloseChecked());  // closing again does nothing
}

TEST(PosixFileTest, ReadRegularFileTakesOnlyRegularFilesAndNeverBlocks) {
  using testing_support::TTempDir;
  const TTempDir dir;
  const std::string file = (dir.Path() / "key.pem").string();
  testing_support::WriteFile(file, "secret");
  const std::string link = (dir.Path() / "link.pem").string();
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  const std::string fifo = (dir.Path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would hang

  EXPECT_EQ(posixfs::ReadRegularFile(file, 64), "secret");
  EXPECT_EQ(posixfs::ReadRegularFile(link, 64), "secret");
  struct TRefusal {
    std::string Path;
    bool FollowLinks;
    std::size_t Max;
    const char* Says;
  };
  const TRefusal refusals[] = {
      {fifo, true, 64, "is not a regular file"},
      {"/dev/null", true, 64, "is not a regular file"},
      {dir.Path().string(), true, 64, "is not a regular file"},
      {link, false, 64, "is not a regular file"},
      {file, true, 3, "is larger than 3 bytes"},
      {(dir.Path() / "missing").string(), true, 64, "No such file or directory"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.Path);
    try {
      (void)posixfs::ReadRegularFile(refusal.Path, refusal.Max, refusal.FollowLinks);
      ADD_FAILURE() << "read";
    } catch (const TError& e) {
      EXPECT_NE(std::string(e.what()).find(refusal.Says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace upload
