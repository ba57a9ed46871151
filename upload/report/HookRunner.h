// THookRunner: runs the operator's program (UploadHook) after each complete
// upload, in the background: the connection never waits for it.
//
// The program gets its arguments from the setting, then the upload's absolute
// host path as the last argument, and in its environment (besides the
// server's own) UPLOAD_PATH, UPLOAD_RELATIVE_PATH, UPLOAD_ROOT, UPLOAD_SIZE,
// UPLOAD_CLIENT, UPLOAD_CLIENT_NAME (the client's name from its certificate
// or a balancer's word for it; empty when it has none), UPLOAD_COMPRESSED
// (0 or 1) and UPLOAD_CRC32C (the file's checked CRC32C as 8 hex digits;
// empty when the client sent none). It is started with
// posix_spawn, never through a shell, so a name full of shell characters
// reaches it as data. It runs in a process group of its own, with standard
// input from /dev/null and the signals the server blocks or ignores reset.
// Each line of its standard output (info) and error (warning) goes to the
// event log, prefixed with the program's path.
//
// At most `jobs` run at once; later ones wait in a queue of at most
// kMaxQueued, past which a hook is dropped. A run longer than the timeout gets
// SIGTERM, and SIGKILL kKillDelay later. Stop waits for running hooks up to
// its grace time, then kills them, and drops every queued hook.
//
// No run that fails is lost: each non-zero exit, signal (a time-out's
// included), program that cannot start and dropped hook is written with its
// path at warning level, never held back by the event log's flood rule, and
// appended to the failures file when there is one (HookFailures.h).
//
// A reload that changes the hook retires the runner with Retire: it takes
// what comes, finishes its queue under its own command and time-out, and its
// workers end; Finished then says so and Stop joins them at once.
//
// Owned by whoever starts the server (shared with the upload report); its
// worker threads are its own and are joined by Stop. Enqueue may be called
// from any connection thread; the queue and the failures file are guarded by
// FMutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "upload/base/EventLog.h"
#include "upload/report/HookFailures.h"
#include "upload/report/UploadEvent.h"

namespace upload {

class THookRunner {
 public:
  static constexpr std::size_t kMaxQueued = 10000;
  static constexpr std::chrono::seconds kKillDelay{5};
  static constexpr std::chrono::seconds kStopGrace{5};

  // command: the program and its arguments, not empty.
  THookRunner(std::vector<std::string> command, int jobs, std::chrono::seconds timeout,
              TEventLog& events);
  ~THookRunner();  // Stop, if not stopped yet
  THookRunner(const THookRunner&) = delete;
  THookRunner& operator=(const THookRunner&) = delete;

  // Queues the hook of a complete upload; never waits for it.
  void Enqueue(const TUploadEvent& event);

  // Where failed runs are appended from now on (null: nowhere).
  void SetFailures(std::shared_ptr<THookFailures> failures);

  // Lets the workers end once the queue is empty.
  void Retire();
  // Retired, and every worker has ended.
  bool Finished() const { return FRunningWorkers.load() == 0; }

  // Takes no more hooks, logs the queued ones as not run, waits for the running
  // ones up to grace and kills those left. Returns when every worker ended.
  void Stop(std::chrono::milliseconds grace = kStopGrace);

 private:
  struct TJob {
    std::string Path;
    std::string Relative;
    std::string Root;
    std::string Client;
    std::string ClientName;
    std::uint64_t Size = 0;
    bool Compressed = false;
    std::string Crc32c;  // 8 hex digits; empty when unchecked
  };
  void Work();
  void Run(const TJob& job);
  void LogNotRun(const TJob& job, std::string_view why);
  // A run that did not succeed: a warning that is never held back, and a
  // line in the failures file.
  void Failed(const std::string& path, const std::string& outcome, const std::string& text);

  const std::vector<std::string> FCommand;
  const std::chrono::seconds FTimeout;
  TEventLog& FEvents;

  std::mutex FMutex;
  std::condition_variable FWake;
  std::deque<TJob> FQueue;                   // guarded by FMutex
  bool FStopping = false;                    // guarded by FMutex
  bool FRetired = false;                     // guarded by FMutex
  std::shared_ptr<THookFailures> FFailures;  // guarded by FMutex
  std::atomic<int> FRunningWorkers{0};
  // When set, running hooks are killed at this time (steady clock, ns).
  std::atomic<std::int64_t> FKillAt{0};
  std::vector<std::thread> FWorkers;
};

}  // namespace upload
