// Errors of the upload core: exceptions that carry the failing operation, the
// path or peer, and the system's message. Value types, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace upload {

// What kind of fault an error is, as a value beside its message: metrics,
// events and checks read the kind, never the text, so that rewording a
// message changes nothing they count.
enum class TErrorKind {
  Failed,        // anything not named below
  Silent,        // the peer sent nothing, or took no reply, in time
  Disconnected,  // the peer closed the connection or vanished
  Stopping,      // the server is stopping
  TooLarge,      // over the size limit the operator set (MaxFileSize)
  BelowFloor,    // the free space the operator keeps (MinFreeSpace)
  NameRefused,   // a name the server does not take
  InUse,         // another holder has the file
  Damaged,       // damaged data: a stream that does not inflate, a check that failed
  DiskFull,      // the disk, or a quota of it, is full (ENOSPC, EDQUOT, EFBIG)
  Storage,       // the storage failed under a file: its device, its mount or its servers
  OverQuota,     // a client's quota of bytes or files (ClientQuota, ClientQuotaFile)
  CheckRefused,  // the operator's check before an upload said no (UploadCheckHook)
  Busy,          // the server cannot decide now: its checks are all busy, or one ran out of time
};

class TError : public std::runtime_error {
 public:
  // limit: the limit that refused it (TooLarge, BelowFloor, OverQuota), in
  // bytes (in files for a quota of files).
  explicit TError(const std::string& message, TErrorKind kind = TErrorKind::Failed,
                  std::uint64_t limit = 0)
      : std::runtime_error(message), FKind(kind), FLimit(limit) {}
  TErrorKind Kind() const { return FKind; }
  std::uint64_t Limit() const { return FLimit; }

 private:
  TErrorKind FKind;
  std::uint64_t FLimit;
};

// A failed system call: "<context>: <strerror(errorNumber)>"; of the kind its
// errorNumber tells (StorageErrorKind), or of the kind given: a call on a
// socket names its own, since ENOTCONN or ETIMEDOUT there tell of the peer,
// not of a disk.
class TSystemError : public TError {
 public:
  TSystemError(std::string_view context, int errorNumber);
  TSystemError(std::string_view context, int errorNumber, TErrorKind kind);
  int ErrorNumber() const { return FErrorNumber; }

 private:
  int FErrorNumber;
};

// The error numbers by which a file operation says that the storage failed,
// rather than the request: full (ENOSPC, EDQUOT, EFBIG: DiskFull), and its
// device, its mount or its servers gone wrong (EIO, EREMOTEIO, EUCLEAN: an
// I/O error or a damaged file system; ENOTCONN: a FUSE mount whose daemon or
// whose servers are gone, GlusterFS without a quorum of bricks; ESTALE: NFS
// after the server lost the file; ETIMEDOUT: a network file system whose
// server did not answer; EROFS: a file system that turned read-only after an
// error: Storage). In this order upload_storage_errors_total labels them.
inline constexpr std::size_t kStorageErrors = 10;
// Its place in that list; kStorageErrors when errorNumber is not one of them.
std::size_t StorageErrorIndex(int errorNumber);
// Its name, "EIO"; index below kStorageErrors.
std::string_view StorageErrorName(std::size_t index);
// DiskFull or Storage for a storage error number, Failed for any other.
TErrorKind StorageErrorKind(int errorNumber);
// The error number of a TSystemError of the kind DiskFull or Storage, that
// is, a file operation that the storage failed; 0 for any other error.
int StorageErrorOf(const std::exception& error);

}  // namespace upload
