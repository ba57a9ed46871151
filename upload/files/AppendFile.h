// TAppendFile: a log file that whole lines are appended to (the transfer log,
// the hook failures file). Opened with O_APPEND, so that each Append, one
// write(2), lands after every earlier one whichever process appends, and the
// lines never interleave; the path must be a regular file, opened without
// blocking (OpenAppendRegular), so that a FIFO put in its place never holds
// the server, and no symbolic link, so that the file is the one the setting
// names and a dangling link's target is never made. Reopen opens the path
// anew after logrotate moved the file.
//
// Owned by the log that uses it. Append and Reopen from any thread; the
// descriptor is guarded by FMutex.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "upload/base/EventLog.h"
#include "upload/base/Fd.h"

namespace upload {

class TAppendFile {
 public:
  // key: the setting that names the file ("TransferLog"); what: how the event
  // log names it ("the transfer log"). Opens (creates) path; throws TError
  // "KEY 'PATH' cannot be opened: ..." when it cannot or it is no regular file.
  TAppendFile(std::string key, std::string what, std::string path, TEventLog& events);
  TAppendFile(const TAppendFile&) = delete;
  TAppendFile& operator=(const TAppendFile&) = delete;

  const std::string& Path() const { return FPath; }

  // Appends bytes with one write; 0, or the errno of a failed write (ENOSPC
  // for a short one). The caller tells of a failure.
  int Append(std::string_view bytes);

  // Opens the path anew. When it cannot, or the path is no regular file, the
  // old file stays in use, the event log says so (warning), and it returns
  // false.
  bool Reopen();

 private:
  const std::string FWhat;
  const std::string FPath;
  TEventLog& FEvents;
  std::mutex FMutex;
  TFd FFd;  // guarded by FMutex
};

}  // namespace upload
