// Many files on one connection (kExtManyFiles): every cmdEndFile answered by
// rpFileDone with its result, the connection taking the next upload; a refused
// or failed upload answered with its reason and the rest of it dropped, so
// that the next one survives; the next upload's requests sent right behind the
// last one's, however the stream is split; and per upload, in both placement
// modes, the lock, the transfer log's line, the event and the hook.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "support/Assertions.h"
#include "support/Files.h"
#include "support/LoggedServer.h"
#include "support/Requests.h"
#include "support/ScriptConnection.h"
#include "support/UploadRoots.h"
#include "upload/base/Crc32c.h"
#include "upload/files/UploadTree.h"

namespace upload {
namespace {

using namespace testing_support;

constexpr std::uint32_t kMany = kExtManyFiles | kExtZstd | kExtChunkChecks | kExtFileChecks;

// One upload's requests with nothing awaited between them: cmdBeginFile with
// the restart flag (its offset is 0 whatever the server finds), its chunks of
// up to chunk bytes, and cmdEndFile with the file's digest.
std::string Pipelined(std::string_view name, const std::string& data, std::size_t chunk = 60000,
                      std::uint8_t compressed = 0) {
  const std::string stored = compressed == kCompressedZstd ? CompressZstd(data)
                             : compressed != 0             ? Compress(data)
                                                           : data;
  TRequest begin = BeginFile(name, static_cast<std::uint32_t>(stored.size()), true);
  begin.Compressed = compressed;
  std::string bytes = begin.Bytes();
  const auto chunks =
      static_cast<std::uint32_t>(std::max<std::size_t>(1, (stored.size() + chunk - 1) / chunk));
  for (std::uint32_t n = 1; n <= chunks; ++n)
    bytes += CheckedChunk(n, chunks, stored.substr((n - 1) * chunk, chunk)).Bytes();
  return bytes + CheckedEndFile(Crc32c(data.data(), data.size())).Bytes();
}

// The stream split into blocks of size bytes, as a slow peer's arrive.
std::vector<std::string> Split(const std::string& stream, std::size_t size) {
  std::vector<std::string> blocks;
  for (std::size_t at = 0; at < stream.size(); at += size)
    blocks.push_back(stream.substr(at, size));
  return blocks;
}

class ManyFilesTest : public ::testing::Test {
 protected:
  TTempDir FDir;
};

// One connection carries six uploads, three of which fail in three ways; each
// is answered for itself, and the ones after a failure arrive whole. Split at
// every byte or sent at once, the replies are the same.
TEST_F(ManyFilesTest, EachUploadIsAnsweredAndAFailureEndsOnlyItsOwn) {
  const std::string a = Pattern(1100, 1), b = Pattern(9, 2), c = Pattern(1000, 3);
  const std::string big = Pattern(1500, 5);
  std::string damaged = Compress(Pattern(1000, 4));
  damaged[damaged.size() / 2] ^= 0x55;
  const std::string stream =
      Hello(kMany).Bytes() + Pipelined("a.bin", a, 400) +
      // A name the server does not take: its chunk and cmdEndFile are dropped.
      Pipelined("\\\\server\\share\\x.bin", "refused") + Pipelined("b.bin", b) +
      // Damaged compressed data: the completion fails.
      BeginFile("z.bin", static_cast<std::uint32_t>(damaged.size()), true, false, true).Bytes() +
      CheckedChunk(1, 1, damaged).Bytes() + CheckedEndFile(0).Bytes() +
      // Past MaxFileSize with its second chunk: the rest of it is dropped.
      BeginFile("big.bin", 1000, true).Bytes() + CheckedChunk(1, 2, big.substr(0, 1000)).Bytes() +
      CheckedChunk(2, 2, big.substr(1000)).Bytes() + CheckedEndFile(0).Bytes() +
      Pipelined("c.bin", c, 50000, kCompressedZstd);
  const std::vector<std::uint16_t> expected = {
      rpHello,     rpFileReady,   rpSendChunk, rpSendChunk, rpAllReceived, rpFileDone,  // a.bin
      rpRefused,                               // the refused name
      rpFileReady, rpAllReceived, rpFileDone,  // b.bin
      rpFileReady, rpAllReceived, rpFileDone,  // z.bin, damaged
      rpFileReady, rpSendChunk,   rpRefused,   // big.bin
      rpFileReady, rpAllReceived, rpFileDone,  // c.bin, zstd
  };
  std::vector<TReply> reference;
  for (const std::size_t block : {stream.size(), std::size_t{1}, std::size_t{7000}}) {
    SCOPED_TRACE(block);
    const TUploadRoot root = FreshRoot(FDir.Path() / std::to_string(block));
    const TScriptRun run = RunScript(root, Split(stream, block), {.MaxFileSize = 1200});
    ASSERT_EQ(run.Codes(), expected);
    EXPECT_TRUE(run.Ended);
    EXPECT_FALSE(run.Aborted);
    const auto result = [&](std::size_t i) { return run.Replies.at(i).Header; };
    EXPECT_EQ(result(5).Param1, 0u);  // complete, and its length as stored
    EXPECT_EQ(JoinWords(result(5).Param4, result(5).Param5), a.size());
    EXPECT_EQ(result(6).Param1, kReasonNameRefused);
    EXPECT_EQ(result(12).Param1, kReasonDamaged);
    EXPECT_EQ(result(15).Param1, kReasonTooLarge);
    EXPECT_EQ(JoinWords(result(15).Param2, result(15).Param3), 1200u);
    EXPECT_EQ(JoinWords(result(18).Param4, result(18).Param5), c.size());
    EXPECT_TRUE(SameBytes(ReadFile(fs::path(root.Path) / "a.bin"), a));
    EXPECT_TRUE(SameBytes(ReadFile(fs::path(root.Path) / "b.bin"), b));
    EXPECT_TRUE(SameBytes(ReadFile(fs::path(root.Path) / "c.bin"), c));
    EXPECT_TRUE(SameBytes(ReadFile(fs::path(root.Path) / "z.bin"), damaged));  // as it came
    EXPECT_TRUE(SameBytes(ReadFile(fs::path(root.Path) / "big.bin"), big.substr(0, 1000)));
    if (reference.empty()) reference = run.Replies;
    // rpHello tells the free space, which moves.
    for (std::size_t i = 1; i < reference.size(); ++i)
      EXPECT_EQ(run.Replies[i].Raw, reference[i].Raw) << "reply " << i;
  }
}

// rpFileDone's failures, and the requests that have no upload to belong to.
TEST_F(ManyFilesTest, AFailedCompletionIsToldAndTheConnectionStays) {
  const TUploadRoot root = FreshRoot(FDir.Path());
  WriteFile(fs::path(root.Path) / "held.txt", "held");
  TUploadTree holder(root);
  const TFile held = holder.OpenFile("held.txt");
  struct TCase {
    const char* Label;
    std::string Requests;
    std::vector<std::uint16_t> Codes;
    std::uint32_t Reason;  // of the last reply
  };
  const TCase cases[] = {
      {"cmdEndFile before the announced length",
       BeginFile("short.txt", 9).Bytes() + CheckedChunk(1, 1, "abc").Bytes() + EndFile().Bytes(),
       {rpFileReady, rpAllReceived, rpFileDone},
       kReasonFailed},
      {"the file check fails",
       BeginFile("crc.txt", 3).Bytes() + CheckedChunk(1, 1, "abc").Bytes() +
           CheckedEndFile(12345).Bytes(),
       {rpFileReady, rpAllReceived, rpFileDone},
       kReasonDamaged},
      {"held by another connection",
       BeginFile("held.txt", 9).Bytes() + CheckedChunk(1, 1, "x").Bytes() + EndFile().Bytes(),
       {rpRefused},
       kReasonInUse},
      {"cmdEndFile with no upload", EndFile().Bytes(), {rpFileDone}, kReasonFailed},
      {"a chunk with no upload",
       CheckedChunk(1, 1, "lost").Bytes() + EndFile().Bytes(),
       {rpRefused},
       kReasonFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const TScriptRun run =
        RunScript(root, {Hello(kMany).Bytes() + c.Requests + Pipelined("next.txt", c.Label)});
    std::vector<std::uint16_t> codes = c.Codes;
    codes.insert(codes.begin(), rpHello);
    for (const std::uint16_t code : {rpFileReady, rpAllReceived, rpFileDone}) codes.push_back(code);
    ASSERT_EQ(run.Codes(), codes);
    EXPECT_EQ(run.Replies[c.Codes.size()].Header.Param1, c.Reason);
    EXPECT_EQ(run.Replies.back().Header.Param1, 0u);
    EXPECT_EQ(ReadFile(fs::path(root.Path) / "next.txt"), c.Label);
  }
  EXPECT_EQ(ReadFile(fs::path(root.Path) / "held.txt"), "held");
}

// Over real sockets, with the logs and the hook: a line of the transfer log,
// an event and a hook run per upload, in both placement modes, and the
// upload's lock let go at its end, not at the connection's.
class ManyFilesServerTest : public TLoggedServerTest,
                            public ::testing::WithParamInterface<TPartialUploads> {
 protected:
  void SetUp() override {
    TLoggedServerTest::SetUp();
    if (GetParam() == TPartialUploads::Hidden) FRoot = StagedRoot(FDir.Path() / "staged");
  }
};
INSTANTIATE_TEST_SUITE_P(Placements, ManyFilesServerTest,
                         ::testing::Values(TPartialUploads::InPlace, TPartialUploads::Hidden),
                         [](const auto& info) {
                           return info.param == TPartialUploads::Hidden ? "Hidden" : "InPlace";
                         });

TEST_P(ManyFilesServerTest, EveryUploadIsToldOnItsOwn) {
  const fs::path hooked = FDir.Path() / "hooked";
  Start({"/bin/sh", "-c", "echo \"${UPLOAD_PATH##*/}\" >> '" + hooked.string() + "'"});
  TClient client(Port());
  ASSERT_EQ(client.Expect(Hello(kMany)).Header.Command, rpHello);
  const std::string names[] = {"one.txt", "two.txt", "three.txt"};
  for (const std::string& name : names) {
    client.SendBytes(Pipelined(name, "content of " + name));
    for (const std::uint16_t code : {rpFileReady, rpAllReceived, rpFileDone})
      ASSERT_EQ(client.ReadReply(name).Header.Command, code);
    EXPECT_EQ(ReadFile(Root() / name), "content of " + name);
  }
  const std::vector<std::string> transfers = WaitForLines(TransferPath(), 3);
  ASSERT_EQ(transfers.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_NE(transfers[i].find(names[i]), std::string::npos) << transfers[i];
  std::vector<std::string> runs = WaitForLines(hooked, 3);
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<std::string>{"one.txt", "three.txt", "two.txt"}));
  // Each upload let go of its lock at its end, not at the connection's: a
  // new one may take every file. (Checked once the hooks have started: a hook
  // started while an upload's file is open holds a copy of its descriptor
  // until its program runs.)
  TUploadTree other(FRoot);
  for (const std::string& name : names) EXPECT_NO_THROW(other.OpenFile(name)) << name;
  // The connection is still there for the next one.
  EXPECT_EQ(client.Expect(Ping()).Header.Command, rpPingAck);
}

}  // namespace
}  // namespace upload
