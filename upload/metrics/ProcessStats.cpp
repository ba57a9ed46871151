/*
 * Builds the process_* part of a scrape by reading the system afresh on every call and appending
 * each value through Write. Nothing is cached or shared between calls. CPU time and the start time
 * arrive in clock ticks and memory in pages, so FormatProcessMetrics scales them with the sysconf
 * values. A source that cannot be read drops only the metrics that depend on it.
 */
#include "upload/metrics/ProcessStats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace upload {

namespace {

void Write(std::string& out, const char* name, const char* type, const char* help, double value) {
  char line[512];
  std::snprintf(line, sizeof line, "# HELP %s %s\n# TYPE %s %s\n%s ", name, help, name, type, name);
  out += line;
  // The buffer is free for reuse once its text is in out. to_chars ignores the locale, so the
  // decimal point stays a dot.
  const auto end = std::to_chars(line, line + sizeof line, value).ptr;
  out.append(line, end).append("\n");
}

// The boot time, from /proc/stat's btime, in seconds since the epoch.
long BootTime() {
  std::ifstream stat("/proc/stat");
  std::string key;
  long value = 0;
  // Reads the first word of a line and skips the rest until btime turns up; 0 tells the caller to
  // leave the start time out.
  while (stat >> key) {
    if (key == "btime" && stat >> value) return value;
    stat.ignore(1 << 16, '\n');
  }
  return 0;
}

int OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace

void FormatProcessMetrics(std::string& out) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The fields after the command, which may hold spaces and parentheses.
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    // Skipping the parenthesis and the space after it puts the state, field 3 of the line, at
    // field[0]. Field n of the line is thus field[n - 3]: utime, 14, is field[11].
    std::istringstream fields(stat.substr(close + 2));
    std::string field[24];
    for (auto& f : field) fields >> f;
    // Field 3 of the rest is the state (field 3 of the line); utime is field 14
    // of the line, stime 15, starttime 22, rss 24.
    const double utime = std::atof(field[11].c_str());
    const double stime = std::atof(field[12].c_str());
    const double start = std::atof(field[19].c_str());
    const double rss = std::atof(field[21].c_str());
    Write(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.",
          (utime + stime) / ticks);
    Write(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
          rss * page);
    // start counts ticks since boot: with 100 ticks a second, 500 ticks after boot time 1000 gives
    // 1005.
    if (const long boot = BootTime(); boot > 0)
      Write(out, "process_start_time_seconds", "gauge",
            "Start time of the process since unix epoch in seconds.",
            static_cast<double>(boot) + start / ticks);
  }
  if (const int open = OpenDescriptors(); open >= 0)
    Write(out, "process_open_fds", "gauge", "Number of open file descriptors.", open);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
    Write(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
          limit.rlim_cur == RLIM_INFINITY ? -1.0 : static_cast<double>(limit.rlim_cur));
}

}  // namespace upload
