/*
 * Appends to a log file through one descriptor that can be swapped while other threads write.
 * Append and Reopen take the same mutex, so a write uses either the old descriptor or the new one,
 * never one being replaced.
 */
#include "upload/files/AppendFile.h"

#include <unistd.h>

#include <cerrno>

#include "upload/base/Error.h"
#include "upload/files/PosixFile.h"

namespace upload {

TAppendFile::TAppendFile(std::string key, std::string what, std::string path, TEventLog& events)
    : FWhat(std::move(what)), FPath(std::move(path)), FEvents(events) {
  try {
    FFd = posixfs::OpenAppendRegular(FPath);
  } catch (const TError& error) {
    throw TError(key + " '" + FPath + "' cannot be opened: " + error.what());
  }
}

int TAppendFile::Append(std::string_view bytes) {
  std::lock_guard lock(FMutex);
  const ssize_t written = write(FFd.Get(), bytes.data(), bytes.size());
  if (written < 0) return errno;
  return static_cast<std::size_t>(written) == bytes.size() ? 0 : ENOSPC;
}

bool TAppendFile::Reopen() {
  // Opened before the lock is taken: appends go on meanwhile, and a failed open leaves FFd
  // untouched.
  TFd fd;
  try {
    fd = posixfs::OpenAppendRegular(FPath);
  } catch (const TError& error) {
    FEvents.Log(TLogLevel::Warning, "",
                "cannot reopen " + FWhat + ": " + error.what() + "; the old file stays in use");
    return false;
  }
  std::lock_guard lock(FMutex);
  FFd = std::move(fd);
  return true;
}

}  // namespace upload
