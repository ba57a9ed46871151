/*
 * Appends log lines to a file that another process may replace meanwhile, and carries out such a
 * replacement. Both sides meet through an flock on the file and a check that the path still names
 * the inode they hold open. An append locks, follows the path to its current file, writes and
 * unlocks. A rewrite takes a snapshot, prepares the new file beside the old one, then locks,
 * copies what came since the snapshot and renames.
 */
#include "upload/files/AppendFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "upload/base/Error.h"
#include "upload/files/PosixFile.h"

namespace upload {

namespace {

constexpr std::chrono::milliseconds kLockPoll{10};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The whole file open at fd, at most maxBytes.
std::string ReadAll(int fd, const std::string& path, std::size_t maxBytes) {
  std::string content;
  char buffer[65536];
  for (;;) {
    // Reading at content.size() leaves the descriptor's offset alone and continues where the last
    // chunk ended, so bytes appended during the loop are read too.
    const ssize_t got = pread(fd, buffer, sizeof buffer, static_cast<off_t>(content.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw TSystemError("read " + path, errno);
    if (got == 0) return content;
    if (content.size() + static_cast<std::size_t>(got) > maxBytes)
      throw TError(path + " is larger than " + std::to_string(maxBytes) + " bytes");
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

// Opens path for reading and takes its lock, and only when the path still
// names the file locked. A missing file: nothing, or with create an empty
// file of mode made and locked (created then says so).
TFd OpenLocked(const std::string& path, bool create = false, mode_t mode = 0600,
               bool* created = nullptr) {
  // A rename can slip in between open and flock and leave the lock on a file that has lost its
  // name; such a round starts over, eight at most.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    TFd fd(open(path.c_str(), flags));
    bool made = false;
    if (!fd && errno == ENOENT && create) {
      fd = TFd(open(path.c_str(), flags | O_CREAT | O_EXCL, mode));
      if (!fd && errno == EEXIST) continue;
      made = static_cast<bool>(fd);
    }
    if (!fd) {
      if (errno == ENOENT && !create) return {};
      if (errno == ELOOP) throw TError(path + " is a symbolic link");
      throw TSystemError("open " + path, errno);
    }
    struct stat open {
    }, named{};
    if (fstat(fd.Get(), &open) != 0) throw TSystemError("fstat " + path, errno);
    if (!S_ISREG(open.st_mode)) throw TError(path + " is not a regular file");
    while (flock(fd.Get(), LOCK_EX) != 0)
      if (errno != EINTR) throw TSystemError("lock " + path, errno);
    if (lstat(path.c_str(), &named) == 0 && SameFile(open, named)) {
      if (created) *created = made;
      return fd;
    }
  }
  throw TError(path + " was replaced again and again while it was being locked");
}

}  // namespace

TAppendFile::TAppendFile(std::string key, std::string what, std::string path, TEventLog& events,
                         TSharing sharing)
    : FWhat(std::move(what)), FPath(std::move(path)), FEvents(events), FSharing(sharing) {
  try {
    FFd = posixfs::OpenAppendRegular(FPath);
  } catch (const TError& error) {
    throw TError(key + " '" + FPath + "' cannot be opened: " + error.what());
  }
}

bool TAppendFile::LockFile() {
  if (flock(FFd.Get(), LOCK_EX | LOCK_NB) == 0) {
    FLockGivenUp = false;
    return true;
  }
  // EWOULDBLOCK means that another holds the lock; any other errno is taken as a failure that
  // waiting would not cure. The flag keeps the warning to one until a lock succeeds again.
  if (errno != EWOULDBLOCK) {
    if (!FLockGivenUp)
      FEvents.Log(TLogLevel::Warning, "",
                  "cannot lock " + FWhat + " " + FPath + ": " + std::strerror(errno) +
                      "; lines are appended without its lock");
    FLockGivenUp = true;
    return false;
  }
  if (FLockGivenUp) return false;
  const auto until = std::chrono::steady_clock::now() + kLockWait;
  // Append holds FMutex during this wait, so other threads' lines queue behind it, for at most 500
  // polls of 10 ms.
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kLockPoll);
    if (flock(FFd.Get(), LOCK_EX | LOCK_NB) == 0) return true;
  }
  FLockGivenUp = true;
  FEvents.Log(TLogLevel::Warning, "",
              FWhat + " " + FPath + " stayed locked for " + std::to_string(kLockWait.count()) +
                  " s (a rewrite that stopped midway?): lines are appended without its lock "
                  "until it is free");
  return false;
}

void TAppendFile::FollowPath(bool& locked) {
  // The path can move once more while the new file is opened and locked, so the check repeats on
  // that file; after three rounds the line goes to whichever file is open then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat open {
    }, named{};
    if (fstat(FFd.Get(), &open) != 0) return;
    if (lstat(FPath.c_str(), &named) == 0 && SameFile(open, named)) return;
    TFd fd;
    try {
      fd = posixfs::OpenAppendRegular(FPath);
    } catch (const TError& error) {
      FEvents.Log(TLogLevel::Warning, "",
                  "cannot open " + FWhat + " anew: " + error.what() +
                      "; the line goes to the file that had its name");
      return;
    }
    // An flock belongs to the open file description, so the new descriptor holds none until
    // LockFile takes it; locked then tells Append whether there is one to release.
    if (locked) flock(FFd.Get(), LOCK_UN);
    FFd = std::move(fd);
    locked = LockFile();
  }
}

int TAppendFile::Append(std::string_view bytes) {
  std::lock_guard lock(FMutex);
  bool locked = false;
  if (FSharing == TSharing::Rewritten) {
    locked = LockFile();
    FollowPath(locked);
  }
  const ssize_t written = write(FFd.Get(), bytes.data(), bytes.size());
  const int error = written < 0 ? errno : 0;
  if (locked) flock(FFd.Get(), LOCK_UN);
  if (written < 0) return error;
  // A short write is not continued, since the rest could land after another process's line. With
  // 60 of 100 bytes written, those 60 stay in the file and ENOSPC is returned.
  return static_cast<std::size_t>(written) == bytes.size() ? 0 : ENOSPC;
}

bool TAppendFile::Reopen() {
  TFd fd;
  try {
    fd = posixfs::OpenAppendRegular(FPath);
  } catch (const TError& error) {
    FEvents.Log(TLogLevel::Warning, "",
                "cannot reopen " + FWhat + ": " + error.what() + "; the old file stays in use");
    return false;
  }
  // The path was opened before FMutex is taken, so appends wait only for the swap, and none can be
  // using the descriptor while it changes.
  std::lock_guard lock(FMutex);
  FFd = std::move(fd);
  return true;
}

TAppendRewrite::TAppendRewrite(std::string path, std::size_t maxBytes)
    : FPath(std::move(path)), FMaxBytes(maxBytes) {
  const auto slash = FPath.rfind('/');
  // "log" gives ".", "/log" gives "/" and "/var/log/x" gives "/var/log". The temporary file is
  // made in this folder because a rename cannot cross file systems.
  FFolder = slash == std::string::npos ? "." : slash == 0 ? "/" : FPath.substr(0, slash);
  FFolderLock = TFd(open(FFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!FFolderLock) throw TSystemError("open the folder " + FFolder, errno);
  if (flock(FFolderLock.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      throw TError("a file in " + FFolder + " is being rewritten by another process");
    throw TSystemError("lock the folder " + FFolder, errno);
  }
  // A missing file is no error: FExists stays false, FContent empty and FMode 0640, which Commit
  // uses if it has to create the file.
  const TFd fd = OpenLocked(FPath, false);
  if (!fd) return;
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0) throw TSystemError("fstat " + FPath, errno);
  if (geteuid() != 0 && info.st_uid != geteuid())
    throw TError(FPath + " belongs to the user " + std::to_string(info.st_uid) +
                 ": only that user or root may write it anew");
  FExists = true;
  FDevice = info.st_dev;
  FInode = info.st_ino;
  FOwner = info.st_uid;
  FMode = info.st_mode & 07777;
  FContent = ReadAll(fd.Get(), FPath, FMaxBytes);
}

void TAppendRewrite::Commit(std::string_view head) {
  TTemporaryFile temporary;
  temporary.Create(FFolder);
  TFile& file = temporary.File();
  file.Write(head.data(), head.size());
  file.DataSync();  // the bulk, before the lock: appends wait only for the tail

  bool created = false;
  TFd current = OpenLocked(FPath, true, FMode, &created);
  struct stat info {};
  if (fstat(current.Get(), &info) != 0) throw TSystemError("fstat " + FPath, errno);
  if (geteuid() != 0 && info.st_uid != geteuid())
    throw TError(FPath + " belongs to the user " + std::to_string(info.st_uid) +
                 ": only that user or root may write it anew");
  const std::string now = ReadAll(current.Get(), FPath, FMaxBytes);
  // The same inode with an unchanged beginning means the file only grew: with 1000 bytes read
  // before and 1200 now, the last 200 are the tail. A rotated file, or one truncated and refilled
  // with other lines, fails the test and is copied whole.
  const bool same = FExists && info.st_dev == FDevice && info.st_ino == FInode &&
                    std::string_view(now).starts_with(FContent);
  const std::string_view tail = same ? std::string_view(now).substr(FContent.size()) : now;
  file.Write(tail.data(), tail.size());
  // The mode of the file it replaces (of the one read when the path was
  // missing), whatever the umask.
  if (fchmod(file.Descriptor(), created ? FMode : info.st_mode & 07777) != 0)
    throw TSystemError("chmod the new " + FPath, errno);
  // Root gives it the old owner and group; anyone else keeps the old group
  // where they belong to it.
  if (geteuid() == 0) {
    if (fchown(file.Descriptor(), info.st_uid, info.st_gid) != 0)
      throw TSystemError("chown the new " + FPath, errno);
  } else if (info.st_gid != getegid() && fchown(file.Descriptor(), -1, info.st_gid) != 0 &&
             errno != EPERM) {
    throw TSystemError("chown the new " + FPath, errno);
  }
  if (!tail.empty()) file.DataSync();
  temporary.Publish(FPath.c_str(), false);
  // The lock is held until after the rename; an append let in sooner could write to the old file
  // once its tail had been copied.
  current.Reset();  // the appends that waited now find the new file
  // The rename is sure to survive a crash only once the folder is synced.
  posixfs::SyncDirectory(FFolder.c_str());
}

}  // namespace upload
