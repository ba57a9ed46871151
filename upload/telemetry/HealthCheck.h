// THealthCheck: the answer of GET /healthz, for a load balancer's or a
// monitor's check of whether this server can take uploads now. Healthy when
// all three hold:
// - listening: the upload listener takes connections (a stop closes it
//   first, so a server that is stopping is unhealthy at once);
// - the upload root writable: a file made in it, and in the staging folder
//   with hidden partials, a byte written and the file let go
//   (posixfs::ProbeWrite: an unnamed file, so nothing named is ever left and
//   nothing is synced). So a root that is gone, mounted read-only (as ext4
//   does after an error), full, refused to the service's user, or on a
//   device that fails its writes is unhealthy, whatever its permissions say;
// - the free space above MinFreeSpace (the floor the uploads keep to), read
//   with one statvfs.
// The probe runs at most once per probe interval (a second): a check within
// it reuses the last probe's outcome, so that any number of checks cost one
// small write a second, and a root that fails is told within a second and a
// check. The text is "ok\n", or one line per problem, each naming it and the
// system's words.
//
// Owned by the telemetry listener; Check is called on its HTTP thread, and is
// safe from any thread (the probe's outcome is guarded by FMutex).
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "upload/files/DiskGuard.h"
#include "upload/files/UploadTree.h"

namespace upload {

class THealthCheck {
 public:
  using TClock = std::chrono::steady_clock;

  THealthCheck(TUploadRoot root, std::chrono::milliseconds probeInterval)
      : FRoot(std::move(root)), FProbeInterval(probeInterval) {}

  struct TResult {
    bool Healthy = false;
    std::string Text;
  };
  // listening: the upload listener's state; limits: the floor in force.
  TResult Check(bool listening, const TDiskLimits& limits, TClock::time_point now = TClock::now());

 private:
  // The root's problem, probed anew when the last probe is older than the
  // interval; empty: writable.
  std::string RootProblem(TClock::time_point now);

  const TUploadRoot FRoot;
  const std::chrono::milliseconds FProbeInterval;
  std::mutex FMutex;
  bool FProbed = false;          // guarded by FMutex
  TClock::time_point FProbedAt;  // guarded by FMutex
  std::string FProblem;          // guarded by FMutex
};

}  // namespace upload
