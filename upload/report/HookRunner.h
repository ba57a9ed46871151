// THookRunner: runs the operator's program (UploadHook) after each complete
// upload, in the background: the connection never waits for it. Each run is
// one RunHookProgram (HookProcess.h: the arguments, the environment, the
// output, the time-out), with the upload's variables (HookJob.h).
//
// At most `jobs` run at once; later ones wait in a queue of at most
// kMaxQueued, past which a hook is dropped. Stop waits for running hooks up to
// its grace time, then kills them, and drops every queued hook.
//
// No run that fails is lost: each non-zero exit, signal, time-out, program
// that cannot start and dropped hook is written with its path at warning
// level, never held back by the event log's flood rule, and appended with
// every variable of its job to the failures file when there is one
// (HookFailures.h), so that upload-serverd --rerun-failed-hooks can run it
// again as it would have run.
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
#include "upload/report/HookJob.h"
#include "upload/report/HookProcess.h"
#include "upload/report/UploadEvent.h"

namespace upload {

class THookRunner {
 public:
  static constexpr std::size_t kMaxQueued = 10000;
  static constexpr std::chrono::seconds kKillDelay = kHookKillDelay;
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
  void Work();
  void Run(const THookJob& job);
  void LogNotRun(const THookJob& job, std::string_view why);
  // A run that did not succeed: a warning that is never held back, and a
  // line in the failures file.
  void Failed(const THookJob& job, const THookResult& result);

  const std::vector<std::string> FCommand;
  const std::chrono::seconds FTimeout;
  TEventLog& FEvents;

  std::mutex FMutex;
  std::condition_variable FWake;
  std::deque<THookJob> FQueue;               // guarded by FMutex
  bool FStopping = false;                    // guarded by FMutex
  bool FRetired = false;                     // guarded by FMutex
  std::shared_ptr<THookFailures> FFailures;  // guarded by FMutex
  std::atomic<int> FRunningWorkers{0};
  // When set, running hooks are killed at this time (steady clock, ns).
  std::atomic<std::int64_t> FKillAt{0};
  std::vector<std::thread> FWorkers;
};

}  // namespace upload
