#include "upload/server/PartialSweeper.h"

#include "upload/base/Error.h"
#include "upload/files/FolderUsage.h"
#include "upload/files/PartialStore.h"
#include "upload/files/PosixFile.h"
#include "upload/metrics/Metrics.h"

namespace upload {

TPartialSweeper::TPartialSweeper(const TUploadRoot& root, TEventLog& events,
                                 std::int64_t expirySeconds, std::chrono::milliseconds interval,
                                 TClientLedger* clients)
    : FRootPath(root.Path),
      FFolder(root.PartialFolder),
      FEvents(events),
      FExpiry(expirySeconds),
      FInterval(interval),
      FClients(clients),
      FThread([this](std::stop_token stop) { Run(stop); }) {}

TPartialSweeper::~TPartialSweeper() {
  FThread.request_stop();
  FWake.notify_all();
  // Joined before the gauge is touched: the thread can then no longer change FStagedShown, which
  // is read here without FSweeping.
  FThread.join();
  // The gauge counts staged partials of a running sweep only.
  Metrics().PartialsStaged.Sub(FStagedShown);
}

void TPartialSweeper::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    try {
      Sweep();
    } catch (const std::exception& error) {
      FEvents.Log(TLogLevel::Warning, "", std::string("partial expiry: ") + error.what());
    }
    std::unique_lock lock(FWaitLock);
    // The predicate never holds, so only a stop or the interval ends the wait; a new expiry takes
    // effect with the next pass.
    FWake.wait_for(lock, stop, FInterval, [] { return false; });
  }
}

std::size_t TPartialSweeper::Sweep() {
  std::lock_guard pass(FSweeping);
  const std::int64_t limit = FExpiry.load(std::memory_order_relaxed);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  auto staged = partials::ListStaged(FFolder);
  std::size_t removed = 0;
  if (limit > 0) {
    for (auto& partial : staged) {
      // One partial that cannot be looked after (its record cannot be
      // written) does not end the pass for the others.
      try {
        if (!partials::RemoveIfIdle(partial, now, limit)) continue;
      } catch (const TError& error) {
        FEvents.Log(TLogLevel::Warning, "", std::string("partial expiry: ") + error.what());
        continue;
      }
      ++removed;
      Metrics().PartialsExpired.Add();
      const std::string path =
          partial.HasRecord ? FRootPath + "/" + partial.Record.Target : partial.StagedPath;
      // Its bytes leave its client's usage, and the file it would have
      // become, where its name holds none (as the count takes it).
      if (FClients && partial.HasRecord)
        FClients->Settle(TopEntryOf(partial.Record.Target),
                         -static_cast<std::int64_t>(partial.Bytes),
                         posixfs::FileLength(path.c_str()) ? 0 : -1);
      FEvents.Log(TLogLevel::Info, "",
                  "expired: " + path + ", " + std::to_string(partial.Bytes) + " bytes, idle " +
                      FormatIdle(now - partial.LastWrite));
    }
    partials::RemoveOrphanRecords(FFolder, now, limit);
  }
  // The gauge moves by the difference, so that it stays a sum if another
  // sweeper (a second server in one process) counts too.
  const std::uint64_t count = staged.size() - removed;
  Metrics().PartialsStaged.Add(count - FStagedShown);
  FStagedShown = count;
  FPasses.fetch_add(1);
  return removed;
}

}  // namespace upload
