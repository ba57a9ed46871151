// Framing, dispatch and replies of TSocketProcesser over a scripted
// connection, and what it asks of its upload store and makes of the store's
// failures (on a store that fails on demand).
#include "upload/session/SocketProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "support/FaultStore.h"
#include "support/Files.h"
#include "support/Requests.h"
#include "support/ScriptConnection.h"
#include "upload/base/EventLog.h"
#include "upload/base/Fd.h"
#include "upload/metrics/Metrics.h"
#include "upload/report/UploadReport.h"

namespace upload {
namespace {

using namespace testing_support;

// Runs the processor until the connection closes (a bounded number of steps).
void RunProcessor(TSocketProcesser& processor, TConnection& connection) {
  // The step limit turns a processor that never closes its connection into a failed test instead
  // of a hang. An exception from RecvData passes through to the caller, which the release test
  // below relies on.
  for (int step = 0; step < 1000000 && connection.Connected(); ++step) processor.RecvData();
  ASSERT_FALSE(connection.Connected());
}

// Gives each test a temporary folder. RootAt makes a separate upload root in it per name, so runs
// within one test cannot find each other's files and continue them.
class SocketProcessTest : public ::testing::Test {
 protected:
  TUploadRoot RootAt(const std::string& name) {
    TUploadRoot root{(FDir.Path() / name).string(), TCodePage::Gbk};
    fs::create_directories(root.Path);
    return root;
  }
  TTempDir FDir;
};

// One complete upload of data in two chunks, with a second ping between them to show that other
// packets may come in the middle of a file. For 97 bytes the chunks hold 48 and 49 bytes.
std::string Session(const std::string& data) {
  const std::string first = data.substr(0, data.size() / 2);
  const std::string second = data.substr(data.size() / 2);
  return Ping().Bytes() + MakeDir("D:\\in\\").Bytes() +
         BeginFile("f.bin", static_cast<std::uint32_t>(data.size())).Bytes() +
         NextChunk(0, 2).Bytes() + Chunk(1, 2, first).Bytes() + Ping().Bytes() +
         Chunk(2, 2, second).Bytes() + EndFile().Bytes();
}

TEST_F(SocketProcessTest, PacketsAreAssembledHoweverTheStreamIsSplit) {
  const std::string data = Pattern(97);
  const std::string stream = Session(data);

  // The reference run: the whole stream in one receive.
  std::vector<TReply> expected;
  {
    const TUploadRoot root = RootAt("whole");
    TScriptConnection connection({stream});
    auto processor = std::make_unique<TSocketProcesser>(connection, root);
    RunProcessor(*processor, connection);
    expected = connection.Replies();
    EXPECT_EQ(ReadFile(fs::path(root.Path) / "D/in/f.bin"), data);
  }
  // Eight packets give seven replies, since the end of the file is not answered. The first
  // rpSendChunk answers NextChunk and the second answers chunk 1 of 2; chunk 2 of 2 is the last
  // and gets rpAllReceived.
  std::vector<std::uint16_t> codes;
  for (const auto& reply : expected) codes.push_back(reply.Header.Command);
  EXPECT_EQ(codes, (std::vector<std::uint16_t>{rpPingAck, rpDirReady, rpFileReady, rpSendChunk,
                                               rpSendChunk, rpPingAck, rpAllReceived}));

  // Every way to cut the stream in two, which covers each offset inside each header and payload,
  // and then one run that delivers single bytes.
  std::vector<std::vector<std::string>> splits;
  for (std::size_t at = 1; at < stream.size(); ++at)
    splits.push_back({stream.substr(0, at), stream.substr(at)});
  std::vector<std::string> bytewise;
  for (char c : stream) bytewise.emplace_back(1, c);
  splits.push_back(bytewise);

  for (std::size_t i = 0; i < splits.size(); ++i) {
    SCOPED_TRACE("split " + std::to_string(i));
    const TUploadRoot root = RootAt("split" + std::to_string(i));
    TScriptConnection connection(splits[i]);
    auto processor = std::make_unique<TSocketProcesser>(connection, root);
    RunProcessor(*processor, connection);
    const auto replies = connection.Replies();
    ASSERT_EQ(replies.size(), expected.size());
    // The raw bytes are compared, not just the codes, so a field that depended on how the data
    // arrived would show up.
    for (std::size_t r = 0; r < replies.size(); ++r) EXPECT_EQ(replies[r].Raw, expected[r].Raw);
    EXPECT_EQ(ReadFile(fs::path(root.Path) / "D/in/f.bin"), data);
  }
}

// A payload that goes to the file in pieces of the bounce area (a page, and a
// TLS record), or on past the counted bytes as a TLS connection with a
// shared area takes what is there, split around the header, the piece
// boundaries, and in pieces of 1,000 bytes; the request after the chunk is
// never taken as its payload.
TEST_F(SocketProcessTest, LargePayloadsReachTheFileHoweverTheyAreSplit) {
  const struct {
    std::size_t Bounce;
    bool ReadsOn;
  } cases[] = {{4096, false}, {kMaxBounceSize, false}, {4096, true}};
  for (const auto [bounce, readsOn] : cases) {
    SCOPED_TRACE("bounce " + std::to_string(bounce) + (readsOn ? ", reads on" : ""));
    const std::string data = Pattern(2 * bounce + 777, 4);
    const std::string first = BeginFile("big", static_cast<std::uint32_t>(data.size())).Bytes();
    const std::string chunk = Chunk(1, 1, data).Bytes();
    const std::string stream = first + chunk + EndFile().Bytes();
    const std::size_t payload = first.size() + kHeaderSize;
    std::vector<std::vector<std::string>> splits = {{stream}};
    for (std::size_t at :
         {payload - 1, payload, payload + 1, payload + bounce - 1, payload + bounce,
          payload + bounce + 1, payload + 2 * bounce, stream.size() - kHeaderSize - 1})
      splits.push_back({stream.substr(0, at), stream.substr(at)});
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < stream.size(); at += 1000)
      pieces.push_back(stream.substr(at, 1000));
    splits.push_back(pieces);
    for (std::size_t i = 0; i < splits.size(); ++i) {
      SCOPED_TRACE("split " + std::to_string(i));
      const TUploadRoot root = RootAt("large" + std::to_string(bounce) + (readsOn ? "on" : "") +
                                      "-" + std::to_string(i));
      TScriptConnection connection(splits[i]);
      connection.SetBounceSize(bounce);
      connection.SetReadsOn(readsOn);
      TSocketProcesser processor(connection, root);
      RunProcessor(processor, connection);
      const auto replies = connection.Replies();
      ASSERT_EQ(replies.size(), 2u);
      EXPECT_EQ(replies[1].Header.Command, rpAllReceived);
      EXPECT_EQ(ReadFile(fs::path(root.Path) / "big"), data);
    }
  }
}

// A peer that falls silent inside a chunk leaves the bytes that arrived; the
// next connection is told to continue from there.
TEST_F(SocketProcessTest, AChunkCutShortLeavesItsPrefix) {
  const TUploadRoot root = RootAt("r");
  const std::string data = Pattern(5000, 8);
  const std::string chunk = Chunk(1, 1, data).Bytes();
  {
    // The chunk's header promises 5000 bytes but only 1234 follow before the script runs out.
    TScriptConnection connection(
        {BeginFile("f", 5000).Bytes(), chunk.substr(0, kHeaderSize + 1234)});
    TSocketProcesser processor(connection, root);
    RunProcessor(processor, connection);
  }
  EXPECT_EQ(ReadFile(fs::path(root.Path) / "f"), data.substr(0, 1234));
  // The client sends only the 3766 bytes from offset 1234 on. The same announced length, 5000,
  // goes with the continued file.
  TScriptConnection connection(
      {BeginFile("f", 5000).Bytes() + Chunk(1, 1, data.substr(1234)).Bytes() + EndFile().Bytes()});
  TSocketProcesser processor(connection, root);
  RunProcessor(processor, connection);
  EXPECT_EQ(connection.Replies()[0].Header.Param1, 1234u);
  EXPECT_EQ(ReadFile(fs::path(root.Path) / "f"), data);
}

// Each payload has to be skipped in full even where nobody wants it, or the next header would be
// read from the middle of it. Only the two pings are answered; the first of them carries a payload
// that has no effect on its reply.
TEST_F(SocketProcessTest, CodesWithoutHandlerAreConsumedWithoutReply) {
  const TUploadRoot root = RootAt("r");
  TRequest unknown{.Command = 5,
                   .Param1 = 1,
                   .Param2 = 2,
                   .Compressed = 3,
                   .Param3 = 4,
                   .Payload = "payload bytes"};
  TRequest high{.Command = 200, .Payload = std::string(1000, 'x')};
  TRequest endWithPayload{.Command = cmdPing, .Payload = "ignored"};
  TScriptConnection connection(
      {unknown.Bytes() + high.Bytes() + endWithPayload.Bytes() + Ping().Bytes()});
  TSocketProcesser processor(connection, root);
  RunProcessor(processor, connection);
  const auto replies = connection.Replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].Header.Command, rpPingAck);
  EXPECT_EQ(replies[1].Header.Command, rpPingAck);
}

TEST_F(SocketProcessTest, OversizedDataSizeEndsTheConnectionBeforeAnyPayloadIsRead) {
  // The first value past the limit, the smallest that is negative as a signed 32-bit number, and
  // the largest of all.
  for (std::uint32_t size : {kMaxDataSize + 1, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    const TUploadRoot root = RootAt("r" + std::to_string(size));
    // The last value is the size the header claims; the payload that really follows is 64 bytes.
    TRequest request{cmdChunk, 0, 0, 0, 0, std::string(64, 'p'), size};
    TScriptConnection connection({request.Bytes() + Ping().Bytes()});
    TSocketProcesser processor(connection, root);
    RunProcessor(processor, connection);
    EXPECT_TRUE(connection.Replies().empty());
    // Only the bad header was taken from the stream: its 64 payload bytes and the ping behind it
    // are still there.
    EXPECT_EQ(connection.Unread(), 64u + kHeaderSize);
  }
}

// Reply fields outlast a single reply. The ping's answer sets no Param2, so it still carries the 9
// from the NextChunk before it; its Param1 is 0 as well, but there the wrapped value before it was
// 0 too. Anyone who clears the reply between packets changes bytes that clients receive.
TEST_F(SocketProcessTest, RepliesKeepFieldsTheyDoNotSetAndZeroTheRest) {
  const TUploadRoot root = RootAt("r");
  TScriptConnection connection(
      {NextChunk(0xFFFFFFFFu, 9).Bytes() + Ping().Bytes() + NextChunk(7, 9).Bytes()});
  TSocketProcesser processor(connection, root);
  RunProcessor(processor, connection);
  const auto replies = connection.Replies();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].Header.Command, rpSendChunk);
  EXPECT_EQ(replies[0].Header.Param1, 0u);  // wraps
  EXPECT_EQ(replies[0].Header.Param2, 9u);
  EXPECT_EQ(replies[1].Header.Command, rpPingAck);
  EXPECT_EQ(replies[1].Header.Param1, 0u);
  EXPECT_EQ(replies[1].Header.Param2, 9u);
  EXPECT_EQ(replies[2].Header.Param1, 8u);
  for (const auto& reply : replies) {
    // Offset 12 is the Compressed field; the others in the list belong to no header field.
    for (std::size_t at : {0, 1, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31})
      EXPECT_EQ(reply.Raw[at], '\0') << "byte " << at;
    EXPECT_EQ(reply.Header.DataSize, 0u);
  }
}

// The end of a file closes the connection even when no file was begun, so the ping stays unread.
TEST_F(SocketProcessTest, NothingIsReadAfterEndFile) {
  const TUploadRoot root = RootAt("r");
  TScriptConnection connection({EndFile().Bytes() + Ping().Bytes()});
  TSocketProcesser processor(connection, root);
  RunProcessor(processor, connection);
  EXPECT_TRUE(connection.Replies().empty());
  EXPECT_EQ(connection.Unread(), kHeaderSize);
}

// However the connection ends, the upload file is released, so that another
// connection can continue the upload at once.
TEST_F(SocketProcessTest, UploadFileIsReleasedWhenTheConnectionEnds) {
  const TUploadRoot root = RootAt("r");
  const std::string partial = Pattern(1000);
  // Chunk 1 of 5 with 1000 of 5000 bytes: the upload is still waiting for more when the stream
  // stops.
  const std::string stream = BeginFile("f", 5000).Bytes() + Chunk(1, 5, partial).Bytes();

  {  // the peer falls silent: the processor closes the file itself
    TScriptConnection connection({stream});
    TSocketProcesser processor(connection, root);
    RunProcessor(processor, connection);
    // The processor is still alive here, so a successful open shows that the file was closed with
    // the connection and not by the destructor.
    TUploadTree other(root);
    EXPECT_NO_THROW(other.OpenFile("f"));
  }
  {  // an error escapes a handler: releasing the processor closes the file
    // MakeDir with an empty path throws out of RecvData while the file is open. The processor is
    // on the heap so that the test can destroy it at a chosen moment, between the two attempts to
    // open the file.
    TScriptConnection connection({BeginFile("f", 5000).Bytes() + MakeDir("").Bytes()});
    auto processor = std::make_unique<TSocketProcesser>(connection, root);
    EXPECT_THROW(RunProcessor(*processor, connection), TError);
    TUploadTree other(root);
    EXPECT_THROW(other.OpenFile("f"), TError);  // still held by the processor
    processor.reset();
    EXPECT_NO_THROW(other.OpenFile("f"));
  }
  // Neither opening the file again nor the second BeginFile without data has cut off the 1000
  // bytes that arrived first.
  EXPECT_EQ(ReadFile(fs::path(root.Path) / "f"), partial);
}

std::vector<std::uint16_t> Codes(const TScriptConnection& connection) {
  std::vector<std::uint16_t> codes;
  for (const auto& reply : connection.Replies()) codes.push_back(reply.Header.Command);
  return codes;
}

TEST_F(SocketProcessTest, TheStoreIsAskedForEveryStepOfAnUpload) {
  const TUploadRoot root = RootAt("r");
  TFaultStore store(FDir.Path());
  store.Placement = {.Offset = 3, .RenameNumber = 2};
  TScriptConnection connection({BeginFile("f", 10).Bytes() + Chunk(1, 2, "abcd").Bytes() +
                                Chunk(2, 2, "efg").Bytes() + EndFile().Bytes()});
  TSocketProcesser processor(connection, root);
  processor.UseStore(&store);
  const std::uint64_t completed = Metrics().UploadsCompleted[0].Value();
  ASSERT_TRUE(Serve(processor, connection));
  EXPECT_EQ(store.Log(), "Begin Wrote(4) Continues Wrote(3) Received Complete Close ");
  const auto replies = connection.Replies();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].Header.Command, rpFileReady);
  EXPECT_EQ(replies[0].Header.Param1, 3u);  // the store's placement, as it answered
  EXPECT_EQ(replies[0].Header.Param3, 2u);
  EXPECT_EQ(replies[2].Header.Command, rpAllReceived);
  // The chunks went to the file the store opened, from where it put it.
  EXPECT_EQ(store.Content(), std::string(3, '\0') + "abcdefg");
  EXPECT_FALSE(connection.Aborted());
  EXPECT_EQ(Metrics().UploadsCompleted[0].Value(), completed + 1);
}

// How each failure of the store, and each way a connection ends an upload
// early, shows on the wire and in the count of incomplete uploads by reason:
// the reason is the error's kind, never a word of its message.
TEST_F(SocketProcessTest, AnUploadEndsAsItsStoresFailureOrItsConnectionSays) {
  const std::string begin = BeginFile("f", 7).Bytes();
  const std::string chunks = Chunk(1, 2, "abcd").Bytes() + Chunk(2, 2, "efg").Bytes();
  const std::string whole = begin + chunks + EndFile().Bytes();
  struct TCase {
    const char* Label;
    std::string Stream;
    const char* Failing;  // the store's operation that fails; "": none
    TErrorKind Kind;
    std::vector<std::uint16_t> Replies;
    const char* Log;
    const char* Counted;  // upload_uploads_incomplete_total's reason
    bool Reset;
  };
  const TCase cases[] = {
      {"the placement fails",
       whole,
       "Begin",
       TErrorKind::Failed,
       {},
       "Begin Abandon Close ",
       "failed",
       false},
      {"the placement meets a limit",
       whole,
       "Begin",
       TErrorKind::TooLarge,
       {},
       "Begin Abandon Close ",
       "limit",
       false},
      {"a write fails",
       whole,
       "Wrote",
       TErrorKind::Failed,
       {rpFileReady},
       "Begin Wrote(4) Abandon Close ",
       "failed",
       false},
      {"the last chunk cannot be kept",
       whole,
       "Received",
       TErrorKind::Disconnected,
       {rpFileReady, rpSendChunk},
       "Begin Wrote(4) Continues Wrote(3) Received Abandon Close ",
       "disconnected",
       false},
      {"the completion fails: a reset",
       whole,
       "Complete",
       TErrorKind::Failed,
       {rpFileReady, rpSendChunk, rpAllReceived},
       "Begin Wrote(4) Continues Wrote(3) Received Complete Abandon Close ",
       "failed",
       true},
      {"the client falls silent",
       begin + chunks,
       "",
       TErrorKind::Failed,
       {rpFileReady, rpSendChunk, rpAllReceived},
       "Begin Wrote(4) Continues Wrote(3) Received Abandon Close ",
       "timeout",
       false},
      {"cmdEndFile before the announced length: a reset",
       begin + Chunk(1, 1, "abc").Bytes() + EndFile().Bytes(),
       "",
       TErrorKind::Failed,
       {rpFileReady, rpAllReceived},
       "Begin Wrote(3) Received Abandon Close ",
       "short",
       true},
      {"a new cmdBeginFile replaces it",
       begin + Chunk(1, 2, "ab").Bytes() + begin,
       "",
       TErrorKind::Failed,
       {rpFileReady, rpSendChunk, rpFileReady},
       "Begin Wrote(2) Continues Abandon Close Begin Abandon Close ",
       "replaced",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const TUploadRoot root = RootAt("r");
    TFaultStore store(FDir.Path());
    if (*c.Failing) store.FailAt(c.Failing, c.Kind);
    TScriptConnection connection({c.Stream});
    TSocketProcesser processor(connection, root);
    processor.UseStore(&store);
    std::size_t reason = kIncompleteEnds;
    for (std::size_t i = 0; i < kIncompleteEnds; ++i)
      if (UploadEndLabel(static_cast<TUploadEnd>(i)) == c.Counted) reason = i;
    ASSERT_LT(reason, kIncompleteEnds);
    const std::uint64_t before = Metrics().UploadsIncomplete[reason].Value();
    ASSERT_TRUE(Serve(processor, connection));
    EXPECT_EQ(Codes(connection), c.Replies);
    EXPECT_EQ(store.Log(), c.Log);
    EXPECT_EQ(connection.Aborted(), c.Reset);
    EXPECT_EQ(Metrics().UploadsIncomplete[reason].Value(), before + 1);
  }
}

// A store that the storage fails (an error number of kStorageErrors) ends
// its upload as any failure does on the wire, and the event is an error that
// names the number and the path, counted by the number; the same numbers
// from a socket, and other numbers, stay warnings and are not counted. With
// many files on the connection (the refused upload fails alone) the event
// and the count are the same.
TEST_F(SocketProcessTest, AStorageFailureIsAnErrorNamingItsNumberAndCounted) {
  const std::string whole = BeginFile("f", 7).Bytes() + Chunk(1, 2, "abcd").Bytes() +
                            Chunk(2, 2, "efg").Bytes() + EndFile().Bytes();
  struct TCase {
    const char* Failing;
    int ErrorNumber;
    std::optional<TErrorKind> Kind;  // none: the number's own
    std::vector<std::uint16_t> Replies;
    bool Reset;
    const char* Line;  // the event's start and, after the path, its end
    const char* Ending;
  };
  const TCase cases[] = {
      {"Begin",
       EROFS,
       {},
       {},
       false,
       "error: upload incomplete: ",
       ": storage error EROFS: Begin failed on demand: Read-only file system"},
      {"Wrote",
       EIO,
       {},
       {rpFileReady},
       false,
       "error: upload incomplete: ",
       ": storage error EIO: Wrote failed on demand: Input/output error"},
      {"Received",
       ENOTCONN,
       {},
       {rpFileReady, rpSendChunk},
       false,
       "error: upload incomplete: ",
       ": storage error ENOTCONN: Received failed on demand: Transport endpoint is not connected"},
      {"Complete",
       ESTALE,
       {},
       {rpFileReady, rpSendChunk, rpAllReceived},
       true,
       "error: upload incomplete: ",
       ": storage error ESTALE: Complete failed on demand: Stale file handle"},
      {"Complete",
       ENOSPC,
       {},
       {rpFileReady, rpSendChunk, rpAllReceived},
       true,
       "error: upload incomplete: ",
       ": storage error ENOSPC: Complete failed on demand: No space left on device"},
      // Not the storage's: a socket's ENOTCONN, a permission.
      {"Wrote",
       ENOTCONN,
       TErrorKind::Failed,
       {rpFileReady},
       false,
       "warning: upload incomplete: ",
       ": Wrote failed on demand: Transport endpoint is not connected"},
      {"Wrote",
       EACCES,
       {},
       {rpFileReady},
       false,
       "warning: upload incomplete: ",
       ": Wrote failed on demand: Permission denied"},
  };
  for (const bool many : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Failing) + " " + std::to_string(c.ErrorNumber) +
                   (many ? ", many files" : ""));
      const TUploadRoot root = RootAt("r");
      const fs::path eventPath = FDir.Path() / "events.log";
      fs::remove(eventPath);
      std::array<std::uint64_t, kStorageErrors> before{};
      for (std::size_t i = 0; i < kStorageErrors; ++i)
        before[i] = Metrics().StorageErrors[i].Value();
      {
        const TFd eventFd(open(eventPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        TEventLog events(eventFd.Get(), TLogLevel::Info, TLogStyle::Words,
                         std::chrono::milliseconds(0));
        const TUploadReport report(events);
        TFaultStore store(FDir.Path());
        store.FailWith(c.Failing, c.ErrorNumber, c.Kind);
        TScriptConnection connection(
            {(many ? Hello(kExtManyFiles | kExtReasons).Bytes() : std::string()) + whole});
        TSocketProcesser processor(connection, root, &report);
        processor.UseStore(&store);
        ASSERT_TRUE(Serve(processor, connection));
        if (!many) {
          EXPECT_EQ(Codes(connection), c.Replies);
          EXPECT_EQ(connection.Aborted(), c.Reset);
        }
      }
      const std::string path = root.Path + "/f from ";
      const std::string text = ReadFile(eventPath);
      EXPECT_EQ(text.rfind(c.Line + path, 0), 0u) << text;
      EXPECT_NE(text.find(std::string(c.Ending) + "\n"), std::string::npos) << text;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      const bool storage = !c.Kind && StorageErrorIndex(c.ErrorNumber) < kStorageErrors;
      for (std::size_t i = 0; i < kStorageErrors; ++i) {
        const bool counted = storage && i == StorageErrorIndex(c.ErrorNumber);
        EXPECT_EQ(Metrics().StorageErrors[i].Value(), before[i] + (counted ? 1 : 0))
            << StorageErrorName(i);
      }
    }
}

// A store that has put the whole file at its name already ends its upload
// complete when a new cmdBeginFile comes, not replaced.
TEST_F(SocketProcessTest, AnUploadWholeAtItsNameIsCompleteWhenTheNextBegins) {
  const TUploadRoot root = RootAt("r");
  TFaultStore store(FDir.Path());
  store.FinalOnReceived = true;
  TScriptConnection connection(
      {BeginFile("f", 3).Bytes() + Chunk(1, 1, "abc").Bytes() + BeginFile("g", 0).Bytes()});
  TSocketProcesser processor(connection, root);
  processor.UseStore(&store);
  const std::uint64_t completed = Metrics().UploadsCompleted[0].Value();
  ASSERT_TRUE(Serve(processor, connection));
  EXPECT_EQ(Codes(connection),
            (std::vector<std::uint16_t>{rpFileReady, rpAllReceived, rpFileReady}));
  EXPECT_EQ(store.Log(), "Begin Wrote(3) Received Close Begin Abandon Close ");
  EXPECT_EQ(Metrics().UploadsCompleted[0].Value(), completed + 1);
}

// cmdHello agrees on the extensions offered that the server speaks, and tells
// its limits; a server without them reads it as an unknown code.
TEST_F(SocketProcessTest, HelloAgreesOnTheExtensionsAndTellsTheLimits) {
  const TUploadRoot root = RootAt("r");
  const std::string hello = Hello(kExtAll | (1u << 20)).Bytes() + Ping().Bytes();
  {
    const TScriptRun run = RunScript(root, {hello}, {.MaxFileSize = std::uint64_t{5} << 32});
    ASSERT_EQ(run.Codes(), (std::vector<std::uint16_t>{rpHello, rpPingAck}));
    const THeader& answer = run.Replies[0].Header;
    EXPECT_EQ(answer.Param1, kExtAll);  // the unknown bit is not agreed
    EXPECT_EQ(JoinWords(answer.Param2, answer.Param3), std::uint64_t{5} << 32);
    EXPECT_GT(JoinWords(answer.Param4, answer.Param5), 0u);  // the root's free space
    // Fields a reply does not set are its own: rpPingAck carries none of them.
    EXPECT_EQ(run.Replies[1].Header.Param4, 0u);
    EXPECT_EQ(run.Replies[1].Header.Param5, 0u);
  }
  {  // ProtocolExtensions=no: as a server that never knew the code
    TScriptConnection connection({hello});
    TSocketProcesser processor(connection, root);
    processor.SpeakExtensions(false);
    ASSERT_TRUE(Serve(processor, connection));
    // Byte for byte the reply of a server without extensions.
    std::string pingAck;
    PutPacket(pingAck, {.Command = rpPingAck});
    EXPECT_EQ(connection.Sent(), pingAck);
  }
}

// With reasons agreed, a request that cannot be served is answered rpRefused
// with its reason and limit before an orderly close; without, the connection
// just ends, as it always has.
TEST_F(SocketProcessTest, RefusalsSayWhyWhenReasonsAreAgreed) {
  const TUploadRoot root = RootAt("r");
  WriteFile(fs::path(root.Path) / "held.txt", "held");
  TUploadTree holder(root);
  const TFile held = holder.OpenFile("held.txt");
  const std::string reasons = Hello(kExtReasons).Bytes();
  struct TCase {
    const char* Label;
    std::string Stream;
    TDiskLimits Limits;
    std::uint32_t Reason;
    std::uint64_t Limit;
  };
  const TCase cases[] = {
      {"too large",
       BeginFile("big.txt", 2000).Bytes(),
       {.MaxFileSize = 1000},
       kReasonTooLarge,
       1000},
      {"a chunk past the size limit",
       BeginFile("grow.txt", 900).Bytes() + Chunk(1, 1, std::string(1200, 'g')).Bytes(),
       {.MaxFileSize = 1000},
       kReasonTooLarge,
       1000},
      {"a refused name",
       BeginFile("\\\\server\\share\\x.txt", 5).Bytes(),
       {},
       kReasonNameRefused,
       0},
      {"held by another connection", BeginFile("held.txt", 9).Bytes(), {}, kReasonInUse, 0},
      {"damaged compressed data",
       BeginFile("z.txt", 6, false, false, true).Bytes() + Chunk(1, 1, "not zl").Bytes() +
           EndFile().Bytes(),
       {},
       kReasonDamaged,
       0},
      {"cmdEndFile before the announced length",
       BeginFile("short.txt", 9).Bytes() + Chunk(1, 1, "abc").Bytes() + EndFile().Bytes(),
       {},
       kReasonFailed,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const TScriptRun told = RunScript(root, {reasons + c.Stream}, c.Limits);
    ASSERT_FALSE(told.Replies.empty());
    const THeader& last = told.Replies.back().Header;
    EXPECT_EQ(last.Command, rpRefused);
    EXPECT_EQ(last.Param1, c.Reason);
    EXPECT_EQ(JoinWords(last.Param2, last.Param3), c.Limit);
    EXPECT_FALSE(told.Aborted);  // so that the reply reaches the client
    const TScriptRun silent = RunScript(root, {c.Stream}, c.Limits);
    const std::vector<std::uint16_t> codes = silent.Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), rpRefused), 0);
    EXPECT_EQ(silent.Replies.size() + 2, told.Replies.size());  // rpHello and rpRefused
  }
}

// The disk floor's refusal names what the server will still take.
TEST_F(SocketProcessTest, TheFloorsRefusalNamesTheRoomLeft) {
  const TUploadRoot root = RootAt("r");
  class TFixedSpace final : public TFreeSpace {
   public:
    TSpace Query() override { return {.Available = 5000, .Total = 100000}; }
  } space;
  const TScriptRun run = RunScript(root,
                                   {Hello(kExtReasons).Bytes() + BeginFile("f.txt", 100).Bytes() +
                                    Chunk(1, 1, std::string(3000, 'f')).Bytes()},
                                   {.MinFreeBytes = 4000}, &space);
  ASSERT_EQ(run.Codes(), (std::vector<std::uint16_t>{rpHello, rpFileReady, rpRefused}));
  EXPECT_EQ(run.Replies.back().Header.Param1, kReasonDiskFloor);
  EXPECT_EQ(run.Replies.back().Header.Param2, 1000u);  // 5000 free, 4000 kept
}

}  // namespace
}  // namespace upload
