// The expiry of hidden partial uploads: a thread that, at its start and then
// once per interval (a minute), removes the staged partials whose last write
// is older than PartialExpiry and that no connection holds, with their
// records. The staged file's lock decides, so a partial that a connection of
// this or another instance on the shared file system writes is never taken.
// Each removal is one event line, "expired: PATH, N bytes, idle T", and one
// count (upload_partials_expired_total), and its bytes leave its client's
// usage (ClientLedger.h); every pass sets the gauge of staged partials. With an expiry of 0 it only
// counts.
//
// Owned by main; the thread is its own and is joined when it is destroyed.
// SetExpiry may be called from any thread.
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

inline constexpr std::chrono::milliseconds kSweepInterval{60000};

class TPartialSweeper {
 public:
  // root: its Path and PartialFolder; expirySeconds: 0 for never; clients:
  // where a removal is taken off its client's usage (may be null; outlives
  // the sweeper).
  TPartialSweeper(const TUploadRoot& root, TEventLog& events, std::int64_t expirySeconds,
                  std::chrono::milliseconds interval = kSweepInterval,
                  TClientLedger* clients = nullptr);
  ~TPartialSweeper();
  TPartialSweeper(const TPartialSweeper&) = delete;
  TPartialSweeper& operator=(const TPartialSweeper&) = delete;

  void SetExpiry(std::int64_t seconds) { FExpiry.store(seconds, std::memory_order_relaxed); }
  // One pass, on the caller's thread: returns how many were removed.
  std::size_t Sweep();
  // How many passes have ended (tests wait for one).
  std::uint64_t Passes() const { return FPasses.load(); }

 private:
  void Run(std::stop_token stop);

  const std::string FRootPath;
  const std::string FFolder;
  TEventLog& FEvents;
  std::atomic<std::int64_t> FExpiry;
  const std::chrono::milliseconds FInterval;
  TClientLedger* const FClients;  // may be null
  std::atomic<std::uint64_t> FPasses{0};
  std::uint64_t FStagedShown = 0;  // what the gauge holds from this sweeper; guarded by FSweeping
  std::mutex FSweeping;            // one pass at a time
  std::mutex FWaitLock;
  std::condition_variable_any FWake;
  std::jthread FThread;  // last: it starts once the rest is made
};

}  // namespace upload
