#include "upload/report/HookRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "upload/base/Crc32c.h"
#include "upload/base/Fd.h"
#include "upload/metrics/Metrics.h"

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

std::int64_t Ticks(TClock::time_point time) {
  return time.time_since_epoch().count();
}

// The hook's environment: the server's own without UPLOAD_* values, then the
// upload's.
std::vector<std::string> Environment(const std::vector<std::pair<const char*, std::string>>& own) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry)
    if (std::strncmp(*entry, "UPLOAD_", 7) != 0) entries.emplace_back(*entry);
  for (const auto& [name, value] : own) entries.push_back(std::string(name) + "=" + value);
  return entries;
}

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
  std::string Pending;
};

// A pipe whose ends close themselves.
struct TPipe {
  TFd Read, Write;
};
bool MakePipe(TPipe& pipe) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  pipe.Read.Reset(ends[0]);
  pipe.Write.Reset(ends[1]);
  return true;
}
}  // namespace

THookRunner::THookRunner(std::vector<std::string> command, int jobs, std::chrono::seconds timeout,
                         TEventLog& events)
    : FCommand(std::move(command)), FTimeout(timeout), FEvents(events) {
  FRunningWorkers.store(jobs);
  for (int i = 0; i < jobs; ++i) FWorkers.emplace_back([this] { Work(); });
}

THookRunner::~THookRunner() {
  Stop();
}

void THookRunner::Enqueue(const TUploadEvent& event) {
  TJob job{std::string(event.HostPath),
           std::string(event.RelativePath()),
           std::string(event.Root),
           std::string(event.Client),
           std::string(event.ClientName),
           event.FinalSize,
           event.Compressed,
           {}};
  if (event.Crc32c) {
    char digest[9];
    FormatCrc32c(*event.Crc32c, digest);
    job.Crc32c = digest;
  }
  std::unique_lock lock(FMutex);
  if (FStopping) {
    lock.unlock();
    LogNotRun(job, "the server is stopping");
    return;
  }
  if (FQueue.size() >= kMaxQueued) {
    lock.unlock();
    Metrics().HookRan(THookOutcome::Dropped);
    Failed(job.Path, "dropped",
           "hook " + FCommand[0] + " dropped, " + std::to_string(kMaxQueued) +
               " wait already: " + job.Path);
    return;
  }
  FQueue.push_back(std::move(job));
  Metrics().HookQueueLength.Add();
  lock.unlock();
  FWake.notify_one();
}

void THookRunner::SetFailures(std::shared_ptr<THookFailures> failures) {
  std::lock_guard lock(FMutex);
  FFailures = std::move(failures);
}

void THookRunner::Retire() {
  {
    std::lock_guard lock(FMutex);
    FRetired = true;
  }
  FWake.notify_all();
}

void THookRunner::Failed(const std::string& path, const std::string& outcome,
                         const std::string& text) {
  // No kind: a line per run, whatever the flood, as each names a path.
  FEvents.Log(TLogLevel::Warning, "", text);
  std::shared_ptr<THookFailures> failures;
  {
    std::lock_guard lock(FMutex);
    failures = FFailures;
  }
  if (failures) failures->Write(outcome, path);
}

void THookRunner::Stop(std::chrono::milliseconds grace) {
  std::deque<TJob> notRun;
  {
    std::lock_guard lock(FMutex);
    if (FStopping && FWorkers.empty()) return;
    FStopping = true;
    notRun.swap(FQueue);
    Metrics().HookQueueLength.Sub(notRun.size());
    FKillAt.store(Ticks(TClock::now() + grace));
  }
  FWake.notify_all();
  for (const TJob& job : notRun) LogNotRun(job, "the server stopped");
  for (auto& worker : FWorkers) worker.join();
  FWorkers.clear();
}

void THookRunner::LogNotRun(const TJob& job, std::string_view why) {
  Metrics().HookRan(THookOutcome::Dropped);
  Failed(job.Path, "dropped",
         "hook " + FCommand[0] + " not run (" + std::string(why) + "): " + job.Path);
}

void THookRunner::Work() {
  for (;;) {
    TJob job;
    {
      std::unique_lock lock(FMutex);
      FWake.wait(lock, [this] { return FStopping || FRetired || !FQueue.empty(); });
      if (FStopping || (FRetired && FQueue.empty())) {
        --FRunningWorkers;
        return;
      }
      job = std::move(FQueue.front());
      FQueue.pop_front();
      Metrics().HookQueueLength.Sub();
    }
    Run(job);
  }
}

void THookRunner::Run(const TJob& job) {
  const std::string& program = FCommand[0];
  std::vector<std::string> args = FCommand;
  args.push_back(job.Path);
  std::vector<std::string> env = Environment({
      {"UPLOAD_PATH", job.Path},
      {"UPLOAD_RELATIVE_PATH", job.Relative},
      {"UPLOAD_ROOT", job.Root},
      {"UPLOAD_SIZE", std::to_string(job.Size)},
      {"UPLOAD_CLIENT", job.Client},
      {"UPLOAD_CLIENT_NAME", job.ClientName},
      {"UPLOAD_COMPRESSED", job.Compressed ? "1" : "0"},
      {"UPLOAD_CRC32C", job.Crc32c},
  });
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);

  TPipe out, err;
  if (!MakePipe(out) || !MakePipe(err)) {
    Metrics().HookRan(THookOutcome::Failed);
    Failed(job.Path, "exit 127",
           "hook " + program + " cannot start for " + job.Path + ": pipe: " + std::strerror(errno));
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.Write.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.Write.Get(), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  out.Write.Reset();
  err.Write.Reset();
  if (spawned != 0) {
    Metrics().HookRan(THookOutcome::Failed);
    Failed(job.Path, "exit 127",
           "hook " + program + " cannot start for " + job.Path + ": " + std::strerror(spawned));
    return;
  }

  TStream streams[2] = {{std::move(out.Read), TLogLevel::Info, {}},
                        {std::move(err.Read), TLogLevel::Warning, {}}};
  auto emit = [&](TStream& stream, std::string_view line) {
    FEvents.Log(stream.Level, "hook-output", program + ": " + std::string(line));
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
      poll(entries, count, kPollMs);
      for (nfds_t i = 0; i < count; ++i) {
        if (entries[i].revents == 0) continue;
        TStream& stream = entries[i].fd == streams[0].Fd.Get() ? streams[0] : streams[1];
        const ssize_t got = read(stream.Fd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          if (!stream.Pending.empty()) emit(stream, stream.Pending);
          stream.Fd.Reset();
          continue;
        }
        stream.Pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t newline; (newline = stream.Pending.find('\n', start)) != std::string::npos;
             start = newline + 1)
          emit(stream, std::string_view(stream.Pending).substr(start, newline - start));
        stream.Pending.erase(0, start);
        while (stream.Pending.size() >= kMaxOutputLine) {
          emit(stream, std::string_view(stream.Pending).substr(0, kMaxOutputLine));
          stream.Pending.erase(0, kMaxOutputLine);
        }
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }

    const auto now = TClock::now();
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      exitedAt = now;
    }
    if (exited && (count == 0 || now - exitedAt > kOutputDrain)) break;
    if (exited) continue;
    const std::int64_t killAt = FKillAt.load();
    if (!killed && killAt != 0 && Ticks(now) >= killAt) {
      kill(-pid, SIGKILL);
      killed = true;
      FEvents.Log(
          TLogLevel::Error, "hook",
          "hook " + program + " killed: still running when the server stopped, for " + job.Path);
    } else if (!terminated && now - started >= FTimeout) {
      kill(-pid, SIGTERM);
      terminated = true;
      terminatedAt = now;
      FEvents.Log(TLogLevel::Warning, "hook",
                  "hook " + program + " ran longer than " + std::to_string(FTimeout.count()) +
                      " s: SIGTERM, for " + job.Path);
    } else if (terminated && !killed && now - terminatedAt >= kKillDelay) {
      kill(-pid, SIGKILL);
      killed = true;
      FEvents.Log(TLogLevel::Warning, "hook",
                  "hook " + program + " still running " + std::to_string(kKillDelay.count()) +
                      " s after SIGTERM: SIGKILL, for " + job.Path);
    }
  }
  for (auto& stream : streams) stream.Fd.Reset();
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  Metrics().HookRan(terminated ? THookOutcome::Timeout
                    : ok       ? THookOutcome::Ok
                               : THookOutcome::Failed);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    Failed(job.Path, "exit " + std::to_string(WEXITSTATUS(status)),
           "hook " + program + " exited with status " + std::to_string(WEXITSTATUS(status)) +
               " for " + job.Path);
  else if (WIFSIGNALED(status))
    Failed(job.Path, "signal " + std::to_string(WTERMSIG(status)),
           "hook " + program + " ended by signal " + std::to_string(WTERMSIG(status)) + " for " +
               job.Path);
}

}  // namespace upload
