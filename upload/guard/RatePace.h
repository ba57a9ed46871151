// The pacing of what clients send (MaxRate, ClientMaxRate): a token bucket
// per connection and one per client that all its connections share. A
// connection's processor asks its TRatePace how many payload bytes it may
// read now before each read; when the answer is none it pauses its
// connection for the time the pace names (a wait on the stop descriptor, so
// a stop ends it), and reads on. The bytes it does not read stay queued in
// the socket, the client's sending slows to the rate as TCP's window closes,
// and the splice path moves the granted lengths as before, without a copy.
//
// A paced connection is never silent by the silence rule's measure: the
// processor waits for bytes only when none are queued, and while it is held
// back bytes are queued.
//
// TTokenBucket: thread-safe; its mutex is held for the arithmetic only,
// never across a wait. TClientRates: owned by the TConnectionGuard, any
// thread. TRatePace: owned by one connection's processor, its thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace upload {

// Bytes per second; 0: no limit.
struct TRateLimits {
  std::uint64_t MaxRate = 0;        // each connection
  std::uint64_t ClientMaxRate = 0;  // all connections of one client name together
  bool operator==(const TRateLimits&) const = default;
};

class TTokenBucket {
 public:
  using TClock = std::chrono::steady_clock;

  // rate: bytes per second, more than 0. The bucket starts full.
  explicit TTokenBucket(std::uint64_t rate, TClock::time_point now = TClock::now());
  TTokenBucket(const TTokenBucket&) = delete;
  TTokenBucket& operator=(const TTokenBucket&) = delete;

  // A reload's new rate, from now on; what the bucket holds stays up to the
  // new capacity.
  void SetRate(std::uint64_t rate);
  std::uint64_t Rate() const;

  // Takes up to want bytes (want > 0) and returns how many; 0 while the
  // bucket holds fewer than its low mark, with wait set to the time until it
  // does.
  std::uint64_t Take(std::uint64_t want, TClock::time_point now, TClock::duration& wait);
  // Bytes taken and not used go back.
  void GiveBack(std::uint64_t n);

  // What a bucket of rate holds when full: a tenth of a second's bytes, and
  // at least 8 KiB, so that a small rate still moves whole pages.
  static std::uint64_t Capacity(std::uint64_t rate);

 private:
  void Refill(TClock::time_point now);

  mutable std::mutex FMutex;
  std::uint64_t FRate;       // guarded by FMutex
  double FTokens;            // guarded by FMutex
  TClock::time_point FLast;  // guarded by FMutex
};

// The buckets of the clients that have connections open, by name ("" and
// "anonymous" are the clients without one, the one client anonymous). A bucket lives as long as
// a connection of its client holds it.
class TClientRates {
 public:
  // The bucket of client name at rate (0: none, nullptr); a bucket that
  // exists already takes the rate, which a reload may have changed.
  std::shared_ptr<TTokenBucket> Join(std::string_view name, std::uint64_t rate);
  // Clients with a bucket now (tests).
  std::size_t Size() const;

 private:
  mutable std::mutex FMutex;
  std::unordered_map<std::string, std::weak_ptr<TTokenBucket>> FBuckets;  // guarded by FMutex
  std::size_t FJoins = 0;  // guarded by FMutex; the expired entries go every so many
};

// One connection's pace: its own bucket (MaxRate) and its client's
// (ClientMaxRate). Empty: no pace, every read as it comes.
class TRatePace {
 public:
  TRatePace() = default;
  TRatePace(std::uint64_t maxRate, std::shared_ptr<TTokenBucket> client);

  bool Paced() const { return FOwn || FClient; }
  // How many of want bytes may be read now (at most want); 0, with waitMs
  // set (at least 1), while neither bucket may give any.
  std::uint64_t Grant(std::uint64_t want, int& waitMs);
  // Of the bytes granted, n were not read: they go back to both buckets.
  void Unused(std::uint64_t n);

 private:
  std::unique_ptr<TTokenBucket> FOwn;
  std::shared_ptr<TTokenBucket> FClient;
};

}  // namespace upload
