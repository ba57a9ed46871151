// Errors of the upload core: exceptions that carry the failing operation, the
// path or peer, and the system's message. Value types, any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace upload {

class TError : public std::runtime_error {
 public:
  explicit TError(const std::string& message) : std::runtime_error(message) {}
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
