/*
 * Runs a child program with its standard output and error on two pipes, and on top of that the
 * upload server. The waiting methods all loop over Drain, which moves what has arrived into FOut
 * and FErr, so the child does not stall on a full pipe while a test waits. Wait reaps the child
 * and keeps its status in FExit, which the destructor consults. TServerd learns its port from the
 * first line the server prints and reads its state from /proc.
 */
#include "support/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {

[[noreturn]] void ThrowSystem(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// The value after "Key:" in /proc/PID/status, or nothing.
std::optional<std::string> StatusField(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return std::nullopt;
}

}  // namespace

TProcess::TProcess(const std::string& program, std::vector<std::string> args, const TSpawn& spawn) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) ThrowSystem(errno, "pipe for " + program);
  FOutFd.Reset(out[0]);
  // The write ends belong to this scope: once the parent's copies are closed, the pipe reaches its
  // end when the child's side is gone.
  upload::TFd outWrite(out[1]);
  if (pipe2(err, O_CLOEXEC) != 0) ThrowSystem(errno, "pipe for " + program);
  FErrFd.Reset(err[0]);
  upload::TFd errWrite(err[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are close-on-exec, but dup2 makes descriptors 1 and 2 without that flag, so these
  // two survive into the program.
  posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.Get(), 2);
  if (!spawn.WorkingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, spawn.WorkingDirectory.c_str());
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn; envp
  // depends on environment in the same way.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry)
    if (std::string_view(*entry).rfind("JOURNAL_STREAM=", 0) != 0) environment.emplace_back(*entry);
  struct stat info {};
  // JOURNAL_STREAM names the device and inode of the stream, as "device:inode", so it is built
  // from the very pipe that becomes the child's standard error. An inherited value was dropped
  // above.
  if (spawn.JournalStream && fstat(errWrite.Get(), &info) == 0)
    environment.push_back("JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" +
                          std::to_string(info.st_ino));
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int rc = posix_spawn(&FPid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    FPid = -1;
    ThrowSystem(rc, "posix_spawn " + program);
  }
}

TProcess::~TProcess() {
  // Once FExit is set the child has been reaped and its number may belong to another process, so
  // it must not be signalled.
  if (FPid > 0 && !FExit) {
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
}

std::string TProcess::FirstLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (FOut.find('\n') == std::string::npos && FOutFd &&
         std::chrono::steady_clock::now() < deadline)
    Drain(50);
  // Without a newline by the deadline or the end of output, find gives npos and the whole text so
  // far is returned.
  return FOut.substr(0, FOut.find('\n'));
}

std::optional<int> TProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!FExit && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(FPid, &status, WNOHANG) == FPid) {
      // A death by signal is reported as a shell does: SIGKILL, 9, gives 137.
      FExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Output written just before the exit may still sit in the pipes; a zero timeout collects it
      // without waiting.
      while (Drain(0)) {
      }
    } else {
      Drain(10);
    }
  }
  return FExit;
}

bool TProcess::WaitForErr(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (FErr.find(text) == std::string::npos && (FOutFd || FErrFd) &&
         std::chrono::steady_clock::now() < deadline)
    Drain(50);
  return FErr.find(text) != std::string::npos;
}

void TProcess::Signal(int signal) const {
  kill(FPid, signal);
}

// Reads what arrives on either pipe within timeoutMs; a pipe at its end is
// closed. False when nothing arrived: both are at their end, or the time ran
// out.
bool TProcess::Drain(int timeoutMs) {
  pollfd entries[2] = {{FOutFd.Get(), POLLIN, 0}, {FErrFd.Get(), POLLIN, 0}};
  if (!FOutFd && !FErrFd) return false;
  if (upload::PollFor(entries, 2, timeoutMs) <= 0) return false;
  bool any = false;
  char buffer[4096];
  upload::TFd* pipes[2] = {&FOutFd, &FErrFd};
  std::string* texts[2] = {&FOut, &FErr};
  for (int i = 0; i < 2; ++i) {
    if (entries[i].revents == 0) continue;
    const ssize_t n = read(entries[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      texts[i]->append(buffer, static_cast<std::size_t>(n));
      any = true;
    } else if (n == 0 || errno != EINTR) {
      // The end of the pipe or a real error closes it; an interrupted read leaves it open for the
      // next call.
      pipes[i]->Reset();
    }
  }
  return any;
}

std::string ServerdProgram() {
  return UPLOAD_SERVERD;
}

TServerd::TServerd(std::vector<std::string> args, const TSpawn& spawn)
    : FProcess(UPLOAD_SERVERD, std::move(args), spawn), FListening(FProcess.FirstLine()) {
  const std::string prefix = "listening on ";
  if (FListening.rfind(prefix, 0) != 0) return;
  const std::string address = FListening.substr(0, FListening.find(' ', prefix.size()));
  // The last colon starts the port, so an IPv6 address works too: "[::1]:4000" gives 4000.
  FPort = std::atoi(address.c_str() + address.rfind(':') + 1);
}

std::vector<std::string> ServerdArgs(const std::filesystem::path& root,
                                     const std::filesystem::path& config) {
  const std::filesystem::path file =
      config.empty() ? root.parent_path() / "no-such-config.ini" : config;
  // Port 0 lets the kernel choose a free port, which TServerd then reads from the listening line.
  return {"--config", file.string(), "--port", "0", "--root", root.string()};
}

std::optional<int> TServerd::Stop(std::chrono::milliseconds timeout) {
  FProcess.Signal(SIGTERM);
  return FProcess.Wait(timeout);
}

bool TServerd::Alive() const {
  const auto state = StatusField(Pid(), "State");
  // A child that has ended but is not yet reaped still has its /proc entry, in state Z, so finding
  // the entry is not enough.
  return state && state->find('Z') == std::string::npos;
}

int TServerd::Threads() const {
  const auto threads = StatusField(Pid(), "Threads");
  return threads ? std::atoi(threads->c_str()) : -1;
}

int TServerd::Descriptors() const {
  DIR* dir = opendir(("/proc/" + std::to_string(Pid()) + "/fd").c_str());
  if (!dir) return -1;
  int count = -2;  // "." and ".."
  while (readdir(dir)) ++count;
  closedir(dir);
  return count;
}

void TServerd::SetLimit(__rlimit_resource resource, rlim_t value) const {
  rlimit limit{};
  if (prlimit(Pid(), resource, nullptr, &limit) != 0) ThrowSystem(errno, "prlimit read");
  // Only the soft limit changes, capped at the hard one, which it may not exceed: 10000 under a
  // hard limit of 4096 becomes 4096.
  limit.rlim_cur = std::min(value, limit.rlim_max);
  if (prlimit(Pid(), resource, &limit, nullptr) != 0) ThrowSystem(errno, "prlimit write");
}

}  // namespace testing_support
