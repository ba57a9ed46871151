// The host's file services, over POSIX: an upload file held for exclusive use,
// and the few operations on paths that the server needs. Paths here are host
// paths (UTF-8, below the upload root); client paths never reach this file.
//
// A TFile belongs to one connection and is used by that connection's thread.
// Exclusive use is a flock lock on the file's open description, so two opens
// conflict whether they come from this process or another one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "upload/base/Fd.h"

namespace upload {

class TFile {
 public:
  TFile() = default;
  explicit TFile(TFd fd) : FFd(std::move(fd)) {}

  [[nodiscard]] bool IsOpen() const { return static_cast<bool>(FFd); }
  void Close() { FFd.Reset(); }
  // Closes, and throws when the close reports a failed write: a network or
  // distributed file system (GlusterFS, NFS) may hold writes back and report
  // their failure only here. The file is closed either way.
  void CloseChecked();

  // The position is the file's own, kept here: every write names it (pwrite,
  // splice with an offset), so an upload file never depends on O_APPEND or on
  // the descriptor's offset.
  std::uint64_t Position() const { return FPosition; }
  std::uint64_t SeekEnd();  // returns the length
  void SeekTo(std::uint64_t offset);
  void Truncate() { TruncateTo(0); }  // cuts the file to length 0 and moves to its start
  // Cuts the file to length and moves there.
  void TruncateTo(std::uint64_t length);
  // Writes all n bytes at the current position, or throws; bytes that made it
  // to the file before a failure stay there.
  void Write(const void* data, std::size_t n);
  // Moves up to n bytes from the pipe pipeFd to the current position with
  // splice(2) and returns the count. 0, with nothing moved, when the file
  // system refuses splice; throws when the write fails (ENOSPC, EFBIG...), and
  // what made it to the file before stays there.
  std::size_t WriteFromPipe(int pipeFd, std::size_t n);
  // Reads up to n bytes at offset; 0 at the end of the file.
  std::size_t ReadAt(void* dst, std::size_t n, std::uint64_t offset);
  // The CRC32C of the n bytes at offset, read back through buffer (size
  // bytes), starting from crc (the CRC32C of what comes before them, 0 for
  // nothing). Throws TError when they cannot be read, or the file ends first.
  std::uint32_t Crc32cOf(std::uint64_t offset, std::uint64_t n, std::uint8_t* buffer,
                         std::size_t size, std::uint32_t crc = 0);
  // Sets the extended attribute name to value; false when the file system
  // keeps none (or none of this namespace). Throws TSystemError otherwise.
  bool SetAttribute(const char* name, std::string_view value);

  // Puts the file's bytes and its length on stable storage (fdatasync), or
  // throws; what it says of its name is the folder's business (TFolderSync).
  void DataSync();
  // Starts writing back what was written since the last call, once that is
  // kWriteBehind bytes or more, without waiting for it: a long upload's final
  // DataSync then finds little left. Failures are left for DataSync to meet.
  void WriteBehind();

  int Descriptor() const { return FFd.Get(); }

 private:
  TFd FFd;
  std::uint64_t FPosition = 0;
  std::uint64_t FWrittenBack = 0;  // where WriteBehind last stopped
};

// How far a writer runs ahead of the write-back it starts: large enough that
// the disk sees long writes, small enough that the final sync is short.
inline constexpr std::uint64_t kWriteBehind = 8u << 20;

// A file that no one else can name or hold while it is written: an unnamed
// file in its folder (O_TMPFILE) where the file system has them, otherwise a
// new file made with O_EXCL under a random name there.
// Published over a target with one rename, or discarded, leaving nothing.
// Belongs to one connection; its path buffer is fixed when it is made.
class TTemporaryFile {
 public:
  TTemporaryFile() = default;
  ~TTemporaryFile() { Discard(); }
  TTemporaryFile(const TTemporaryFile&) = delete;
  TTemporaryFile& operator=(const TTemporaryFile&) = delete;

  // Makes the file in folder (a host path). Throws TError when it cannot.
  void Create(std::string_view folder);
  [[nodiscard]] bool IsOpen() const { return FFile.IsOpen(); }
  TFile& File() { return FFile; }
  // Replaces target, whose lock the caller holds in held, by this file's
  // content with one rename, and closes it: the target is either its old self
  // or the new content. durable: the content is synced first. Throws
  // TSystemError when it cannot; the target is then as it was.
  void Publish(const char* target, bool durable);
  // Closes the file and removes what it left; nothing when none is open.
  void Discard();

 private:
  // A name of its own in FFolder: ".upload-<16 hex>.inflating".
  void PickName();

  TFile FFile;
  TFd FFolder;          // the folder it lives in, while it lives
  bool FNamed = false;  // FName is its name in FFolder, to remove or rename
  // Small and written only when used: a connection that never inflates
  // touches none of it.
  char FName[40];
};

namespace posixfs {

[[nodiscard]] bool IsFile(const char* path);       // a regular file, after following links
[[nodiscard]] bool IsDirectory(const char* path);  // a directory, after following links
// A regular file's length, after following links; nothing when there is none.
[[nodiscard]] std::optional<std::uint64_t> FileLength(const char* path);

// Creates the file or opens the existing one, locks it, and only then cuts it
// to length 0. Throws TError when it cannot, or when another holder has it.
[[nodiscard]] TFile CreateExclusive(const char* path);
// Opens an existing file and locks it. Throws as CreateExclusive.
[[nodiscard]] TFile OpenExclusive(const char* path);
// Creates a file that must not exist yet, and locks it. Returns nothing when a
// regular file of that name exists; throws on any other failure.
[[nodiscard]] std::optional<TFile> CreateNewExclusive(const char* path);

// Removes the file at path; failures are ignored.
void RemoveFile(const char* path);

// Opens the file at path and locks it, and only when the name still leads to
// the file locked: a completion may move the file away between the open and
// the lock, and what it leaves under the name is then another file, or none.
// Nothing when no file is there; throws as OpenExclusive.
[[nodiscard]] std::optional<TFile> OpenExclusiveExisting(const char* path);

// Moves the file at from to to with one rename(2), replacing a file there.
// Throws TSystemError when it cannot; both names are then as they were.
void MoveIntoPlace(const char* from, const char* to);
// Whether a file made in folder can be moved into target with one rename:
// both are folders on one mount. Creates a probe in folder, renames it into
// target and removes it; throws TSystemError naming the call that failed
// (EXDEV: "Invalid cross-device link").
void ProbeRenameBetween(const std::string& folder, const std::string& target);
// The device of path, or of its nearest existing ancestor when it is missing,
// so that a check that creates nothing can tell whether two paths share a
// file system. Throws TSystemError when nothing above it can be read.
[[nodiscard]] std::uint64_t DeviceOf(const std::string& path);

// Creates every missing directory of path below its first fixedLength bytes,
// which must exist, with mode (less the umask). False when a level cannot be
// created or is no directory.
[[nodiscard]] bool MakeDirectories(std::string& path, std::size_t fixedLength,
                                   unsigned mode = 0755);
// The temporary files that a crash or a power cut left below root: on a file
// system without unnamed files (O_TMPFILE: FUSE, some network file systems)
// a TTemporaryFile has a name while it is written, and a folder sync of
// another upload can make that name outlive a crash. Removes every such file
// that no one holds (a live one is locked by its writer, in this process or
// another instance on the same file system), without following links, and
// returns how many; on a file system with unnamed files it looks at nothing
// and returns 0. Failures to remove one are skipped.
std::size_t RemoveLeftoverTemporaries(const std::string& root);

// Puts the folder's entries (names made, renamed or removed in it) on stable
// storage. Throws TSystemError when it cannot.
void SyncDirectory(const char* path);

// Creates the directory with all its parents; throws TError when it cannot.
void MakeDirectoryTree(const std::string& path, unsigned mode = 0755);
// A directory that the effective user may create files in (access(2) as the
// effective user: always true for root).
[[nodiscard]] bool IsWritableDirectory(const char* path);

// Moves temporary over target while target's lock is held, so that no reader
// finds target missing. False, and both files left as they are, when another
// holder has target locked or the move fails.
[[nodiscard]] bool ReplaceWithTemporary(const char* target, const char* temporary);

// Moves temporary over target while the caller holds target's lock in held
// (the upload's own file, locked since its first chunk), so that no other
// connection slips in between. Throws TSystemError when the move fails; both
// files are then left as they are.
void ReplaceHeldWithTemporary(TFile& held, const char* target, const char* temporary);

// The space of the file system that holds path: what an unprivileged writer
// may still use, and the whole, in bytes and in inodes (files and folders
// that can still be made). Throws TError when statvfs fails.
struct TSpace {
  std::uint64_t Available = 0;
  std::uint64_t Total = 0;
  std::uint64_t InodesAvailable = 0;
  std::uint64_t InodesTotal = 0;
};
TSpace FreeSpace(const char* path);

// Creates and removes a probe file in folder, as every upload will create
// files there. Throws TSystemError with the failing call and its errno text
// ("create a file in /srv/up: Permission denied"), or TError when folder is
// no folder.
void ProbeWritableDirectory(const std::string& folder);
// Whether a file can be written in folder now, as an upload writes one: an
// unnamed file (O_TMPFILE) made there, one byte written, and closed, which
// frees it; where the file system has no unnamed files, a named one (as
// ProbeWritableDirectory's) made, written and removed. Nothing is synced and
// no name is left, so it is cheap enough to run once a second. Throws
// TSystemError naming the call that failed ("write a file in /srv/up: No
// space left on device", "create a file in /srv/up: Read-only file system").
void ProbeWrite(const std::string& folder);
// Whether folder could be made: it is a folder already, or its nearest
// existing ancestor is a folder the effective user may create entries in
// (something else in its place, a regular file, is "... is not a folder").
// Creates nothing; throws as above.
void CheckCreatableDirectory(const std::string& folder);

// Opens (creates) path for appending, and only when it is a regular file: it
// is opened with O_NONBLOCK, so that a FIFO put in its place never holds the
// caller, checked with fstat, and then the flag is cleared; a symbolic link as
// the last part of path is refused (O_NOFOLLOW), so that a dangling one's
// target is never made. Throws TSystemError with the failing call, or TError
// "<path> is not a regular file" or "<path> is a symbolic link".
TFd OpenAppendRegular(const std::string& path);
// What OpenAppendRegular would say, without creating the file: an existing
// path must be a regular file (no link) that opens for writing, a missing one
// a path in a folder the effective user may create entries in.
void CheckAppendRegular(const std::string& path);

// Opens path for reading, and only when it is a regular file: with O_NONBLOCK,
// so that a FIFO or a device put in its place never holds the caller, checked
// with fstat. followLinks false: a symbolic link as the last part of path is
// refused too (O_NOFOLLOW). Throws TSystemError with the failing call, or
// TError "<path> is not a regular file".
TFd OpenReadRegular(const std::string& path, bool followLinks = true);
// The whole content of the regular file at path (OpenReadRegular), at most
// maxBytes: a longer file throws TError "<path> is larger than N bytes".
std::string ReadRegularFile(const std::string& path, std::size_t maxBytes, bool followLinks = true);

// Where posix_spawnp finds program (a name without '/' is looked up in PATH),
// as an executable regular file. Throws TSystemError or TError saying why not.
std::string FindExecutable(const std::string& program);

std::string AbsolutePath(const std::string& path);
// The folder that holds the running executable.
std::string ExecutableDirectory();

}  // namespace posixfs
}  // namespace upload
