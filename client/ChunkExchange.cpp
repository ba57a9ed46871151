// TUpload's chunk exchange: the chunks from the offset on, the window of them
// in flight, their replies, and the chunks sent again after rpChunkBad.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "client/Upload.h"
#include "upload/base/Crc32c.h"

namespace upload::client {

namespace {
// What CheckStart reads at a time, and how often it pings while it reads.
constexpr std::size_t kStartBlock = 1 << 20;
constexpr auto kStartPingEvery = std::chrono::milliseconds(500);
}  // namespace

// Chunk numbers start at 1, and n must not pass FFinal, or the subtraction wraps below zero. Every
// chunk but the last is kMaxDataSize bytes; the last holds the rest, so 10 bytes beyond two full
// chunks make ChunkSize(3) equal 10.
std::uint32_t TUpload::ChunkSize(std::uint32_t n) const {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxDataSize, FLength - ChunkStart(n)));
}

std::uint64_t TUpload::ChunkStart(std::uint32_t n) const {
  // Widened to 64 bits before the multiplication, as the product can pass 4 GiB in a large file.
  return FOffset + std::uint64_t{n - 1} * kMaxDataSize;
}

std::uint32_t TUpload::FileCheck() const {
  if (!Agrees(kExtFileChecks)) return 0;
  // A stored check wins because SendChunks then skips CheckStart, so on a continued upload
  // FFileCrc would lack the bytes before FOffset.
  return FStoredCrc ? *FStoredCrc : FFileCrc;
}

void TUpload::ThrowEndedEarly(const TConnectionEnded& e) const {
  throw TConnectionEnded(
      "the connection ended early, after " + std::to_string(FOffset + FAcknowledgedBytes) + " of " +
      std::to_string(FLength) + " bytes (run the same command again to continue): " + e.what());
}

void TUpload::ThrowRefusedEarly(const TRefused& e) const {
  throw TRefused(e.Reason(), e.Limit(),
                 "refused by the server after " + std::to_string(FOffset + FAcknowledgedBytes) +
                     " of " + std::to_string(FLength) + " bytes",
                 AfterRefusal(e.Reason()));
}

// Loops because a read may give fewer bytes than asked; only a read of 0 counts as the end of the
// file. endsAt is set only when the result is false, and into must already hold ChunkSize(n)
// bytes.
bool TUpload::ReadChunk(std::uint32_t n, std::vector<std::uint8_t>& into, std::uint64_t& endsAt) {
  const std::uint32_t size = ChunkSize(n);
  const std::uint64_t at = ChunkStart(n);
  std::uint32_t have = 0;
  while (have < size) {
    const std::size_t got = FSource->ReadAt(into.data() + have, size - have, at + have);
    if (got == 0) {
      endsAt = at + have;
      return false;
    }
    have += static_cast<std::uint32_t>(got);
  }
  return true;
}

void TUpload::CheckStart(const TProgressFn& reading) {
  // Read while the connection waits: a ping now and then keeps the server
  // from ending it as silent. Their replies come before the chunks'.
  std::vector<std::uint8_t> block(
      static_cast<std::size_t>(std::min<std::uint64_t>(kStartBlock, FOffset)));
  auto lastSent = std::chrono::steady_clock::now();
  std::uint32_t crc = 0;
  for (std::uint64_t at = 0; at < FOffset;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), FOffset - at));
    const std::size_t got = FSource->ReadAt(block.data(), want, at);
    if (got == 0)
      throw TError("the file ended at byte " + std::to_string(at) + " of " +
                   std::to_string(FLength) + ": it changed while it was sent");
    crc = Crc32c(block.data(), got, crc);
    at += got;
    if (reading) reading(at);
    // The clock is looked at only between blocks, so a single slow read can stretch the gap
    // between pings.
    if (std::chrono::steady_clock::now() - lastSent >= kStartPingEvery) {
      KeepAlive();
      lastSent = std::chrono::steady_clock::now();
    }
  }
  // The check of bytes 0 to FOffset becomes the starting value that SendChunk extends chunk by
  // chunk.
  FFileCrc = crc;
}

void TUpload::SendChunks(TFile& source, std::uint64_t offset, std::uint64_t length,
                         TWindowControl& window, TPacing pacing, const TProgressFn& progress,
                         const TFileCheck& check) {
  FSource = &source;
  FOffset = offset;
  FLength = length;
  // Rounds up, so one byte more than a full chunk makes two chunks. The first test keeps the
  // unsigned subtraction from wrapping when nothing is left to send.
  const std::uint64_t chunks =
      offset >= length ? 0 : (length - offset + kMaxDataSize - 1) / kMaxDataSize;
  if (chunks > std::numeric_limits<std::uint32_t>::max())
    throw TError("the file has " + std::to_string(length) +
                 " bytes: more chunks than a chunk number counts");
  FFinal = static_cast<std::uint32_t>(chunks);
  FPacing = pacing;
  // FReadAhead 0 means that no chunk is held ahead, which is unambiguous as chunk numbers start at
  // 1.
  FSent = FAcknowledged = FReadAhead = 0;
  FAcknowledgedBytes = 0;
  FEndSent = false;
  FWindow = &window;
  FProgress = progress;
  FStoredCrc = check.Stored;
  FFileCrc = 0;
  FBadChunk = FResends = 0;
  try {
    if (Agrees(kExtFileChecks) && !FStoredCrc && offset > 0) CheckStart(check.Reading);
    if (FFinal == 0) {
      // With no bytes left, Ahead still has to send its cmdEndFile here, because Pump is never
      // reached; with NextChunk nothing is sent.
      if (pacing == TPacing::Ahead) {
        Send(cmdEndFile, 0, 0, nullptr, 0, FileCheck());
        FEndSent = true;
      }
      return;
    }

    // The chunk areas grow to the largest chunk of this upload: a small file
    // does not zero and fault in two whole chunks.
    const auto largest =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, kMaxDataSize));
    if (FChunk.size() < largest) FChunk.resize(largest);
    // Both areas need the same size, since SendChunk swaps them.
    if (FNextChunk.size() < largest) FNextChunk.resize(largest);

    if (pacing == TPacing::NextChunk) {
      Send(cmdNextChunk, 0, FFinal);
      const THeader first = Expect("cmdNextChunk", rpSendChunk);
      if (first.Param1 != 1 || first.Param2 != FFinal)
        throw TError("a reply that does not fit: cmdNextChunk 0 of " + std::to_string(FFinal) +
                     " was answered by rpSendChunk " + std::to_string(first.Param1) + " of " +
                     std::to_string(first.Param2));
    }
    Pump();
  } catch (const TConnectionEnded& e) {
    ThrowEndedEarly(e);
  } catch (const TRefused& e) {
    ThrowRefusedEarly(e);
  }
}

void TUpload::Pump() {
  // Each round fills the window, reads one chunk ahead, then waits for one reply. With a window of
  // 4 and 10 chunks, 1 to 4 go out, 5 is read, and the reply to 1 lets 5 go. After a bad chunk
  // FSent is lower again, and the same loop sends the chunks anew.
  for (;;) {
    while (FSent < FFinal && FSent - FAcknowledged < FWindow->Window()) SendChunk(FSent + 1);
    if (FSent == FFinal) {
      if (FPacing == TPacing::NextChunk) {
        if (FAcknowledged == FFinal) return;
      } else {
        // The server takes requests in order: it completes the file only
        // after every chunk before this request has been written.
        Send(cmdEndFile, 0, 0, nullptr, 0, FileCheck());
        // Returns with the replies to the chunks in flight still unread, up to a window of them.
        FEndSent = true;
        return;
      }
    } else if (FReadAhead != FSent + 1) {
      // The next chunk is read while the server takes the ones in flight; a
      // file that ends early is reported when that chunk is due.
      std::uint64_t endsAt = 0;
      // On failure FReadAhead stays as it was, so SendChunk reads the chunk again itself and
      // throws there.
      if (ReadChunk(FSent + 1, FNextChunk, endsAt)) FReadAhead = FSent + 1;
    }
    ReadChunkReply();
  }
}

void TUpload::SendChunk(std::uint32_t n) {
  std::uint64_t endsAt = 0;
  if (FReadAhead == n)
    std::swap(FChunk, FNextChunk);
  else if (!ReadChunk(n, FChunk, endsAt))
    throw TError("the file ended at byte " + std::to_string(endsAt) + " of " +
                 std::to_string(FLength) + ": it changed while it was sent");
  // After the swap FNextChunk holds an older chunk's bytes, so it must not count as read ahead.
  FReadAhead = 0;
  const std::uint32_t size = ChunkSize(n);
  const bool checked = Agrees(kExtChunkChecks | kExtFileChecks);
  // Computed once for two uses: the chunk's own check in the request, and the file's check, which
  // is combined from it without reading the bytes twice.
  const std::uint32_t crc = checked ? Crc32c(FChunk.data(), size) : 0;
  Send(cmdChunk, n, FFinal, FChunk.data(), size, Agrees(kExtChunkChecks) ? crc : 0);
  FSentAt[n % kMaxWindow] = FClock();
  // Kept from before this chunk is added, so that Rewind can take the chunk and those behind it
  // out again. The slots are reused in a ring, which works while at most kMaxWindow chunks are
  // unanswered.
  FCrcBefore[n % kMaxWindow] = FFileCrc;
  if (checked) FFileCrc = Crc32cCombine(FFileCrc, crc, size);
  FSent = n;
}

void TUpload::ReadChunkReply() {
  // Replies carry no request number of their own; they are matched by order, so the next one
  // belongs to the oldest unanswered chunk.
  const std::uint32_t n = FAcknowledged + 1;
  const THeader reply = NextReply();
  if (reply.Command == rpChunkBad && Agrees(kExtChunkChecks)) {
    Rewind(n, reply);
    return;
  }
  // A good reply asks for the following chunk: of 3 chunks, chunk 1 is answered by rpSendChunk 2
  // of 3, and chunk 3 by rpAllReceived.
  const bool fits =
      n < FFinal ? reply.Command == rpSendChunk && reply.Param1 == n + 1 && reply.Param2 == FFinal
                 : reply.Command == rpAllReceived;
  if (!fits)
    throw TError("a reply that does not fit: cmdChunk " + std::to_string(n) + " of " +
                 std::to_string(FFinal) + " was answered by " + ReplyName(reply.Command) +
                 (reply.Command == rpSendChunk
                      ? " " + std::to_string(reply.Param1) + " of " + std::to_string(reply.Param2)
                      : std::string()));
  FWindow->OnReply(FSentAt[n % kMaxWindow], FClock());
  FAcknowledged = n;
  FAcknowledgedBytes += ChunkSize(n);
  if (FProgress) FProgress(FAcknowledgedBytes);
}

void TUpload::Rewind(std::uint32_t n, const THeader& reply) {
  const std::uint64_t from = JoinWords(reply.Param3, reply.Param5);
  if (reply.Param1 != n || reply.Param2 != FFinal || from != ChunkStart(n))
    throw TError("a reply that does not fit: cmdChunk " + std::to_string(n) + " of " +
                 std::to_string(FFinal) + " was answered by rpChunkBad (21) " +
                 std::to_string(reply.Param1) + " of " + std::to_string(reply.Param2) +
                 " from byte " + std::to_string(from) + " instead of byte " +
                 std::to_string(ChunkStart(n)));
  // Counts failures of the same chunk in a row; another chunk starts again at 1. Bad replies for
  // 5, 5 and 7 give 1, 2 and 1.
  FResends = n == FBadChunk ? FResends + 1 : 1;
  FBadChunk = n;
  if (FResends > kMaxChunkResends)
    throw TError("chunk " + std::to_string(n) + " of " + std::to_string(FFinal) +
                 " arrived damaged " + std::to_string(FResends) +
                 " times (the server's check of its bytes failed each time): something on the "
                 "way damages the data" +
                 kContinueLater);
  // The server answers every chunk behind it the same way, and drops a
  // cmdEndFile that went behind them.
  for (std::uint32_t m = n + 1; m <= FSent; ++m) {
    // These replies must be read off now, or they would be taken for answers to the chunks sent
    // again. With chunk 3 bad and 6 sent, that is three replies, for 4, 5 and 6.
    const THeader behind = NextReply();
    if (behind.Command != rpChunkBad || behind.Param1 != m)
      throw TError("a reply that does not fit: cmdChunk " + std::to_string(m) + " of " +
                   std::to_string(FFinal) + ", behind a bad chunk " + std::to_string(n) +
                   ", was answered by " + ReplyName(behind.Command) + " " +
                   std::to_string(behind.Param1) + " instead of rpChunkBad (21) " +
                   std::to_string(m));
  }
  // Equals FAcknowledged again, so nothing counts as in flight and Pump goes on with chunk n.
  FSent = n - 1;
  // The chunk held ahead lies behind n, so it is dropped and read again when its turn comes.
  FReadAhead = 0;
  // Lets the end request go out once more after the repeated chunks.
  FEndSent = false;
  FFileCrc = FCrcBefore[n % kMaxWindow];
  FWindow->OnResend();
}

}  // namespace upload::client
