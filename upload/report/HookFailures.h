// THookFailures: the file named by UploadHookFailures, one line per hook run
// that did not succeed, so that none is lost to the event log's flood rule
// and each can be run again by hand:
//
//   2026-12-14T09:05:07+0100 exit 3 /srv/uploads/D/in/report.txt
//   2026-12-14T09:05:09+0100 signal 15 /srv/uploads/D/in/big.iso
//   2026-12-14T09:05:10+0100 dropped /srv/uploads/D/in/late.txt
//
// local time, the outcome ("exit N" for a non-zero exit, "exit 127" when the
// program could not start, "signal N" when a signal ended it, its time-out's
// included, "dropped" when it never ran: the queue was full or the server
// stopped), and the absolute path, its control characters escaped as the
// event log escapes them (EventLog.h), so that a line is always one run.
// Each line is one append to a regular file (TAppendFile).
//
// Owned by whoever starts the server (shared with the hook runners, which
// outlive a reload); Write and Reopen from any thread.
#pragma once

#include <string>
#include <string_view>

#include "upload/base/EventLog.h"
#include "upload/files/AppendFile.h"

namespace upload {

class THookFailures {
 public:
  // Opens (creates) path for appending; it must be a regular file, and no
  // symbolic link (a dangling one's target is never made). Throws
  // TError naming UploadHookFailures, the path and the error.
  THookFailures(std::string path, TEventLog& events);
  THookFailures(const THookFailures&) = delete;
  THookFailures& operator=(const THookFailures&) = delete;

  const std::string& Path() const { return FFile.Path(); }

  // Appends "TIME OUTCOME PATH". A failed write is told on the event log.
  void Write(std::string_view outcome, std::string_view path);

  // Opens the path anew (after a rotation); keeps the old file, with a
  // warning, and returns false when the path cannot be opened or is no
  // regular file.
  bool Reopen() { return FFile.Reopen(); }

 private:
  TEventLog& FEvents;
  TAppendFile FFile;
};

}  // namespace upload
