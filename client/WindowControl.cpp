#include "client/WindowControl.h"

#include <algorithm>
#include <cmath>

namespace upload::client {

TWindowControl TWindowControl::Fixed(unsigned window) {
  return TWindowControl(std::clamp(window, 1u, kMaxWindow), false);
}

TWindowControl TWindowControl::Adaptive() {
  return TWindowControl(kMinAutoWindow, true);
}

void TWindowControl::OnReply(TTime sentAt, TTime now) {
  const TDuration roundTrip = std::max(now - sentAt, TDuration(1));
  FRoundShortest = std::min(FRoundShortest, roundTrip);
  FShortest = std::min(FShortest, roundTrip);
  // The spacing of the replies: how long the slower end takes per chunk.
  if (FLastReply != TTime::min()) {
    const double gap = std::chrono::duration<double>(now - FLastReply).count();
    // The plain mean of the first kSpacingGaps gaps, a moving one after.
    ++FGaps;
    FSpacing += (gap - FSpacing) / std::min(FGaps, unsigned{kSpacingGaps});
  }
  FLastReply = now;
  if (FRoundStart == TTime::max()) {
    // The first reply after a resend: a round starts here.
    FRoundStart = now;
    FRoundShortest = TDuration::max();
    return;
  }
  // The first chunk sent after the round began has come back: one round trip.
  if (sentAt >= FRoundStart) {
    EndRound();
    FRoundStart = now;
    FRoundShortest = TDuration::max();
  }
}

void TWindowControl::OnResend() {
  FLastReply = TTime::min();
  FRoundStart = TTime::max();
  FRoundShortest = TDuration::max();
}

TWindowStats TWindowControl::Stats() const {
  if (FRounds == 0) return {0, double(FWindow), FWindow, FWindow, 0};
  return {FRounds, FWindowSum / FRounds, FPeak, FWindow, FQueuedSum / FRounds};
}

void TWindowControl::EndRound() {
  const double ratio = std::chrono::duration<double>(FShortest).count() /
                       std::chrono::duration<double>(FRoundShortest).count();
  FQueued = FWindow * (1.0 - ratio);
  ++FRounds;
  FWindowSum += FWindow;
  FQueuedSum += FQueued;
  FPeak = std::max(FPeak, FWindow);
  if (!FAdaptive) return;
  if (FGaps < kMinAutoWindow ||
      std::chrono::duration<double>(FShortest).count() < FSpacing * kShortLinkChunks) {
    // A chunk comes back before the next has left: the link holds less than
    // kShortLinkChunks, and more in flight would only queue in the socket
    // buffers and the server, where it costs cache misses and no rate. Until
    // a window's worth of replies has come, the spacing is not known yet.
    FWindow = kMinAutoWindow;
    FDoubling = true;
    FQuietRounds = 0;
    return;
  }
  auto clamped = [](double window) {
    return static_cast<unsigned>(
        std::clamp(std::lround(window), long{kMinAutoWindow}, long{kMaxWindow}));
  };
  const double low = std::max(kQueuedLow, FWindow / 8.0);
  const double high = std::max(kQueuedHigh, FWindow / 4.0);
  if (FDoubling) {
    if (FQueued < low) {
      // Nothing queues at all: the link holds far more; four times as many.
      FWindow = clamped((FQueued < low / 2 ? 4.0 : 2.0) * FWindow);
    } else {
      // What the link holds, and a little more to keep it busy.
      FDoubling = false;
      FQuietRounds = 0;
      FWindow = clamped(FWindow - FQueued + (low + high) / 2);
    }
    return;
  }
  if (FQueued < low) {
    FWindow = clamped(FWindow + 1.0);
    if (++FQuietRounds >= 2) FDoubling = true;
  } else {
    FQuietRounds = 0;
    if (FQueued > high) FWindow = clamped(FWindow - std::ceil((FQueued - high) / 2));
  }
}

}  // namespace upload::client
