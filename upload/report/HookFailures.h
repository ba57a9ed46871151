// THookFailures: the file named by UploadHookFailures, one line per hook run
// that did not succeed, so that none is lost to the event log's flood rule
// and each can be run again as it first ran (upload-serverd
// --rerun-failed-hooks). Each line is one JSON object (JSON lines: jq, Python's
// json.loads per line):
//
//   {"time": "2026-12-14T09:05:07+01:00", "outcome": "exit", "status": 3,
//    "path": "/srv/uploads/D/in/report.txt", "env": {"UPLOAD_PATH":
//    "/srv/uploads/D/in/report.txt", "UPLOAD_RELATIVE_PATH": "/D/in/report.txt",
//    "UPLOAD_ROOT": "/srv/uploads", "UPLOAD_SIZE": "1048576", "UPLOAD_CLIENT":
//    "192.0.2.7", "UPLOAD_CLIENT_NAME": "", "UPLOAD_COMPRESSED": "0",
//    "UPLOAD_CRC32C": ""}}
//
// (on one line):
//   time     the local time of the failure, with its offset from UTC (RFC 3339)
//   outcome  "exit" with "status" (non-zero; 127 when the program could not
//            start, with "reason"), "signal" with "signal", "timeout" (it ran
//            past UploadHookTimeout) with the "signal" or "status" that ended
//            it, or "dropped" (it never ran) with "reason": "10000 wait
//            already", "the server stopped", "the server is stopping"
//   path     the upload's absolute path, as UPLOAD_PATH
//   env      every UPLOAD_* variable the hook got (HookJob.h), by name
//   env_hex  only for a value that is no UTF-8 (an upload root or a client's
//            name of other bytes): its bytes in lower-case hex, in env's place
// Strings are written as JsonText.h writes them, so that a line is always one
// line. Each line is one append to the file (TAppendFile), under the lock that
// a re-run takes to write the file anew (AppendFile.h).
//
// ReadHookFailure reads a line back, and refuses what the server never writes
// (each refusal a TError saying why), so that a line put in the file by hand or
// damaged never runs the hook with values a real upload could not have: an
// unknown key in env (LD_PRELOAD), a path outside the upload root, a path
// with "." or ".." parts or control bytes, sizes, flags and digests out of
// shape. The older form of the file, "TIME OUTCOME PATH" (2026-12-14T09:05:07
// +0100 exit 3 /srv/uploads/D/in/report.txt), is read too: its job is rebuilt
// from the path, the current upload root and the file's length now, and the
// variables such a line never held (UPLOAD_CLIENT, UPLOAD_CLIENT_NAME,
// UPLOAD_COMPRESSED, UPLOAD_CRC32C) are left empty.
//
// Owned by whoever starts the server (shared with the hook runners, which
// outlive a reload); Write and Reopen from any thread. The reader is plain
// functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "upload/base/EventLog.h"
#include "upload/files/AppendFile.h"
#include "upload/report/HookJob.h"
#include "upload/report/HookProcess.h"

namespace upload {

// The longest line read back: a path is at most PATH_MAX (4096) bytes, and a
// line holds three copies of it.
inline constexpr std::size_t kMaxHookFailureLine = 64 * 1024;

class THookFailures {
 public:
  // Opens (creates) path for appending; it must be a regular file, and no
  // symbolic link (a dangling one's target is never made). Throws
  // TError naming UploadHookFailures, the path and the error.
  THookFailures(std::string path, TEventLog& events);
  THookFailures(const THookFailures&) = delete;
  THookFailures& operator=(const THookFailures&) = delete;

  const std::string& Path() const { return FFile.Path(); }

  // Appends the line of a run that did not succeed. A failed write is told on
  // the event log, with the line.
  void Write(const THookResult& result, const THookJob& job);

  // Opens the path anew (after a rotation); keeps the old file, with a
  // warning, and returns false when the path cannot be opened or is no
  // regular file.
  bool Reopen() { return FFile.Reopen(); }

 private:
  TEventLog& FEvents;
  TAppendFile FFile;
};

// The line of a run that did not succeed at time (seconds since the epoch),
// without its newline.
std::string FormatHookFailure(const THookResult& result, const THookJob& job, std::int64_t time);

// A line read back.
struct THookFailureLine {
  std::int64_t Time = 0;  // seconds since the epoch
  std::string Outcome;    // in words: "exit 3", "signal 15", "timeout", "dropped"
  THookJob Job;
  bool Old = false;  // the older form: only its path was written
};

// Reads line (without its newline) of a file written under the upload root
// root (absolute). Throws TError saying what is wrong with it.
THookFailureLine ReadHookFailure(std::string_view line, std::string_view root);

// "2026-12-14T09:05:07+01:00" (also "Z", "+0100", and a space for the "T"),
// in seconds since the epoch; without an offset, or with the time left out
// ("2026-12-14", "2026-12-14T09:05"), local time. Nothing when it is none of
// these.
std::optional<std::int64_t> ParseHookFailureTime(std::string_view text);

}  // namespace upload
