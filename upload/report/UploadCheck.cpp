/*
 * Runs an outside program as a gate before an upload and turns its end into a verdict. Run takes
 * one of FJobs slots, calls Spawn on the caller's thread and gives the slot back on every way out.
 * Spawn starts the program with its standard output on a pipe, then polls the stop descriptor, the
 * program's end and the pipe until one of them, or the deadline, settles the matter. From the
 * spawn on, every way out must reap the child, or a zombie stays behind. The calls share only the
 * atomic FRunning and the settings fixed at construction.
 */
#include "upload/report/UploadCheck.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "upload/base/Fd.h"
#include "upload/metrics/Metrics.h"
#include "upload/report/HookProcess.h"

extern char** environ;

namespace upload {

namespace {
using TClock = std::chrono::steady_clock;
// Without a pidfd (an old kernel), how often the program's end is looked for.
constexpr int kExitPollMs = 5;

// The program's standard output: its first line kept, the rest read and
// dropped, so that a program that writes on never blocks on a full pipe.
struct TFirstLine {
  // At most kMaxReason bytes, without the newline.
  std::string Text;
  // Set by the first newline or by the byte after the 200th; later bytes are still read but
  // dropped.
  bool Done = false;
  // False at the end of the output.
  bool ReadFrom(int fd) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // The pipe is empty for now. This needs the descriptor to be non-blocking, or read would
      // hold the caller past its deadline.
      if (got < 0 && errno == EAGAIN) return true;
      if (got <= 0) return false;
      for (ssize_t i = 0; i < got && !Done; ++i) {
        if (buffer[i] == '\n' || Text.size() >= TUploadCheck::kMaxReason)
          Done = true;
        else
          Text += buffer[i];
      }
    }
  }
};

// Kills the program's process group and reaps the program.
int KillAndReap(pid_t pid) {
  // The negative number addresses the whole process group, so children the program started there
  // die with it.
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}
}  // namespace

TUploadCheck::TUploadCheck(std::vector<std::string> command, int jobs,
                           std::chrono::milliseconds timeout, TEventLog& events)
    : FCommand(std::move(command)), FJobs(jobs), FTimeout(timeout), FEvents(events) {}

TCheckOutcome TUploadCheck::Run(const TUploadEvent& upload, const TCheckRequest& request,
                                int stopFd) {
  // fetch_add returns the count before this call, so two threads can't both take the last slot.
  // With FJobs 2 and two checks running it returns 2, and this call gives its slot back and
  // reports Busy.
  if (FRunning.fetch_add(1) >= FJobs) {
    FRunning.fetch_sub(1);
    Metrics().UploadChecked(TCheckResult::Busy);
    return {TCheckVerdict::Busy,
            "all " + std::to_string(FJobs) + " upload checks are running (UploadCheckJobs)"};
  }
  TCheckOutcome outcome;
  try {
    outcome = Spawn(upload, request, stopFd);
  } catch (...) {
    FRunning.fetch_sub(1);
    throw;
  }
  FRunning.fetch_sub(1);
  // A Busy outcome from Spawn is a timeout, which Spawn has counted itself.
  if (outcome.Verdict == TCheckVerdict::Admitted) Metrics().UploadChecked(TCheckResult::Admitted);
  if (outcome.Verdict == TCheckVerdict::Refused) Metrics().UploadChecked(TCheckResult::Refused);
  return outcome;
}

TCheckOutcome TUploadCheck::Spawn(const TUploadEvent& upload, const TCheckRequest& request,
                                  int stopFd) {
  const std::string& program = FCommand[0];
  std::vector<std::string> args = FCommand;
  args.emplace_back(upload.HostPath);
  std::vector<std::string> env = ProgramEnvironment({
      "UPLOAD_PATH=" + std::string(upload.HostPath),
      "UPLOAD_RELATIVE_PATH=" + std::string(upload.RelativePath()),
      "UPLOAD_ROOT=" + std::string(upload.Root),
      "UPLOAD_SIZE=",
      "UPLOAD_CLIENT=" + std::string(upload.Client),
      "UPLOAD_CLIENT_NAME=" + std::string(upload.ClientName),
      std::string("UPLOAD_COMPRESSED=") + (upload.Compressed ? "1" : "0"),
      "UPLOAD_CRC32C=",
      "UPLOAD_LENGTH=" + std::to_string(request.Length),
      std::string("UPLOAD_RESTART=") + (request.Restart ? "1" : "0"),
      std::string("UPLOAD_KEEP=") + (request.Keep ? "1" : "0"),
  });

  int ends[2];
  // O_CLOEXEC keeps programs that other threads start meanwhile from inheriting the pipe, which
  // would hold it open.
  if (pipe2(ends, O_CLOEXEC) != 0) throw TSystemError("pipe for the upload check", errno);
  TFd out(ends[0]), outWrite(ends[1]);
  pid_t pid = -1;
  const int spawned = SpawnProgram(args, env, outWrite.Get(), -1, pid);
  // While this process held a write end, the read end would never report the end of the output.
  outWrite.Reset();
  if (spawned != 0)
    return {TCheckVerdict::Refused,
            "the upload check " + program + " cannot start: " + std::strerror(spawned)};

  // Only the read end changes: the program's own end still blocks as it expects.
  fcntl(out.Get(), F_SETFL, fcntl(out.Get(), F_GETFL) | O_NONBLOCK);
  // Readable once the program ends; -1 on a kernel without pidfds.
  TFd exitFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  TFirstLine line;
  bool outputOpen = true;
  const auto deadline = TClock::now() + FTimeout;
  int status = 0;
  for (;;) {
    // Built anew each round, as the pipe drops out once its output ends. An index of -1 marks an
    // entry not in the set; with all three present they are stop 0, exit 1, output 2.
    pollfd entries[3];
    nfds_t count = 0;
    const int stopAt = stopFd >= 0 ? static_cast<int>(count) : -1;
    if (stopFd >= 0) entries[count++] = {stopFd, POLLIN, 0};
    const int exitAt = exitFd ? static_cast<int>(count) : -1;
    if (exitFd) entries[count++] = {exitFd.Get(), POLLIN, 0};
    const int outAt = outputOpen ? static_cast<int>(count) : -1;
    if (outputOpen) entries[count++] = {out.Get(), POLLIN, 0};
    // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on a wait of 0. Past the
    // deadline the value is negative, which poll would take as no limit, hence the floor of 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
    int waitMs = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    if (!exitFd) waitMs = std::min(waitMs, kExitPollMs);
    const int rc = poll(entries, count, waitMs);
    if (rc < 0 && errno != EINTR) {
      // Saved first, as the calls in KillAndReap may change errno.
      const int error = errno;
      KillAndReap(pid);
      throw TSystemError("poll for the upload check " + program, error);
    }
    // Looked at before the program's end: a stop wins even when both come in the same round.
    if (rc > 0 && stopAt >= 0 && entries[stopAt].revents != 0) {
      KillAndReap(pid);
      return {TCheckVerdict::Stopping, "the server is stopping"};
    }
    // Any event counts, a hangup too. At the end of output the pipe leaves the set, or its lasting
    // hangup would wake every poll at once.
    if (rc > 0 && outAt >= 0 && entries[outAt].revents != 0) outputOpen = line.ReadFrom(out.Get());
    // Without a pidfd this waitpid also reaps the program and fills status, so the wait below is
    // for the pidfd case alone.
    const bool ended = exitAt >= 0 ? rc > 0 && entries[exitAt].revents != 0
                                   : waitpid(pid, &status, WNOHANG) == pid;
    if (ended) {
      if (exitAt >= 0)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      // What it wrote before it ended; a descendant that holds the pipe
      // open is not waited for.
      if (outputOpen) line.ReadFrom(out.Get());
      break;
    }
    // Tested after the program's end, so one that finished just at the limit still has its verdict
    // counted.
    if (TClock::now() >= deadline) {
      KillAndReap(pid);
      Metrics().UploadChecked(TCheckResult::Timeout);
      FEvents.Log(TLogLevel::Warning, "upload-check",
                  "upload check " + program + " ran longer than " +
                      std::to_string(FTimeout.count()) + " ms: killed, for " +
                      std::string(upload.HostPath));
      return {TCheckVerdict::Busy, "the upload check ran longer than " +
                                       std::to_string(FTimeout.count()) +
                                       " ms (UploadCheckTimeout)"};
    }
  }
  // Exit 0 admits whatever was printed. Otherwise a printed line comes before the status: "quota
  // full" with exit 1 gives "quota full", while exit 3 with no output gives "exited with status
  // 3".
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {TCheckVerdict::Admitted, {}};
  if (!line.Text.empty()) return {TCheckVerdict::Refused, line.Text};
  if (WIFSIGNALED(status))
    return {TCheckVerdict::Refused,
            "the upload check " + program + " ended by signal " + std::to_string(WTERMSIG(status))};
  return {TCheckVerdict::Refused, "the upload check " + program + " exited with status " +
                                      std::to_string(WEXITSTATUS(status))};
}

}  // namespace upload
