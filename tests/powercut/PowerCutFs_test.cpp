// The power-cut file system itself: what survives a cut, what fails while the
// power is off, and that with the power on it behaves as the server needs a
// local file system to (locks, exclusive create, writes at offsets, splice,
// replacing by rename). Runs the real upload-powercut-fs; needs /dev/fuse and
// the right to mount (root).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "powercut/PowerCutMount.h"
#include "support/Assertions.h"
#include "support/Files.h"
#include "upload/files/PosixFile.h"

namespace powercut {
namespace {

using testing_support::ReadFile;
using testing_support::TTempDir;
using testing_support::WriteFile;

// A descriptor that closes itself.
struct TOpen {
  int Fd;
  TOpen(const fs::path& path, int flags, mode_t mode = 0644)
      : Fd(open(path.c_str(), flags, mode)) {}
  ~TOpen() {
    if (Fd >= 0) close(Fd);
  }
};

void Write(const fs::path& path, const std::string& data, bool datasync) {
  TOpen file(path, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GE(file.Fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(write(file.Fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  if (datasync) {
    ASSERT_EQ(fdatasync(file.Fd), 0);
  }
}

void SyncFolder(const fs::path& path) {
  TOpen folder(path, O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder.Fd, 0) << path;
  ASSERT_EQ(fsync(folder.Fd), 0) << path;
}

class PowerCutFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = TPowerCutMount::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    FMount = std::make_unique<TPowerCutMount>(FWork.Path());
    if (!FMount->Mounted()) GTEST_SKIP() << FMount->Error();
  }

  const fs::path& M() const { return FMount->Path(); }

  // The content at path, or nothing when there is no file.
  std::optional<std::string> Content(const std::string& path) const {
    std::error_code error;
    if (!fs::is_regular_file(M() / path, error)) return std::nullopt;
    return ReadFile(M() / path);
  }

  TTempDir FWork;
  std::unique_ptr<TPowerCutMount> FMount;
};

// Each case starts from a durable tree: folders a/ and b/, and a/old holding
// "old". It acts, the power goes and comes back, and the named paths must
// hold what the case says (nothing: no file there).
struct TCutCase {
  const char* Name;
  std::function<void(const fs::path&)> Act;
  std::map<std::string, std::optional<std::string>> After;
};

TEST_F(PowerCutFsTest, KeepsExactlyWhatWasMadeDurable) {
  const std::optional<std::string> none;
  const TCutCase cases[] = {
      {"written, not synced: the old data",
       [](const fs::path& m) { Write(m / "a/old", "new", false); },
       {{"a/old", "old"}}},
      {"fdatasync'd: the new data",
       [](const fs::path& m) { Write(m / "a/old", "newer", true); },
       {{"a/old", "newer"}}},
      {"new file synced, folder not: gone",
       [](const fs::path& m) { Write(m / "a/new", "data", true); },
       {{"a/new", none}}},
      {"new file and folder synced: kept",
       [](const fs::path& m) {
         Write(m / "a/new", "data", true);
         SyncFolder(m / "a");
       },
       {{"a/new", "data"}}},
      {"name synced, data never: empty",
       [](const fs::path& m) {
         Write(m / "a/new", "data", false);
         SyncFolder(m / "a");
       },
       {{"a/new", ""}}},
      {"rename, folder not synced: undone",
       [](const fs::path& m) { fs::rename(m / "a/old", m / "a/renamed"); },
       {{"a/old", "old"}, {"a/renamed", none}}},
      {"rename, folder synced: kept",
       [](const fs::path& m) {
         fs::rename(m / "a/old", m / "a/renamed");
         SyncFolder(m / "a");
       },
       {{"a/old", none}, {"a/renamed", "old"}}},
      {"rename between folders, the target's synced only: both names",
       [](const fs::path& m) {
         fs::rename(m / "a/old", m / "b/moved");
         SyncFolder(m / "b");
       },
       {{"a/old", "old"}, {"b/moved", "old"}}},
      {"rename between folders, both synced: moved",
       [](const fs::path& m) {
         fs::rename(m / "a/old", m / "b/moved");
         SyncFolder(m / "b");
         SyncFolder(m / "a");
       },
       {{"a/old", none}, {"b/moved", "old"}}},
      {"replaced by a rename whose file was never synced: empty",
       [](const fs::path& m) {
         Write(m / "a/old.tmp", "new", false);
         fs::rename(m / "a/old.tmp", m / "a/old");
         SyncFolder(m / "a");
       },
       {{"a/old", ""}, {"a/old.tmp", none}}},
      {"unlink, folder not synced: the file comes back",
       [](const fs::path& m) { fs::remove(m / "a/old"); },
       {{"a/old", "old"}}},
      {"new folder, its parent not synced: gone with what is in it",
       [](const fs::path& m) {
         fs::create_directory(m / "a/d");
         Write(m / "a/d/f", "data", true);
         SyncFolder(m / "a/d");
       },
       {{"a/d/f", none}}},
  };
  for (const TCutCase& test : cases) {
    SCOPED_TRACE(test.Name);
    for (const auto& entry : fs::directory_iterator(M())) fs::remove_all(entry.path());
    fs::create_directory(M() / "a");
    fs::create_directory(M() / "b");
    WriteFile(M() / "a/old", "old");
    FMount->Sync();
    test.Act(M());
    FMount->Cut();
    FMount->PowerOn();
    for (const auto& [path, content] : test.After) EXPECT_EQ(Content(path), content) << path;
  }
}

TEST_F(PowerCutFsTest, FailsEverythingWhileThePowerIsOff) {
  Write(M() / "f", "data", true);
  SyncFolder(M());
  TOpen before(M() / "f", O_RDWR);
  ASSERT_GE(before.Fd, 0);
  FMount->Cut();
  struct stat info;
  EXPECT_EQ(stat((M() / "f").c_str(), &info), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(open((M() / "g").c_str(), O_RDWR | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(write(before.Fd, "x", 1), -1);
  EXPECT_EQ(errno, EIO);
  FMount->PowerOn();
  // A descriptor from before the cut belongs to the machine that died.
  EXPECT_EQ(pwrite(before.Fd, "x", 1, 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(ReadFile(M() / "f"), "data");
}

TEST_F(PowerCutFsTest, BehavesAsALocalFileSystemWhilePowered) {
  const fs::path file = M() / "f";
  // flock: two opens in one process exclude each other, as the server's
  // connections rely on.
  {
    TOpen first(file, O_RDWR | O_CREAT), second(file, O_RDWR);
    ASSERT_GE(second.Fd, 0);
    ASSERT_EQ(flock(first.Fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(flock(second.Fd, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
  }
  {
    TOpen again(file, O_RDWR);
    EXPECT_EQ(flock(again.Fd, LOCK_EX | LOCK_NB), 0) << "the lock goes with its descriptor";
  }
  // O_CREAT|O_EXCL on an existing name.
  EXPECT_EQ(open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  // Writes at offsets leave a zero-filled hole.
  {
    TOpen out(file, O_RDWR);
    ASSERT_EQ(pwrite(out.Fd, "b", 1, 4), 1);
    ASSERT_EQ(pwrite(out.Fd, "a", 1, 1), 1);
  }
  EXPECT_EQ(ReadFile(file), std::string("\0a\0\0b", 5));
  // splice from a pipe: it works, or fails with EINVAL for the caller to copy.
  {
    TOpen out(file, O_RDWR | O_TRUNC);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    ASSERT_EQ(write(pipeFds[1], "spliced", 7), 7);
    loff_t offset = 0;
    const ssize_t moved = splice(pipeFds[0], nullptr, out.Fd, &offset, 7, SPLICE_F_MOVE);
    const int error = errno;
    close(pipeFds[0]);
    close(pipeFds[1]);
    if (moved >= 0) {
      EXPECT_EQ(moved, 7);
      EXPECT_EQ(ReadFile(file), "spliced");
    } else {
      EXPECT_EQ(error, EINVAL) << std::strerror(error);
    }
  }
  // O_TMPFILE: refused with EOPNOTSUPP, so that the caller takes a named file.
  {
    TOpen unnamed(M(), O_RDWR | O_TMPFILE);
    if (unnamed.Fd < 0) {
      EXPECT_EQ(errno, EOPNOTSUPP) << std::strerror(errno);
    }
  }
  // Replacing by exchange, and a rename that must not replace.
  WriteFile(M() / "g", "other");
  const std::string before = ReadFile(file);
  ASSERT_EQ(renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, (M() / "g").c_str(), RENAME_EXCHANGE), 0);
  EXPECT_EQ(ReadFile(M() / "g"), before);
  EXPECT_EQ(ReadFile(file), "other");
  EXPECT_EQ(renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, (M() / "g").c_str(), RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
  // statvfs gives the backing folder's figures.
  struct statvfs here {
  }, backing{};
  ASSERT_EQ(statvfs(M().c_str(), &here), 0);
  ASSERT_EQ(statvfs((FWork.Path() / "backing").c_str(), &backing), 0);
  EXPECT_EQ(here.f_blocks, backing.f_blocks);
  // A clean stop leaves the whole state in the backing folder.
  ASSERT_TRUE(FMount->Stop());
  EXPECT_EQ(ReadFile(FWork.Path() / "backing/f"), "other");
}

// The mount has no unnamed files (O_TMPFILE), as some network and FUSE file
// systems: a temporary file has a name while it is written, held, published
// with one rename, and a leftover of a crash is swept at start while a live
// one and every other name stay.
TEST_F(PowerCutFsTest, TemporaryFilesWhereThereAreNoUnnamedOnes) {
  const auto names = [this] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(M()))
      found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  };
  WriteFile(M() / "target", "old");
  WriteFile(M() / ".upload-0123456789abcdef.inflating", "a crash's leftover");
  WriteFile(M() / ".upload-0123456789abcdeg.inflating", "not one of ours");
  WriteFile(M() / "target.tmp", "the client's own");
  {
    upload::TTemporaryFile live;
    live.Create(M().string());
    live.File().Write("new", 3);
    EXPECT_EQ(names().size(), 5u);  // the live one has a name
    EXPECT_EQ(upload::posixfs::RemoveLeftoverTemporaries(M().string()), 1u);
    EXPECT_EQ(names().size(), 4u);
    live.Publish((M() / "target").c_str(), true);
  }
  EXPECT_EQ(ReadFile(M() / "target"), "new");
  EXPECT_EQ(names(), (std::vector<std::string>{".upload-0123456789abcdeg.inflating", "target",
                                               "target.tmp"}));
  {
    upload::TTemporaryFile dropped;
    dropped.Create(M().string());
    dropped.File().Write("gone", 4);
  }
  EXPECT_EQ(names().size(), 3u);
}

}  // namespace
}  // namespace powercut
