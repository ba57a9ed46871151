// Why a server did not take an upload, in the words of the file's line and
// its --json result: what a server that agreed on reasons says when it cannot
// serve a request (rpRefused, right before it ends the connection), the
// reason and its limit; a file too large for the exchange agreed; and what
// the user can do next. Plain values and functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "upload/base/Error.h"

namespace upload::client {

// The reason in words, with the limit where the reason has one: "too large
// (MaxFileSize 1048576 bytes)". A reason this client does not know is named
// by its number.
std::string RefusalText(std::uint32_t reason, std::uint64_t limit);

// After an upload that ended early: what to do about it.
inline constexpr const char* kContinueLater =
    " (what arrived stays on the server; run the same command again to continue)";
// The same after a refusal for reason: damaged data cannot be continued.
const char* AfterRefusal(std::uint32_t reason);

// A file of length bytes, 4 GiB or more, to a server that did not agree on
// large files: "the server cannot take files of 4 GiB or more ...".
std::string NoLargeFilesText(std::uint64_t length);

// The server answered a request with rpRefused.
class TRefused : public TError {
 public:
  // "refused by the server: too large (MaxFileSize 1048576 bytes)", with
  // other words before the reason and after it where given.
  TRefused(std::uint32_t reason, std::uint64_t limit,
           const std::string& before = "refused by the server", const std::string& after = "")
      : TError(before + ": " + RefusalText(reason, limit) + after),
        FReason(reason),
        FLimit(limit) {}
  std::uint32_t Reason() const { return FReason; }
  std::uint64_t Limit() const { return FLimit; }

 private:
  std::uint32_t FReason;
  std::uint64_t FLimit;
};

}  // namespace upload::client
