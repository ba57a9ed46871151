// The adaptive window's decisions on a simulated clock: a link with a round
// trip and a rate that carries one chunk at a time, and a client that keeps
// the window full and tells the window of every reply.
#include "client/WindowControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "upload/session/Packet.h"

namespace upload::client {
namespace {

using namespace std::chrono_literals;
using TTime = TWindowControl::TTime;

struct TLinkPhase {
  std::chrono::nanoseconds RoundTrip;
  double BytesPerSecond;
  std::chrono::nanoseconds Lasts;
  // A server that syncs: every StallEvery it holds its replies for Stall, and
  // sends them all at once when it is done.
  std::chrono::nanoseconds StallEvery{0}, Stall{0};
  // Every BadEvery-th chunk of the file arrives damaged the first time: it
  // and every chunk in flight behind it come back refused, and go again from
  // it once the last has.
  unsigned BadEvery = 0;
};

struct TOutcome {
  unsigned LeastWindow = kMaxWindow, MostWindow = 0;  // over the last second
  unsigned EndWindow = 0;
  double Utilisation = 0;  // bytes over the last second / what the link carries in it
};

// Runs the phases one after the other; the outcome covers the last second of
// the last phase.
TOutcome Simulate(TWindowControl& window, const std::vector<TLinkPhase>& phases) {
  TTime now{};
  TTime linkFree{};
  struct TInFlight {
    TTime SentAt, Due;
    unsigned Number;
    bool Bad;
  };
  std::deque<TInFlight> inFlight;  // in order
  unsigned next = 1, lastBad = 0;
  TTime end = now;
  for (const TLinkPhase& phase : phases) end += phase.Lasts;
  const TTime lastSecond = end - 1s;
  TOutcome outcome;
  double bytesInLastSecond = 0;
  auto phaseAt = [&](TTime t) {
    TTime phaseEnd{};
    for (const TLinkPhase& phase : phases) {
      phaseEnd += phase.Lasts;
      if (t < phaseEnd) return phase;
    }
    return phases.back();
  };
  for (int steps = 0; now < end && steps < 1000000; ++steps) {
    while (inFlight.size() < window.Window()) {
      const TLinkPhase link = phaseAt(now);
      const auto sending = std::chrono::nanoseconds(
          static_cast<std::int64_t>(kMaxDataSize / link.BytesPerSecond * 1e9));
      linkFree = std::max(now, linkFree) + sending;
      TTime due = linkFree + link.RoundTrip;
      if (link.StallEvery.count() > 0) {
        const auto intoPeriod = due.time_since_epoch() % link.StallEvery;
        if (intoPeriod < link.Stall) due += link.Stall - intoPeriod;
      }
      const bool bad = link.BadEvery > 0 && next % link.BadEvery == 0 && next > lastBad;
      inFlight.push_back({now, due, next++, bad});
    }
    const TInFlight reply = inFlight.front();
    inFlight.pop_front();
    now = reply.Due;
    if (reply.Bad) {
      if (!inFlight.empty()) now = inFlight.back().Due;
      inFlight.clear();
      lastBad = next = reply.Number;
      window.OnResend();
      continue;
    }
    window.OnReply(reply.SentAt, now);
    if (now >= lastSecond) {
      bytesInLastSecond += kMaxDataSize;
      outcome.LeastWindow = std::min(outcome.LeastWindow, window.Window());
      outcome.MostWindow = std::max(outcome.MostWindow, window.Window());
    }
  }
  outcome.EndWindow = window.Window();
  outcome.Utilisation = bytesInLastSecond / phaseAt(end - 1ns).BytesPerSecond;
  return outcome;
}

constexpr double kGbit = 1e9 / 8;
constexpr double kMbit = 1e6 / 8;
// Chunks that a link holds in one round trip.
unsigned ChunksInFlight(double bytesPerSecond, std::chrono::nanoseconds roundTrip) {
  return static_cast<unsigned>(bytesPerSecond * std::chrono::duration<double>(roundTrip).count() /
                               kMaxDataSize);
}

TEST(WindowControlTest, AdaptiveWindowFillsTheLinkWithoutGrowingPastIt) {
  struct TCase {
    const char* Name;
    std::vector<TLinkPhase> Phases;
    unsigned LeastWindow, MostWindow;  // allowed over the last second
    double Utilisation = 0.95;         // at least
  } cases[] = {
      // The ends themselves are the queue: more chunks only wait longer.
      {"loopback", {{50us, 1.3e9, 3s}}, kMinAutoWindow, kMinAutoWindow},
      {"a round trip shorter than sending a chunk",
       {{100us, 1.3e9, 3s}},
       kMinAutoWindow,
       kMinAutoWindow},
      // Replies come in bursts a moment apart after each sync; the server's
      // rate over time is what counts.
      {"loopback to a server that syncs",
       {{100us, 1.3e9, 3s, 20ms, 6ms}},
       kMinAutoWindow,
       kMinAutoWindow,
       0.6},
      // A link that holds a few chunks still grows the window.
      {"5 ms at 1 Gbit/s", {{5ms, kGbit, 3s}}, 6, 16},
      {"LAN, 2 ms at 1 Gbit/s", {{2ms, kGbit, 3s}}, 6, 12},
      {"50 ms at 1 Gbit/s", {{50ms, kGbit, 4s}}, ChunksInFlight(kGbit, 50ms), 2 * 33},
      {"100 ms at 200 Mbit/s",
       {{100ms, 200 * kMbit, 6s}},
       ChunksInFlight(200 * kMbit, 100ms),
       2 * 13},
      // 512 chunks would fill it; 256 carry half.
      {"80 ms at 10 Gbit/s: the cap", {{80ms, 10 * kGbit, 4s}}, kMaxWindow, kMaxWindow, 0.48},
      // The rate drops to a fifth: replies come back slower, the window shrinks.
      {"50 ms, 1 Gbit/s then 200 Mbit/s",
       {{50ms, kGbit, 3s}, {50ms, 200 * kMbit, 5s}},
       ChunksInFlight(200 * kMbit, 50ms),
       3 * 7},
      // The link's rate rises fivefold: two quiet rounds and it doubles again.
      {"50 ms, 200 Mbit/s then 1 Gbit/s",
       {{50ms, 200 * kMbit, 3s}, {50ms, kGbit, 4s}},
       ChunksInFlight(kGbit, 50ms),
       2 * 33},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TWindowControl window = TWindowControl::Adaptive();
    EXPECT_EQ(window.Window(), kMinAutoWindow);
    const TOutcome outcome = Simulate(window, c.Phases);
    EXPECT_GE(outcome.LeastWindow, c.LeastWindow);
    EXPECT_LE(outcome.MostWindow, c.MostWindow);
    EXPECT_GE(outcome.Utilisation, c.Utilisation);
  }
}

TEST(WindowControlTest, ChunksSentAgainDoNotReadAsASlowerLink) {
  // A LAN (the link holds a chunk or two, the window 8) with a damaged chunk
  // in every 200: the pause while the chunks behind it come back refused and
  // go again is no time per chunk of the link's, and the refill is no round.
  TWindowControl window = TWindowControl::Adaptive();
  const TOutcome outcome = Simulate(window, {{2ms, kGbit, 3s, 0ns, 0ns, 200}});
  EXPECT_GE(outcome.LeastWindow, 6u);
  EXPECT_LE(outcome.MostWindow, 12u);
}

TEST(WindowControlTest, FixedWindowStaysWhereItWasPut) {
  // The link holds 32 chunks: a window of 256 keeps the rest waiting.
  struct TCase {
    unsigned Fixed;
    double LeastQueued, MostQueued;
  } cases[] = {{1, 0, 0.5}, {4, 0, 0.5}, {256, 100, 230}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Fixed);
    TWindowControl window = TWindowControl::Fixed(c.Fixed);
    const TOutcome outcome = Simulate(window, {{50ms, kGbit, 2s}});
    EXPECT_EQ(outcome.LeastWindow, c.Fixed);
    EXPECT_EQ(outcome.MostWindow, c.Fixed);
    const TWindowStats stats = window.Stats();
    EXPECT_GE(stats.Rounds, 4u);
    EXPECT_EQ(stats.MeanWindow, c.Fixed);
    EXPECT_EQ(stats.PeakWindow, c.Fixed);
    EXPECT_GE(stats.MeanQueued, c.LeastQueued);
    EXPECT_LE(stats.MeanQueued, c.MostQueued);
  }
  EXPECT_EQ(TWindowControl::Fixed(0).Window(), 1u);
  EXPECT_EQ(TWindowControl::Fixed(1000).Window(), kMaxWindow);
}

}  // namespace
}  // namespace upload::client
