// TUpload against a scripted server that answers as upload-serverd does,
// unless a test makes it answer otherwise or hang up: of today's exchange, or
// one that speaks the extensions a test gives it and checks each chunk's
// CRC32C, where a test damages chunks on their way.
#include "client/Upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "support/Files.h"
#include "support/Requests.h"
#include "upload/base/Crc32c.h"

namespace upload::client {
namespace {

using testing_support::Pattern;
using testing_support::TTempDir;
using testing_support::WriteFile;

// One request as it reached the server. Payload is the server's own copy, and ChunkCounts flips a
// byte in it for a damaged chunk, so for such a chunk the record no longer matches the CRC32C in
// its own Header.
struct TRequestSeen {
  THeader Header;
  std::string Payload;
  bool Held = false;  // sent while the client held requests back
};

// Stands in for the connection without threads or sockets: SendRequest records a request and works
// out its reply before it returns, and ReadReply hands the queued replies out in order. The length
// of the reply queue is therefore the number of answered requests the client has not yet read
// about, which is how the tests see the client's window. A test sets the public fields before the
// upload starts and reads Requests, Received and the counters after it.
class TScriptedServer final : public TClientConnection {
 public:
  // The answer rpFileReady gives.
  std::uint64_t Offset = 0;
  std::uint32_t RenameNumber = 0;
  // The extensions it speaks; none: cmdHello is an unknown code, no reply.
  std::optional<std::uint32_t> Speaks;
  // Chunk number -> how many of its next arrivals come with a byte flipped.
  std::map<std::uint32_t, unsigned> Damage;
  // A reply the server sends after cmdEndFile, before it closes.
  std::optional<THeader> AfterEndFile;
  // Replaces the reply to the request with this index (0-based); nothing
  // makes the server hang up instead of replying.
  std::function<std::optional<THeader>(std::size_t index, THeader reply)> Tamper;
  // A link on a simulated clock: a request's reply is due a round trip after
  // the link has carried it at BytesPerSecond (0: at once).
  std::chrono::nanoseconds RoundTrip{0};
  double BytesPerSecond = 0;
  // Sending takes no time on this clock: it moves in ReadReply, to the moment the reply is due.
  // The difference of two readings is the simulated time an upload took, whatever the speed of the
  // machine.
  TWindowControl::TTime Now{};
  // The returned function keeps a pointer to this server, so the server must stay where it is and
  // outlive the upload that was given the clock.
  TClockFn Clock() {
    return [this] { return Now; };
  }

  void SendRequest(const THeader& header, const void* payload) override {
    // After a hang-up, requests vanish as they would into a socket's send
    // queue; the replies sent before it can still be read.
    if (FClosed) return;
    // Requests queue behind each other on the link, so each one starts when the link is free, or
    // now if it is idle. At 100e6 bytes per second a chunk of 195000 bytes takes about 1.95 ms, so
    // four sent at the same moment have been carried after about 1.95, 3.9, 5.85 and 7.8 ms.
    if (BytesPerSecond > 0)
      FLinkFree =
          std::max(Now, FLinkFree) + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                         (kHeaderSize + header.DataSize) / BytesPerSecond * 1e9));
    // A request without a payload may come with a null pointer; the count is then 0 and nothing is
    // read through it.
    const auto* bytes = static_cast<const char*>(payload);
    // Recorded before the reply is worked out: the code below and ChunkCounts reach the current
    // request as Requests.back(), and its index for Tamper is Requests.size() - 1. A cmdHello that
    // gets no reply takes an index as well.
    Requests.push_back({header, std::string(bytes, bytes ? header.DataSize : 0), FHold});
    THeader reply;
    switch (header.Command) {
      case cmdHello:
        // Leaves before Tamper and before a reply is queued, with the connection still open, so
        // the next reply the client reads belongs to the request after cmdHello.
        if (!Speaks) return;
        // What both sides know. It steers the rest of the exchange here: whether rpFileReady
        // carries the high word of the offset, and whether ChunkCounts checks anything.
        Agreed = header.Param1 & *Speaks;
        reply = {.Command = rpHello, .Param1 = Agreed};
        break;
      case cmdPing: reply.Command = rpPingAck; break;
      case cmdMakeDir: reply.Command = rpDirReady; break;
      case cmdBeginFile:
        reply.Command = rpFileReady;
        reply.Param1 = LowWord(Offset);
        // Without the extension Param5 stays 0 and the client sees the low 32 bits of Offset
        // alone.
        if (Agreed & kExtLargeFiles) reply.Param5 = HighWord(Offset);
        reply.Param3 = RenameNumber;
        break;
      case cmdNextChunk:
      case cmdChunk:
        // The reply names the chunk wanted next: cmdNextChunk 0 of 3 gets rpSendChunk 1 of 3,
        // chunk 1 gets rpSendChunk 2 of 3, and chunk 3, the last, gets rpAllReceived.
        reply.Command = header.Command == cmdChunk && header.Param1 >= header.Param2 ? rpAllReceived
                                                                                     : rpSendChunk;
        reply.Param1 = header.Param1 + 1;
        reply.Param2 = header.Param2;
        // A chunk that does not count has had its reply turned into rpChunkBad. Leaving here keeps
        // its bytes out of Received, which must hold the counted bytes without gaps, since the
        // offset to resend from is computed from its size.
        if (header.Command == cmdChunk && !ChunkCounts(header, reply)) break;
        if (header.Command == cmdChunk) Received += Requests.back().Payload;
        break;
      case cmdEndFile:
        ++EndFiles;
        // UnreadAtEndFile stays unset and the connection stays open, so the client can still send
        // the chunks again and then another cmdEndFile.
        if (FResend) return;  // dropped: it comes again behind the chunks
        // Taken before AfterEndFile is queued, so it counts the replies to earlier requests and
        // not the one that follows cmdEndFile.
        UnreadAtEndFile = FReplies.size();
        if (AfterEndFile) FReplies.push_back(*AfterEndFile);
        FClosed = true;
        return;
    }
    std::optional<THeader> answer = reply;
    // Tamper runs after the server's own state has changed, so it alters what the client hears and
    // not what the server did: a chunk whose reply is replaced or withheld is already in Received.
    if (Tamper) answer = Tamper(Requests.size() - 1, reply);
    if (!answer) {
      FClosed = true;
      return;
    }
    FReplies.push_back(*answer);
    // The reply comes one round trip after the link has carried its request. With BytesPerSecond 0
    // FLinkFree stays at the clock's start, and the reply is due RoundTrip from now.
    FDue.push_back(std::max(Now, FLinkFree) + RoundTrip);
    MaxInFlight = std::max(MaxInFlight, FReplies.size());
  }

  // Notes the flag for the record and delays nothing: a request sent while held is still answered
  // at once. The tests compare Held to see which requests were meant to leave together.
  void HoldRequests(bool hold) override { FHold = hold; }

  // Replies queued before a hang-up are handed out first, and the end of the connection is
  // reported after them. A read with nothing outstanding on an open connection throws instead of
  // waiting, so a client that miscounts its requests fails the test rather than hanging it.
  THeader ReadReply() override {
    if (FReplies.empty()) {
      if (FClosed) throw TConnectionEnded("the server closed the connection");
      throw TError("waiting for a reply to no request");
    }
    const THeader reply = FReplies.front();
    FReplies.pop_front();
    // Reading waits for the reply: the clock jumps to its due time, or stays where it is when the
    // reply has already arrived. The maximum keeps it from running backwards.
    Now = std::max(Now, FDue.front());
    FDue.pop_front();
    return reply;
  }

  // Does not wait, since nothing can arrive later on its own. Unread replies come before the state
  // of the connection: a server that has closed but left a reply in the queue gives Bytes, not
  // Orderly.
  TClose WaitForClose(int) override {
    if (!FReplies.empty()) return TClose::Bytes;
    return FClosed ? TClose::Orderly : TClose::Open;
  }

  // "1 2 3 E 3 E": the chunks' numbers and cmdEndFile (E), cmdNextChunk (N)
  // as they came.
  std::string ChunkOrder() const {
    std::string order;
    for (const auto& request : Requests) {
      const std::uint16_t code = request.Header.Command;
      if (code == cmdChunk) order += std::to_string(request.Header.Param1) + " ";
      if (code == cmdEndFile) order += "E ";
      if (code == cmdNextChunk) order += "N ";
    }
    if (!order.empty()) order.pop_back();
    return order;
  }

  std::vector<TRequestSeen> Requests;
  std::uint32_t Agreed = 0;
  int EndFiles = 0;
  std::string Received;  // the chunks' bytes in order
  // The longest the reply queue has been after a request. The opening requests count too, so three
  // sent together before any read make it 3 before a chunk has left.
  std::size_t MaxInFlight = 0;
  std::optional<std::size_t> UnreadAtEndFile;  // replies still unread when cmdEndFile came

 private:
  // With chunk checks agreed: false, and reply made rpChunkBad, when the
  // chunk does not count (damaged, or behind one that was).
  bool ChunkCounts(const THeader& header, THeader& reply) {
    // Without the agreement every chunk counts and Damage is not looked at, so a test that wants
    // damage must set Speaks and have the client offer the extensions.
    if ((Agreed & kExtChunkChecks) == 0) return true;
    std::string& payload = Requests.back().Payload;
    // After a bad chunk the server takes nothing but that chunk. Those already on their way behind
    // it are answered rpChunkBad with their own number and the offset to go back to. They leave
    // before Damage is looked at, so its counts are used up by arrivals that could have counted.
    if (FResend && header.Param1 != *FResend) {
      reply = {.Command = rpChunkBad,
               .Param1 = header.Param1,
               .Param2 = header.Param2,
               .Param3 = LowWord(FResendFrom),
               .Param5 = HighWord(FResendFrom)};
      return false;
    }
    // The awaited chunk is here. The mark goes before the check, and is set again below if this
    // arrival is damaged too.
    FResend.reset();
    auto damage = Damage.find(header.Param1);
    if (damage != Damage.end() && damage->second > 0) {
      --damage->second;
      // Flips a bit in the server's copy, not in the client's buffer, so the next sending of the
      // same chunk is whole again unless Damage still has a count for it.
      payload[payload.size() / 2] ^= 0x20;
    }
    if (Crc32c(payload.data(), payload.size()) == header.Param4) return true;
    FResend = header.Param1;
    // The place in the file where the bad chunk starts: with Offset 0 and chunks 1 and 2 counted,
    // a bad chunk 3 gives 0 + 390000.
    FResendFrom = Offset + Received.size();
    reply = {.Command = rpChunkBad,
             .Param1 = header.Param1,
             .Param2 = header.Param2,
             .Param3 = LowWord(FResendFrom),
             .Param5 = HighWord(FResendFrom)};
    return false;
  }

  std::optional<std::uint32_t> FResend;
  std::uint64_t FResendFrom = 0;
  std::deque<THeader> FReplies;
  std::deque<TWindowControl::TTime> FDue;  // when each reply arrives
  TWindowControl::TTime FLinkFree{};
  bool FClosed = false;
  bool FHold = false;
};

// Holds the folder for the source file and a default server. Tests that run a table of cases make
// a server for each case or assign a new one to FServer, because a closed server ignores requests
// and the request indices go on counting.
class UploadTest : public ::testing::Test {
 protected:
  // Writes to the same path on every call, so a test has one source at a time; a file from an
  // earlier call should no longer be in use.
  TFile Source(const std::string& bytes) {
    const auto path = FDir.Path() / "source";
    WriteFile(path, bytes);
    return TFile(TFd(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  }

  // The whole exchange for data, as the client program runs it.
  void UploadAll(const std::string& data, unsigned window = 4,
                 TPacing pacing = TPacing::NextChunk) {
    TFile source = Source(data);
    TUpload upload(FServer);
    upload.Ping();
    // The narrowing limits this helper to data below 4 GiB; the test of large files builds its own
    // exchange.
    const auto length = static_cast<std::uint32_t>(data.size());
    const TFileReady ready = upload.BeginFile({"a.bin", length});
    TWindowControl fixed = TWindowControl::Fixed(window);
    upload.SendChunks(source, ready.Offset, length, fixed, pacing, {});
    upload.EndFile(1000);
  }

  TTempDir FDir;
  TScriptedServer FServer;
};

std::vector<std::uint16_t> Commands(const TScriptedServer& server) {
  std::vector<std::uint16_t> commands;
  for (const auto& request : server.Requests) commands.push_back(request.Header.Command);
  return commands;
}

TEST_F(UploadTest, ChunksStartAtTheOffsetAndKeepTheWindowFull) {
  const std::uint32_t kChunk = kMaxDataSize;
  // Chunks is the length left after the offset, divided by the 195000 bytes of a chunk and rounded
  // up: 500000 from 200000 leaves 300000, so 2 chunks. One byte past three chunks makes a fourth,
  // and an offset equal to the length leaves none.
  struct TCase {
    std::uint32_t Length, Offset;
    unsigned Window;
    std::uint32_t Chunks;
  } cases[] = {
      {3 * kChunk, 0, 1, 3},   {3 * kChunk + 1, 0, 4, 4},
      {10 * kChunk, 0, 4, 10}, {10 * kChunk - 5, 0, 8, 10},
      {500000, 200000, 2, 2},  {kChunk, kChunk - 1, 8, 1},
      {1000, 1000, 4, 0},      {0, 0, 4, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.Length << " bytes from " << c.Offset << ", window " << c.Window);
    TScriptedServer server;
    server.Offset = c.Offset;
    const std::string data = Pattern(c.Length, c.Length);
    TFile source = Source(data);
    TUpload upload(server);
    const TFileReady ready = upload.BeginFile({"a.bin", c.Length});
    ASSERT_EQ(ready.Offset, c.Offset);
    std::vector<std::uint64_t> progress;
    TWindowControl fixed = TWindowControl::Fixed(c.Window);
    upload.SendChunks(source, ready.Offset, c.Length, fixed, TPacing::NextChunk,
                      [&](std::uint64_t acknowledged) { progress.push_back(acknowledged); });
    upload.EndFile(1000);

    EXPECT_EQ(server.Received, data.substr(c.Offset));
    std::vector<std::uint32_t> numbers;
    for (const auto& request : server.Requests) {
      if (request.Header.Command != cmdChunk) continue;
      numbers.push_back(request.Header.Param1);
      EXPECT_EQ(request.Header.Param2, c.Chunks);
    }
    // The loop below indexes numbers up to c.Chunks, so a wrong size has to end the test here.
    ASSERT_EQ(numbers.size(), c.Chunks);
    for (std::uint32_t i = 0; i < c.Chunks; ++i) EXPECT_EQ(numbers[i], i + 1);
    ASSERT_EQ(progress.size(), c.Chunks);
    // Without chunks progress is empty and has no last element, and MaxInFlight shows the opening
    // request instead of the window.
    if (c.Chunks > 0) {
      // BeginFile's and NextChunk's replies are read before the chunks go out.
      EXPECT_EQ(server.MaxInFlight, std::min<std::size_t>(c.Window, c.Chunks));
      // Progress counts bytes from the offset, not from the start of the file: the case of 500000
      // from 200000 ends at 300000.
      EXPECT_EQ(progress.back(), c.Length - c.Offset);
    }
    EXPECT_EQ(server.Requests.back().Header.Command, cmdEndFile);
  }
}

TEST_F(UploadTest, AFileThatShrankIsReportedWhenItsMissingChunkIsDue) {
  // Announced as three chunks, but the file holds two and a half: the chunk
  // read ahead comes up short, and the error waits until chunk 3 is due.
  const std::string data = Pattern(5 * kMaxDataSize / 2, 3);
  // SendChunks is called here without BeginFile before it: the scripted server does not insist on
  // the order, and its Offset is 0.
  TFile source = Source(data);
  TUpload upload(FServer);
  std::vector<std::uint64_t> progress;
  TWindowControl fixed = TWindowControl::Fixed(1);
  try {
    upload.SendChunks(source, 0, 3 * kMaxDataSize, fixed, TPacing::NextChunk,
                      [&](std::uint64_t acknowledged) { progress.push_back(acknowledged); });
    ADD_FAILURE() << "no error";
  } catch (const TError& e) {
    // The numbers are two and a half chunks of 195000 bytes, which is what the file holds, and the
    // three chunks that were announced.
    EXPECT_NE(std::string(e.what()).find("the file ended at byte 487500 of 585000"),
              std::string::npos)
        << e.what();
  }
  // The two whole chunks are sent and acknowledged before the error, and the half that was read
  // for chunk 3 does not go out: Received ends at 390000 bytes.
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{kMaxDataSize, 2 * kMaxDataSize}));
  EXPECT_EQ(FServer.Received, data.substr(0, 2 * kMaxDataSize));
}

TEST_F(UploadTest, BeginFileCarriesLengthFlagsAndName) {
  TUpload upload(FServer);
  upload.MakeDir("D:\\in\\");
  upload.BeginFile({"\xB1\xA8\xB8\xE6.txt", 123456, true, true, TCompression::Zlib});
  upload.BeginFile({"b", 7});
  ASSERT_EQ(FServer.Requests.size(), 3u);
  EXPECT_EQ(FServer.Requests[0].Payload, std::string("\x06") + "D:\\in\\");
  const THeader& flagged = FServer.Requests[1].Header;
  EXPECT_EQ(flagged.Command, cmdBeginFile);
  EXPECT_EQ(flagged.Param1, 123456u);
  EXPECT_EQ(flagged.Param2, 1u);
  EXPECT_EQ(flagged.Compressed, 1u);
  EXPECT_EQ(flagged.Param3, 1u);
  // Four bytes above 0x7F and the four of .txt make the length 8. The name's bytes travel as
  // given, without a conversion.
  EXPECT_EQ(FServer.Requests[1].Payload, "\x08\xB1\xA8\xB8\xE6.txt");
  const THeader& plain = FServer.Requests[2].Header;
  // The three fields joined by OR are 0 when each of them is 0, so a plain file sets no flag at
  // all.
  EXPECT_EQ(plain.Param2 | plain.Compressed | plain.Param3, 0u);
}

// Request indices in UploadAll of three chunks: 0 ping, 1 begin, 2 next
// chunk, 3 to 5 the chunks.
TEST_F(UploadTest, RepliesThatDoNotFitEndTheUpload) {
  auto with = [](std::uint16_t command, std::uint32_t param1 = 0, std::uint32_t param2 = 0) {
    return THeader{.Command = command, .Param1 = param1, .Param2 = param2};
  };
  // Each case replaces the reply to one request. The right replies show why these do not fit:
  // chunk 1 of 3 expects rpSendChunk 2 of 3, so 3 of 3 skips a chunk, and chunk 3 of 3 expects
  // rpAllReceived, so even rpSendChunk 4 of 3 is wrong there.
  struct TCase {
    std::size_t Index;
    THeader Reply;
    const char* Message;
  } cases[] = {
      {0, with(rpDirReady), "cmdPing was answered by rpDirReady (12) instead of rpPingAck (11)"},
      {1, with(rpPingAck), "cmdBeginFile was answered by rpPingAck (11) instead of rpFileReady"},
      {1, with(rpFileReady, 3 * kMaxDataSize + 1), "rpFileReady asks for byte 585001 of a file"},
      {2, with(rpSendChunk, 2, 3), "cmdNextChunk 0 of 3 was answered by rpSendChunk 2 of 3"},
      {3, with(rpSendChunk, 3, 3), "cmdChunk 1 of 3 was answered by rpSendChunk (2) 3 of 3"},
      {4, with(rpSendChunk, 3, 4), "cmdChunk 2 of 3 was answered by rpSendChunk (2) 3 of 4"},
      {4, with(rpAllReceived), "cmdChunk 2 of 3 was answered by rpAllReceived (3)"},
      {5, with(rpSendChunk, 4, 3), "cmdChunk 3 of 3 was answered by rpSendChunk (2) 4 of 3"},
      {5, with(99), "cmdChunk 3 of 3 was answered by an unknown reply (99)"},
      // Without chunk checks agreed.
      {4, with(rpChunkBad, 2, 3), "cmdChunk 2 of 3 was answered by rpChunkBad (21)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    // A new server for each case: the request indices start at 0 again, and nothing unread is left
    // from the exchange that failed.
    FServer = TScriptedServer();
    FServer.Tamper = [&c](std::size_t index, THeader reply) {
      return index == c.Index ? c.Reply : reply;
    };
    try {
      UploadAll(Pattern(3 * kMaxDataSize));
      ADD_FAILURE() << "no error";
    } catch (const TError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    }
  }
}

TEST_F(UploadTest, AServerThatHangsUpEndsTheUploadEarly) {
  // The indices are those of the test above. At 2 the server is gone before a chunk was
  // acknowledged, and 4 is chunk 2, so the 195000 bytes of chunk 1 are what the message counts.
  struct TCase {
    std::size_t Index;
    const char* Message;
  } cases[] = {
      {1, "instead of answering cmdBeginFile: it could not create or open the file"},
      {2, "the connection ended early, after 0 of 585000 bytes"},
      {4, "the connection ended early, after 195000 of 585000 bytes"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    FServer = TScriptedServer();
    FServer.Tamper = [&c](std::size_t index, THeader reply) -> std::optional<THeader> {
      if (index == c.Index) return std::nullopt;
      return reply;
    };
    try {
      UploadAll(Pattern(3 * kMaxDataSize), 1);
      ADD_FAILURE() << "no error";
    } catch (const TConnectionEnded& e) {
      // The catch is for TConnectionEnded, not TError: a hang-up reported as another kind of error
      // leaves the test body as an exception and fails it.
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    }
  }
}

TEST_F(UploadTest, OpenSendsPingFolderAndFileTogetherThenChecksTheirReplies) {
  FServer.Offset = 7;
  TUpload upload(FServer);
  const TFileReady ready = upload.Open("D:\\in\\", {"a.bin", 10});
  EXPECT_EQ(ready.Offset, 7u);
  // All three went out before the first reply was read, the last one
  // releasing the two held back.
  EXPECT_EQ(FServer.MaxInFlight, 3u);
  ASSERT_EQ(FServer.Requests.size(), 3u);
  const std::uint16_t commands[] = {cmdPing, cmdMakeDir, cmdBeginFile};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(FServer.Requests[i].Header.Command, commands[i]);
    // Ping and folder go out under the hold, and cmdBeginFile after it was lifted; were it held
    // too, nothing behind it would release the three.
    EXPECT_EQ(FServer.Requests[i].Held, i < 2);
  }
  EXPECT_EQ(FServer.Requests[1].Payload, std::string("\x06") + "D:\\in\\");

  TScriptedServer noFolder;
  TUpload second(noFolder);
  // Without a folder cmdMakeDir is left out altogether, not sent with an empty name, so
  // cmdBeginFile moves up to index 1.
  second.Open(std::nullopt, {"b", 1});
  ASSERT_EQ(noFolder.Requests.size(), 2u);
  EXPECT_EQ(noFolder.Requests[1].Header.Command, cmdBeginFile);
}

TEST_F(UploadTest, OpenReportsAFailedFolderBeforeTheFile) {
  // The server still answers cmdBeginFile with rpFileReady behind the failed folder. The client
  // has to stop at the folder's reply and not go on because the file could be opened.
  FServer.Tamper = [](std::size_t, THeader reply) {
    if (reply.Command == rpDirReady) reply.Command = rpDirFailed;
    return reply;
  };
  TUpload upload(FServer);
  EXPECT_THROW(upload.Open("\\\\server\\share\\", {"a.bin", 10}), TDirFailed);
  // A name that cannot travel is refused before anything is sent.
  TScriptedServer untouched;
  TUpload second(untouched);
  // The folder is a good one, so an empty Requests shows that the file's name is checked before
  // the ping and the folder leave, not when its own turn comes.
  EXPECT_THROW(second.Open("D:\\", {std::string(251, 'n'), 10}), TError);
  EXPECT_TRUE(untouched.Requests.empty());
}

TEST_F(UploadTest, DirFailedIsItsOwnError) {
  FServer.Tamper = [](std::size_t, THeader reply) {
    if (reply.Command == rpDirReady) reply.Command = rpDirFailed;
    return reply;
  };
  TUpload upload(FServer);
  EXPECT_THROW(upload.MakeDir("\\\\server\\share\\"), TDirFailed);
}

TEST_F(UploadTest, ChunksFollowFileReadyAndEndFileFollowsTheLastChunk) {
  const std::uint32_t kChunk = kMaxDataSize;
  struct TCase {
    std::uint32_t Length, Offset;
    unsigned Window;
    std::uint32_t Chunks;
    // The smaller of window and chunk count: with 10 chunks and window 4, six replies have been
    // read when chunk 10 leaves, and cmdEndFile follows with four still unread.
    std::size_t UnreadAtEndFile;  // chunk replies still travelling when cmdEndFile left
  } cases[] = {
      {3 * kChunk, 0, 4, 3, 3}, {10 * kChunk - 5, 0, 4, 10, 4}, {10 * kChunk, 0, 1, 10, 1},
      {1, 0, 4, 1, 1},          {500000, 200000, 8, 2, 2},      {1000, 1000, 4, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.Length << " bytes from " << c.Offset << ", window " << c.Window);
    TScriptedServer server;
    server.Offset = c.Offset;
    const std::string data = Pattern(c.Length, c.Length);
    TFile source = Source(data);
    TUpload upload(server);
    const TFileReady ready = upload.Open(std::nullopt, {"a.bin", c.Length});
    std::vector<std::uint64_t> progress;
    TWindowControl fixed = TWindowControl::Fixed(c.Window);
    upload.SendChunks(source, ready.Offset, c.Length, fixed, TPacing::Ahead,
                      [&](std::uint64_t acknowledged) { progress.push_back(acknowledged); });
    // Looked at before EndFile is called: with TPacing::Ahead it is SendChunks that sends
    // cmdEndFile. The list of commands below, with a single cmdEndFile, shows that EndFile then
    // sends no second one.
    EXPECT_EQ(server.UnreadAtEndFile, c.UnreadAtEndFile);
    upload.EndFile(1000);

    // Ping, BeginFile, the chunks in order, cmdEndFile: no cmdNextChunk.
    std::vector<std::uint16_t> expected = {cmdPing, cmdBeginFile};
    expected.insert(expected.end(), c.Chunks, cmdChunk);
    expected.push_back(cmdEndFile);
    EXPECT_EQ(Commands(server), expected);
    for (std::uint32_t i = 0; i < c.Chunks; ++i) {
      EXPECT_EQ(server.Requests[2 + i].Header.Param1, i + 1);
      EXPECT_EQ(server.Requests[2 + i].Header.Param2, c.Chunks);
    }
    EXPECT_EQ(server.Received, data.substr(c.Offset));
    ASSERT_EQ(progress.size(), c.Chunks);
    if (c.Chunks > 0) {
      EXPECT_EQ(progress.back(), c.Length - c.Offset);
    }
  }
}

// Six chunks, window 4. Request indices: 0 ping, 1 begin, 2 to 7 chunks 1 to 6.
TEST_F(UploadTest, AFailureInTheMiddleOfAWindowEndsTheUploadWithoutCompletingIt) {
  auto hangUp = [](THeader) -> std::optional<THeader> { return std::nullopt; };
  auto allReceived = [](THeader reply) -> std::optional<THeader> {
    reply.Command = rpAllReceived;
    return reply;
  };
  // Index 4 is chunk 3, so chunks 1 and 2 are acknowledged, 390000 bytes of 1170000; index 7 is
  // chunk 6, with five chunks or 975000 bytes before it. The replies from before the failure are
  // still read and counted.
  struct TCase {
    std::size_t Index;
    std::function<std::optional<THeader>(THeader)> Reply;
    const char* Message;
    std::uint64_t Acknowledged;
    // A server that hung up never hears cmdEndFile, so it does not complete
    // the file; a wrong reply is noticed only after every chunk has left.
    bool EndFileHeard;
  } cases[] = {
      {2, hangUp, "the connection ended early, after 0 of 1170000 bytes", 0, false},
      {4, hangUp, "the connection ended early, after 390000 of 1170000 bytes", 2 * kMaxDataSize,
       false},
      {7, hangUp, "the connection ended early, after 975000 of 1170000 bytes", 5 * kMaxDataSize,
       false},
      {4, allReceived, "cmdChunk 3 of 6 was answered by rpAllReceived (3)", 2 * kMaxDataSize, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    TScriptedServer server;
    server.Tamper = [&c](std::size_t index, THeader reply) {
      return index == c.Index ? c.Reply(reply) : std::optional<THeader>(reply);
    };
    TFile source = Source(Pattern(6 * kMaxDataSize));
    TUpload upload(server);
    std::uint64_t acknowledged = 0;
    try {
      const TFileReady ready = upload.Open(std::nullopt, {"a.bin", 6 * kMaxDataSize});
      TWindowControl window = TWindowControl::Fixed(4);
      upload.SendChunks(source, ready.Offset, 6 * kMaxDataSize, window, TPacing::Ahead,
                        [&](std::uint64_t bytes) { acknowledged = bytes; });
      upload.EndFile(1000);
      ADD_FAILURE() << "no error";
    } catch (const TError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    }
    EXPECT_EQ(acknowledged, c.Acknowledged);
    // For the wrong reply to chunk 3: chunks 1 to 4 leave, the replies to 1 and 2 let 5 and 6 out,
    // and cmdEndFile goes right behind them. The reply to chunk 3 is read after that, so the
    // server has heard cmdEndFile by then.
    EXPECT_EQ(server.UnreadAtEndFile.has_value(), c.EndFileHeard);
  }
}

TEST_F(UploadTest, ASlowLinkWidensTheAdaptiveWindowAndEveryByteArrives) {
  // 100 chunks over 50 ms at 100 MB/s: 26 chunks fill the link.
  const std::string data = Pattern(100 * kMaxDataSize - 77, 5);
  const auto length = static_cast<std::uint32_t>(data.size());
  struct TCase {
    TWindowControl Window;
    // 26 comes from the time until a reply, 50 ms and 1.95 ms for the chunk itself, divided by
    // 1.95 ms per chunk. The upper bound, about three times that, catches a window that grows
    // without need.
    std::size_t LeastInFlight, MostInFlight;
  } cases[] = {
      {TWindowControl::Fixed(4), 4, 4},
      {TWindowControl::Adaptive(), 26, 80},
  };
  std::chrono::nanoseconds took[2];
  for (std::size_t i = 0; i < 2; ++i) {
    // Not const: SendChunks takes the window control by reference and changes it as it learns
    // about the link.
    TCase& c = cases[i];
    SCOPED_TRACE(c.Window.IsAdaptive() ? "adaptive" : "fixed 4");
    TScriptedServer server;
    server.RoundTrip = std::chrono::milliseconds(50);
    server.BytesPerSecond = 100e6;
    TFile source = Source(data);
    // Client and server go by the same simulated clock, so the times compared below do not depend
    // on the machine.
    TUpload upload(server, server.Clock());
    const TFileReady ready = upload.Open(std::nullopt, {"a.bin", length});
    // Read after Open, so the round trip of the opening requests is not part of the time.
    const auto started = server.Now;
    upload.SendChunks(source, ready.Offset, length, c.Window, TPacing::Ahead, {});
    upload.EndFile(1000);
    took[i] = server.Now - started;
    EXPECT_EQ(server.Received, data);
    EXPECT_GE(server.MaxInFlight, c.LeastInFlight);
    EXPECT_LE(server.MaxInFlight, c.MostInFlight);
  }
  // 100 chunks, 4 per 52 ms round trip: 1.3 s; the link carries them in 0.2 s.
  EXPECT_GT(took[0], std::chrono::milliseconds(1250));
  // The least possible is about 195 ms on the link and one round trip of 50 ms, 245 ms in all; the
  // rest of the 500 ms is room for the window to widen from its start.
  EXPECT_LT(took[1], std::chrono::milliseconds(500));
}

TEST_F(UploadTest, KeepAlivePingsArePassedOverBeforeTheChunkReplies) {
  // Both cases send the pings between SendOpen and ReadOpen, so their replies lie behind
  // rpFileReady and ahead of the first chunk's.
  struct TCase {
    bool Tampered;
  } cases[] = {{false}, {true}};
  for (const TCase& c : cases) {
    TScriptedServer server;
    // Request 2 is the first keep-alive ping.
    if (c.Tampered)
      server.Tamper = [](std::size_t index, THeader reply) {
        if (index == 2) reply.Command = rpDirReady;
        return reply;
      };
    TFile source = Source(Pattern(1000));
    TUpload upload(server);
    upload.SendOpen(std::nullopt, {"a.bin", 1000});
    upload.KeepAlive();
    upload.KeepAlive();
    // Outside the try block: ReadOpen must return with the offset even in the tampered case, and
    // the wrong reply to the ping comes to light when the chunk replies are read.
    const TFileReady ready = upload.ReadOpen();
    TWindowControl window = TWindowControl::Adaptive();
    try {
      upload.SendChunks(source, ready.Offset, 1000, window, TPacing::Ahead, {});
      upload.EndFile(1000);
      EXPECT_FALSE(c.Tampered) << "no error";
    } catch (const TError& e) {
      EXPECT_TRUE(c.Tampered) << e.what();
      EXPECT_NE(std::string(e.what()).find("cmdPing was answered by rpDirReady (12)"),
                std::string::npos)
          << e.what();
      // The tampered upload ends partway, so the full list of commands below holds for the other
      // case alone.
      continue;
    }
    EXPECT_EQ(Commands(server), (std::vector<std::uint16_t>{cmdPing, cmdBeginFile, cmdPing, cmdPing,
                                                            cmdChunk, cmdEndFile}));
  }
}

std::uint32_t Crc(std::string_view bytes) {
  return Crc32c(bytes.data(), bytes.size());
}

TEST_F(UploadTest, TheHelloDecidesWhatTheHeadersCarry) {
  // Agreed is what is both offered and spoken. Speaks without a value is a server that does not
  // answer cmdHello, while 0 is one that answers and accepts nothing; both must end in the old
  // exchange.
  struct TCase {
    const char* Name;
    std::uint32_t Offered;
    std::optional<std::uint32_t> Speaks;
    std::uint32_t Agreed;
  } cases[] = {
      {"nothing offered", 0, kExtAll, 0},
      {"an older server", kExtAll, std::nullopt, 0},
      {"a server without them", kExtAll, 0u, 0},
      {"a server that speaks them", kExtAll, kExtAll, kExtAll},
      {"chunk checks alone", kExtAll, kExtChunkChecks, kExtChunkChecks},
      {"file checks alone", kExtAll, kExtFileChecks, kExtFileChecks},
      // What the server accepts beyond the offer does not count.
      {"more than offered", kExtReasons, kExtAll, kExtReasons},
  };
  const std::string data = Pattern(3 * kMaxDataSize + 1234, 9);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedServer server;
    server.Speaks = c.Speaks;
    TFile source = Source(data);
    TUpload upload(server);
    upload.OfferExtensions(c.Offered);
    // No value means the hello is not settled yet. After Open there is a value in every case, 0
    // too when nothing was offered or the server did not answer.
    EXPECT_EQ(upload.Agreed(), std::nullopt);
    const auto length = static_cast<std::uint32_t>(data.size());
    const TFileReady ready = upload.Open("D:\\in\\", {"a.bin", length});
    EXPECT_EQ(upload.Agreed(), c.Agreed);
    TWindowControl window = TWindowControl::Fixed(4);
    upload.SendChunks(source, ready.Offset, length, window, TPacing::Ahead, {});
    upload.EndFile(1000);
    EXPECT_EQ(server.Received, data);

    // cmdHello (when offered) leaves in one segment with the opening requests.
    std::vector<std::uint16_t> opening = {cmdPing, cmdMakeDir, cmdBeginFile};
    if (c.Offered != 0) opening.insert(opening.begin(), cmdHello);
    for (std::size_t i = 0; i < opening.size(); ++i) {
      EXPECT_EQ(server.Requests[i].Header.Command, opening[i]);
      // The hold covers all requests but the last, so the opening leaves together with three
      // requests or with four.
      EXPECT_EQ(server.Requests[i].Held, i + 1 < opening.size());
    }
    if (c.Offered != 0) {
      EXPECT_EQ(server.Requests[0].Header.Param1, c.Offered);
      EXPECT_EQ(server.Requests[0].Header.Param2, kHelloRevision);
    }
    for (const TRequestSeen& request : server.Requests) {
      const THeader& h = request.Header;
      SCOPED_TRACE(RequestName(h.Command));
      // The last eight bytes carry only what was agreed.
      EXPECT_EQ(h.Param5, 0u);
      std::uint32_t param4 = 0;
      if (h.Command == cmdChunk && (c.Agreed & kExtChunkChecks)) param4 = Crc(request.Payload);
      if (h.Command == cmdEndFile && (c.Agreed & kExtFileChecks)) param4 = Crc(data);
      EXPECT_EQ(h.Param4, param4);
    }
  }
}

TEST_F(UploadTest, TheFileCheckCoversTheWholeFileAsItIsStored) {
  const std::string data = Pattern(3 * kMaxDataSize + 77, 2);
  // Expected is the check of the whole file, wherever the upload starts. At an offset equal to the
  // length no chunk travels, yet cmdEndFile still carries it. A value in Stored is sent as it
  // stands.
  struct TCase {
    std::uint64_t Offset;
    std::optional<std::uint32_t> Stored;
    TPacing Pacing;
    std::uint32_t Expected;
  } cases[] = {
      {0, std::nullopt, TPacing::Ahead, Crc(data)},
      // A continued upload: the bytes before the offset are read for it.
      {kMaxDataSize + 5, std::nullopt, TPacing::Ahead, Crc(data)},
      {kMaxDataSize + 5, std::nullopt, TPacing::NextChunk, Crc(data)},
      {data.size(), std::nullopt, TPacing::Ahead, Crc(data)},
      // A compressed upload's stream is not what is stored.
      {1000, 0x12345678, TPacing::Ahead, 0x12345678},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "from " << c.Offset);
    TScriptedServer server;
    server.Speaks = kExtAll;
    server.Offset = c.Offset;
    TFile source = Source(data);
    TUpload upload(server);
    upload.OfferExtensions(kExtAll);
    const TFileReady ready = upload.Open(std::nullopt, {"a.bin", data.size()});
    TWindowControl window = TWindowControl::Fixed(2);
    std::uint64_t read = 0;
    upload.SendChunks(source, ready.Offset, data.size(), window, c.Pacing, {},
                      {c.Stored, [&](std::uint64_t bytes) { read = bytes; }});
    upload.EndFile(1000);
    EXPECT_EQ(server.Received, data.substr(c.Offset));
    EXPECT_EQ(server.Requests.back().Header.Command, cmdEndFile);
    EXPECT_EQ(server.Requests.back().Header.Param4, c.Expected);
    // The callback reports the bytes read ahead of the offset for the check, and its last value
    // must be the offset itself. With Stored given none of them is needed, so it stays 0.
    EXPECT_EQ(read, c.Stored ? 0 : c.Offset);
  }
}

TEST_F(UploadTest, FilesOf4GiBAndMoreTravelWithLargeFilesAgreedAndFailCleanlyWithout) {
  // Sparse: the bytes that travel are the last 1000, past 4 GiB.
  const std::uint64_t kLength = 5 * (std::uint64_t{1} << 30);
  const std::string tail = Pattern(1000, 6);
  const auto path = FDir.Path() / "sparse";
  WriteFile(path, "");
  // Makes the file longer without writing the gap, so it reads as zeros and need not take 5 GiB on
  // disk where the file system supports sparse files.
  std::filesystem::resize_file(path, kLength - tail.size());
  {
    // Opened to append, so the tail lands behind the gap; opening with "wb" would cut the file to
    // nothing first.
    std::FILE* out = std::fopen(path.c_str(), "ab");
    ASSERT_NE(out, nullptr);
    std::fwrite(tail.data(), 1, tail.size(), out);
    std::fclose(out);
  }
  struct TCase {
    const char* Name;
    std::uint64_t Length;
    std::uint32_t Offered;
    std::optional<std::uint32_t> Speaks;
    // A large file may need the agreement, so hello and ping go first and the folder waits for the
    // answer. Where the server cannot take the file, neither cmdMakeDir nor cmdBeginFile has left,
    // and no folder is made for nothing. With nothing offered the failure comes before any
    // request.
    std::vector<std::uint16_t> Opening;  // what left before the failure, or all of it
    bool Fails;
  } cases[] = {
      {"agreed",
       kLength,
       kExtAll,
       kExtLargeFiles,
       {cmdHello, cmdPing, cmdMakeDir, cmdBeginFile},
       false},
      {"an older server", kLength, kExtAll, std::nullopt, {cmdHello, cmdPing}, true},
      {"a server without large files", kLength, kExtAll, kExtReasons, {cmdHello, cmdPing}, true},
      {"nothing offered", kLength, 0, kExtAll, {}, true},
      {"4 GiB", kLargeFile, kExtAll, 0u, {cmdHello, cmdPing}, true},
      // One byte less is no large file: it goes in the first segment.
      {"4 GiB less one byte",
       kLargeFile - 1,
       kExtAll,
       0u,
       {cmdHello, cmdPing, cmdMakeDir, cmdBeginFile},
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedServer server;
    server.Speaks = c.Speaks;
    // Close to the end, so that for the 5 GiB file the offset itself needs the high word in
    // rpFileReady.
    server.Offset = c.Length - 10;
    TUpload upload(server);
    upload.OfferExtensions(c.Offered);
    try {
      const TFileReady ready = upload.Open("D:\\in\\", {"big.bin", c.Length});
      EXPECT_FALSE(c.Fails) << "no error";
      EXPECT_EQ(ready.Offset, c.Length - 10);
      const THeader& begin = server.Requests.back().Header;
      // 5 GiB is 0x140000000: Param1 carries 0x40000000 and Param5 carries 1. For the file of 4
      // GiB less one byte Param5 is 0 and Param1 holds the whole length.
      EXPECT_EQ(JoinWords(begin.Param1, begin.Param5), c.Length);
    } catch (const TError& e) {
      EXPECT_TRUE(c.Fails) << e.what();
      EXPECT_NE(std::string(e.what()).find("the server cannot take files of 4 GiB or more"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(Commands(server), c.Opening);
  }

  // The chunks from a 64-bit offset.
  TScriptedServer server;
  // File checks are left out on purpose of speed: with them agreed the client would read all the
  // bytes before the offset, nearly 5 GiB, for the check in cmdEndFile.
  server.Speaks = kExtLargeFiles | kExtChunkChecks;
  server.Offset = kLength - tail.size();
  TFile source(TFd(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  TUpload upload(server);
  upload.OfferExtensions(kExtAll);
  const TFileReady ready = upload.Open(std::nullopt, {"big.bin", kLength});
  ASSERT_EQ(ready.Offset, kLength - tail.size());
  TWindowControl window = TWindowControl::Adaptive();
  std::uint64_t acknowledged = 0;
  upload.SendChunks(source, ready.Offset, kLength, window, TPacing::Ahead,
                    [&](std::uint64_t bytes) { acknowledged = bytes; });
  upload.EndFile(1000);
  EXPECT_EQ(server.Received, tail);
  EXPECT_EQ(acknowledged, tail.size());
}

TEST_F(UploadTest, ABadChunkGoesAgainWithTheChunksBehindItAndEndFileAfterThem) {
  // Six chunks; the order of chunk numbers and cmdEndFile as they left.
  struct TCase {
    std::uint32_t Damaged;
    unsigned Times, Window;
    TPacing Pacing;
    // The first case step by step: chunks 1 to 4 leave, the replies to 1 and 2 let 5, 6 and
    // cmdEndFile out, then the reply to 3 is rpChunkBad. The server drops 4, 5, 6 and cmdEndFile,
    // so all of them go again. With TPacing::NextChunk cmdEndFile waits for the last reply, so a
    // single E is seen.
    const char* Order;
  } cases[] = {
      {3, 1, 4, TPacing::Ahead, "1 2 3 4 5 6 E 3 4 5 6 E"},
      // cmdEndFile right behind the last chunk is dropped too.
      {6, 1, 4, TPacing::Ahead, "1 2 3 4 5 6 E 6 E"},
      {1, 2, 4, TPacing::Ahead, "1 2 3 4 1 2 3 4 1 2 3 4 5 6 E"},
      {3, kMaxChunkResends, 2, TPacing::Ahead, "1 2 3 4 3 4 3 4 3 4 5 6 E"},
      {2, 1, 1, TPacing::NextChunk, "N 1 2 2 3 4 5 6 E"},
      {5, 1, 4, TPacing::NextChunk, "N 1 2 3 4 5 6 5 6 E"},
  };
  const std::string data = Pattern(6 * kMaxDataSize - 99, 8);
  const auto length = static_cast<std::uint32_t>(data.size());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Order);
    TScriptedServer server;
    server.Speaks = kExtAll;
    server.Damage[c.Damaged] = c.Times;
    TFile source = Source(data);
    TUpload upload(server);
    upload.OfferExtensions(kExtAll);
    const TFileReady ready = upload.Open(std::nullopt, {"a.bin", length});
    TWindowControl window = TWindowControl::Fixed(c.Window);
    std::vector<std::uint64_t> progress;
    upload.SendChunks(source, ready.Offset, length, window, c.Pacing,
                      [&](std::uint64_t bytes) { progress.push_back(bytes); });
    upload.EndFile(1000);
    EXPECT_EQ(server.ChunkOrder(), c.Order);
    EXPECT_EQ(server.Received, data);
    // Progress counts each chunk once, when it counted.
    ASSERT_EQ(progress.size(), 6u);
    EXPECT_EQ(progress.back(), data.size());
    // Every cmdEndFile carried the whole file's check, the dropped ones too.
    for (const TRequestSeen& request : server.Requests) {
      if (request.Header.Command == cmdEndFile) {
        EXPECT_EQ(request.Header.Param4, Crc(data));
      }
    }
  }
}

TEST_F(UploadTest, AChunkDamagedOnEveryResendFailsTheUpload) {
  const std::string data = Pattern(6 * kMaxDataSize, 8);
  const auto length = static_cast<std::uint32_t>(data.size());
  FServer.Speaks = kExtAll;
  // More than the client will try, so what is left in the count tells how many times the chunk was
  // sent.
  FServer.Damage[3] = 100;
  TFile source = Source(data);
  TUpload upload(FServer);
  upload.OfferExtensions(kExtAll);
  const TFileReady ready = upload.Open(std::nullopt, {"a.bin", length});
  TWindowControl window = TWindowControl::Fixed(4);
  try {
    upload.SendChunks(source, ready.Offset, length, window, TPacing::Ahead, {});
    upload.EndFile(1000);
    ADD_FAILURE() << "no error";
  } catch (const TError& e) {
    EXPECT_NE(std::string(e.what()).find("chunk 3 of 6 arrived damaged 4 times"), std::string::npos)
        << e.what();
  }
  // The first sending and kMaxChunkResends repeats each used up one; with the 4 arrivals the
  // message names, 96 are left.
  EXPECT_EQ(FServer.Damage[3], 100u - (kMaxChunkResends + 1));
  EXPECT_EQ(FServer.Received, data.substr(0, 2 * kMaxDataSize));
  EXPECT_FALSE(FServer.UnreadAtEndFile.has_value());  // no cmdEndFile counted
}

// With reasons agreed, rpRefused in place of a reply says why the upload
// ends; without, it is a reply that does not fit. Request indices: 0 hello,
// 1 ping, 2 begin, 3 to 8 the chunks.
TEST_F(UploadTest, ARefusalEndsTheUploadWithItsReason) {
  // Param2 is a detail of the reason: for kReasonTooLarge it is the limit, which the message shows
  // as MaxFileSize 5 bytes.
  const THeader refusal = {.Command = rpRefused, .Param1 = kReasonTooLarge, .Param2 = 5};
  struct TCase {
    std::uint32_t Speaks;
    std::optional<std::size_t> Index;  // none: after cmdEndFile
    const char* Message;
  } cases[] = {
      {kExtAll, 2, "refused by the server: too large (MaxFileSize 5 bytes)"},
      {kExtAll, 5, "refused by the server after 390000 of 1170000 bytes: too large"},
      {kExtAll, 8, "refused by the server after 975000 of 1170000 bytes: too large"},
      {kExtAll, std::nullopt, "the server could not complete the upload: too large"},
      {kExtChunkChecks, 5, "cmdChunk 3 of 6 was answered by rpRefused (22)"},
      {kExtChunkChecks, std::nullopt, "the server sent bytes after cmdEndFile"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    TScriptedServer server;
    server.Speaks = c.Speaks;
    if (c.Index) {
      server.Tamper = [&c, &refusal](std::size_t index, THeader reply) {
        return index == *c.Index ? refusal : reply;
      };
    } else {
      server.AfterEndFile = refusal;
    }
    TFile source = Source(Pattern(6 * kMaxDataSize));
    TUpload upload(server);
    // The client offers everything in each case, so c.Speaks alone decides whether the same
    // rpRefused header is read as a reason or as a reply that does not fit.
    upload.OfferExtensions(kExtAll);
    try {
      const TFileReady ready = upload.Open(std::nullopt, {"a.bin", 6 * kMaxDataSize});
      TWindowControl window = TWindowControl::Fixed(4);
      upload.SendChunks(source, ready.Offset, 6 * kMaxDataSize, window, TPacing::Ahead, {});
      upload.EndFile(1000);
      ADD_FAILURE() << "no error";
    } catch (const TError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace upload::client
