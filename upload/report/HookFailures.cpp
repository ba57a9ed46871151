/*
 * Builds each record in memory and hands it to the append file in one call; when that call returns
 * an error number, the whole line goes to the event log instead.
 */
#include "upload/report/HookFailures.h"

#include <cstring>
#include <ctime>

namespace upload {

THookFailures::THookFailures(std::string path, TEventLog& events)
    : FEvents(events),
      FFile("UploadHookFailures", "the hook failures file", std::move(path), events) {}

void THookFailures::Write(std::string_view outcome, std::string_view path) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // A stamp with a four-digit year takes 24 characters, as 2026-12-14T09:05:07+0100 does, so 40
  // leave room.
  char time[40];
  const std::size_t timeLength = std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string line(time, timeLength);
  line += ' ';
  line += outcome;
  line += ' ';
  line += EscapeLogText(path);
  line += '\n';
  if (const int error = FFile.Append(line))
    FEvents.Log(TLogLevel::Error, "",
                "cannot write the hook failures file " + Path() + ": " + std::strerror(error) +
                    "; the line was: " + line.substr(0, line.size() - 1));
}

}  // namespace upload
