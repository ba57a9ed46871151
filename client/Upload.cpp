/*
 * Drives one upload over a TClientConnection: it opens the file on the server, sends its chunks
 * through a sliding window, and waits for the close that proves completion. BeginFile or Open
 * comes first, then SendChunks, then EndFile. Replies are matched to requests by their order, so
 * they are read through NextReply, which first takes off the acknowledgements owed to KeepAlive.
 * FSent, FAcknowledged and FFinal, numbered from 1, say which chunks are in flight; they outlive
 * SendChunks because with TPacing::Ahead EndFile collects the last replies.
 */
#include "client/Upload.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace upload::client {

namespace {

constexpr const char* kResetAfterEndFile =
    "the server could not complete the upload: it reset the connection after cmdEndFile";
constexpr const char* kContinueLater =
    " (what arrived stays on the server; run the same command again to continue)";

// "10 s", "0.3 s".
std::string FormatWait(int ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                        : std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}
}  // namespace

TUpload::TUpload(TClientConnection& connection, TClockFn clock)
    : FConnection(connection), FClock(std::move(clock)) {}

void TUpload::Send(std::uint16_t command, std::uint32_t param1, std::uint32_t param2,
                   const void* payload, std::uint32_t dataSize) {
  FConnection.SendRequest(
      {.Command = command, .Param1 = param1, .Param2 = param2, .DataSize = dataSize}, payload);
}

// While pings are owed, each reply read is taken as the acknowledgement of one and dropped: after
// two KeepAlive calls and a cmdMakeDir, the third reply is returned. This holds only if the pings
// were sent before the request now being answered.
THeader TUpload::NextReply() {
  for (;;) {
    const THeader reply = FConnection.ReadReply();
    if (FPendingPings == 0) return reply;
    --FPendingPings;
    if (reply.Command != rpPingAck)
      throw TError("a reply that does not fit: cmdPing was answered by " +
                   ReplyName(reply.Command) + " instead of " + ReplyName(rpPingAck));
  }
}

THeader TUpload::Expect(const char* request, std::uint16_t expected) {
  const THeader reply = NextReply();
  if (reply.Command != expected)
    throw TError(std::string("a reply that does not fit: ") + request + " was answered by " +
                 ReplyName(reply.Command) + " instead of " + ReplyName(expected));
  return reply;
}

void TUpload::Ping() {
  Send(cmdPing);
  Expect("cmdPing", rpPingAck);
}

void TUpload::MakeDir(std::string_view dir) {
  SendMakeDir(dir);
  ExpectDirReady();
}

std::vector<bool> TUpload::MakeDirs(const std::vector<std::string>& dirs) {
  // Checked before the first request goes out: a bad name found later would throw with replies
  // still unread, and the next read would take them for its own.
  for (const std::string& dir : dirs) CheckShortString(dir, "a folder name");
  std::vector<bool> made;
  made.reserve(dirs.size());
  std::size_t sent = 0;
  // made also counts the replies, so sent - made.size() folders are in flight. With a limit of 4
  // and six folders, four requests go out, then one more after each reply until all six are sent.
  while (made.size() < dirs.size()) {
    while (sent < dirs.size() && sent - made.size() < kMaxWindow) SendMakeDir(dirs[sent++]);
    try {
      ExpectDirReady();
      made.push_back(true);
    } catch (const TDirFailed&) {
      made.push_back(false);
    }
  }
  return made;
}

TFileReady TUpload::BeginFile(const TBeginFile& file) {
  SendBeginFile(file);
  return ExpectFileReady(file.Length);
}

TFileReady TUpload::Open(std::optional<std::string_view> dir, const TBeginFile& file) {
  SendOpen(dir, file);
  return ReadOpen();
}

void TUpload::SendOpen(std::optional<std::string_view> dir, const TBeginFile& file) {
  if (dir) CheckShortString(*dir, "a folder name");
  CheckShortString(file.Name, "a file name");
  {
    // The requests leave as one segment, so that the server's thread wakes
    // once for all of them; it answers them in turn.
    struct THold {
      // Lifts the hold if a send throws; a connection left holding would keep later requests back.
      TClientConnection& Connection;
      ~THold() { Connection.HoldRequests(false); }
    } hold{FConnection};
    FConnection.HoldRequests(true);
    Send(cmdPing);
    if (dir) SendMakeDir(*dir);
    // Lifted before the last request, not after it, because it is that send that pushes out the
    // held ones.
    FConnection.HoldRequests(false);
    SendBeginFile(file);
  }
  FOpenWithDir = dir.has_value();
  FOpenLength = file.Length;
}

// Reads the replies in the order SendOpen sent the requests. With a folder and two pings since,
// they are rpPingAck, rpDirReady, rpFileReady and two more rpPingAck; the count is set aside so
// that NextReply does not look for those two first.
TFileReady TUpload::ReadOpen() {
  // KeepAlive's pings went after BeginFile: their replies follow rpFileReady.
  const unsigned pings = std::exchange(FPendingPings, 0);
  Expect("cmdPing", rpPingAck);
  if (FOpenWithDir) ExpectDirReady();
  const TFileReady ready = ExpectFileReady(FOpenLength);
  FPendingPings = pings;
  return ready;
}

void TUpload::KeepAlive() {
  Send(cmdPing);
  ++FPendingPings;
}

void TUpload::CheckShortString(std::string_view text, const char* what) {
  if (text.empty() || text.size() > kMaxShortString)
    throw TError(std::string(what) + " must have 1 to 250 bytes");
}

void TUpload::SendMakeDir(std::string_view dir) {
  CheckShortString(dir, "a folder name");
  const std::string payload = ShortString(dir);
  Send(cmdMakeDir, 0, 0, payload.data(), static_cast<std::uint32_t>(payload.size()));
}

// A refusal has its own exception type, so that MakeDirs can go on with the next folder, while a
// reply that does not fit ends the whole call.
void TUpload::ExpectDirReady() {
  const THeader reply = NextReply();
  if (reply.Command == rpDirFailed)
    throw TDirFailed("the server could not create the folder (rpDirFailed)");
  if (reply.Command != rpDirReady)
    throw TError("a reply that does not fit: cmdMakeDir was answered by " +
                 ReplyName(reply.Command));
}

void TUpload::SendBeginFile(const TBeginFile& file) {
  CheckShortString(file.Name, "a file name");
  const std::string payload = ShortString(file.Name);
  FConnection.SendRequest({.Command = cmdBeginFile,
                           .Param1 = file.Length,
                           .Param2 = file.Restart ? 1u : 0u,
                           .Compressed = file.Compressed ? std::uint8_t{1} : std::uint8_t{0},
                           .Param3 = file.Keep ? 1u : 0u,
                           .DataSize = static_cast<std::uint32_t>(payload.size())},
                          payload.data());
}

TFileReady TUpload::ExpectFileReady(std::uint32_t length) {
  THeader reply;
  try {
    reply = Expect("cmdBeginFile", rpFileReady);
  } catch (const TConnectionEnded&) {
    // The server ends the connection without a reply when it cannot create or
    // open the file.
    throw TConnectionEnded(
        "the server closed the connection instead of answering cmdBeginFile: it could not "
        "create or open the file (a name it refuses, or the file is in use by another upload)");
  }
  // Param1 is the byte to go on from. Equal to length is allowed: nothing is left, and SendChunks
  // given that offset sends no chunk.
  if (reply.Param1 > length)
    throw TError("a reply that does not fit: rpFileReady asks for byte " +
                 std::to_string(reply.Param1) + " of a file of " + std::to_string(length) +
                 " bytes");
  return {reply.Param1, reply.Param3};
}

// n runs from 1 to FFinal; 0 would wrap around. With two and a half times kMaxDataSize left to
// send, chunks 1 and 2 are full and chunk 3 is half.
std::uint32_t TUpload::ChunkSize(std::uint32_t n) const {
  const std::uint64_t start = std::uint64_t{n - 1} * kMaxDataSize;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(kMaxDataSize, std::uint64_t{FLength - FOffset} - start));
}

// Counts only acknowledged bytes: resumed at byte 1000 with 500 acknowledged of 4000, it says 1500
// of 4000.
void TUpload::ThrowEndedEarly(const TConnectionEnded& e) const {
  throw TConnectionEnded(
      "the connection ended early, after " + std::to_string(FOffset + FAcknowledgedBytes) + " of " +
      std::to_string(FLength) + " bytes (run the same command again to continue): " + e.what());
}

void TUpload::ReadChunkReply() {
  const std::uint32_t n = FAcknowledged + 1;
  const THeader reply = NextReply();
  // The server answers a chunk by asking for the next: of three chunks, the first is answered by 2
  // of 3, the second by 3 of 3, the last by rpAllReceived.
  const bool fits =
      n < FFinal ? reply.Command == rpSendChunk && reply.Param1 == n + 1 && reply.Param2 == FFinal
                 : reply.Command == rpAllReceived;
  if (!fits)
    throw TError("a reply that does not fit: cmdChunk " + std::to_string(n) + " of " +
                 std::to_string(FFinal) + " was answered by " + ReplyName(reply.Command) +
                 (reply.Command == rpSendChunk
                      ? " " + std::to_string(reply.Param1) + " of " + std::to_string(reply.Param2)
                      : std::string()));
  // The slot still holds the time of chunk n only while at most kMaxWindow chunks are in flight.
  if (FWindow != nullptr) FWindow->OnReply(FSentAt[n % kMaxWindow], FClock());
  FAcknowledged = n;
  FAcknowledgedBytes += ChunkSize(n);
  if (FProgress) FProgress(FAcknowledgedBytes);
}

void TUpload::SendChunks(TFile& source, std::uint32_t offset, std::uint32_t length,
                         TWindowControl& window, TPacing pacing, const TProgressFn& progress) {
  FOffset = offset;
  FLength = length;
  // Rounds up, in 64 bits so that the sum cannot overflow: one byte over two full chunks makes 3.
  FFinal = offset >= length
               ? 0
               : static_cast<std::uint32_t>((std::uint64_t{length - offset} + kMaxDataSize - 1) /
                                            kMaxDataSize);
  FSent = FAcknowledged = 0;
  FAcknowledgedBytes = 0;
  // Kept beyond this call: EndFile may still read chunk replies, so window has to live until it
  // returns.
  FWindow = &window;
  FProgress = progress;
  if (FFinal == 0) {
    if (pacing == TPacing::Ahead) {
      Send(cmdEndFile);
      FEndSent = true;
    }
    return;
  }

  // The chunk areas grow to the largest chunk of this upload: a small file
  // does not zero and fault in two whole chunks.
  const auto largest = static_cast<std::size_t>(std::min(length - offset, kMaxDataSize));
  if (FChunk.size() < largest) FChunk.resize(largest);
  if (FNextChunk.size() < largest) FNextChunk.resize(largest);

  // Reads chunk n into into; false when the file ends first.
  auto readChunk = [&](std::uint32_t n, std::vector<std::uint8_t>& into, std::uint64_t& endsAt) {
    const std::uint32_t size = ChunkSize(n);
    const std::uint64_t at = offset + std::uint64_t{n - 1} * kMaxDataSize;
    std::uint32_t have = 0;
    // ReadAt may give less than asked for; only 0 is taken as the end of the file.
    while (have < size) {
      const std::size_t got = source.ReadAt(into.data() + have, size - have, at + have);
      if (got == 0) {
        endsAt = at + have;
        return false;
      }
      have += static_cast<std::uint32_t>(got);
    }
    return true;
  };
  std::uint32_t readAhead = 0;  // the chunk in FNextChunk, 0 for none
  try {
    if (pacing == TPacing::NextChunk) {
      Send(cmdNextChunk, 0, FFinal);
      const THeader first = Expect("cmdNextChunk", rpSendChunk);
      if (first.Param1 != 1 || first.Param2 != FFinal)
        throw TError("a reply that does not fit: cmdNextChunk 0 of " + std::to_string(FFinal) +
                     " was answered by rpSendChunk " + std::to_string(first.Param1) + " of " +
                     std::to_string(first.Param2));
    }

    for (;;) {
      // Window() is asked again on each turn, so a change made by a reply takes effect at once. It
      // has to be at least 1: with nothing in flight, the loop would wait for a reply to a chunk
      // never sent.
      while (FSent < FFinal && FSent - FAcknowledged < window.Window()) {
        const std::uint32_t n = FSent + 1;
        std::uint64_t endsAt = 0;
        if (readAhead == n)
          std::swap(FChunk, FNextChunk);
        else if (!readChunk(n, FChunk, endsAt))
          throw TError("the file ended at byte " + std::to_string(endsAt) + " of " +
                       std::to_string(length) + ": it changed while it was sent");
        readAhead = 0;
        Send(cmdChunk, n, FFinal, FChunk.data(), ChunkSize(n));
        // Taken after Send returns, so time spent blocked on a full socket buffer is not counted
        // as the server's.
        FSentAt[n % kMaxWindow] = FClock();
        FSent = n;
      }
      if (FSent == FFinal) break;
      // The next chunk is read while the server takes the ones in flight; a
      // file that ends early is reported when that chunk is due.
      if (readAhead != FSent + 1) {
        std::uint64_t endsAt = 0;
        if (readChunk(FSent + 1, FNextChunk, endsAt)) readAhead = FSent + 1;
      }
      ReadChunkReply();
    }
    if (pacing == TPacing::Ahead) {
      // The server takes requests in order: it completes the file only after
      // every chunk before this request has been written.
      Send(cmdEndFile);
      FEndSent = true;
    } else {
      while (FAcknowledged < FFinal) ReadChunkReply();
    }
  } catch (const TConnectionEnded& e) {
    ThrowEndedEarly(e);
  }
}

void TUpload::EndFile(int closeTimeoutMs, const std::function<void()>& keepAlive) {
  try {
    while (FAcknowledged < FFinal) ReadChunkReply();
  } catch (const TConnectionEnded& e) {
    // cmdEndFile went right behind the chunks, and a reset discards the
    // replies not read yet: the server may have taken every chunk and failed
    // the completion, or failed one of the last chunks. Not complete either way.
    if (FEndSent && e.Reset())
      throw TCompletionFailed(std::string(kResetAfterEndFile) + ", before the replies to chunks " +
                              std::to_string(FAcknowledged + 1) + " to " + std::to_string(FFinal) +
                              " were read" + kContinueLater);
    ThrowEndedEarly(e);
  }
  if (!FEndSent) {
    Send(cmdEndFile);
    FEndSent = true;
  }
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(closeTimeoutMs);
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    // With a keepAlive the wait is cut into turns of at most a second: 2500 ms become 1000, 1000
    // and about 500, with a call in between. The callback must not ping this connection, as any
    // byte arriving after cmdEndFile counts as a failure.
    const auto slice = keepAlive ? std::min<long long>(left, 1000) : left;
    switch (FConnection.WaitForClose(static_cast<int>(std::max<long long>(slice, 0)))) {
      case TClose::Orderly: return;
      case TClose::Reset: throw TCompletionFailed(std::string(kResetAfterEndFile) + kContinueLater);
      case TClose::Bytes:
        throw TCompletionFailed(
            "the server sent bytes after cmdEndFile, which has no reply: whether the upload is "
            "complete is unknown");
      case TClose::Open: break;
    }
    if (steady_clock::now() >= deadline)
      throw TCompletionFailed("the server did not close the connection within " +
                              FormatWait(closeTimeoutMs) +
                              " of cmdEndFile: whether the upload is complete is unknown");
    keepAlive();
  }
}

// Dividing by a thousandth of the rate gives milliseconds: at 50,000,000 bytes a second,
// 5,000,000,000 bytes take 100,000. The upper bound, 24 hours, also keeps the result within an
// int.
int CloseTimeoutMs(std::uint64_t uncompressedLength) {
  const std::uint64_t completing = uncompressedLength / (kCompletionBytesPerSecond / 1000);
  return static_cast<int>(std::clamp<std::uint64_t>(completing, kLeastCloseTimeoutMs, 86400000));
}

}  // namespace upload::client
