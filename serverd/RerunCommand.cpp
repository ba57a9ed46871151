/*
 * Turns the lines of the failures file back into hook jobs, runs them on worker threads and writes
 * the file anew without the lines whose job succeeded. RerunFailedHooks drives the steps in a
 * fixed order: settings, change of user, reading, parsing, RunAll, commit, summary. A TEntry
 * carries one job from the parser through a worker to the tally, and its line number ties the
 * result back to the text. Workers share a few atomics with the main thread, which meanwhile waits
 * for signals. No line is dropped before RunAll has returned.
 */
#include "serverd/RerunCommand.h"

#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "upload/base/Error.h"
#include "upload/base/EventLog.h"
#include "upload/config/PartialConfig.h"
#include "upload/config/ServerConfig.h"
#include "upload/config/Settings.h"
#include "upload/files/AppendFile.h"
#include "upload/report/HookFailures.h"
#include "upload/report/HookProcess.h"
#include "upload/report/HookRunner.h"

namespace upload {

namespace {

using TClock = std::chrono::steady_clock;

// The largest failures file read: some 400,000 lines.
constexpr std::size_t kMaxFailuresFile = 256u << 20;

// Run as root: becomes the owner of path, when that is another user.
void BecomeOwner(const std::string& path, TEventLog& events) {
  if (geteuid() != 0) return;
  struct stat info {};
  // lstat looks at the name itself: for a symbolic link the link's owner counts, not its target's.
  if (lstat(path.c_str(), &info) != 0 || info.st_uid == 0) return;
  // Holds the strings that found points to, so it must outlive their last use below.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  getpwuid_r(info.st_uid, &entry, buffer.data(), buffer.size(), &found);
  if (!found)
    throw TError(path + " belongs to the user " + std::to_string(info.st_uid) +
                 ", who has no name here: run this as that user");
  const std::string name = found->pw_name;
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  // The user ID therefore goes last.
  if (initgroups(found->pw_name, found->pw_gid) != 0 || setgid(found->pw_gid) != 0 ||
      setuid(found->pw_uid) != 0)
    throw TSystemError("become the user " + name + ", who owns " + path, errno);
  // What a service manager or su gives a process of that user.
  setenv("HOME", found->pw_dir, 1);
  setenv("USER", found->pw_name, 1);
  setenv("LOGNAME", found->pw_name, 1);
  setenv("SHELL", found->pw_shell, 1);
  if (chdir("/") != 0) throw TSystemError("chdir /", errno);
  events.Log(TLogLevel::Info, "",
             "running the hooks as " + name + ", who owns " + path + " (the server's user)");
}

// One job and its outcome. Only the worker that drew its index writes Result and Ran; the main
// thread reads them after the workers are joined, so no lock is needed.
struct TEntry {
  std::size_t Line = 0;  // from 1
  THookFailureLine Read;
  THookResult Result;
  // Stays false when a stop came before the entry's turn; Result then means nothing.
  bool Ran = false;
};

// Runs every entry, up to jobs at once, until they are done or a stop signal
// comes; returns whether one came.
bool RunAll(std::vector<TEntry>& entries, const TLogSettings& logs, TEventLog& events) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  // Blocked before the workers start, since threads inherit the mask; otherwise a signal could end
  // the process instead of waiting for sigtimedwait. The mask is not restored, so a late Ctrl-C
  // stays pending and does not interrupt the rewriting of the file.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopping{false};
  // 0 until a stop; then the steady_clock time at which the grace period ends, as a tick count.
  std::atomic<std::int64_t> killAt{0};
  std::atomic<int> running{0};
  const std::chrono::seconds timeout(logs.HookTimeoutSeconds);
  const std::string& program = logs.HookCommand[0];
  const auto work = [&] {
    for (;;) {
      // The atomic increment hands each index to one worker. Near the end, next runs past the
      // size, and the check below ends those workers.
      const std::size_t i = next++;
      if (stopping.load() || i >= entries.size()) break;
      TEntry& entry = entries[i];
      entry.Result = RunHookProgram(logs.HookCommand, entry.Read.Job, timeout, killAt,
                                    "when the re-run was stopped", events);
      entry.Ran = true;
      const std::string told = DescribeHookFailure(program, entry.Result, entry.Read.Job.Path());
      if (entry.Result.Succeeded())
        events.Log(TLogLevel::Info, "", told + ": its line is dropped");
      else
        events.Log(TLogLevel::Warning, "", told + ": its line stays");
    }
    --running;
  };
  // No more threads than entries: 4 jobs allowed and 2 entries give 2 workers.
  const int jobs = static_cast<int>(
      std::min<std::size_t>(static_cast<std::size_t>(logs.HookJobs), entries.size()));
  bool stopped = false;
  {
    // Set before the first worker starts: a worker that finished early would otherwise count down
    // from 0.
    running.store(jobs);
    // Declared inside this block so that the jthreads join at its end, before the results are read
    // and the captured locals go away.
    std::vector<std::jthread> workers;
    for (int i = 0; i < jobs; ++i) workers.emplace_back(work);
    while (running.load() > 0) {
      const timespec tenth{0, 100'000'000};
      // Returns the signal, or -1 after a tenth of a second, so it also paces the checks of
      // running and FlushDue. SIGHUP is taken here too but matches no branch: a closed terminal
      // does not end the run.
      const int signal = sigtimedwait(&stops, nullptr, &tenth);
      if ((signal == SIGINT || signal == SIGTERM) && !stopped) {
        stopped = true;
        stopping.store(true);
        killAt.store((TClock::now() + THookRunner::kStopGrace).time_since_epoch().count());
        events.Log(TLogLevel::Warning, "",
                   "stopping: no more hooks start, and those running are killed in " +
                       std::to_string(THookRunner::kStopGrace.count()) + " s");
      }
      events.FlushDue();
    }
  }
  return stopped;
}

}  // namespace

std::optional<std::int64_t> ParseSince(std::string_view text, std::int64_t now) {
  // A time is tried first and a duration second: "12h" at now 1800000000 is no time, so it gives
  // 1800000000 - 43200 = 1799956800.
  if (const auto time = ParseHookFailureTime(text)) return time;
  try {
    return now - ParseDuration(text);
  } catch (const TError&) {
    return std::nullopt;
  }
}

int RerunFailedHooks(const TRerunOptions& options) {
  // Outside the try, so that the catch can still flush it.
  TEventLog events(STDERR_FILENO);
  try {
    TSettings settings = LoadSettings(options.ConfigPath);
    if (options.Root) settings.UploadRoot = *options.Root;
    TServerConfig config;
    try {
      config = ValidServerConfig(settings, options.ConfigPath);
    } catch (const TConfigError& error) {
      throw TError(FormatProblem(error.Problem(), options.ConfigPath));
    }
    const TLogSettings& logs = config.Logs;
    const std::string& path = logs.HookFailuresPath;
    if (path.empty())
      throw TError(options.ConfigPath +
                   " sets no UploadHookFailures: no failed hook was written down");
    if (logs.HookCommand.empty())
      throw TError(options.ConfigPath + " sets no UploadHook: there is no hook to run again");
    // Must precede opening the file: reading, rewriting and the hooks all happen as the owner.
    BecomeOwner(path, events);

    // Keep this object alive while lines is in use: those views point into its content.
    TAppendRewrite file(path, kMaxFailuresFile);
    const std::string& content = file.Content();
    // Every line in order, and which of them run.
    std::vector<std::string_view> lines;
    // A final newline adds no empty line, and a last line without one still counts: "a\nb" and
    // "a\nb\n" both give two lines.
    for (std::size_t at = 0; at < content.size();) {
      const auto end = content.find('\n', at);
      const std::size_t stop = end == std::string::npos ? content.size() : end;
      lines.push_back(std::string_view(content).substr(at, stop - at));
      at = stop + 1;
    }
    if (lines.empty()) {
      std::cout << path << ": no failed hook to run again" << std::endl;
      return 0;
    }
    std::vector<TEntry> entries;
    std::size_t refused = 0, older = 0, oldForm = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Blank lines are neither run nor refused, but they remain in lines and so stay in the file.
      if (lines[i].find_first_not_of(" \t\r") == std::string_view::npos) continue;
      try {
        // Parsed before the --since check, so a damaged line counts as refused whatever its age.
        TEntry entry{i + 1, ReadHookFailure(lines[i], config.Root.Path), {}, false};
        if (options.Since && entry.Read.Time < *options.Since) {
          ++older;
          continue;
        }
        oldForm += entry.Read.Old ? 1 : 0;
        entries.push_back(std::move(entry));
      } catch (const TError& error) {
        ++refused;
        events.Log(TLogLevel::Error, "",
                   path + ":" + std::to_string(i + 1) + ": " + error.what() +
                       "; not run, and the line stays");
      }
    }
    if (oldForm > 0)
      events.Log(TLogLevel::Warning, "",
                 path + ": " + std::to_string(oldForm) + (oldForm == 1 ? " line" : " lines") +
                     " of the older form (time, outcome, path) run with the upload root and "
                     "the file's length now, and with UPLOAD_CLIENT, UPLOAD_CLIENT_NAME, "
                     "UPLOAD_COMPRESSED and UPLOAD_CRC32C empty: such lines do not tell them");

    const bool stopped = entries.empty() ? false : RunAll(entries, logs, events);
    std::vector<bool> dropped(lines.size(), false);
    std::size_t succeeded = 0, failed = 0, notRun = 0;
    for (const TEntry& entry : entries) {
      if (!entry.Ran)
        ++notRun;
      else if (entry.Result.Succeeded()) {
        dropped[entry.Line - 1] = true;
        ++succeeded;
      } else
        ++failed;
    }
    std::size_t kept = 0;
    // When nothing succeeded there is nothing to drop, and Commit is not called. Example: of 10
    // lines, 1 is blank, 1 refused, 2 older and 6 run; if 4 succeed, kept is 6.
    if (succeeded > 0) {
      std::string head;
      for (std::size_t i = 0; i < lines.size(); ++i)
        if (!dropped[i]) {
          head.append(lines[i]);
          head += '\n';
          ++kept;
        }
      // The hooks have already run by now, so a failed commit cannot undo them; the message warns
      // that they will run again.
      try {
        file.Commit(head);
      } catch (const std::exception& e) {
        throw TError("cannot write " + path + " anew: " + e.what() + "; it stays as it was, " +
                     std::to_string(succeeded) +
                     " lines of hooks that succeeded now included: a re-run runs them again");
      }
    } else {
      kept = lines.size();
    }
    // Flushed first, so that the hooks' events come out before the summary.
    events.Flush();
    std::cout << path << ": " << entries.size() - notRun << " run again, " << succeeded
              << " succeeded (their lines dropped), " << failed << " failed again";
    if (notRun > 0) std::cout << ", " << notRun << " not run (stopped)";
    std::cout << "; " << refused << " refused";
    if (options.Since) std::cout << ", " << older << " older than --since";
    std::cout << "; " << kept << (kept == 1 ? " line" : " lines") << " left" << std::endl;
    // A stop gives 1 even when the hooks already running all finished well and none was left over.
    return failed > 0 || refused > 0 || notRun > 0 || stopped ? 1 : 0;
  } catch (const std::exception& e) {
    events.Flush();
    std::cerr << "upload-serverd: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace upload
