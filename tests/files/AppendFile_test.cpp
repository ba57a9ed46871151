// The log file appended to: which file an append reaches across a rotation,
// what a path that is no regular file gets, and what a failed write returns;
// a file written anew by another program while lines are appended to it.
#include "upload/files/AppendFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sstream>
#include <thread>
#include <vector>

#include "support/Files.h"
#include "upload/base/Error.h"
#include "upload/base/Fd.h"
#include "upload/files/PosixFile.h"

namespace upload {
namespace {

using testing_support::ReadFile;
using testing_support::TTempDir;
using testing_support::WriteFile;
namespace fs = std::filesystem;

class AppendFileTest : public testing::Test {
 protected:
  fs::path Log() const { return FDir.Path() / "log"; }
  std::string Events() const { return ReadFile(FDir.Path() / "events"); }

  TTempDir FDir;
  TFd FEventsFd{
      open((FDir.Path() / "events").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)};
  TEventLog FEvents{FEventsFd.Get(), TLogLevel::Info, TLogStyle::Words};
};

TEST_F(AppendFileTest, AppendsReachTheFileThePathNamedAtTheLastOpen) {
  WriteFile(Log(), "kept\n");  // appended to, never truncated
  TAppendFile file("SomeLog", "the log", Log().string(), FEvents);
  EXPECT_EQ(file.Append("one\n"), 0);
  fs::rename(Log(), FDir.Path() / "log.1");  // logrotate moves it
  EXPECT_EQ(file.Append("two\n"), 0);        // the moved file, until reopened
  ASSERT_TRUE(file.Reopen());
  EXPECT_EQ(file.Append("three\n"), 0);
  EXPECT_EQ(ReadFile(FDir.Path() / "log.1"), "kept\none\ntwo\n");
  EXPECT_EQ(ReadFile(Log()), "three\n");
}

TEST_F(AppendFileTest, APathThatIsNoRegularFileIsRefusedAndNeverReplacesTheOpenFile) {
  const fs::path fifo = FDir.Path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  try {
    TAppendFile refused("SomeLog", "the log", fifo.string(), FEvents);
    ADD_FAILURE() << "a FIFO was opened";
  } catch (const TError& error) {
    EXPECT_EQ(std::string(error.what()), "SomeLog '" + fifo.string() + "' cannot be opened: " +
                                             fifo.string() + " is not a regular file");
  }

  TAppendFile file("SomeLog", "the log", Log().string(), FEvents);
  fs::rename(Log(), FDir.Path() / "log.1");
  fs::rename(fifo, Log());
  EXPECT_FALSE(file.Reopen());  // returns at once: the FIFO has no reader
  EXPECT_EQ(file.Append("after\n"), 0);
  EXPECT_EQ(ReadFile(FDir.Path() / "log.1"), "after\n");
  EXPECT_NE(Events().find("warning: cannot reopen the log: " + Log().string() +
                          " is not a regular file; the old file stays in use"),
            std::string::npos)
      << Events();
}

// A link in the log's place, dangling or not, is refused at the open and at a
// reopen: its target is never made nor written, and the open file stays.
TEST_F(AppendFileTest, ASymbolicLinkIsRefusedAndItsTargetNeverMade) {
  const fs::path target = FDir.Path() / "elsewhere" / "made.log";
  fs::create_directories(target.parent_path());
  const fs::path link = FDir.Path() / "link";
  for (const bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "dangling" : "to a file");
    if (!dangling) WriteFile(target, "kept\n");
    fs::remove(link);
    fs::create_symlink(target, link);
    try {
      TAppendFile refused("UploadHookFailures", "the hook failures file", link.string(), FEvents);
      ADD_FAILURE() << "a link was opened";
    } catch (const TError& error) {
      EXPECT_EQ(std::string(error.what()), "UploadHookFailures '" + link.string() +
                                               "' cannot be opened: " + link.string() +
                                               " is a symbolic link");
    }
    EXPECT_THROW(posixfs::CheckAppendRegular(link.string()), TError);
    EXPECT_EQ(fs::exists(target), !dangling);
  }
  EXPECT_EQ(ReadFile(target), "kept\n");

  TAppendFile file("SomeLog", "the log", Log().string(), FEvents);
  fs::rename(Log(), FDir.Path() / "log.1");
  fs::rename(link, Log());
  EXPECT_FALSE(file.Reopen());
  EXPECT_EQ(file.Append("after\n"), 0);
  EXPECT_EQ(ReadFile(FDir.Path() / "log.1"), "after\n");
  EXPECT_EQ(ReadFile(target), "kept\n");
}

TEST_F(AppendFileTest, AFailedWriteReturnsItsErrorAndWritesNothing) {
  TAppendFile file("SomeLog", "the log", Log().string(), FEvents);
  ASSERT_EQ(file.Append("0123456789\n"), 0);
  // A file-size limit at the file's size: the next write fails with EFBIG.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = saved;
  limit.rlim_cur = 11;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const int error = file.Append("more\n");
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(ReadFile(Log()), "0123456789\n");
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file that another program rewrites (the hook failures file): each append
// goes to the file the path names at that moment.
TEST_F(AppendFileTest, ARewrittenFileIsFollowedAcrossARenameAndAMoveAway) {
  TAppendFile file("SomeLog", "the log", Log().string(), FEvents, TAppendFile::TSharing::Rewritten);
  EXPECT_EQ(file.Append("one\n"), 0);
  WriteFile(FDir.Path() / "new", "new\n");
  fs::rename(FDir.Path() / "new", Log());  // a rewrite moves its file in
  EXPECT_EQ(file.Append("two\n"), 0);
  fs::rename(Log(), FDir.Path() / "log.1");  // logrotate, nocreate
  EXPECT_EQ(file.Append("three\n"), 0);
  EXPECT_EQ(ReadFile(FDir.Path() / "log.1"), "new\ntwo\n");
  EXPECT_EQ(ReadFile(Log()), "three\n");
}

// Rewrites that drop some lines while another thread appends all the time:
// no appended line is lost or doubled, and the file keeps its mode.
TEST_F(AppendFileTest, ARewriteKeepsEveryLineAppendedWhileItRuns) {
  std::string start;
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    start += "keep-" + std::to_string(i) + "\ndrop-" + std::to_string(i) + "\n";
    expected.push_back("keep-" + std::to_string(i));
  }
  WriteFile(Log(), start);
  ASSERT_EQ(chmod(Log().c_str(), 0640), 0);
  TAppendFile file("SomeLog", "the log", Log().string(), FEvents, TAppendFile::TSharing::Rewritten);
  std::atomic<bool> done{false};
  std::atomic<int> appended{0};
  std::thread appender([&] {
    while (!done.load()) EXPECT_EQ(file.Append("new-" + std::to_string(appended++) + "\n"), 0);
  });
  // At least 30 rewrites, and on until 30 lines were appended beside them (a
  // busy machine may give the appender few turns).
  for (int round = 0; round < 30 || (appended.load() <= 30 && round < 100000); ++round) {
    TAppendRewrite rewrite(Log().string(), 1 << 24);
    std::string head;
    for (const auto& line : LinesOf(rewrite.Content()))
      if (!line.starts_with("drop-")) head += line + "\n";
    rewrite.Commit(head);
  }
  done.store(true);
  appender.join();
  for (int i = 0; i < appended.load(); ++i) expected.push_back("new-" + std::to_string(i));
  EXPECT_EQ(LinesOf(ReadFile(Log())), expected);
  EXPECT_GT(appended.load(), 30);
  struct stat info {};
  ASSERT_EQ(stat(Log().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// The file rotated between the read and the commit: the lines kept go before
// the new file's, the rotated file stays as it was; a second rewrite of a
// file in the folder waits for none and is refused.
TEST_F(AppendFileTest, ARewriteOfARotatedFileKeepsTheNewLinesAfterItsOwn) {
  WriteFile(Log(), "a\nb\n");
  TAppendFile file("SomeLog", "the log", Log().string(), FEvents, TAppendFile::TSharing::Rewritten);
  TAppendRewrite rewrite(Log().string(), 1024);
  EXPECT_EQ(rewrite.Content(), "a\nb\n");
  try {
    TAppendRewrite second(Log().string(), 1024);
    ADD_FAILURE() << "two rewrites at once";
  } catch (const TError& error) {
    EXPECT_EQ(std::string(error.what()),
              "a file in " + FDir.Path().string() + " is being rewritten by another process");
  }
  fs::rename(Log(), FDir.Path() / "log.1");
  EXPECT_EQ(file.Append("c\n"), 0);
  rewrite.Commit("a\n");
  EXPECT_EQ(ReadFile(Log()), "a\nc\n");
  EXPECT_EQ(ReadFile(FDir.Path() / "log.1"), "a\nb\n");
  EXPECT_EQ(file.Append("d\n"), 0);
  EXPECT_EQ(ReadFile(Log()), "a\nc\nd\n");
}

}  // namespace
}  // namespace upload
