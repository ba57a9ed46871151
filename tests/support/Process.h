// Child processes for the tests that run the real programs. TProcess runs one
// program with its standard output and error in pipes and collects both while
// it waits, so that a chatty child never blocks on a full pipe. TServerd is
// upload-serverd on a free loopback port: it reads the listening line once, and
// shows what the fault tests look at from outside (threads and descriptors as
// /proc shows them, resource limits). Every wait is bounded; a child still
// running when its object goes is killed and reaped. Each object is used by
// one test thread.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/Wait.h"
#include "upload/base/Fd.h"

namespace testing_support {

using namespace std::chrono_literals;

// Where and how a child starts. It gets this process's environment without
// JOURNAL_STREAM, so that its log style does not depend on how the tests were
// started; with JournalStream, JOURNAL_STREAM names its standard error as
// systemd sets it for a service.
struct TSpawn {
  std::string WorkingDirectory{};  // none: the test's own
  bool JournalStream = false;
};

class TProcess {
 public:
  // Starts program with args. Throws when it cannot be started.
  TProcess(const std::string& program, std::vector<std::string> args, const TSpawn& spawn = {});
  ~TProcess();
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  // The first line of standard output, waiting at most timeout; what came
  // when the output ended or the time ran out first.
  std::string FirstLine(std::chrono::milliseconds timeout = 5000ms);

  // The exit code (128 + signal when killed), waiting at most timeout while
  // collecting the output; nothing when the process is still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10000ms);

  // Collects the output until standard error holds text (true), the output
  // ends, or timeout passes.
  bool WaitForErr(std::string_view text, std::chrono::milliseconds timeout = 10000ms);

  void Signal(int signal) const;
  pid_t Pid() const { return FPid; }
  // The output collected so far; all of it once Wait has returned a code.
  const std::string& Out() const { return FOut; }
  const std::string& Err() const { return FErr; }

 private:
  bool Drain(int timeoutMs);

  pid_t FPid = -1;
  upload::TFd FOutFd, FErrFd;
  std::string FOut, FErr;
  std::optional<int> FExit;
};

// upload-serverd. The constructors read the first line of its output once,
// "listening on ADDRESS:PORT": Port() is the port, 0 when it did not start.
class TServerd {
 public:
  explicit TServerd(std::vector<std::string> args, const TSpawn& spawn = {});

  int Port() const { return FPort; }
  // The first line as it came.
  const std::string& ListeningLine() const { return FListening; }
  pid_t Pid() const { return FProcess.Pid(); }
  TProcess& Process() { return FProcess; }

  // SIGTERM, then the exit code as Wait gives it.
  std::optional<int> Stop(std::chrono::milliseconds timeout = 10000ms);

  // Alive: not ended, and not a zombie either.
  bool Alive() const;
  int Threads() const;
  int Descriptors() const;
  // Sets the soft limit of resource for the running server, at most its hard
  // limit (which stays, so that the soft one can be raised again). Throws when
  // the limit cannot be read or set.
  void SetLimit(__rlimit_resource resource, rlim_t value) const;

 private:
  TProcess FProcess;
  std::string FListening;
  int FPort = 0;
};

// The path of the upload-serverd under test.
std::string ServerdProgram();

// The arguments of upload-serverd on a free port over root: --config config,
// or with none a file beside the root that does not exist (the defaults).
std::vector<std::string> ServerdArgs(const std::filesystem::path& root,
                                     const std::filesystem::path& config = {});

}  // namespace testing_support
