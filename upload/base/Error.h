// Errors of the upload core: exceptions that carry the failing operation, the
// path or peer, and the system's message. Value types, any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace upload {

// What kind of fault an error is, as a value beside its message: metrics,
// events and checks read the kind, never the text, so that rewording a
// message changes nothing they count.
enum class TErrorKind {
  Failed,        // anything not named below: a refused name, damaged data, a full disk
  Silent,        // the peer sent nothing, or took no reply, in time
  Disconnected,  // the peer closed the connection or vanished
  Stopping,      // the server is stopping
  Limit,         // a limit the operator set (MaxFileSize, MinFreeSpace)
};

class TError : public std::runtime_error {
 public:
  explicit TError(const std::string& message, TErrorKind kind = TErrorKind::Failed)
      : std::runtime_error(message), FKind(kind) {}
  TErrorKind Kind() const { return FKind; }

 private:
  TErrorKind FKind;
};

// A failed system call: "<context>: <strerror(errorNumber)>".
class TSystemError : public TError {
 public:
  TSystemError(std::string_view context, int errorNumber);
  int ErrorNumber() const { return FErrorNumber; }

 private:
  int FErrorNumber;
};

}  // namespace upload
