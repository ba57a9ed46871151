/*
 * Wraps the system calls an upload needs: writing and checking an open file, putting new content
 * in place by rename, locking, probing folders and sweeping leftovers. Write and WriteFromPipe put
 * bytes at FPosition and advance it, while ReadAt takes its own offset and leaves it alone. The
 * functions that open an upload file go through Lock, whose non-blocking flock settles who holds
 * the file across connections and processes. A temporary file goes from Create through writes to
 * Publish, or to Discard. Errors are mostly thrown as TSystemError with errno, which is saved
 * first wherever a cleanup call could change it.
 */
#include "upload/files/PosixFile.h"

#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "upload/base/Crc32c.h"
#include "upload/base/Error.h"

namespace upload {

// Ownership is released before the close, so a failed close is not tried again on a number that
// another open may have received meanwhile. The result matters because some file systems report a
// delayed write error here. A file that is not open is passed over.
void TFile::CloseChecked() {
  const int fd = FFd.Release();
  if (fd < 0) return;
  // After EINTR the descriptor is closed all the same on Linux.
  if (close(fd) != 0 && errno != EINTR) throw TSystemError("close the upload file", errno);
}

// The return value is also the file's length, which CreateExclusive uses to tell an empty file
// from one it must cut.
std::uint64_t TFile::SeekEnd() {
  const off_t end = lseek(FFd.Get(), 0, SEEK_END);
  if (end < 0) throw TSystemError("seek to the end of the upload file", errno);
  FPosition = static_cast<std::uint64_t>(end);
  return FPosition;
}

// FPosition changes after lseek has accepted the offset, so a failure leaves it as it was. An
// offset past the end is accepted, and a write there leaves a hole that reads as zeros.
void TFile::SeekTo(std::uint64_t offset) {
  if (lseek(FFd.Get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    throw TSystemError("seek in the upload file", errno);
  FPosition = offset;
}

// ftruncate does not move any position, so FPosition is brought along; a write at the old one
// would leave a gap of zeros after a cut. A length beyond the end extends the file with zeros.
void TFile::TruncateTo(std::uint64_t length) {
  if (ftruncate(FFd.Get(), static_cast<off_t>(length)) != 0)
    throw TSystemError("cut the upload file", errno);
  SeekTo(length);
}

// Carries crc on from the value passed in, so a range can be summed in pieces, and n = 0 returns
// it unchanged. With n = 10000 and a buffer of 4096 the reads ask for 4096, 4096 and 1808 bytes.
std::uint32_t TFile::Crc32cOf(std::uint64_t offset, std::uint64_t n, std::uint8_t* buffer,
                              std::size_t size, std::uint32_t crc) {
  while (n > 0) {
    const std::size_t got =
        ReadAt(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(n, size)), offset);
    // A read of 0 bytes means the end of the file; n would stop falling and the loop would not end
    // without this.
    if (got == 0) throw TError("the upload file ends before what was written to it");
    crc = Crc32c(buffer, got, crc);
    offset += got;
    n -= got;
  }
  return crc;
}

// False means that the file system keeps no such attributes, which a caller can live with; other
// failures throw. Flags of 0 create the attribute or replace its value.
bool TFile::SetAttribute(const char* name, std::string_view value) {
  if (fsetxattr(FFd.Get(), name, value.data(), value.size(), 0) == 0) return true;
  if (errno == ENOTSUP || errno == EOPNOTSUPP) return false;
  throw TSystemError(std::string("set the attribute ") + name, errno);
}

// A short write continues with the rest, and EINTR matches no branch and simply goes round again.
// When it throws, FPosition already counts the bytes that did get written.
void TFile::Write(const void* data, std::size_t n) {
  const auto* cursor = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t written = pwrite(FFd.Get(), cursor, n, static_cast<off_t>(FPosition));
    if (written > 0) {
      cursor += written;
      FPosition += static_cast<std::uint64_t>(written);
      n -= static_cast<std::size_t>(written);
    } else if (written < 0 && errno != EINTR) {
      throw TSystemError("write", errno);
    } else if (written == 0) {
      // Zero bytes written for a non-zero count would repeat forever, so it is reported as a full
      // disk.
      throw TSystemError("write", ENOSPC);
    }
  }
}

void TFile::DataSync() {
  while (fdatasync(FFd.Get()) != 0)
    if (errno != EINTR) throw TSystemError("sync the upload file", errno);
}

// FWrittenBack marks how far write-back has been started. Starting it in steps of at least
// kWriteBehind keeps a long upload from leaving all its dirty pages to the final sync.
void TFile::WriteBehind() {
  // The first comparison must come first because the subtraction is unsigned: with a position of
  // 40 and a mark of 100 it would wrap to a huge number and pass as a full step.
  if (FPosition < FWrittenBack || FPosition - FWrittenBack < kWriteBehind) {
    if (FPosition < FWrittenBack) FWrittenBack = FPosition;  // cut or rewound
    return;
  }
  // Starts the write-back and returns; a device or file system that cannot
  // do it here is synced in full at the end instead.
  sync_file_range(FFd.Get(), static_cast<off_t>(FWrittenBack),
                  static_cast<off_t>(FPosition - FWrittenBack), SYNC_FILE_RANGE_WRITE);
  FWrittenBack = FPosition;
}

// If getrandom fails, the process id in the upper 32 bits and the clock stand in, which keeps
// processes apart. Uniqueness still rests on the caller's EEXIST check.
void TTemporaryFile::PickName() {
  std::uint64_t random = 0;
  if (getrandom(&random, sizeof random, 0) != sizeof random)
    random ^=
        static_cast<std::uint64_t>(getpid()) << 32 ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // IsTemporaryName recognises exactly this form, so a change here has to be made there too, or
  // the sweep will pass leftovers by.
  std::snprintf(FName, sizeof FName, ".upload-%016llx.inflating",
                static_cast<unsigned long long>(random));
}

void TTemporaryFile::Create(std::string_view folder) {
  // An earlier temporary is dropped first, since FFolder and FName can describe just one.
  Discard();
  const std::string path(folder);
  // The descriptor pins the folder itself, so the later openat, linkat, renameat and unlinkat
  // reach it even if its path is renamed meanwhile.
  FFolder = TFd(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!FFolder) throw TSystemError("create a temporary file in " + path, errno);
  // An unnamed file disappears with its last descriptor, so a crash leaves nothing behind.
  int fd = openat(FFolder.Get(), ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0644);
  if (fd >= 0) {
    FFile = TFile(TFd(fd));
    return;
  }
  // These are the errors that mean unnamed files are not to be had here; others, such as a full
  // disk or a missing permission, would hit a named file as well.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
    throw TSystemError("create a temporary file in " + path, errno);
  // No unnamed files here: a new name that cannot collide, made with O_EXCL.
  for (int attempt = 0; attempt < 16; ++attempt) {
    PickName();
    fd = openat(FFolder.Get(), FName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // Held while it lives, so that a sweep of leftovers passes it by.
      flock(fd, LOCK_EX | LOCK_NB);
      FFile = TFile(TFd(fd));
      // Set once the open has succeeded, so that Discard does not unlink a picked name that turned
      // out to belong to someone else.
      FNamed = true;
      return;
    }
    if (errno != EEXIST) throw TSystemError("create " + path + "/" + FName, errno);
  }
  throw TSystemError("create a temporary file in " + path, EEXIST);
}

// The data is synced before the rename, so that after a crash the target name does not lead to
// content that had not reached the disk. The folder entry is not synced here; SyncDirectory does
// that. The folder given to Create must be on the target's file system, or the rename fails.
void TTemporaryFile::Publish(const char* target, bool durable) {
  if (!FFile.IsOpen()) throw TError(std::string("replace ") + target + ": no temporary file");
  if (durable) FFile.DataSync();
  // linkat refuses a name that exists, so it cannot replace the target by itself; hence a link
  // under a fresh name and then a rename.
  if (!FNamed) {
    // An unnamed file gets a name of its own beside the target first, then
    // moves over it; the name exists only between the two calls.
    char proc[64];
    // Following the /proc link gives an open unnamed file a name without the privilege that
    // linking by bare descriptor may need.
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", FFile.Descriptor());
    for (int attempt = 0;; ++attempt) {
      PickName();
      if (linkat(AT_FDCWD, proc, FFolder.Get(), FName, AT_SYMLINK_FOLLOW) == 0) break;
      const int error = errno;
      if (error != EEXIST || attempt >= 16)
        throw TSystemError(std::string("replace ") + target + ": link its new content", error);
    }
    // Recorded before the rename, so that if the rename fails, Discard still removes the linked
    // name.
    FNamed = true;
  }
  if (renameat(FFolder.Get(), FName, AT_FDCWD, target) != 0)
    throw TSystemError(std::string("replace ") + target, errno);
  // Cleared before CloseChecked, which may throw: the temporary name is gone by now, and Discard
  // must not try to unlink it.
  FNamed = false;
  FFile.CloseChecked();
  FFolder.Reset();
}

// The unlink comes before FFolder is reset because FName is relative to that folder. Calling it
// again, or after a successful Publish, removes nothing.
void TTemporaryFile::Discard() {
  if (FNamed) unlinkat(FFolder.Get(), FName, 0);
  FNamed = false;
  FFile.Close();
  FFolder.Reset();
}

// Moves at most n bytes and may move fewer, so the caller loops. A return of 0 means splice does
// not work for this pair of descriptors; nothing was taken from the pipe, and the caller has to
// copy the bytes itself.
std::size_t TFile::WriteFromPipe(int pipeFd, std::size_t n) {
  for (;;) {
    auto offset = static_cast<loff_t>(FPosition);
    const ssize_t moved = splice(pipeFd, nullptr, FFd.Get(), &offset, n, SPLICE_F_MOVE);
    if (moved > 0) {
      FPosition += static_cast<std::uint64_t>(moved);
      return static_cast<std::size_t>(moved);
    }
    if (moved == 0) throw TSystemError("write", ENOSPC);
    if (errno == EINVAL || errno == ENOSYS) return 0;
    if (errno != EINTR) throw TSystemError("write", errno);
  }
}

// May return fewer bytes than asked for, and returns 0 at or past the end of the file.
std::size_t TFile::ReadAt(void* dst, std::size_t n, std::uint64_t offset) {
  for (;;) {
    const ssize_t got = pread(FFd.Get(), dst, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw TSystemError("read", errno);
  }
}

namespace posixfs {

namespace {
bool StatIs(const char* path, mode_t type) {
  struct stat info;
  return stat(path, &info) == 0 && (info.st_mode & S_IFMT) == type;
}

// Locks a freshly opened descriptor for exclusive use and checks that it is a
// regular file; closes it and throws otherwise.
TFile Lock(int fd, const char* path) {
  // The descriptor has an owner before the first check, so each throw below closes it and with it
  // drops the lock.
  TFile file{TFd(fd)};
  // flock belongs to the open file, not the process, so a second open within this server conflicts
  // just as another server's does. LOCK_NB turns a wait into the InUse error.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      throw TError(std::string("the file is in use: ") + path, TErrorKind::InUse);
    throw TSystemError(std::string("lock ") + path, errno);
  }
  struct stat info;
  // The check looks at the open descriptor rather than the path, which could lead to another file
  // by now.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    throw TError(std::string("not a regular file: ") + path);
  return file;
}
}  // namespace

bool IsFile(const char* path) {
  return StatIs(path, S_IFREG);
}
bool IsDirectory(const char* path) {
  return StatIs(path, S_IFDIR);
}

// Nothing for a missing path or one that is no regular file, as distinct from 0 for an empty file.
// Links are followed.
std::optional<std::uint64_t> FileLength(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

TFile CreateExclusive(const char* path) {
  // Never O_TRUNC: that would cut a file that another connection holds.
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // MooseFS's mount answers EEXIST, even without O_EXCL, to a create that
  // another node's create of the same name beat: the file is there now, and
  // the next open takes it as it is (and its lock tells who holds it).
  for (int attempt = 0; fd < 0 && errno == EEXIST && attempt < 8; ++attempt)
    fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw TSystemError(std::string("create ") + path, errno);
  // The lock is taken before the length is looked at, so that only the holder cuts old content.
  TFile file = Lock(fd, path);
  // An empty file is left as it is: on ext4 a file cut to length 0 is written
  // back as soon as it is closed, which made the close at the end of every
  // upload wait for its data to start going to disk.
  if (file.SeekEnd() > 0) file.Truncate();
  return file;
}

TFile OpenExclusive(const char* path) {
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) throw TSystemError(std::string("open ") + path, errno);
  return Lock(fd, path);
}

// O_EXCL lets one of several racing creators win; the others get nothing back when a regular file
// has the name.
std::optional<TFile> CreateNewExclusive(const char* path) {
  const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    // A folder or a dangling link also gives EEXIST, but IsFile denies both, so they throw. The
    // errno is saved above because IsFile's stat can change it.
    if (error == EEXIST && IsFile(path)) return std::nullopt;
    throw TSystemError(std::string("create ") + path, error);
  }
  return Lock(fd, path);
}

// The result is dropped: a file that is already gone is no error, and a removal that fails goes
// unreported.
void RemoveFile(const char* path) {
  unlink(path);
}

// Between the open and the lock, the previous holder may rename the file into place. The lock
// would then be on a file that path no longer names, so the name is checked again once the lock is
// held.
std::optional<TFile> OpenExclusiveExisting(const char* path) {
  // A name that keeps leading elsewhere is given a few tries: each move away
  // is a completion, and completions of one target are rare.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) return std::nullopt;
      throw TSystemError(std::string("open ") + path, errno);
    }
    TFile file = Lock(fd, path);
    struct stat held, named;
    // Device and inode together identify a file. On a mismatch the descriptor is closed at the end
    // of the round and the name is opened afresh.
    if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return file;
  }
  throw TError(std::string("the file is in use: ") + path, TErrorKind::InUse);
}

// One rename replaces an existing target, so readers see the old file or the new one whole. It
// fails across file systems, which ProbeRenameBetween finds out beforehand.
void MoveIntoPlace(const char* from, const char* to) {
  if (rename(from, to) != 0) throw TSystemError(std::string("move ") + from + " to " + to, errno);
}

// Tries a real rename because equal device numbers do not prove that one works: two bind mounts of
// one file system refuse it.
void ProbeRenameBetween(const std::string& folder, const std::string& target) {
  const std::string name = "/.upload-serverd-rename-probe-" + std::to_string(getpid());
  const std::string from = folder + name, to = target + name;
  if (!TFd(open(from.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600)))
    throw TSystemError("create a file in " + folder, errno);
  if (rename(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    unlink(from.c_str());
    throw TSystemError("move a file from " + folder + " to " + target, error);
  }
  unlink(to.c_str());
}

// For a path not made yet, climbs to the nearest parent that exists, whose device new folders
// would share: /srv/up/new/x is looked up as itself, then /srv/up/new, then /srv/up.
std::uint64_t DeviceOf(const std::string& path) {
  std::string existing = path;
  for (;;) {
    struct stat info;
    if (stat(existing.c_str(), &info) == 0) return static_cast<std::uint64_t>(info.st_dev);
    if (errno != ENOENT) throw TSystemError("stat " + existing, errno);
    const auto slash = existing.rfind('/');
    if (slash == std::string::npos || existing == "/") throw TSystemError("stat " + path, ENOENT);
    // A slash at index 0 leaves "/" rather than an empty string, so the climb ends at the root.
    existing.resize(slash == 0 ? 1 : slash);
  }
}

// The first fixedLength bytes name a folder that is taken to exist. For /srv/up/a/b and 7, the
// loop stops at 9 and 11 and makes /srv/up/a, then /srv/up/a/b. Path is cut in place to save a
// copy and is restored before each return. Folders made before a failure stay.
bool MakeDirectories(std::string& path, std::size_t fixedLength, unsigned mode) {
  for (std::size_t i = fixedLength + 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const char saved = path[i];
    path[i] = '\0';
    // EEXIST with a folder there counts as success, since another connection may have made it a
    // moment earlier.
    const bool ok = mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ||
                    (errno == EEXIST && IsDirectory(path.c_str()));
    path[i] = saved;
    if (!ok) return false;
  }
  return true;
}

void MakeDirectoryTree(const std::string& path, unsigned mode) {
  std::string work = path;
  while (work.size() > 1 && work.back() == '/') work.pop_back();
  if (IsDirectory(work.c_str())) return;
  // A relative path is accepted if its folder exists already, but is not created.
  const std::size_t start = work.size() > 0 && work[0] == '/' ? 0 : std::string::npos;
  if (start == std::string::npos || !MakeDirectories(work, 0, mode))
    throw TSystemError("create the folder " + path, errno);
}

// AT_EACCESS asks for the effective user, as open does. Making an entry in a folder takes both
// write and search permission.
bool IsWritableDirectory(const char* path) {
  return IsDirectory(path) && faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) == 0;
}

// False leaves the temporary to the caller, for instance when another holder has the target
// locked. The lock on the old content lasts until the function returns.
bool ReplaceWithTemporary(const char* target, const char* temporary) {
  const int fd = open(target, O_RDWR | O_CLOEXEC);
  // With no target there is nothing to lock or swap, and a plain rename does.
  if (fd < 0) return errno == ENOENT && rename(temporary, target) == 0;
  const TFd held(fd);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  // The two names are swapped in one step and the old content, now under the
  // temporary name, is removed: on ext4 a rename over an existing file starts
  // writing the moved file back at once (the replace-by-rename heuristic),
  // which held up every compressed completion. Where the file system cannot
  // swap, the temporary is renamed over the target.
  if (renameat2(AT_FDCWD, temporary, AT_FDCWD, target, RENAME_EXCHANGE) == 0) {
    unlink(temporary);
    return true;
  }
  // These two errors say that the swap is not supported; after others the fallback is not tried.
  if (errno != EINVAL && errno != ENOSYS) return false;
  return rename(temporary, target) == 0;
}

// For a caller that already holds the target's lock: ReplaceWithTemporary would open it a second
// time and be refused by that very lock. Afterwards held still refers to the old content, which no
// longer has the target's name.
void ReplaceHeldWithTemporary(TFile& held, const char* target, const char* temporary) {
  if (!held.IsOpen()) throw TError(std::string("replace ") + target + ": the file is not held");
  // As above: swap, then remove the old content, now under the temporary name.
  if (renameat2(AT_FDCWD, temporary, AT_FDCWD, target, RENAME_EXCHANGE) == 0) {
    unlink(temporary);
    return;
  }
  if ((errno == EINVAL || errno == ENOSYS) && rename(temporary, target) == 0) return;
  throw TSystemError(std::string("replace ") + target + " by its .tmp", errno);
}

TSpace FreeSpace(const char* path) {
  struct statvfs info;
  if (statvfs(path, &info) != 0) throw TSystemError(std::string("statvfs ") + path, errno);
  // f_bavail leaves out the blocks reserved for root, and block counts are in units of f_frsize:
  // 1000 blocks of 4096 make 4096000 bytes. The cast comes first so that the product is computed
  // in 64 bits.
  return {static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize,
          static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize,
          static_cast<std::uint64_t>(info.f_favail), static_cast<std::uint64_t>(info.f_files)};
}

namespace {
// The names TTemporaryFile gives: ".upload-" and 16 hex digits, ".inflating".
bool IsTemporaryName(const char* name) {
  constexpr std::string_view kPrefix = ".upload-", kSuffix = ".inflating";
  const std::string_view text(name);
  // The exact length, 8 + 16 + 10 = 34, is checked first, so the substr calls below stay in range.
  if (text.size() != kPrefix.size() + 16 + kSuffix.size()) return false;
  if (text.substr(0, kPrefix.size()) != kPrefix || text.substr(kPrefix.size() + 16) != kSuffix)
    return false;
  for (const char c : text.substr(kPrefix.size(), 16))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Counts for the callback below; the mutex in RemoveLeftoverTemporaries guards it.
std::size_t gLeftovers = 0;

// Returns 0 in each case because another value would stop nftw's walk; a file that cannot be
// opened or removed is skipped.
int RemoveIfLeftover(const char* path, const struct stat* info, int type, struct FTW* where) {
  if (type != FTW_F || !S_ISREG(info->st_mode) || !IsTemporaryName(path + where->base)) return 0;
  const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  const TFd held(fd);
  // Getting the lock shows that no running server holds the file, as Create locks its named files.
  // The unlink happens while the lock is still held.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && unlink(path) == 0) ++gLeftovers;
  return 0;
}
}  // namespace

std::size_t RemoveLeftoverTemporaries(const std::string& root) {
  // Where unnamed files work, Create makes no named ones, so the walk over the whole tree is
  // spared.
  if (TFd(open(root.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600))) return 0;
  static std::mutex walking;  // nftw's callback has no context of its own
  std::lock_guard lock(walking);
  gLeftovers = 0;
  nftw(root.c_str(), RemoveIfLeftover, 16, FTW_PHYS);
  return gLeftovers;
}

// Syncing a file does not cover its name; a new or renamed entry survives a crash once its folder
// is synced.
void SyncDirectory(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw TSystemError(std::string("open the folder ") + path + " to sync it", errno);
  const TFd held(fd);
  while (fsync(fd) != 0)
    if (errno != EINTR) throw TSystemError(std::string("sync the folder ") + path, errno);
}

// Makes and removes a real file, since permission bits do not show a read-only mount.
void ProbeWritableDirectory(const std::string& folder) {
  if (!IsDirectory(folder.c_str())) {
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) throw TSystemError("stat " + folder, errno);
    throw TError(folder + " is not a folder");
  }
  // A name of its own, with the process id, so that two servers on one root
  // do not meet; a client's file that happens to have it is passed over.
  std::string probe;
  TFd fd;
  for (int attempt = 0; !fd && attempt < 100; ++attempt) {
    probe = folder + "/.upload-serverd-probe-" + std::to_string(getpid()) + "-" +
            std::to_string(attempt);
    fd.Reset(open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
    // Only a taken name is worth another attempt; other errors would come back each time.
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) throw TSystemError("create a file in " + folder, errno);
  fd.Reset();
  if (unlink(probe.c_str()) != 0) throw TSystemError("remove a file in " + folder, errno);
}

// Writes a byte as well, because a full disk can still allow an empty file to be made.
void ProbeWrite(const std::string& folder) {
  TFd fd(open(folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
  std::string probe;
  if (!fd) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      throw TSystemError("create a file in " + folder, errno);
    // No unnamed files here: a name of its own, as ProbeWritableDirectory's.
    for (int attempt = 0; !fd && attempt < 100; ++attempt) {
      probe = folder + "/.upload-serverd-probe-" + std::to_string(getpid()) + "-" +
              std::to_string(attempt);
      fd.Reset(open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
      if (!fd && errno != EEXIST) break;
    }
    if (!fd) throw TSystemError("create a file in " + folder, errno);
  }
  const char byte = 0;
  ssize_t written;
  while ((written = write(fd.Get(), &byte, 1)) < 0 && errno == EINTR) {
  }
  // One byte written gives 0, a failure gives its errno, and a write of nothing counts as a full
  // disk. It is saved before the close and unlink below can change errno.
  const int error = written == 1 ? 0 : written < 0 ? errno : ENOSPC;
  fd.Reset();
  // A named probe is removed whatever the write gave, but a failed write takes precedence in what
  // is reported.
  if (!probe.empty() && unlink(probe.c_str()) != 0 && error == 0)
    throw TSystemError("remove a file in " + folder, errno);
  if (error != 0) throw TSystemError("write a file in " + folder, error);
}

// Creates nothing. It finds the nearest existing parent and asks whether a folder could be made in
// it: for /srv/a/b with just /srv there, /srv is the one examined.
void CheckCreatableDirectory(const std::string& folder) {
  std::string target = folder;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  std::string existing = target;
  for (;;) {
    while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
    struct stat info;
    if (stat(existing.c_str(), &info) == 0) break;
    if (errno != ENOENT) throw TSystemError("stat " + existing, errno);
    const auto slash = existing.rfind('/');
    if (slash == std::string::npos) throw TError("no folder above " + folder);
    existing.resize(slash == 0 ? 1 : slash);
  }
  // The folder itself may be there already, as a folder or as something else.
  if (!IsDirectory(existing.c_str())) throw TError(existing + " is not a folder");
  // A folder that exists already passes without a look at its permissions.
  if (existing == target) return;
  if (faccessat(AT_FDCWD, existing.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    throw TSystemError("create a folder in " + existing, errno);
}

namespace {
bool IsLink(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}
}  // namespace

// O_NONBLOCK keeps the open from waiting on a FIFO, and the type is then checked on the
// descriptor, so the file checked is the one returned.
TFd OpenAppendRegular(const std::string& path) {
  TFd fd(open(path.c_str(),
              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW,
              0644));
  if (!fd) {
    const int error = errno;
    // O_NOFOLLOW on a link: ELOOP, before a dangling one's target is made.
    if (error == ELOOP && IsLink(path)) throw TError(path + " is a symbolic link");
    // A FIFO with no reader refuses a non-blocking open with ENXIO.
    if (error == ENXIO && !IsFile(path.c_str())) throw TError(path + " is not a regular file");
    throw TSystemError("open " + path, error);
  }
  struct stat info;
  if (fstat(fd.Get(), &info) != 0) throw TSystemError("fstat " + path, errno);
  if (!S_ISREG(info.st_mode)) throw TError(path + " is not a regular file");
  // F_SETFL replaces the whole set of status flags, so they are read first to keep O_APPEND.
  const int flags = fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    throw TSystemError("fcntl " + path, errno);
  return fd;
}

// Foretells whether OpenAppendRegular would work, without creating the file: for a missing one,
// the folder must allow a new entry.
void CheckAppendRegular(const std::string& path) {
  struct stat info;
  if (IsLink(path)) throw TError(path + " is a symbolic link");
  if (stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) throw TSystemError("stat " + path, errno);
    const auto slash = path.rfind('/');
    // Keeping the slash makes /log give "/" rather than an empty name.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (!IsDirectory(folder.c_str())) {
      if (stat(folder.c_str(), &info) != 0) throw TSystemError("stat " + folder, errno);
      throw TError(folder + " is not a folder");
    }
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      throw TSystemError("create a file in " + folder, errno);
    return;
  }
  if (!S_ISREG(info.st_mode)) throw TError(path + " is not a regular file");
  const TFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) throw TSystemError("open " + path, errno);
}

// O_NONBLOCK stays set on the result; it matters for opening a FIFO and has no effect on reading a
// regular file.
TFd OpenReadRegular(const std::string& path, bool followLinks) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
  TFd fd(open(path.c_str(), flags));
  if (!fd) {
    const int error = errno;
    // O_NOFOLLOW on a link: ELOOP.
    if (error == ELOOP && !followLinks) throw TError(path + " is not a regular file");
    throw TSystemError("open " + path, error);
  }
  struct stat info;
  if (fstat(fd.Get(), &info) != 0) throw TSystemError("fstat " + path, errno);
  if (!S_ISREG(info.st_mode)) throw TError(path + " is not a regular file");
  return fd;
}

std::string ReadRegularFile(const std::string& path, std::size_t maxBytes, bool followLinks) {
  const TFd fd = OpenReadRegular(path, followLinks);
  std::string content;
  char block[16 * 1024];
  for (;;) {
    const ssize_t n = read(fd.Get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw TSystemError("read " + path, errno);
    if (n == 0) return content;
    // Counts the bytes as they arrive instead of trusting a length from stat, so a file that grows
    // while it is read stays bounded. Exactly maxBytes is still accepted.
    if (content.size() + static_cast<std::size_t>(n) > maxBytes)
      throw TError(path + " is larger than " + std::to_string(maxBytes) + " bytes");
    content.append(block, static_cast<std::size_t>(n));
  }
}

// A name with a slash is taken as a path and its error reaches the caller; a bare name is tried in
// each folder of PATH, and the first that passes wins.
std::string FindExecutable(const std::string& program) {
  const auto check = [](const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) throw TSystemError("stat " + path, errno);
    if (!S_ISREG(info.st_mode)) throw TError(path + " is not a regular file");
    if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0)
      throw TSystemError("execute " + path, errno);
  };
  if (program.empty()) throw TError("no program named");
  if (program.find('/') != std::string::npos) {
    check(program);
    return program;
  }
  const char* search = std::getenv("PATH");
  const std::string folders = search ? search : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = folders.find(':', start);
    // For the last folder colon is npos, and substr cuts the oversized count to what is left.
    std::string folder = folders.substr(start, colon - start);
    // An empty entry stands for the working folder: /a::/b gives /a, "." and /b.
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + program;
    try {
      check(candidate);
      return candidate;
    } catch (const TError&) {
      // the next folder
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  throw TError(program + " is not an executable file in any folder of PATH (" + folders + ")");
}

// Only puts the working folder in front; "." and ".." parts and links stay, which ResolvedPath
// deals with afterwards.
std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buffer[PATH_MAX];
  if (!getcwd(buffer, sizeof buffer)) throw TSystemError("getcwd", errno);
  return std::string(buffer) + "/" + path;
}

std::string ExecutableDirectory() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return AbsolutePath(".");
  // readlink writes no terminating zero, so the string is built from the returned length.
  std::string path(buffer, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

}  // namespace posixfs
}  // namespace upload
