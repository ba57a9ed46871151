// TUploadCheck: runs the operator's program (UploadCheckHook) before an
// upload begins, on the connection's own thread, which waits for its word:
// exit 0 admits the upload; any other end refuses it, with the first line of
// the program's standard output as the reason. A run longer than the time
// limit (UploadCheckTimeout) is killed and the upload refused as the server
// being busy, and so is one that finds UploadCheckJobs checks running
// already: no queue grows behind a slow program.
//
// The program gets its arguments from the setting, then the upload's
// absolute host path (as the client named it: a numbered name that keeping a
// file would give comes later), and in its environment (besides the server's
// own, without UPLOAD_* values) the upload hook's variables: UPLOAD_PATH,
// UPLOAD_RELATIVE_PATH, UPLOAD_ROOT, UPLOAD_CLIENT, UPLOAD_CLIENT_NAME,
// UPLOAD_COMPRESSED, with UPLOAD_SIZE and UPLOAD_CRC32C empty (nothing is
// written yet); and UPLOAD_LENGTH (the announced length), UPLOAD_RESTART
// and UPLOAD_KEEP (0 or 1, as cmdBeginFile asks). It is started with
// posix_spawn, never through a shell, in a process group of its own, with
// standard input from /dev/null and standard error the server's. What it
// writes past its first line is read and dropped.
//
// The wait watches the connection's stop descriptor: a stop kills the
// program and ends the connection. The connection's silence rule does not
// run meanwhile, as the connection reads nothing.
//
// Owned by the service's live settings (a reload makes a new one) and lent
// through the upload report to every connection; Run is called by any
// number of connection threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "upload/base/EventLog.h"
#include "upload/report/UploadEvent.h"

namespace upload {

// What the check is told of an upload beyond its event's fields.
struct TCheckRequest {
  std::uint64_t Length = 0;  // the announced length
  bool Restart = false;
  bool Keep = false;
};

enum class TCheckVerdict {
  Admitted,  // exit 0
  Refused,   // any other exit, a signal, a program that cannot start
  Busy,      // every job runs already, or the run took longer than the time limit
  Stopping,  // the server stopped while it ran
};

struct TCheckOutcome {
  TCheckVerdict Verdict = TCheckVerdict::Admitted;
  // Refused: the first line of the program's output, as it wrote it (the
  // caller escapes it); else, or when it wrote none, what happened in words.
  std::string Reason;
};

class TUploadCheck {
 public:
  // The longest first line kept as a reason.
  static constexpr std::size_t kMaxReason = 200;

  // command: the program and its arguments, not empty.
  TUploadCheck(std::vector<std::string> command, int jobs, std::chrono::milliseconds timeout,
               TEventLog& events);
  TUploadCheck(const TUploadCheck&) = delete;
  TUploadCheck& operator=(const TUploadCheck&) = delete;

  // Runs the check of upload (its Client, ClientName, Root, HostPath and
  // Compressed are read) and waits for it; stopFd: readable once the server
  // stops (-1: none).
  TCheckOutcome Run(const TUploadEvent& upload, const TCheckRequest& request, int stopFd);

  // Checks running now (tests, the metrics).
  int Running() const { return FRunning.load(); }

 private:
  TCheckOutcome Spawn(const TUploadEvent& upload, const TCheckRequest& request, int stopFd);

  const std::vector<std::string> FCommand;
  const int FJobs;
  const std::chrono::milliseconds FTimeout;
  TEventLog& FEvents;
  std::atomic<int> FRunning{0};
};

}  // namespace upload
