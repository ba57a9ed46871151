/*
 * Passes hook jobs from the threads that report uploads to a fixed set of workers through one
 * queue. Enqueue adds a job and wakes a worker, which takes it out under FMutex and runs it with
 * the mutex released. Failed runs and dropped jobs both end in Failed, which counts, logs and
 * records them. Failed locks FMutex itself, so it must be called without it.
 */
#include "upload/report/HookRunner.h"

#include "upload/metrics/Metrics.h"

namespace upload {

namespace {
using TClock = std::chrono::steady_clock;

std::int64_t Ticks(TClock::time_point time) {
  return time.time_since_epoch().count();
}

THookResult Dropped(THookResult::TKind kind, std::string reason) {
  THookResult result;
  result.Kind = kind;
  result.Reason = std::move(reason);
  return result;
}

// How the metrics count a run.
THookOutcome Counted(const THookResult& result) {
  using TKind = THookResult::TKind;
  switch (result.Kind) {
    case TKind::Ok: return THookOutcome::Ok;
    case TKind::Timeout: return THookOutcome::Timeout;
    case TKind::QueueFull:
    case TKind::NotRun: return THookOutcome::Dropped;
    case TKind::Exit:
    case TKind::NotStarted:
    case TKind::Signal: break;
  }
  return THookOutcome::Failed;
}
}  // namespace

THookRunner::THookRunner(std::vector<std::string> command, int jobs, std::chrono::seconds timeout,
                         TEventLog& events)
    : FCommand(std::move(command)), FTimeout(timeout), FEvents(events) {
  // Set before the first thread starts, since each worker subtracts itself when it ends and
  // Finished reads 0 as all ended.
  FRunningWorkers.store(jobs);
  for (int i = 0; i < jobs; ++i) FWorkers.emplace_back([this] { Work(); });
}

THookRunner::~THookRunner() {
  Stop();
}

void THookRunner::Enqueue(const TUploadEvent& event) {
  THookJob job = THookJob::FromEvent(event);
  std::unique_lock lock(FMutex);
  if (FStopping) {
    // Released first because LogNotRun reaches Failed, which takes the same mutex.
    lock.unlock();
    LogNotRun(job, "the server is stopping");
    return;
  }
  if (FQueue.size() >= kMaxQueued) {
    lock.unlock();
    Failed(job,
           Dropped(THookResult::TKind::QueueFull, std::to_string(kMaxQueued) + " wait already"));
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

void THookRunner::Failed(const THookJob& job, const THookResult& result) {
  Metrics().HookRan(Counted(result));
  // No kind: a line per run, whatever the flood, as each names a path.
  FEvents.Log(TLogLevel::Warning, "", DescribeHookFailure(FCommand[0], result, job.Path()));
  // The copied pointer keeps the object alive if SetFailures replaces it meanwhile, and the write
  // doesn't hold up the queue.
  std::shared_ptr<THookFailures> failures;
  {
    std::lock_guard lock(FMutex);
    failures = FFailures;
  }
  if (failures) failures->Write(result, job);
}

void THookRunner::Stop(std::chrono::milliseconds grace) {
  std::deque<THookJob> notRun;
  {
    std::lock_guard lock(FMutex);
    // Makes a repeated call harmless, such as the destructor's after an explicit Stop.
    if (FStopping && FWorkers.empty()) return;
    FStopping = true;
    // Emptied under the lock so no worker can still take these jobs; they are logged after it is
    // released.
    notRun.swap(FQueue);
    Metrics().HookQueueLength.Sub(notRun.size());
    // Must be set before the joins, or they could last as long as the time-out of each running
    // hook.
    FKillAt.store(Ticks(TClock::now() + grace));
  }
  FWake.notify_all();
  for (const THookJob& job : notRun) LogNotRun(job, "the server stopped");
  for (auto& worker : FWorkers) worker.join();
  FWorkers.clear();
}

void THookRunner::LogNotRun(const THookJob& job, std::string_view why) {
  Failed(job, Dropped(THookResult::TKind::NotRun, std::string(why)));
}

void THookRunner::Work() {
  for (;;) {
    THookJob job;
    {
      std::unique_lock lock(FMutex);
      FWake.wait(lock, [this] { return FStopping || FRetired || !FQueue.empty(); });
      // Stopping ends a worker at once, while retiring ends it only when the queue is empty: with
      // three jobs queued, Retire still lets all three run.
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

void THookRunner::Run(const THookJob& job) {
  // FKillAt goes by reference, so a Stop that comes during the run still reaches it.
  const THookResult result =
      RunHookProgram(FCommand, job, FTimeout, FKillAt, "when the server stopped", FEvents);
  if (result.Succeeded())
    Metrics().HookRan(THookOutcome::Ok);
  else
    Failed(job, result);
}

}  // namespace upload
