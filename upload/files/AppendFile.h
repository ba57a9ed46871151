// TAppendFile: a log file that whole lines are appended to (the transfer log,
// the hook failures file). Opened with O_APPEND, so that each Append, one
// write(2), lands after every earlier one whichever process appends, and the
// lines never interleave; the path must be a regular file, opened without
// blocking (OpenAppendRegular), so that a FIFO put in its place never holds
// the server, and no symbolic link, so that the file is the one the setting
// names and a dangling link's target is never made. Reopen opens the path
// anew after logrotate moved the file.
//
// A file that another program writes anew while lines are appended to it
// (the hook failures file: upload-serverd --rerun-failed-hooks drops the
// lines whose hooks now succeed) is opened TSharing::Rewritten. Each Append
// then holds the file's flock while it writes, and first opens the path anew
// when the path no longer names the file open (a rewrite's rename, a
// rotation's move, a missing file: logrotate's nocreate), so that no line goes
// to a file that has left its name. TAppendRewrite below is the other side:
// it takes the same lock to read what was appended and to move the new file
// in. A lock held past kLockWait (a rewriter stopped midway) is given up on:
// the line is appended without it, with a warning, and the next appends try
// the lock once without waiting until one gets it again.
//
// Owned by the log that uses it. Append and Reopen from any thread; the
// descriptor is guarded by FMutex.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "upload/base/EventLog.h"
#include "upload/base/Fd.h"

namespace upload {

class TAppendFile {
 public:
  enum class TSharing {
    Alone,      // this process alone writes it (the transfer log)
    Rewritten,  // another may write it anew (TAppendRewrite)
  };
  static constexpr std::chrono::seconds kLockWait{5};

  // key: the setting that names the file ("TransferLog"); what: how the event
  // log names it ("the transfer log"). Opens (creates) path; throws TError
  // "KEY 'PATH' cannot be opened: ..." when it cannot or it is no regular file.
  TAppendFile(std::string key, std::string what, std::string path, TEventLog& events,
              TSharing sharing = TSharing::Alone);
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
  // Rewritten: the file's lock, waiting up to kLockWait; false when it is
  // given up on.
  bool LockFile();
  // Rewritten, with the lock held (locked): opens the path anew while it
  // names another file than the one open, or none.
  void FollowPath(bool& locked);

  const std::string FWhat;
  const std::string FPath;
  TEventLog& FEvents;
  const TSharing FSharing;
  std::mutex FMutex;
  TFd FFd;                    // guarded by FMutex
  bool FLockGivenUp = false;  // guarded by FMutex
};

// A rewrite of a file that a TAppendFile (Rewritten) may be appending to at
// the same time, by another program: the constructor reads the file, the
// caller decides what of it stays, and Commit writes that anew, followed by
// whatever was appended in between. Safe at every step: the new content is
// written to a temporary file in the same folder and synced, then moved over
// the path with one rename while the file's lock is held, so that an append
// lands either in the file read (and is copied) or in the new one, a crash
// leaves the old file or the new one whole, and a reader never finds the path
// missing. A rewrite holds the folder's flock from start to end, so that two
// rewrites of files there never run at once.
//
// Owned by the one thread that rewrites.
class TAppendRewrite {
 public:
  // Takes the folder's lock, then reads path under the file's lock: its
  // content, owner and mode; a missing file reads empty. Throws TError when
  // another rewrite holds the folder ("... is being rewritten by another
  // process"), when the file is larger than maxBytes or is no regular file,
  // and TSystemError when a call fails.
  TAppendRewrite(std::string path, std::size_t maxBytes);
  TAppendRewrite(const TAppendRewrite&) = delete;
  TAppendRewrite& operator=(const TAppendRewrite&) = delete;

  const std::string& Content() const { return FContent; }
  bool Exists() const { return FExists; }
  uid_t Owner() const { return FOwner; }

  // Replaces the file by head, then what was appended after Content(): the
  // bytes past it when the path still names the file read and begins with
  // it, or else (it was rotated or replaced meanwhile) all that the path
  // names now. The new file gets the old one's mode, and its group where the
  // process may set it. Throws TError or TSystemError when it cannot; the
  // file is then as it was, with every line appended to it.
  void Commit(std::string_view head);

 private:
  const std::string FPath;
  const std::size_t FMaxBytes;
  std::string FFolder;
  TFd FFolderLock;
  std::string FContent;
  bool FExists = false;
  dev_t FDevice = 0;
  ino_t FInode = 0;
  uid_t FOwner = 0;
  mode_t FMode = 0640;
};

}  // namespace upload
