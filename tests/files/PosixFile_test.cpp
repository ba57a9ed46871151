// The POSIX file services: what a close reports.
#include "upload/files/PosixFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace
}  // namespace upload
