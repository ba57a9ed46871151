/*
 * A background loop alternates one walk with one wait, which the interval, a wake or a stop ends.
 * FCounting serialises the walks whichever thread asks for them, while FWaitLock guards just the
 * wake flag, so Wake need not wait for a walk to finish. An exception from a walk ends in Run's
 * catch on the background thread, but reaches the caller of a direct Count.
 */
#include "upload/server/UsageCounter.h"

#include "upload/files/FolderUsage.h"

namespace upload {

TUsageCounter::TUsageCounter(const TUploadRoot& root, TClientLedger& ledger, TEventLog& events,
                             std::chrono::milliseconds interval)
    : FRootPath(root.Path),
      FStaging(root.Hidden() ? root.PartialFolder : std::string()),
      FLedger(ledger),
      FEvents(events),
      FInterval(interval),
      FThread([this](std::stop_token stop) { Run(stop); }) {}

TUsageCounter::~TUsageCounter() {
  // The stop request ends the wait, but a walk under way does not look at it, so the join lasts
  // until that walk is over.
  FThread.request_stop();
  FWake.notify_all();
  FThread.join();
}

void TUsageCounter::Wake() {
  {
    std::lock_guard lock(FWaitLock);
    FWoken = true;
  }
  FWake.notify_all();
}

void TUsageCounter::Count() {
  std::lock_guard walk(FCounting);
  if (!FLedger.Counting()) return;
  const auto start = std::chrono::steady_clock::now();
  FLedger.BeginCount();
  const TRootUsage usage = CountRootUsage(FRootPath, FStaging);
  FLedger.EndCount(usage);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  FEvents.Log(
      TLogLevel::Debug, "",
      "client usage counted: " + std::to_string(usage.Entries) + " entries in " +
          std::to_string(took.count()) + " ms" +
          (usage.Unreadable > 0 ? ", " + std::to_string(usage.Unreadable) + " folders unreadable"
                                : std::string()));
  if (usage.Unreadable > 0)
    FEvents.Log(TLogLevel::Warning, "",
                "client usage: " + std::to_string(usage.Unreadable) + " folders below " +
                    FRootPath + " could not be read and count nothing");
}

void TUsageCounter::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    try {
      Count();
    } catch (const std::exception& error) {
      FEvents.Log(TLogLevel::Warning, "", std::string("client usage count: ") + error.what());
    }
    std::unique_lock lock(FWaitLock);
    // A Wake during the walk has already set FWoken, so this returns at once; three such calls
    // still give one more walk, since they share the flag.
    FWake.wait_for(lock, stop, FInterval, [this] { return FWoken; });
    FWoken = false;
  }
}

}  // namespace upload
