// TWindowControl: how many chunks one upload keeps in flight, fixed or
// adapted to the link as the replies come back.
//
// The adaptive window works in rounds of one round trip: a round ends when the
// reply comes back for the first chunk sent after the round began. From the
// shortest round trip of the round and the shortest ever seen (the link's own,
// with nothing queued), it estimates how many chunks wait in queues:
//
//   queued = window * (1 - shortest ever / shortest of the round)
//
// which is the shortfall of the throughput the window would give on an idle
// link (window / shortest ever) against what it gets (window / this round's),
// counted in chunks. While nothing queues, more chunks in flight mean more
// throughput: the window doubles each round, or grows fourfold while not even
// half the lower bound below queues, so that a link of 50 ms at 1 Gbit/s (32
// chunks) is full a round trip sooner. Growing past what the link holds costs
// no throughput, only replies that come back later, and the next round takes
// it back. Once chunks queue, throughput no longer rises with the window and
// replies come back slower: the window drops to what the link holds plus a
// little, then moves by one chunk per round to keep between
// max(kQueuedLow, window / 8) and max(kQueuedHigh, window / 4) chunks queued
// (on a fast link a chunk is a millisecond or two, and the jitter of a loaded
// machine alone looks like a few of them). When round trips grow (a slower
// link, other traffic), the window shrinks with them; two rounds in a row
// without a queue start the growth again.
//
// The lower bound is 4 chunks at least: on a LAN (2 ms at 1 Gbit/s, a link
// that holds one or two chunks) a window of 8 measured 0.93 of the plain
// stream and one that kept 1 to 3 chunks queued 0.82, as the gaps between a
// reply and the next chunk leave the link idle unless a few chunks wait.
//
// The window stays between kMinAutoWindow and kMaxWindow. On loopback, and on
// any link whose round trip is shorter than sending a chunk or two, the ends
// themselves are the queue: a reply comes back before the next chunk has
// left, and more chunks in flight only wait in the socket buffers and the
// server. The queue estimate alone settled at 6 to 8 chunks there, which on a
// 2-core machine ran at 0.79 of a window of 4 (1.5 MB in flight instead of
// 0.8 MB, out of the caches). So when the shortest round trip is less than
// kShortLinkChunks times the mean spacing of the replies (the slower end's
// time per chunk), the window stays at kMinAutoWindow. The mean, not the least
// spacing of a round: a server that holds its replies while it syncs sends
// them in bursts microseconds apart, and the least spacing then let the
// window grow to 6 to 9 chunks on loopback (peaks of 60 to 76).
//
// After a bad chunk (rpChunkBad) the chunks in flight come back refused and
// go again, and no good reply comes for a round trip or more. Counted as a
// gap between replies, that pause reads as a slow end: on a simulated LAN
// (2 ms at 1 Gbit/s, a window of 8) with a damaged chunk in every 200, each
// resend dropped the window to 4 and sent it up to 16 before it settled
// again. OnResend drops the gap, and voids the round under way (it would end
// on the chunk sent again into an empty link); the window then stays at 8.
//
// A plain value owned by one upload; used by that upload's thread only. Times
// come from the caller, so that a test can drive it on a simulated clock.
#pragma once

#include <chrono>

namespace upload::client {

// Where the adaptive window starts, and the least it goes down to. A 512 MiB
// upload to upload-serverd on loopback, medians of two series of ten runs:
// 593 and 576 ms with 1 chunk in flight, 374 and 418 ms with 2, 363 and 435 ms
// with 4, 399 and 421 ms with 8. One chunk at a time leaves both ends waiting
// for each other; from 2 on the differences are noise on loopback.
inline constexpr unsigned kMinAutoWindow = 4;
inline constexpr unsigned kMaxWindow = 256;

// What a window did over one upload, for the run's report: the window in
// chunks (the mean over its rounds, the largest, the last) and the chunks it
// estimated to wait in queues (the mean over its rounds).
struct TWindowStats {
  unsigned Rounds = 0;
  double MeanWindow = 0;
  unsigned PeakWindow = 0;
  unsigned LastWindow = 0;
  double MeanQueued = 0;
};

class TWindowControl {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  // A window that stays at window chunks (1 to kMaxWindow).
  static TWindowControl Fixed(unsigned window);
  // A window that starts at kMinAutoWindow and follows the link.
  static TWindowControl Adaptive();

  unsigned Window() const { return FWindow; }
  bool IsAdaptive() const { return FAdaptive; }

  // The reply to a chunk sent at sentAt came back at now.
  void OnReply(TTime sentAt, TTime now);
  // The chunks in flight were answered rpChunkBad and go again: the pause
  // until the next reply says nothing of the link, and the round under way
  // is void. The next reply starts a new round.
  void OnResend();

  // Chunks the window estimates to be waiting in queues, after the last round.
  double Queued() const { return FQueued; }
  // Rounds are counted for a fixed window too: what it kept queued.
  TWindowStats Stats() const;

  // Queue bounds in chunks that the window keeps between.
  static constexpr double kQueuedLow = 4.0;
  static constexpr double kQueuedHigh = 6.0;
  // A link whose round trip with nothing queued is shorter than sending this
  // many chunks keeps the window at kMinAutoWindow.
  static constexpr int kShortLinkChunks = 2;
  // How many gaps between replies the spacing's moving mean weighs.
  static constexpr int kSpacingGaps = 64;

 private:
  using TDuration = std::chrono::steady_clock::duration;

  TWindowControl(unsigned window, bool adaptive) : FWindow(window), FAdaptive(adaptive) {}
  void EndRound();

  unsigned FWindow;
  bool FAdaptive;
  bool FDoubling = true;  // no queue seen yet, or two quiet rounds in a row
  unsigned FQuietRounds = 0;
  TTime FRoundStart = TTime::min();  // the first reply ends the first round
  TDuration FRoundShortest = TDuration::max();
  TDuration FShortest = TDuration::max();
  // The mean time between replies over the last kSpacingGaps or so, in
  // seconds, and how many gaps it has seen: the slower end's time per chunk.
  TTime FLastReply = TTime::min();
  double FSpacing = 0;
  unsigned FGaps = 0;
  double FQueued = 0;
  unsigned FRounds = 0;
  double FWindowSum = 0;
  double FQueuedSum = 0;
  unsigned FPeak = 0;
};

}  // namespace upload::client
