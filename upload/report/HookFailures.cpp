#include "upload/report/HookFailures.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "upload/base/Error.h"
#include "upload/files/PosixFile.h"

namespace upload {

THookFailures::THookFailures(std::string path, TEventLog& events)
    : FPath(std::move(path)), FEvents(events) {
  try {
    FFd = posixfs::OpenAppendRegular(FPath);
  } catch (const TError& error) {
    throw TError("UploadHookFailures '" + FPath + "' cannot be opened: " + error.what());
  }
}

void THookFailures::Write(std::string_view outcome, std::string_view path) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char time[40];
  const std::size_t timeLength = std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string line(time, timeLength);
  line += ' ';
  line += outcome;
  line += ' ';
  line += EscapeLogText(path);
  line += '\n';
  int error = 0;
  {
    std::lock_guard lock(FMutex);
    const ssize_t written = write(FFd.Get(), line.data(), line.size());
    if (written < 0)
      error = errno;
    else if (static_cast<std::size_t>(written) != line.size())
      error = ENOSPC;
  }
  if (error != 0)
    FEvents.Log(TLogLevel::Error, "",
                "cannot write the hook failures file " + FPath + ": " + std::strerror(error) +
                    "; the line was: " + line.substr(0, line.size() - 1));
}

bool THookFailures::Reopen() {
  TFd fd;
  try {
    fd = posixfs::OpenAppendRegular(FPath);
  } catch (const TError& error) {
    FEvents.Log(TLogLevel::Warning, "",
                std::string("cannot reopen the hook failures file: ") + error.what() +
                    "; the old file stays in use");
    return false;
  }
  std::lock_guard lock(FMutex);
  FFd = std::move(fd);
  return true;
}

}  // namespace upload
