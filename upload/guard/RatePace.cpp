#include "upload/guard/RatePace.h"

#include <algorithm>
#include <cmath>

namespace upload {

namespace {
// A wait is at least this long (a wake-up costs more than a few bytes' worth
// of waiting) and at most this (a reload's faster rate is seen soon).
constexpr auto kLeastWait = std::chrono::milliseconds(1);
constexpr auto kLongestWait = std::chrono::milliseconds(200);
}  // namespace

std::uint64_t TTokenBucket::Capacity(std::uint64_t rate) {
  return std::max<std::uint64_t>(rate / 10, 8 * 1024);
}

TTokenBucket::TTokenBucket(std::uint64_t rate, TClock::time_point now)
    : FRate(std::max<std::uint64_t>(rate, 1)),
      FTokens(static_cast<double>(Capacity(FRate))),
      FLast(now) {}

void TTokenBucket::SetRate(std::uint64_t rate) {
  std::lock_guard lock(FMutex);
  FRate = std::max<std::uint64_t>(rate, 1);
  FTokens = std::min(FTokens, static_cast<double>(Capacity(FRate)));
}

std::uint64_t TTokenBucket::Rate() const {
  std::lock_guard lock(FMutex);
  return FRate;
}

void TTokenBucket::Refill(TClock::time_point now) {
  if (now <= FLast) return;
  const double seconds = std::chrono::duration<double>(now - FLast).count();
  FTokens = std::min(FTokens + seconds * static_cast<double>(FRate),
                     static_cast<double>(Capacity(FRate)));
  FLast = now;
}

std::uint64_t TTokenBucket::Take(std::uint64_t want, TClock::time_point now,
                                 TClock::duration& wait) {
  std::lock_guard lock(FMutex);
  Refill(now);
  // Bytes are handed out in pieces of at least a quarter of the capacity (or
  // what is wanted, when less): a paced connection makes few calls.
  const double low = static_cast<double>(std::min(want, Capacity(FRate) / 4));
  if (FTokens < low) {
    const double seconds = (low - FTokens) / static_cast<double>(FRate);
    wait = std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(seconds));
    wait = std::clamp<TClock::duration>(wait, kLeastWait, kLongestWait);
    return 0;
  }
  const auto granted = std::min(want, static_cast<std::uint64_t>(FTokens));
  FTokens -= static_cast<double>(granted);
  return granted;
}

void TTokenBucket::GiveBack(std::uint64_t n) {
  std::lock_guard lock(FMutex);
  FTokens = std::min(FTokens + static_cast<double>(n), static_cast<double>(Capacity(FRate)));
}

std::shared_ptr<TTokenBucket> TClientRates::Join(std::string_view name, std::uint64_t rate) {
  if (rate == 0) return nullptr;
  std::lock_guard lock(FMutex);
  if (++FJoins % 1024 == 0)
    std::erase_if(FBuckets, [](const auto& entry) { return entry.second.expired(); });
  // The clients without a name are the one client anonymous, as the
  // quotas have them.
  std::weak_ptr<TTokenBucket>& slot = FBuckets[std::string(name.empty() ? "anonymous" : name)];
  if (auto bucket = slot.lock()) {
    bucket->SetRate(rate);
    return bucket;
  }
  auto bucket = std::make_shared<TTokenBucket>(rate);
  slot = bucket;
  return bucket;
}

std::size_t TClientRates::Size() const {
  std::lock_guard lock(FMutex);
  return static_cast<std::size_t>(std::count_if(
      FBuckets.begin(), FBuckets.end(), [](const auto& entry) { return !entry.second.expired(); }));
}

TRatePace::TRatePace(std::uint64_t maxRate, std::shared_ptr<TTokenBucket> client)
    : FOwn(maxRate > 0 ? std::make_unique<TTokenBucket>(maxRate) : nullptr),
      FClient(std::move(client)) {}

std::uint64_t TRatePace::Grant(std::uint64_t want, int& waitMs) {
  const auto now = TTokenBucket::TClock::now();
  TTokenBucket::TClock::duration wait{};
  std::uint64_t granted = want;
  if (FOwn) granted = FOwn->Take(granted, now, wait);
  if (granted > 0 && FClient) {
    const std::uint64_t shared = FClient->Take(granted, now, wait);
    if (FOwn && shared < granted) FOwn->GiveBack(granted - shared);
    granted = shared;
  }
  if (granted == 0)
    waitMs = static_cast<int>(
        std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
  return granted;
}

void TRatePace::Unused(std::uint64_t n) {
  if (n == 0) return;
  if (FOwn) FOwn->GiveBack(n);
  if (FClient) FClient->GiveBack(n);
}

}  // namespace upload
