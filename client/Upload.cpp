#include "client/Upload.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace upload::client {

namespace {

constexpr const char* kResetAfterEndFile =
    "the server could not complete the upload: it reset the connection after cmdEndFile";

// "10 s", "0.3 s".
std::string FormatWait(int ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                        : std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

// The requests sent while one lives leave together, with the next one sent
// after it: a burst of small requests wakes the server's thread once.
class THold {
 public:
  explicit THold(TClientConnection& connection) : FConnection(connection) {
    FConnection.HoldRequests(true);
  }
  ~THold() { FConnection.HoldRequests(false); }
  THold(const THold&) = delete;
  THold& operator=(const THold&) = delete;

 private:
  TClientConnection& FConnection;
};

}  // namespace

std::uint8_t CompressedByte(TCompression kind) {
  switch (kind) {
    case TCompression::None: return 0;
    case TCompression::Zlib: return kCompressedZlib;
    case TCompression::Zstd: return kCompressedZstd;
  }
  return 0;
}

TUpload::TUpload(TClientConnection& connection, TClockFn clock)
    : FConnection(connection), FClock(std::move(clock)) {}

void TUpload::Send(std::uint16_t command, std::uint32_t param1, std::uint32_t param2,
                   const void* payload, std::uint32_t dataSize, std::uint32_t param4) {
  FConnection.SendRequest({.Command = command,
                           .Param1 = param1,
                           .Param2 = param2,
                           .DataSize = dataSize,
                           .Param4 = param4},
                          payload);
}

THeader TUpload::NextReply() {
  for (;;) {
    const THeader reply = FConnection.ReadReply();
    // The reason comes right before the end, in place of whatever reply was due.
    if (reply.Command == rpRefused && Agrees(kExtReasons))
      throw TRefused(reply.Param1, JoinWords(reply.Param2, reply.Param3));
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
  if (file.Length >= kLargeFile && FOffered == 0) throw TError(NoLargeFilesText(file.Length));
  FOpenWithDir = dir.has_value();
  FOpenDir = dir.value_or("");
  FOpenName = file.Name;
  FOpenFile = file;
  FOpenFile.Name = FOpenName;
  // KeepAlive's pings so far go before these requests: their replies come first.
  FPingsBeforeOpen = std::exchange(FPendingPings, 0);
  // A file of 4 GiB or more cannot be announced before the server has agreed.
  FOpenDeferred = !FAgreed && FOffered != 0 && file.Length >= kLargeFile;
  THold hold(FConnection);
  if (!FOpened) {
    if (FOffered != 0) {
      Send(cmdHello, FOffered, kHelloRevision);
      FHelloSent = true;
    }
    FOpened = true;
    if (FOpenDeferred) {
      FConnection.HoldRequests(false);
      Send(cmdPing);
      return;
    }
    Send(cmdPing);
  }
  if (dir) SendMakeDir(*dir);
  FConnection.HoldRequests(false);
  SendBeginFile(file);
}

void TUpload::SendHello() {
  THold hold(FConnection);
  if (FOffered != 0) {
    Send(cmdHello, FOffered, kHelloRevision);
    FHelloSent = true;
  }
  FOpened = true;
  FConnection.HoldRequests(false);
  Send(cmdPing);
}

std::uint32_t TUpload::Negotiate() {
  if (!FAgreed) {
    // KeepAlive's pings went after cmdHello and cmdPing: their replies follow.
    const unsigned pings = std::exchange(FPendingPings, 0);
    ReadHello();
    FPendingPings = pings;
  }
  return *FAgreed;
}

void TUpload::ReadHello() {
  if (!FHelloSent) {
    Expect("cmdPing", rpPingAck);
    FAgreed = 0;
    return;
  }
  const THeader first = NextReply();
  if (first.Command == rpPingAck) {
    // A server that does not speak them read cmdHello as an unknown code.
    FAgreed = 0;
    return;
  }
  if (first.Command != rpHello)
    throw TError("a reply that does not fit: cmdHello was answered by " + ReplyName(first.Command) +
                 " instead of " + ReplyName(rpHello) + " or " + ReplyName(rpPingAck));
  // Only what was offered counts, whatever the server claims.
  FAgreed = first.Param1 & FOffered;
  Expect("cmdPing", rpPingAck);
}

TFileReady TUpload::ReadOpen() {
  // KeepAlive's pings went after the requests that SendOpen sent: their
  // replies follow those.
  for (; FPingsBeforeOpen > 0; --FPingsBeforeOpen) Expect("cmdPing", rpPingAck);
  unsigned pings = std::exchange(FPendingPings, 0);
  if (!FAgreed) ReadHello();
  if (FOpenDeferred) {
    FOpenDeferred = false;
    if (!Agrees(kExtLargeFiles)) throw TError(NoLargeFilesText(FOpenFile.Length));
    // The pings' replies come before those of the requests sent now.
    FPendingPings = std::exchange(pings, 0);
    THold hold(FConnection);
    if (FOpenWithDir) SendMakeDir(FOpenDir);
    FConnection.HoldRequests(false);
    SendBeginFile(FOpenFile);
  }
  if (FOpenWithDir) ExpectDirReady();
  const TFileReady ready = ExpectFileReady(FOpenFile.Length);
  FPendingPings += pings;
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
  // Before rpHello has been read, only a length that fits 32 bits is sent:
  // its high word is 0, as an older server reads those bytes too.
  if (file.Length >= kLargeFile && !Agrees(kExtLargeFiles))
    throw TError(NoLargeFilesText(file.Length));
  const std::string payload = ShortString(file.Name);
  FConnection.SendRequest({.Command = cmdBeginFile,
                           .Param1 = LowWord(file.Length),
                           .Param2 = file.Restart ? 1u : 0u,
                           .Compressed = CompressedByte(file.Compression),
                           .Param3 = file.Keep ? 1u : 0u,
                           .DataSize = static_cast<std::uint32_t>(payload.size()),
                           .Param5 = HighWord(file.Length)},
                          payload.data());
}

TFileReady TUpload::ExpectFileReady(std::uint64_t length) {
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
  const std::uint64_t offset =
      Agrees(kExtLargeFiles) ? JoinWords(reply.Param1, reply.Param5) : reply.Param1;
  if (offset > length)
    throw TError("a reply that does not fit: rpFileReady asks for byte " + std::to_string(offset) +
                 " of a file of " + std::to_string(length) + " bytes");
  return {offset, reply.Param3};
}

std::optional<std::uint64_t> TUpload::EndFile(int closeTimeoutMs,
                                              const std::function<void()>& keepAlive) {
  try {
    while (FAcknowledged < FFinal) {
      ReadChunkReply();
      // A bad chunk: it and those after it go again, and cmdEndFile behind them.
      if (FSent < FFinal) Pump();
    }
  } catch (const TConnectionEnded& e) {
    // cmdEndFile went right behind the chunks, and a reset discards the
    // replies not read yet: the server may have taken every chunk and failed
    // the completion, or failed one of the last chunks. Not complete either way.
    if (FEndSent && e.Reset() && !Agrees(kExtManyFiles))
      throw TCompletionFailed(std::string(kResetAfterEndFile) + ", before the replies to chunks " +
                              std::to_string(FAcknowledged + 1) + " to " + std::to_string(FFinal) +
                              " were read" + kContinueLater);
    ThrowEndedEarly(e);
  } catch (const TRefused& e) {
    ThrowRefusedEarly(e);
  }
  if (!FEndSent) {
    Send(cmdEndFile, 0, 0, nullptr, 0, FileCheck());
    FEndSent = true;
  }
  if (Agrees(kExtManyFiles)) return ReadFileDone(closeTimeoutMs);
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(closeTimeoutMs);
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    const auto slice = keepAlive ? std::min<long long>(left, 1000) : left;
    switch (FConnection.WaitForClose(static_cast<int>(std::max<long long>(slice, 0)))) {
      case TClose::Orderly: return std::nullopt;
      case TClose::Reset: throw TCompletionFailed(std::string(kResetAfterEndFile) + kContinueLater);
      case TClose::Bytes:
        if (Agrees(kExtReasons)) ReadCompletionRefusal();
        throw TCompletionFailed(
            "the server sent bytes after cmdEndFile, which has no reply: whether the upload is "
            "complete is unknown");
      case TClose::Open: break;
    }
    if (steady_clock::now() >= deadline)
      throw TCompletionFailed("the server did not close the connection within " +
                              FormatWait(closeTimeoutMs) +
                              " of cmdEndFile: whether the upload is complete is unknown");
    if (keepAlive) keepAlive();
  }
}

std::uint64_t TUpload::ReadFileDone(int closeTimeoutMs) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(closeTimeoutMs);
  // The completion may take longer than any other reply: the wait is its own.
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    const TClose state = FConnection.WaitForClose(static_cast<int>(std::max<long long>(left, 0)));
    if (state == TClose::Bytes) break;
    if (state == TClose::Open)
      throw TCompletionFailed("the server did not answer cmdEndFile within " +
                              FormatWait(closeTimeoutMs) +
                              ": whether the upload is complete is unknown");
    throw TConnectionEnded(state == TClose::Reset
                               ? "the server reset the connection after cmdEndFile"
                               : "the server closed the connection after cmdEndFile",
                           state == TClose::Reset);
  }
  THeader done;
  try {
    done = Expect("cmdEndFile", rpFileDone);
  } catch (const TRefused& refused) {
    throw TCompletionFailed("the server could not complete the upload: " +
                            RefusalText(refused.Reason(), refused.Limit()) +
                            AfterRefusal(refused.Reason()));
  }
  if (done.Param1 != 0)
    throw TCompletionFailed("the server could not complete the upload: " +
                            RefusalText(done.Param1, JoinWords(done.Param2, done.Param3)) +
                            AfterRefusal(done.Param1));
  return JoinWords(done.Param4, done.Param5);
}

void TUpload::ReadCompletionRefusal() {
  try {
    NextReply();
  } catch (const TRefused& refused) {
    throw TCompletionFailed("the server could not complete the upload: " +
                            RefusalText(refused.Reason(), refused.Limit()) +
                            AfterRefusal(refused.Reason()));
  } catch (const TConnectionEnded&) {
    // Less than a reply came: told as any other bytes after cmdEndFile.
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
