/*
 * Collects one line per problem from the listener's state, the write probe and the free space, and
 * calls the server healthy when no line was added. A failed check does not end the others, so one
 * answer can name several problems.
 */
#include "upload/telemetry/HealthCheck.h"

#include "upload/base/Error.h"
#include "upload/files/PosixFile.h"

namespace upload {

std::string THealthCheck::RootProblem(TClock::time_point now) {
  // Held through the probe too, so checks that arrive meanwhile wait and then share its outcome.
  std::lock_guard lock(FMutex);
  if (FProbed && now - FProbedAt < FProbeInterval) return FProblem;
  // Recorded before probing, so a failure is kept for the interval like a success.
  FProbed = true;
  FProbedAt = now;
  FProblem.clear();
  try {
    posixfs::ProbeWrite(FRoot.Path);
    if (FRoot.Hidden()) posixfs::ProbeWrite(FRoot.PartialFolder);
  } catch (const TError& error) {
    FProblem = error.what();
  }
  return FProblem;
}

THealthCheck::TResult THealthCheck::Check(bool listening, const TDiskLimits& limits,
                                          TClock::time_point now) {
  std::string problems;
  if (!listening) problems += "not listening: the upload listener is stopped\n";
  if (const std::string root = RootProblem(now); !root.empty())
    problems += "upload root not writable: " + root + "\n";
  if (limits.FloorSet()) {
    TRootFreeSpace space(FRoot.Path);
    TDiskGuard disk(limits, space);
    try {
      if (const std::string below = disk.BelowFloor(); !below.empty())
        problems += "free space below MinFreeSpace: " + below + "\n";
    } catch (const TError& error) {
      problems += std::string("free space unknown: ") + error.what() + "\n";
    }
  }
  if (problems.empty()) return {true, "ok\n"};
  return {false, problems};
}

}  // namespace upload
