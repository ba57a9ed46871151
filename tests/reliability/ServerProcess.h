// TServerProcess: a real upload-serverd on a free loopback port over a given
// upload root, with what the fault tests look at from outside: its threads and
// descriptors as /proc shows them, its resource limits, and its end. Used by
// one test thread.
#pragma once

#include <dirent.h>
#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <string>

#include "../TestProcess.h"

namespace testing_support {

// Waits until condition holds, checking every 20 ms for at most timeout.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

class TServerProcess {
 public:
  // Starts the server with no settings file (defaults) and the root given,
  // in workingDirectory when one is given.
  explicit TServerProcess(const fs::path& root, const std::string& workingDirectory = {})
      : FProcess({"--config", (root.parent_path() / "no-such-config.ini").string(), "--port", "0",
                  "--root", root.string()},
                 workingDirectory),
        FPort(FProcess.ListeningPort()) {}

  int Port() const { return FPort; }
  pid_t Pid() const { return FProcess.Pid(); }
  TProcess& Process() { return FProcess; }

  // Alive: not ended, and not a zombie either.
  bool Alive() const {
    std::ifstream status("/proc/" + std::to_string(Pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
    return false;
  }

  int Threads() const {
    std::ifstream status("/proc/" + std::to_string(Pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
  }

  int Descriptors() const {
    int count = -2;  // "." and ".."
    if (DIR* dir = opendir(("/proc/" + std::to_string(Pid()) + "/fd").c_str())) {
      while (readdir(dir)) ++count;
      closedir(dir);
    } else {
      return -1;
    }
    return count;
  }

  // Sets the soft limit of resource for the running server, at most its hard
  // limit (which stays, so that the soft one can be raised again).
  void SetLimit(__rlimit_resource resource, rlim_t value) {
    rlimit limit{};
    ASSERT_EQ(prlimit(Pid(), resource, nullptr, &limit), 0);
    limit.rlim_cur = std::min(value, limit.rlim_max);
    ASSERT_EQ(prlimit(Pid(), resource, &limit, nullptr), 0);
  }

 private:
  TProcess FProcess;
  int FPort;
};

}  // namespace testing_support
