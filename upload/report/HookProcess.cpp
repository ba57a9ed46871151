/*
 * Starts a program and follows it from the calling thread until it has ended and its output is
 * read. RunHookProgram builds the arguments and environment, hands the write ends of two pipes to
 * SpawnProgram, then loops: it reads output into the event log, asks whether the program has
 * ended, and sends signals when a deadline has passed. The wait status and the time-out flag then
 * become a THookResult, which DescribeHookFailure puts into words.
 */
#include "upload/report/HookProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "upload/base/Fd.h"

extern char** environ;

namespace upload {

namespace {
using TClock = std::chrono::steady_clock;
constexpr int kPollMs = 100;
// A line of a hook's output longer than this is cut in pieces.
constexpr std::size_t kMaxOutputLine = 4096;
// After the program ended, how long a descendant that holds its output open
// is waited for.
constexpr std::chrono::seconds kOutputDrain{1};

// The raw count lets an atomic integer carry a point in time. HookRunner.cpp computes the kill
// time the same way, so the two must keep the same clock and unit.
std::int64_t Ticks(TClock::time_point time) {
  return time.time_since_epoch().count();
}

// The hook's environment: the caller's own without UPLOAD_* values, then the
// job's.
std::vector<std::string> Environment(const THookJob& job) {
  std::vector<std::string> own;
  for (std::size_t i = 0; i < kHookVariables.size(); ++i)
    own.push_back(std::string(kHookVariables[i]) + "=" + job.Values[i]);
  return ProgramEnvironment(own);
}

// The pointers lead into the strings themselves, so the vector must outlive them unchanged. The
// null at the end is how exec finds the end of argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// One of the hook's output streams, cut into lines for the event log.
struct TStream {
  TFd Fd;
  TLogLevel Level = TLogLevel::Info;
  // Bytes read but not logged yet: the start of a line whose newline has not arrived.
  std::string Pending;
};

// A pipe whose ends close themselves.
struct TPipe {
  TFd Read, Write;
};
bool MakePipe(TPipe& pipe) {
  int ends[2];
  // Close-on-exec keeps these ends out of programs other threads start meanwhile. An inherited
  // write end would hold back the end of file the reader waits for.
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  pipe.Read.Reset(ends[0]);
  pipe.Write.Reset(ends[1]);
  return true;
}

THookResult NotStarted(std::string reason) {
  THookResult result;
  result.Kind = THookResult::TKind::NotStarted;
  result.Status = 127;
  result.Reason = std::move(reason);
  return result;
}
}  // namespace

// Drops each inherited name with the prefix, not just those in kHookVariables, so no value from
// the caller's environment can pass for one of the job's.
std::vector<std::string> ProgramEnvironment(const std::vector<std::string>& own) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry)
    if (std::strncmp(*entry, "UPLOAD_", 7) != 0) entries.emplace_back(*entry);
  entries.insert(entries.end(), own.begin(), own.end());
  return entries;
}

int SpawnProgram(const std::vector<std::string>& args, const std::vector<std::string>& env, int out,
                 int err, pid_t& pid) {
  std::vector<std::string> argStrings = args, envStrings = env;
  std::vector<char*> argv = Pointers(argStrings);
  std::vector<char*> envp = Pointers(envStrings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 don't carry the close-on-exec flag, so descriptors 1 and 2 stay open
  // in the program while the pipe's own ends close.
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals and the signal mask survive exec, so without both resets the program could
  // start deaf to the SIGTERM of its time-out.
  for (int signal : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 means a new group numbered like the program's pid; kill(-pid) in RunHookProgram
  // depends on it to reach descendants too.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  const int spawned =
      posix_spawnp(&pid, args[0].c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return spawned;
}

THookResult RunHookProgram(const std::vector<std::string>& command, const THookJob& job,
                           std::chrono::seconds timeout, const std::atomic<std::int64_t>& killAt,
                           std::string_view killedWhen, TEventLog& events) {
  const std::string& program = command[0];
  const std::string& path = job.Path();
  std::vector<std::string> args = command;
  args.push_back(path);
  std::vector<std::string> env = Environment(job);

  TPipe out, err;
  if (!MakePipe(out) || !MakePipe(err)) return NotStarted(std::string("pipe: ") + strerror(errno));
  pid_t pid = -1;
  const int spawned = SpawnProgram(args, env, out.Write.Get(), err.Write.Get(), pid);
  // The caller must give up its write ends, or reading would never meet the end of file even after
  // the program has gone.
  out.Write.Reset();
  err.Write.Reset();
  if (spawned != 0) return NotStarted(std::strerror(spawned));

  TStream streams[2] = {{std::move(out.Read), TLogLevel::Info, {}},
                        {std::move(err.Read), TLogLevel::Warning, {}}};
  auto emit = [&](TStream& stream, std::string_view line) {
    events.Log(stream.Level, "hook-output", program + ": " + std::string(line));
  };
  const auto started = TClock::now();
  TClock::time_point terminatedAt{}, exitedAt{};
  bool terminated = false, killed = false, exited = false;
  int status = 0;
  char buffer[4096];
  for (;;) {
    pollfd entries[2];
    nfds_t count = 0;
    for (auto& stream : streams)
      if (stream.Fd) entries[count++] = {stream.Fd.Get(), POLLIN, 0};
    if (count > 0) {
      // The time limit also bounds how late an exit or a deadline is noticed. An interrupted poll
      // leaves revents at 0, so nothing is read in that pass.
      poll(entries, count, kPollMs);
      for (nfds_t i = 0; i < count; ++i) {
        if (entries[i].revents == 0) continue;
        // Closed streams are left out of entries, so the position doesn't tell which stream it is;
        // the descriptor does.
        TStream& stream = entries[i].fd == streams[0].Fd.Get() ? streams[0] : streams[1];
        const ssize_t got = read(stream.Fd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // At end of file, or on a read error, a last line without a newline is still logged before
        // the stream closes.
        if (got <= 0) {
          if (!stream.Pending.empty()) emit(stream, stream.Pending);
          stream.Fd.Reset();
          continue;
        }
        stream.Pending.append(buffer, static_cast<std::size_t>(got));
        // With "ab\ncd\nef" pending, "ab" and "cd" are logged, start ends at 6, and "ef" stays for
        // the next read.
        std::size_t start = 0;
        for (std::size_t newline; (newline = stream.Pending.find('\n', start)) != std::string::npos;
             start = newline + 1)
          emit(stream, std::string_view(stream.Pending).substr(start, newline - start));
        stream.Pending.erase(0, start);
        // No newline is left in Pending here. Cutting the rest keeps it below kMaxOutputLine
        // between reads, however long a program writes without one.
        while (stream.Pending.size() >= kMaxOutputLine) {
          emit(stream, std::string_view(stream.Pending).substr(0, kMaxOutputLine));
          stream.Pending.erase(0, kMaxOutputLine);
        }
      }
    } else {
      // Both streams are closed but the program may run on; the sleep stands in for poll and keeps
      // the loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }

    const auto now = TClock::now();
    // Once waitpid has collected the program it must not be asked again, and its pid may be
    // reused; exited guards this call and the signals below.
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      exitedAt = now;
    }
    // count is from the start of this pass, so streams that closed just now take one more pass. A
    // background child that keeps the output open ends the wait after kOutputDrain instead.
    if (exited && (count == 0 || now - exitedAt > kOutputDrain)) break;
    if (exited) continue;
    // Loaded anew in each pass, as another thread may set it during the run. It is tested before
    // the time-out, and killed then rules out further signals.
    const std::int64_t killTime = killAt.load();
    if (!killed && killTime != 0 && Ticks(now) >= killTime) {
      kill(-pid, SIGKILL);
      killed = true;
      events.Log(TLogLevel::Error, "hook",
                 "hook " + program + " killed: still running " + std::string(killedWhen) +
                     ", for " + path);
    } else if (!terminated && now - started >= timeout) {
      kill(-pid, SIGTERM);
      terminated = true;
      terminatedAt = now;
      events.Log(TLogLevel::Warning, "hook",
                 "hook " + program + " ran longer than " + std::to_string(timeout.count()) +
                     " s: SIGTERM, for " + path);
    } else if (terminated && !killed && now - terminatedAt >= kHookKillDelay) {
      // With a time-out of 30 s, SIGTERM goes out at about 30 s and this at about 35 s, unless the
      // program has ended in between.
      kill(-pid, SIGKILL);
      killed = true;
      events.Log(TLogLevel::Warning, "hook",
                 "hook " + program + " still running " + std::to_string(kHookKillDelay.count()) +
                     " s after SIGTERM: SIGKILL, for " + path);
    }
  }
  THookResult result;
  // Exit status 0 matches neither branch and leaves Kind at Ok.
  if (WIFSIGNALED(status)) {
    result.Kind = THookResult::TKind::Signal;
    result.Signal = WTERMSIG(status);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.Kind = THookResult::TKind::Exit;
    result.Status = WEXITSTATUS(status);
  }
  // A run past its time-out did not succeed, whatever its end: it was told
  // to stop before it finished.
  if (terminated) {
    // Replaces the kind but keeps a Signal set above. A program that catches SIGTERM and exits
    // with 0 thus gives Timeout with Status 0, not Ok.
    result.Kind = THookResult::TKind::Timeout;
    if (!WIFSIGNALED(status)) result.Status = WEXITSTATUS(status);
  }
  return result;
}

std::string DescribeHookFailure(std::string_view program, const THookResult& result,
                                std::string_view path) {
  std::string text = "hook " + std::string(program);
  using TKind = THookResult::TKind;
  switch (result.Kind) {
    case TKind::Ok: return text + " succeeded for " + std::string(path);
    case TKind::Exit:
      return text + " exited with status " + std::to_string(result.Status) + " for " +
             std::string(path);
    case TKind::NotStarted:
      return text + " cannot start for " + std::string(path) + ": " + result.Reason;
    case TKind::Signal:
      return text + " ended by signal " + std::to_string(result.Signal) + " for " +
             std::string(path);
    case TKind::Timeout:
      // Worded like TKind::Signal; that the time-out caused it shows in the SIGTERM line
      // RunHookProgram logged earlier.
      if (result.Signal != 0)
        return text + " ended by signal " + std::to_string(result.Signal) + " for " +
               std::string(path);
      return text + " exited with status " + std::to_string(result.Status) +
             " after its time-out for " + std::string(path);
    case TKind::QueueFull: return text + " dropped, " + result.Reason + ": " + std::string(path);
    case TKind::NotRun: return text + " not run (" + result.Reason + "): " + std::string(path);
  }
  return text;
}

}  // namespace upload
