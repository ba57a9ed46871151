// The count of the upload root's usage for the client quotas: a thread that
// walks the root (CountRootUsage) and hands the result to the ledger, at its
// start, then every interval (kUsageRecount), and at once when woken (a
// reload: SIGHUP), so that files an operator removed or added are seen. It
// walks only while the ledger counts (a quota is set). A walk of 100,000
// files in 1,000 folders took 0.18 s with the inodes cached and 0.41 s with
// them dropped (bench-usage-walk), mostly the kernel's stat: a tally kept on
// disk would save that and need its own recovery after a crash, so the root
// is walked, and every 5 minutes costs such a tree 0.06 % of one core;
// uploads go on meanwhile, and what they change is added to the walk's
// result (TClientLedger::EndCount). A walk that fails is told on the event
// log and tried again at the next interval.
//
// Owned by the service; the thread is its own and is joined when it is
// destroyed. Wake may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "upload/base/EventLog.h"
#include "upload/files/UploadTree.h"
#include "upload/guard/ClientLedger.h"

namespace upload {

inline constexpr std::chrono::milliseconds kUsageRecount{5 * 60 * 1000};

class TUsageCounter {
 public:
  // root: its Path and, with hidden partials, its PartialFolder.
  TUsageCounter(const TUploadRoot& root, TClientLedger& ledger, TEventLog& events,
                std::chrono::milliseconds interval = kUsageRecount);
  ~TUsageCounter();
  TUsageCounter(const TUsageCounter&) = delete;
  TUsageCounter& operator=(const TUsageCounter&) = delete;

  // Counts again now (after the walk under way, if one is).
  void Wake();
  // One walk on the caller's thread.
  void Count();

 private:
  void Run(std::stop_token stop);

  const std::string FRootPath;
  const std::string FStaging;
  TClientLedger& FLedger;
  TEventLog& FEvents;
  const std::chrono::milliseconds FInterval;
  std::mutex FCounting;  // one walk at a time
  std::mutex FWaitLock;
  std::condition_variable_any FWake;
  bool FWoken = false;   // guarded by FWaitLock
  std::jthread FThread;  // last: it starts once the rest is made
};

}  // namespace upload
