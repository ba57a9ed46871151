/*
 * Turns an upload event into the strings a hook run needs, and finds the variable that belongs to
 * a name. Both rely on the enumerators and kHookVariables standing in the same order, because an
 * enumerator's value is its index.
 */
#include "upload/report/HookJob.h"

#include "upload/base/Crc32c.h"

namespace upload {

THookJob THookJob::FromEvent(const TUploadEvent& event) {
  THookJob job;
  job[THookVariable::Path] = event.HostPath;
  job[THookVariable::RelativePath] = event.RelativePath();
  job[THookVariable::Root] = event.Root;
  job[THookVariable::Size] = std::to_string(event.FinalSize);
  job[THookVariable::Client] = event.Client;
  job[THookVariable::ClientName] = event.ClientName;
  job[THookVariable::Compressed] = event.Compressed ? "1" : "0";
  // An upload without a checksum keeps the empty string here.
  if (event.Crc32c) {
    char digest[9];
    FormatCrc32c(*event.Crc32c, digest);
    job[THookVariable::Crc32c] = digest;
  }
  return job;
}

std::optional<THookVariable> FindHookVariable(std::string_view name) {
  for (std::size_t i = 0; i < kHookVariables.size(); ++i)
    if (name == kHookVariables[i]) return static_cast<THookVariable>(i);
  return std::nullopt;
}

}  // namespace upload
