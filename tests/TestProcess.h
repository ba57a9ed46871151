// A child process (upload-serverd by default) with its standard output and
// error in pipes, for tests that run the real server. Used by one test thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "TestSupport.h"

extern char** environ;

namespace testing_support {

using namespace std::chrono_literals;

// A child process with its standard output and error in pipes, started in
// workingDirectory when one is given; with journalStream, JOURNAL_STREAM names
// its standard error as systemd sets it for a service.
class TProcess {
 public:
  explicit TProcess(std::vector<std::string> args, const std::string& workingDirectory = {},
                    bool journalStream = false) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!workingDirectory.empty())
      posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    args.insert(args.begin(), UPLOAD_SERVERD);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
      if (std::string_view(*entry).rfind("JOURNAL_STREAM=", 0) != 0)
        environment.emplace_back(*entry);
    struct stat info {};
    if (journalStream && fstat(err[1], &info) == 0)
      environment.push_back("JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" +
                            std::to_string(info.st_ino));
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&FPid, UPLOAD_SERVERD, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    FOut = out[0];
    FErr = err[0];
  }
  ~TProcess() {
    if (FPid > 0 && !FExit) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    close(FOut);
    close(FErr);
  }

  // The first line of standard output, waiting at most timeout.
  std::string FirstLine(std::chrono::milliseconds timeout = 5000ms) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd entry{FOut, POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      if (read(FOut, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  // The listening port from the first line, or 0.
  int ListeningPort() {
    const std::string line = FirstLine();
    const std::string prefix = "listening on 0.0.0.0:";
    if (line.rfind(prefix, 0) != 0) return 0;
    return std::atoi(line.c_str() + prefix.size());
  }

  // The exit code, waiting at most timeout; nothing when it does not end.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(FPid, &status, WNOHANG) == FPid) {
        FExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return FExit;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  std::string Errors() {
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(FErr, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  void Signal(int signal) { kill(FPid, signal); }
  pid_t Pid() const { return FPid; }

 private:
  pid_t FPid = -1;
  int FOut = -1, FErr = -1;
  std::optional<int> FExit;
};

}  // namespace testing_support
