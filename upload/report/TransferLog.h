// TTransferLog: one line per upload that ended, in the xferlog format that
// log tools read (14 fields separated by one space):
//
//   Mon Dec 14 09:05:07 2026 3 192.0.2.7 1048576 /D/incoming/report.txt b _ i a anonymous upload 0
//   * c
//
//   1   local end time, "%a %b %e %H:%M:%S %Y" with English names, the day
//       padded with a space ("Dec  4")
//   2   whole seconds from cmdBeginFile to the end, at least 1
//   3   the client's address ("-" when unknown)
//   4   bytes received on this connection
//   5   the path below the upload root, from '/', UTF-8, each space of
//       any kind (every character Python's str.split() splits on: U+0020,
//       U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F, U+3000, and the
//       controls below), control character (C0, C1), line or paragraph
//       separator and bidirectional format character written as one '_'
//       (EventLog.h, UnsafeCharacterLength)
//   6   "b" (binary)
//   7   "U" when it travelled compressed and was inflated, "_" otherwise
//   8   "i" (incoming)
//   9   "a" (anonymous), or "r" (real) for a client with a name (its
//       certificate's, or a balancer's word for it)
//   10  "anonymous", or that name, escaped as the path is
//   11  "upload"   12 "0" (not authenticated)   13 "*" (no user id)
//   14  "c" complete, "i" incomplete
//
// FormatTransferLine writes it and ParseTransferLine reads it back, side by
// side. Each line is one append to the file (TAppendFile), so the lines of
// many connections never interleave, whichever process appends.
//
// Owned by whoever starts the server. Write may be called from any
// connection thread; Reopen (after logrotate moved the file) from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "upload/base/EventLog.h"
#include "upload/files/AppendFile.h"
#include "upload/report/UploadEvent.h"

namespace upload {

// Room for any line: the path is at most 4096 bytes, the client's name 253.
inline constexpr std::size_t kMaxTransferLine = 4096 + 512;

// Writes the line of event, with its '\n', into out; returns its length.
std::size_t FormatTransferLine(const TUploadEvent& event, char* out, std::size_t capacity);

// The fields of a transfer-log line that vary.
struct TTransferLine {
  std::string Time;  // fields 1-5 as written
  std::uint64_t Seconds = 0;
  std::string Client;
  std::uint64_t Bytes = 0;
  std::string Path;
  std::string User;  // the client's name as written; empty: anonymous
  bool Compressed = false;
  bool Complete = false;
};
// Reads one line (without its '\n'); nothing when it is not one of ours.
std::optional<TTransferLine> ParseTransferLine(std::string_view line);

class TTransferLog {
 public:
  // Opens (creates) path for appending; it must be a regular file (a FIFO in
  // its place would hold the server) and no symbolic link (a dangling one's
  // target is never made). Throws TError naming TransferLog, the
  // path and the error when it cannot. Failures of later writes go to events.
  TTransferLog(std::string path, TEventLog& events);
  TTransferLog(const TTransferLog&) = delete;
  TTransferLog& operator=(const TTransferLog&) = delete;

  const std::string& Path() const { return FFile.Path(); }

  // Appends the event's line. A failed write is reported on the event log and
  // counted (upload_transfer_log_errors_total); the upload it tells of is not
  // affected.
  void Write(const TUploadEvent& event);

  // Opens the path anew (SIGHUP, after a rotation). When it cannot, or the
  // path is no regular file, the old file stays in use, the event log tells
  // it (warning), and it returns false.
  bool Reopen() { return FFile.Reopen(); }

 private:
  TEventLog& FEvents;
  TAppendFile FFile;
};

}  // namespace upload
