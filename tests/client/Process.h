// Child processes for the client's end-to-end tests: upload-client runs to its
// end with its output collected, upload-serverd runs on a free loopback port
// for the length of a test. Every wait is bounded; a child still running when
// its object goes is killed and reaped.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace client_testing {

using namespace std::chrono_literals;

class TProcess {
 public:
  TProcess(const char* program, std::vector<std::string> args) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&FPid, program, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    FOutFd = out[0];
    FErrFd = err[0];
  }
  ~TProcess() {
    if (FPid > 0 && !FExit) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    close(FOutFd);
    close(FErrFd);
  }
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  // The first line of standard output, waiting at most timeout.
  std::string FirstLine(std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (FOut.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
      Drain(50);
    return FOut.substr(0, FOut.find('\n'));
  }

  // The exit code (128 + signal when killed), waiting at most timeout while
  // collecting the output; nothing when the process is still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!FExit && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(FPid, &status, WNOHANG) == FPid) {
        FExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        while (Drain(0)) {
        }
      } else {
        Drain(10);
      }
    }
    return FExit;
  }

  void Signal(int signal) { kill(FPid, signal); }
  const std::string& Out() const { return FOut; }
  const std::string& Err() const { return FErr; }

 private:
  // Reads what arrives on either pipe within timeoutMs. False when nothing
  // did: both are at their end, or the time ran out.
  bool Drain(int timeoutMs) {
    pollfd entries[2] = {{FOutFd, POLLIN, 0}, {FErrFd, POLLIN, 0}};
    if (poll(entries, 2, timeoutMs) <= 0) return false;
    bool any = false;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (entries[i].revents == 0) continue;
      const ssize_t n = read(entries[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? FOut : FErr).append(buffer, static_cast<std::size_t>(n));
        any = true;
      }
    }
    return any;
  }

  pid_t FPid = -1;
  int FOutFd = -1, FErrFd = -1;
  std::string FOut, FErr;
  std::optional<int> FExit;
};

struct TRun {
  int ExitCode = -1;  // -1: did not end in time (and was killed)
  std::string Out, Err;
};

// Runs upload-client with args to its end, for at most a minute.
inline TRun RunClient(const std::vector<std::string>& args) {
  TProcess client(UPLOAD_CLIENT, args);
  const std::optional<int> code = client.Wait(60s);
  return {code.value_or(-1), client.Out(), client.Err()};
}

// upload-serverd on a free port over root, stopped with SIGTERM at the end.
class TServer {
 public:
  TServer(const std::filesystem::path& root, const std::filesystem::path& config)
      : FProcess(UPLOAD_SERVERD,
                 {"--port", "0", "--root", root.string(), "--config", config.string()}) {
    const std::string line = FProcess.FirstLine();
    const std::string prefix = "listening on ";
    const std::string address = line.substr(0, line.find(' ', prefix.size()));
    if (line.rfind(prefix, 0) == 0) FPort = std::atoi(address.c_str() + address.rfind(':') + 1);
  }
  ~TServer() {
    FProcess.Signal(SIGTERM);
    EXPECT_EQ(FProcess.Wait(10s), 0) << FProcess.Err();
  }

  int Port() const { return FPort; }

 private:
  TProcess FProcess;
  int FPort = 0;
};

}  // namespace client_testing
