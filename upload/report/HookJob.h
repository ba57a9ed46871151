// THookJob: what the upload hook runs with for one complete upload: the
// values of its UPLOAD_* variables, named once here in kHookVariables, in
// the order the hook's documentation lists them. The hook runner builds one
// from an upload event, the failures file writes every value of it and reads
// them back, and upload-serverd --rerun-failed-hooks runs the hook again
// from what was read, so that a run again gets what the first run got.
//
// A value type; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "upload/report/UploadEvent.h"

namespace upload {

enum class THookVariable : std::size_t {
  Path,          // the upload's absolute host path (also the last argument)
  RelativePath,  // below the root, starting with '/'
  Root,          // the upload root, absolute
  Size,          // the file's length in bytes, decimal
  Client,        // the peer's address
  ClientName,    // the client's name (certificate, balancer); empty: none
  Compressed,    // "1" when it travelled compressed, "0" otherwise
  Crc32c,        // the checked CRC32C as 8 lower-case hex digits; empty: unchecked
};

inline constexpr std::array<const char*, 8> kHookVariables = {
    "UPLOAD_PATH",   "UPLOAD_RELATIVE_PATH", "UPLOAD_ROOT",       "UPLOAD_SIZE",
    "UPLOAD_CLIENT", "UPLOAD_CLIENT_NAME",   "UPLOAD_COMPRESSED", "UPLOAD_CRC32C",
};

struct THookJob {
  std::array<std::string, kHookVariables.size()> Values;

  // The job of a complete upload.
  static THookJob FromEvent(const TUploadEvent& event);

  std::string& operator[](THookVariable variable) {
    return Values[static_cast<std::size_t>(variable)];
  }
  const std::string& operator[](THookVariable variable) const {
    return Values[static_cast<std::size_t>(variable)];
  }
  const std::string& Path() const { return (*this)[THookVariable::Path]; }
};

// The variable of name ("UPLOAD_SIZE"); nothing for another name.
std::optional<THookVariable> FindHookVariable(std::string_view name);

}  // namespace upload
