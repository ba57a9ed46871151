// Errors of the upload core: exceptions that carry the failing operation, the
// path or peer, and the system's message. Value types, any thread.
#pragma once

#include <cstdint>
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
  CheckRefused,  // the operator's check before an upload said no (UploadCheckHook)
  Busy,          // the server cannot decide now: its checks are all busy, or one ran out of time
};

class TError : public std::runtime_error {
 public:
  // limit: the limit that refused it (TooLarge, BelowFloor), in bytes.
  explicit TError(const std::string& message, TErrorKind kind = TErrorKind::Failed,
                  std::uint64_t limit = 0)
      : std::runtime_error(message), FKind(kind), FLimit(limit) {}
  TErrorKind Kind() const { return FKind; }
  std::uint64_t Limit() const { return FLimit; }

 private:
  TErrorKind FKind;
  std::uint64_t FLimit;
};

// A failed system call: "<context>: <strerror(errorNumber)>"; of the kind
// DiskFull for ENOSPC, EDQUOT and EFBIG, Failed otherwise.
class TSystemError : public TError {
 public:
  TSystemError(std::string_view context, int errorNumber);
  int ErrorNumber() const { return FErrorNumber; }

 private:
  int FErrorNumber;
};

}  // namespace upload
