// Chunk pacing, completion (plain and compressed) and target folders over real
// sockets and files; the chunk and file checks over a scripted connection.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "support/Assertions.h"
#include "support/ScriptConnection.h"
#include "support/ServerFixture.h"
#include "upload/base/Crc32c.h"
#include "upload/files/PartialStore.h"
#include "upload/metrics/Metrics.h"

namespace upload {
namespace {

using namespace testing_support;

// Drives a running server through client sockets and checks both the replies and the files left on
// disk. A typical exchange is an optional folder request, then a begin request, chunks and an end
// request; chunks and folder requests get replies, while the end request is answered only by how
// the connection closes, orderly or by a reset. Folder, file name and reply fields last as long as
// the connection, so the order of requests on one client matters, and many cases open a fresh
// client to start clean. The helpers between the tests inspect the upload root and this process's
// open descriptors to show that nothing extra is left behind.
class ChunkTransferTest : public TServerFixture {};

TEST_F(ChunkTransferTest, ChunkRepliesPaceTheExchange) {
  struct TPace {
    TRequest Request;
    std::uint16_t Reply;
    std::uint32_t Param1, Param2;
  };
  // The rows share one connection and depend on their order. The second row leaves 9, 9 in the
  // reply, and the three rpAllReceived rows expect to find those values still there, even for
  // chunk 10 of 9. A chunk number below its total is answered with the next number; asking for the
  // one after 0xFFFFFFFF wraps to 0.
  const TPace paces[] = {
      {NextChunk(7, 9), rpSendChunk, 8, 9},
      {Chunk(8, 9, "ab"), rpSendChunk, 9, 9},
      {Chunk(9, 9, "cd"), rpAllReceived, 9, 9},  // fields it does not set stay
      {Chunk(10, 9, "ef"), rpAllReceived, 9, 9},
      {Chunk(0xFFFFFFFFu, 0xFFFFFFFFu, ""), rpAllReceived, 9, 9},
      {NextChunk(0xFFFFFFFFu, 3), rpSendChunk, 0, 3},
      {Chunk(1, 2, "gh"), rpSendChunk, 2, 2},
  };
  TClient client(Port());
  ASSERT_EQ(client.Expect(BeginFile("paced", 100)).Header.Command, rpFileReady);
  for (const auto& pace : paces) {
    const auto reply = client.Ask(pace.Request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Header.Command, pace.Reply);
    EXPECT_EQ(reply->Header.Param1, pace.Param1);
    EXPECT_EQ(reply->Header.Param2, pace.Param2);
  }
  // Only 8 of the announced 100 bytes were sent; the plain file still keeps them under its own
  // name.
  client.Send(EndFile());
  ASSERT_TRUE(client.ClosedByServer());
  // Chunk numbers only pace: the bytes land in arrival order.
  EXPECT_EQ(ReadFile(Root() / "paced"), "abcdefgh");
  EXPECT_FALSE(fs::exists(Root() / "paced.tmp"));
}

TEST_F(ChunkTransferTest, ChunksWithoutAnOpenFile) {
  TClient client(Port());
  // An empty chunk writes nothing and is answered as usual.
  EXPECT_EQ(client.Expect(Chunk(1, 1, "")).Header.Command, rpAllReceived);
  // Bytes with nowhere to go end the connection.
  client.Send(Chunk(1, 2, "data"));
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(ChunkTransferTest, EndFileWithoutUploadClosesTheConnection) {
  TClient client(Port());
  client.Send(EndFile());
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(ChunkTransferTest, CompressedUploadsAreInflatedIntoPlace) {
  // One million bytes once inflated: a patterned part, then a long run of one letter that
  // compresses to very little.
  const std::string large = Pattern(700000, 9) + std::string(300000, 'z');
  struct TCompressedCase {
    const char* Label;
    std::string Inflated;
    std::string Stored;  // what the client sends
  };
  const TCompressedCase cases[] = {
      {"several chunks, several output blocks", large, Compress(large)},
      {"empty content", "", Compress("")},
      {"bytes after the end of the stream are ignored", "tail test",
       Compress("tail test") + "trailing garbage"},
  };
  // Gives each case its own name, c0.dat to c2.dat, so that no case meets the file of the one
  // before and is placed as a continuation or rewrite.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const std::string name = "c" + std::to_string(index++) + ".dat";
    TClient client(Port());
    Upload(client, name, c.Stored, 100000, false, false, true);
    EXPECT_EQ(ReadFile(Root() / name), c.Inflated);
    EXPECT_FALSE(fs::exists(Root() / (name + ".tmp")));
  }
}

// The names in the upload root, sorted: nothing else may be left there.
std::vector<std::string> NamesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to compare equal to a sorted
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// The size of the unnamed file of an inflation under way in this process
// (O_TMPFILE shows in /proc as "<folder>/#<inode> (deleted)"); -1 when none.
long long InflationInProgress(const fs::path& folder) {
  // The link text holds an absolute, resolved path, so folder must be given in that same form or
  // nothing will match.
  const std::string prefix = (folder / "#").string();
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed by another thread between being listed and being read; the error
    // code turns that into a skipped entry instead of an exception.
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (error || target.rfind(prefix, 0) != 0) continue;
    struct stat info;
    // stat follows the /proc link to the open file itself, which works although that file has no
    // name. The first match wins, so a caller should have only one inflation under way in the
    // folder.
    if (stat(entry.path().c_str(), &info) == 0) return info.st_size;
  }
  return -1;
}

TEST_F(ChunkTransferTest, FailedCompletionsResetAndLeaveOnlyTheUploadAsSent) {
  const std::string content = Pattern(300000, 4);
  std::string damaged = Compress(content);
  damaged[damaged.size() / 2] ^= 0x55;
  std::string damagedEarly = Compress(content);
  damagedEarly[40] ^= 0x55;  // found in the first chunk; every chunk is still taken
  std::string badChecksum = Compress(content);
  // A zlib stream ends with a checksum of its inflated content. Changing the last byte leaves the
  // data itself intact, so the error can show only at the very end.
  badChecksum.back() ^= 0x01;
  // These 1000 bytes are also the length announced below, so the upload is complete by count and
  // fails only because the stream has no end.
  const std::string cut = Compress(content).substr(0, 1000);
  const std::string notZlib = "plain text, not a zlib stream";
  // An unrelated file of the temporary's old name is no business of the upload.
  WriteFile(Root() / "d0.tmp", "the client's own file");
  // Grows by one name per round, because the files of earlier failed rounds stay in the root.
  std::vector<std::string> expected = {"d0.tmp"};
  int index = 0;
  for (const std::string& stored : {damaged, damagedEarly, badChecksum, cut, notZlib}) {
    SCOPED_TRACE(index);
    const std::string name = "d" + std::to_string(index++);
    TClient client(Port());
    ASSERT_EQ(
        client
            .Expect(BeginFile(name, static_cast<std::uint32_t>(stored.size()), false, false, true))
            .Header.Command,
        rpFileReady);
    const std::size_t chunk = 100000;
    // Rounds up, so a partial last chunk counts: 1000 bytes give 1 chunk, 100000 give 1 and 100001
    // give 2.
    const auto chunks = static_cast<std::uint32_t>((stored.size() + chunk - 1) / chunk);
    // The replies are the usual ones even for a damaged stream; the client learns of the failure
    // only after the end request. substr shortens the last chunk to what is left.
    for (std::uint32_t n = 1; n <= chunks; ++n)
      ASSERT_EQ(
          client.Expect(Chunk(n, chunks, stored.substr((n - 1) * chunk, chunk))).Header.Command,
          n < chunks ? rpSendChunk : rpAllReceived);
    client.Send(EndFile());
    EXPECT_EQ(client.AwaitEnd(), TClient::TEnd::Reset);
    EXPECT_TRUE(SameBytes(ReadFile(Root() / name), stored));
    expected.push_back(name);
    // Needed from the first round on: "d0" is added after "d0.tmp" but sorts before it.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(NamesIn(Root()), expected);
  }
  EXPECT_EQ(ReadFile(Root() / "d0.tmp"), "the client's own file");
}

// Each chunk is inflated as it arrives: after the last chunk's reply the
// upload's unnamed temporary file holds everything. An upload cut short
// leaves nothing but its bytes, and its continuation catches up on the part
// already on disk.
TEST_F(ChunkTransferTest, CompressedUploadsInflateWhileTheBytesArrive) {
  const std::string content = Pattern(400000, 2) + std::string(600000, 'a') + Pattern(400000, 3);
  const std::string stored = Compress(content);
  const auto size = static_cast<std::uint32_t>(stored.size());
  const std::size_t chunk = 100000;
  const std::size_t cutAt = 4 * chunk + 5000;
  {
    TClient client(Port());
    ASSERT_EQ(client.Expect(BeginFile("s.bin", size, false, false, true)).Header.Command,
              rpFileReady);
    for (std::uint32_t n = 1; n <= 4; ++n)
      ASSERT_EQ(client.Expect(Chunk(n, 99, stored.substr((n - 1) * chunk, chunk))).Header.Command,
                rpSendChunk);
    client.SendBytes(
        Chunk(5, 99, stored.substr(4 * chunk, chunk)).Bytes().substr(0, kHeaderSize + 5000));
  }
  WaitUntil([&] { return FServer.ConnectionCount() == 0; }, std::chrono::seconds(3));
  EXPECT_TRUE(SameBytes(ReadFile(Root() / "s.bin"), stored.substr(0, cutAt)));
  EXPECT_EQ(NamesIn(Root()), std::vector<std::string>{"s.bin"});
  EXPECT_EQ(InflationInProgress(Root()), -1);

  TClient client(Port());
  ASSERT_EQ(client.Expect(BeginFile("s.bin", size, false, false, true)).Header.Param1, cutAt);
  std::size_t offset = cutAt;
  for (std::uint32_t n = 1; offset < stored.size(); ++n, offset += chunk) {
    const bool last = offset + chunk >= stored.size();
    ASSERT_EQ(
        client.Expect(Chunk(n, last ? n : n + 1, stored.substr(offset, chunk))).Header.Command,
        last ? rpAllReceived : rpSendChunk);
  }
  EXPECT_EQ(InflationInProgress(Root()), static_cast<long long>(content.size()));
  client.Send(EndFile());
  EXPECT_EQ(client.AwaitEnd(), TClient::TEnd::Orderly);
  EXPECT_TRUE(SameBytes(ReadFile(Root() / "s.bin"), content));
  EXPECT_EQ(NamesIn(Root()), std::vector<std::string>{"s.bin"});
}

// A cmdMakeDir between a compressed upload's cmdBeginFile and cmdEndFile sets
// the folder of the next upload only: the completion inflates the upload's
// own file, and another client's file of the same name in the new folder,
// under way on its own connection, is not touched.
TEST_F(ChunkTransferTest, AFolderChangeInsideACompressedUploadLeavesOtherFilesAlone) {
  const std::string content = Pattern(50000, 5);
  const std::string stored = Compress(content);
  const auto size = static_cast<std::uint32_t>(stored.size());
  // Holds D/b/x.z open, half written, during the whole compressed upload of the other client.
  TClient other(Port());
  ASSERT_EQ(other.Expect(MakeDir("D:\\b\\")).Header.Command, rpDirReady);
  ASSERT_EQ(other.Expect(BeginFile("x.z", 100)).Header.Command, rpFileReady);
  ASSERT_EQ(other.Expect(Chunk(1, 2, std::string(50, 'o'))).Header.Command, rpSendChunk);

  TClient client(Port());
  ASSERT_EQ(client.Expect(MakeDir("D:\\a\\")).Header.Command, rpDirReady);
  ASSERT_EQ(client.Expect(BeginFile("x.z", size, false, false, true)).Header.Command, rpFileReady);
  ASSERT_EQ(client.Expect(Chunk(1, 1, stored)).Header.Command, rpAllReceived);
  // Comes after the last chunk but before the end request, so a completion that built its path
  // from the current folder would hit D/b/x.z.
  ASSERT_EQ(client.Expect(MakeDir("D:\\b\\")).Header.Command, rpDirReady);
  client.Send(EndFile());
  EXPECT_EQ(client.AwaitEnd(), TClient::TEnd::Orderly);
  EXPECT_TRUE(SameBytes(ReadFile(Root() / "D" / "a" / "x.z"), content));

  // The second half must follow the first in the same file, which shows that it was neither
  // replaced nor cut.
  ASSERT_EQ(other.Expect(Chunk(2, 2, std::string(50, 'p'))).Header.Command, rpAllReceived);
  other.Send(EndFile());
  EXPECT_EQ(other.AwaitEnd(), TClient::TEnd::Orderly);
  EXPECT_EQ(ReadFile(Root() / "D" / "b" / "x.z"), std::string(50, 'o') + std::string(50, 'p'));
}

TEST_F(ChunkTransferTest, CutShortCompressedUploadCanBeContinued) {
  const std::string content = Pattern(500000, 6);
  const std::string stored = Compress(content);
  {
    TClient client(Port());
    ASSERT_EQ(client
                  .Expect(BeginFile("resume.z", static_cast<std::uint32_t>(stored.size()), false,
                                    false, true))
                  .Header.Command,
              rpFileReady);
    // Numbered 1 of 1, so the reply is rpAllReceived although most of the announced bytes are
    // still to come: the reply goes by chunk numbers, not by length.
    ASSERT_EQ(client.Expect(Chunk(1, 1, stored.substr(0, 1234))).Header.Command, rpAllReceived);
    client.Send(EndFile());
    // Short of its announced length: not complete, told by a reset.
    EXPECT_EQ(client.AwaitEnd(), TClient::TEnd::Reset);
  }
  EXPECT_EQ(ReadFile(Root() / "resume.z"), stored.substr(0, 1234));
  TClient client(Port());
  EXPECT_EQ(Upload(client, "resume.z", stored, 100000, false, false, true).Header.Param1, 1234u);
  EXPECT_EQ(ReadFile(Root() / "resume.z"), content);
}

TEST_F(ChunkTransferTest, CompressedKeptUploadReplacesOnlyItsNumberedFile) {
  // Must be at least as long as the compressed upload. A shorter file would be continued instead,
  // and keep would have no effect.
  WriteFile(Root() / "k.log", std::string(5000, 'o'));
  const std::string stored = Compress("fresh content");
  TClient client(Port());
  EXPECT_EQ(Upload(client, "k.log", stored, 1000, false, true, true).Header.Param3, 1u);
  EXPECT_EQ(ReadFile(Root() / "k(1).log"), "fresh content");
  EXPECT_EQ(ReadFile(Root() / "k.log"), std::string(5000, 'o'));
}

TEST_F(ChunkTransferTest, CompressedRewriteOfALongerFileLeavesNoOldTail) {
  // Longer than the announced compressed length, so the upload rewrites the file from the start
  // instead of continuing it.
  WriteFile(Root() / "r.txt", std::string(100000, 'o'));
  const std::string stored = Compress("short");
  TClient client(Port());
  Upload(client, "r.txt", stored, 1000, false, false, true);
  EXPECT_EQ(ReadFile(Root() / "r.txt"), "short");
}

TEST_F(ChunkTransferTest, FoldersAreCreatedOrRefused) {
  WriteFile(Root() / "C" / "file", "x");
  fs::create_directories(Root() / "E" / "there");
  // A folder's write time changes when entries are added or removed, so comparing it after the
  // loop shows that asking for an existing folder leaves it as it was.
  const fs::file_time_type before = fs::last_write_time(Root() / "E" / "there");
  struct TDirCase {
    std::string Path;
    std::uint16_t Reply;
    const char* HostPath;  // expected folder below the root, when made
  };
  // A drive letter becomes a folder of that name below the root, so "D:\a" ends up in D/a.
  const TDirCase cases[] = {
      {"E:\\there\\", rpDirReady, "E/there"},
      {"D:\\a\\b\\c\\d\\", rpDirReady, "D/a/b/c/d"},
      {"D:\\no\\trailing", rpDirReady, "D/no/trailing"},
      {"x", rpDirReady, "x"},  // a short relative path is really made
      {"C:", rpDirReady, "C"},
      {"C:\\file\\sub\\", rpDirFailed, nullptr},  // a file is in the way
      {"\\\\server\\share\\", rpDirFailed, nullptr},
      {"D:\\bad|name\\", rpDirFailed, nullptr},
      {std::string("D:\\ctl\x01\\"), rpDirFailed, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    TClient client(Port());
    const auto reply = client.Ask(MakeDir(c.Path));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Header.Command, c.Reply);
    if (c.HostPath) {
      EXPECT_TRUE(fs::is_directory(Root() / c.HostPath));
    }
  }
  EXPECT_EQ(fs::last_write_time(Root() / "E" / "there"), before);
  // The refused share path must not leave a folder named after its server either.
  EXPECT_FALSE(fs::exists(Root() / "server"));
}

TEST_F(ChunkTransferTest, FolderPayloadsThatDoNotFitAreRefusedAndKeepTheFolder) {
  TClient client(Port());
  ASSERT_EQ(client.Expect(MakeDir("D:\\keep\\")).Header.Command, rpDirReady);
  TRequest tooLong = MakeDir(std::string(250, 'l'));
  // The length byte and 250 characters just fill the field; this byte is one too many.
  tooLong.Payload += "x";
  TRequest badLength = MakeDir("D:\\other\\");
  // The length byte claims 255 characters, over the limit of 250, whatever the payload really
  // holds.
  badLength.Payload[0] = static_cast<char>(255);
  EXPECT_EQ(client.Expect(tooLong).Header.Command, rpDirFailed);
  EXPECT_EQ(client.Expect(badLength).Header.Command, rpDirFailed);
  // An empty payload copies nothing either.
  EXPECT_EQ(client.Expect({.Command = cmdMakeDir}).Header.Command, rpDirReady);
  // Uploading is how the test reads the current folder: the file lands in D/keep only if none of
  // the three requests before it changed that folder.
  Upload(client, "f", "in keep");
  EXPECT_EQ(ReadFile(Root() / "D" / "keep" / "f"), "in keep");
}

TEST_F(ChunkTransferTest, ShortFolderPayloadKeepsTheTailOfTheEarlierFolder) {
  TClient client(Port());
  // Seven characters, the same count that the partial request below claims, so its two bytes
  // replace just the drive and the rest stays.
  ASSERT_EQ(client.Expect(MakeDir("D:\\abc\\")).Header.Command, rpDirReady);
  // Length byte 7, but only "E:" arrives: the folder reads "E:\abc\".
  TRequest partial{.Command = cmdMakeDir, .Payload = std::string("\x07") + "E:"};
  EXPECT_EQ(client.Expect(partial).Header.Command, rpDirReady);
  EXPECT_TRUE(fs::is_directory(Root() / "E" / "abc"));
}

TEST_F(ChunkTransferTest, EmptyFolderPathEndsTheConnection) {
  TClient client(Port());
  // Sends an explicit empty path, while the second client below sends no payload at all; both
  // leave the folder empty.
  client.Send(MakeDir(""));
  EXPECT_TRUE(client.ClosedByServer());
  TClient fresh(Port());
  fresh.Send({.Command = cmdMakeDir});  // nothing copied: the fresh folder is empty
  EXPECT_TRUE(fresh.ClosedByServer());
}

TEST_F(ChunkTransferTest, NothingLeavesTheRoot) {
  const fs::path outside = FDir.Path() / "outside.txt";
  WriteFile(outside, "untouched");
  fs::create_directories(Root() / "D");
  // A ".." stops at the root, or at the drive folder when the path names one. The D: path
  // therefore lands in D/outside.txt and the other four in outside.txt directly below the root,
  // with either kind of slash.
  const char* paths[] = {"..\\outside.txt", "D:\\..\\..\\outside.txt", "\\..\\outside.txt",
                         "a\\..\\..\\..\\outside.txt", "../outside.txt"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    TClient client(Port());
    Upload(client, path, "overwritten?");
  }
  EXPECT_EQ(ReadFile(outside), "untouched");
  EXPECT_EQ(ReadFile(Root() / "outside.txt"), "overwritten?");
  EXPECT_EQ(ReadFile(Root() / "D" / "outside.txt"), "overwritten?");
}

// The checks, on both ways of keeping partial uploads: a fresh root of each.
class CheckedTransferTest : public ::testing::TestWithParam<TPartialUploads> {
 protected:
  TUploadRoot Root() {
    return GetParam() == TPartialUploads::Hidden
               ? StagedRoot(FDir.Path() / std::to_string(++FRoots))
               : FreshRoot(FDir.Path() / std::to_string(++FRoots));
  }
  // Where a checked upload's bytes are while it is incomplete.
  static std::string Partial(const TUploadRoot& root, const std::string& name) {
    if (!root.Hidden()) return ReadFile(fs::path(root.Path) / name);
    std::string staged;
    partials::StagedPath(root.PartialFolder, name, staged);
    return ReadFile(staged);
  }
  static std::uint32_t Crc(const std::string& data) { return Crc32c(data.data(), data.size()); }

  TTempDir FDir;
  int FRoots = 0;
};
INSTANTIATE_TEST_SUITE_P(Placements, CheckedTransferTest,
                         ::testing::Values(TPartialUploads::InPlace, TPartialUploads::Hidden));

// A chunk whose bytes do not match its CRC32C is asked for again, and every
// chunk the client sent behind it (and its cmdEndFile) is dropped until it
// comes again; the file ends whole, and the resend is counted.
TEST_P(CheckedTransferTest, AChunkThatDoesNotMatchIsSentAgain) {
  const TUploadRoot root = Root();
  const std::uint64_t rejected = Metrics().ChunksRejected.Value();
  const std::string sent = Hello(kExtChunkChecks | kExtFileChecks).Bytes() +
                           BeginFile("f.txt", 10).Bytes() + CheckedChunk(1, 3, "abc").Bytes() +
                           CheckedChunk(2, 3, "dXf", Crc("def")).Bytes() +  // one byte flipped
                           CheckedChunk(3, 3, "ghij").Bytes() +
                           CheckedEndFile(Crc("abcdefghij")).Bytes() +
                           CheckedChunk(2, 3, "def").Bytes() + CheckedChunk(3, 3, "ghij").Bytes() +
                           CheckedEndFile(Crc("abcdefghij")).Bytes();
  const TScriptRun run = RunScript(root, {sent});
  EXPECT_EQ(run.Codes(), (std::vector<std::uint16_t>{rpHello, rpFileReady, rpSendChunk, rpChunkBad,
                                                     rpChunkBad, rpSendChunk, rpAllReceived}));
  for (const std::size_t bad : {3, 4}) {
    const THeader& reply = run.Replies[bad].Header;
    EXPECT_EQ(reply.Param1, bad == 3 ? 2u : 3u);           // the chunk it answers
    EXPECT_EQ(JoinWords(reply.Param3, reply.Param5), 3u);  // where chunk 2 goes again
  }
  EXPECT_FALSE(run.Aborted);
  EXPECT_EQ(ReadFile(fs::path(root.Path) / "f.txt"), "abcdefghij");
  EXPECT_EQ(Metrics().ChunksRejected.Value(), rejected + 1);
  char digest[16] = {};
  ASSERT_EQ(
      getxattr((fs::path(root.Path) / "f.txt").c_str(), kDigestAttribute, digest, sizeof digest),
      8);
  char expected[9];
  FormatCrc32c(Crc("abcdefghij"), expected);
  EXPECT_STREQ(digest, expected);
}

// The completion checks the client's digest against the bytes as they are on
// the disk: a wrong digest, or a prefix damaged on the disk between two
// connections, fails it as a damaged upload, and the file does not reach its
// name (with hidden partials) or stays as it came (in place).
TEST_P(CheckedTransferTest, TheCompletionChecksTheWholeFileAsItIsOnTheDisk) {
  const std::string content = Pattern(150000, 6);
  const std::string first = content.substr(0, 100000), rest = content.substr(100000);
  const std::string hello = Hello(kExtFileChecks | kExtReasons).Bytes();
  struct TCase {
    const char* Label;
    bool DamagePrefix;
    std::uint32_t Digest;
    bool Complete;
  };
  const TCase cases[] = {
      {"continued, digest matches", false, Crc(content), true},
      {"wrong digest", false, Crc(content) ^ 1, false},
      {"the prefix damaged on the disk in between", true, Crc(content), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const TUploadRoot root = Root();
    // The first connection ends after 200,000 bytes.
    RunScript(root, {hello + BeginFile("f.bin", 150000).Bytes() + Chunk(1, 2, first).Bytes()});
    if (c.DamagePrefix) {
      std::string damaged = Partial(root, "f.bin");
      ASSERT_EQ(damaged.size(), first.size());
      damaged[1234] ^= 0x20;
      const std::string path = root.Hidden() ? [&] {
        std::string staged;
        partials::StagedPath(root.PartialFolder, "f.bin", staged);
        return staged;
      }()
                                             : (fs::path(root.Path) / "f.bin").string();
      WriteFile(path, damaged);
    }
    const TScriptRun run =
        RunScript(root, {hello + BeginFile("f.bin", 150000).Bytes() + Chunk(2, 2, rest).Bytes() +
                         CheckedEndFile(c.Digest).Bytes()});
    ASSERT_GE(run.Replies.size(), 3u);
    EXPECT_EQ(run.Replies[1].Header.Param1, 100000u);  // continued
    if (c.Complete) {
      EXPECT_EQ(run.Codes().back(), rpAllReceived);
      EXPECT_TRUE(SameBytes(ReadFile(fs::path(root.Path) / "f.bin"), content));
    } else {
      EXPECT_EQ(run.Codes().back(), rpRefused);
      EXPECT_EQ(run.Replies.back().Header.Param1, kReasonDamaged);
      // Not at its name with hidden partials; in place, as it came.
      if (root.Hidden()) {
        EXPECT_FALSE(fs::exists(fs::path(root.Path) / "f.bin"));
      }
      EXPECT_EQ(Partial(root, "f.bin").size(), content.size());
    }
  }
}

// A compressed upload's digest is of the inflated bytes.
TEST_P(CheckedTransferTest, ACompressedUploadsDigestIsOfTheInflatedFile) {
  const std::string content = Pattern(100000, 2) + std::string(150000, 'z');
  const std::string stream = Compress(content);
  for (const bool matches : {true, false}) {
    SCOPED_TRACE(matches ? "matches" : "does not match");
    const TUploadRoot root = Root();
    const std::uint32_t digest = matches ? Crc(content) : Crc(stream);  // the stream's is wrong
    const TScriptRun run =
        RunScript(root, {Hello(kExtAll).Bytes() +
                         LargeBeginFile("c.txt", stream.size(), false, false, true).Bytes() +
                         CheckedChunk(1, 1, stream).Bytes() + CheckedEndFile(digest).Bytes()});
    if (matches) {
      EXPECT_EQ(run.Codes().back(), rpAllReceived);
      EXPECT_FALSE(run.Aborted);
      EXPECT_TRUE(SameBytes(ReadFile(fs::path(root.Path) / "c.txt"), content));
    } else {
      EXPECT_EQ(run.Codes().back(), rpRefused);
      EXPECT_EQ(run.Replies.back().Header.Param1, kReasonDamaged);
      EXPECT_TRUE(SameBytes(Partial(root, "c.txt"), stream));  // the stream as it came
    }
  }
}

// With chunk checks, the bytes of a chunk cut short were never checked: they
// do not stay, and the upload continues from the last whole chunk.
TEST_P(CheckedTransferTest, TheUncheckedBytesOfAChunkCutShortDoNotStay) {
  const TUploadRoot root = Root();
  const std::string cut = CheckedChunk(2, 2, "defgh").Bytes();
  const TScriptRun run =
      RunScript(root, {Hello(kExtChunkChecks).Bytes() + BeginFile("f.txt", 8).Bytes() +
                       CheckedChunk(1, 2, "abc").Bytes() + cut.substr(0, kHeaderSize + 3)});
  EXPECT_EQ(Partial(root, "f.txt"), "abc");
  const TScriptRun again = RunScript(root, {BeginFile("f.txt", 8).Bytes()});
  EXPECT_EQ(again.Replies[0].Header.Param1, 3u);
}

// zstd uploads (zstd agreed), on both ways of keeping partial uploads: decoded
// as they arrive under the limits of any upload, continued after a cut, and
// a partial of another kind not continued.
class ZstdTransferTest : public CheckedTransferTest {
 protected:
  // The requests of an upload of stream as kind, in chunks of 100,000 bytes
  // from offset on; zstd agreed (or not) first.
  static std::string Requests(const std::string& stream, TCompression kind, bool agreed = true,
                              std::uint64_t offset = 0, bool end = true) {
    const std::uint32_t size = static_cast<std::uint32_t>(stream.size());
    TRequest begin = kind == TCompression::Zstd ? ZstdBeginFile("z.bin", size)
                                                : BeginFile("z.bin", size, false, false, true);
    std::string bytes = Hello(kExtReasons | (agreed ? kExtZstd : 0)).Bytes() + begin.Bytes();
    if (offset == ~std::uint64_t{0}) return bytes;  // cmdBeginFile alone
    const std::size_t chunk = 100000;
    const std::size_t chunks =
        std::max<std::size_t>(1, (stream.size() - offset + chunk - 1) / chunk);
    for (std::size_t n = 1; n <= chunks; ++n)
      bytes += Chunk(static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(chunks),
                     stream.substr(offset + (n - 1) * chunk, chunk))
                   .Bytes();
    return end ? bytes + EndFile().Bytes() : bytes;
  }
  // The offset that cmdBeginFile of stream as kind answers.
  static std::uint64_t OffsetFor(const TUploadRoot& root, const std::string& stream,
                                 TCompression kind, bool agreed) {
    const TScriptRun run = RunScript(root, {Requests(stream, kind, agreed, ~std::uint64_t{0})});
    return run.Replies.size() >= 2 ? run.Replies[1].Header.Param1 : ~std::uint64_t{0};
  }
};
INSTANTIATE_TEST_SUITE_P(Placements, ZstdTransferTest,
                         ::testing::Values(TPartialUploads::InPlace, TPartialUploads::Hidden));

TEST_P(ZstdTransferTest, ZstdUploadsArriveWholeWithinTheLimits) {
  std::string text;
  for (int line = 0; text.size() < 700000; ++line)
    text += "line " + std::to_string(line) + " of a text that compresses well\n";
  const std::string bomb = CompressZstd(std::string(64 << 20, '\0'));
  struct TCase {
    const char* Label;
    std::string Stream;
    bool Agreed;
    TDiskLimits Limits;
    std::string Content;   // what lands at the name; none: refused
    std::uint32_t Reason;  // of the refusal
    std::uint64_t Limit;
  };
  const TCase cases[] = {
      {"several chunks", CompressZstd(text), true, {}, text, 0, 0},
      {"empty content", CompressZstd(""), true, {}, "", 0, 0},
      {"bytes after the frame are ignored",
       CompressZstd("tail") + "trailing",
       true,
       {},
       "tail",
       0,
       0},
      {"decoded past MaxFileSize",
       CompressZstd(text),
       true,
       {.MaxFileSize = 100000},
       {},
       kReasonTooLarge,
       100000},
      {"a bomb: 64 MiB of zeros in a few KiB",
       bomb,
       true,
       {.MaxFileSize = 1 << 20},
       {},
       kReasonTooLarge,
       1 << 20},
      {"no checksum in the frame", CompressZstd(text, false), true, {}, {}, kReasonDamaged, 0},
      {"zstd not agreed: a zlib stream is expected",
       CompressZstd(text),
       false,
       {},
       {},
       kReasonDamaged,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const TUploadRoot root = Root();
    const TScriptRun run =
        RunScript(root, {Requests(c.Stream, TCompression::Zstd, c.Agreed)}, c.Limits);
    ASSERT_FALSE(run.Replies.empty());
    const THeader& last = run.Replies.back().Header;
    if (c.Reason == 0) {
      EXPECT_EQ(last.Command, rpAllReceived);  // and the orderly close
      EXPECT_FALSE(run.Aborted);
      EXPECT_TRUE(SameBytes(ReadFile(fs::path(root.Path) / "z.bin"), c.Content));
    } else {
      EXPECT_EQ(last.Command, rpRefused);
      EXPECT_EQ(last.Param1, c.Reason);
      EXPECT_EQ(JoinWords(last.Param2, last.Param3), c.Limit);
      // The stream as it came, and nothing of the decoding.
      EXPECT_TRUE(SameBytes(Partial(root, "z.bin"), c.Stream));
      EXPECT_EQ(InflationInProgress(root.Hidden() ? root.PartialFolder : root.Path), -1);
      if (!root.Hidden()) {
        EXPECT_EQ(NamesIn(root.Path), std::vector<std::string>{"z.bin"});
      }
    }
  }
}

TEST_P(ZstdTransferTest, AZstdUploadCutShortIsContinued) {
  std::string text;
  for (int line = 0; text.size() < 1500000; ++line)
    text += std::to_string(line * 7919 % 100003) + " words\n";
  text += Pattern(300000, 9);  // stored as it is: the stream is as long
  const std::string stream = CompressZstd(text);
  ASSERT_GT(stream.size(), 250000u);
  const TUploadRoot root = Root();
  // Two chunks and a part of the third, then the connection ends.
  const std::string sent = Requests(stream, TCompression::Zstd, true, 0, false);
  const std::size_t cutAt = 2 * 100000 + 5000;
  const std::size_t opening = Requests(stream, TCompression::Zstd, true, ~std::uint64_t{0}).size();
  RunScript(root, {sent.substr(0, opening + 3 * kHeaderSize + cutAt)});
  ASSERT_TRUE(SameBytes(Partial(root, "z.bin"), stream.substr(0, cutAt)));
  ASSERT_EQ(OffsetFor(root, stream, TCompression::Zstd, true), cutAt);
  const TScriptRun rest = RunScript(root, {Requests(stream, TCompression::Zstd, true, cutAt)});
  ASSERT_FALSE(rest.Replies.empty());
  EXPECT_EQ(rest.Replies.back().Header.Command, rpAllReceived);
  EXPECT_TRUE(SameBytes(ReadFile(fs::path(root.Path) / "z.bin"), text));
}

// A continuation is of the kind its partial began with: a client that knows
// the kinds (zstd agreed) finds a partial of another kind rewritten from its
// start; one that does not is served as before.
TEST_P(ZstdTransferTest, APartialOfAnotherKindIsNotContinued) {
  const std::string content = Pattern(300000, 8) + std::string(300000, 'q');
  const std::string streams[] = {Compress(content), CompressZstd(content)};
  struct TCase {
    const char* Label;
    TCompression Partial, Upload;
    bool Agreed;
    bool Continued;
  };
  const TCase cases[] = {
      {"zlib partial, zstd upload", TCompression::Zlib, TCompression::Zstd, true, false},
      {"zstd partial, zlib upload", TCompression::Zstd, TCompression::Zlib, true, false},
      {"zstd partial, zstd upload", TCompression::Zstd, TCompression::Zstd, true, true},
      {"zlib partial, zlib upload, zstd agreed", TCompression::Zlib, TCompression::Zlib, true,
       true},
      {"zlib partial, zlib upload, an older client", TCompression::Zlib, TCompression::Zlib, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const TUploadRoot root = Root();
    const std::string& partial = streams[c.Partial == TCompression::Zstd ? 1 : 0];
    const std::string& stream = streams[c.Upload == TCompression::Zstd ? 1 : 0];
    const std::string first = Requests(partial, c.Partial, c.Agreed, 0, false);
    const std::size_t opening = Requests(partial, c.Partial, c.Agreed, ~std::uint64_t{0}).size();
    RunScript(root, {first.substr(0, opening + kHeaderSize + 1000)});
    ASSERT_EQ(Partial(root, "z.bin").size(), 1000u);
    EXPECT_EQ(OffsetFor(root, stream, c.Upload, c.Agreed), c.Continued ? 1000u : 0u);
    const std::uint64_t from = c.Continued ? 1000 : 0;
    RunScript(root, {Requests(stream, c.Upload, c.Agreed, from)});
    EXPECT_TRUE(SameBytes(ReadFile(fs::path(root.Path) / "z.bin"), content));
  }
}

}  // namespace
}  // namespace upload
