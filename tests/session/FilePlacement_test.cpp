// Where cmdBeginFile places an upload: new, continued, restarted, rewritten,
// or kept beside the existing file under a numbered name, and a named
// client's uploads held to its own folder. Real sockets, real files; the
// client folders over a scripted connection.
#include "support/ScriptConnection.h"
#include "support/ServerFixture.h"
#include "upload/session/SocketProcess.h"

namespace upload {
namespace {

using namespace testing_support;

class FilePlacementTest : public TServerFixture {};

struct TPlacementCase {
  const char* Label;
  int Existing;  // length of the file already there, or -1 for none
  std::uint32_t Length;
  bool Restart;
  bool Keep;
  std::uint32_t Offset;
  std::uint32_t RenameNumber;
};

TEST_F(FilePlacementTest, EachCaseAnswersItsOffsetAndLeavesTheRightBytes) {
  const TPlacementCase cases[] = {
      {"new file", -1, 5000, false, false, 0, 0},
      {"shorter file continued", 1000, 5000, false, false, 1000, 0},
      {"shorter file restarted", 1000, 5000, true, false, 0, 0},
      {"keep has no effect on a shorter file", 1000, 5000, false, true, 1000, 0},
      {"keep and restart on a shorter file", 1000, 5000, true, true, 0, 0},
      {"same length rewritten", 5000, 5000, false, false, 0, 0},
      {"longer file rewritten, restart has no effect", 5000, 4000, true, false, 0, 0},
      {"same length kept", 5000, 5000, false, true, 0, 1},
      {"empty upload over an empty file rewrites", 0, 0, false, false, 0, 0},
      {"empty upload over an empty file kept", 0, 0, false, true, 0, 1},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const std::string dir = "case" + std::to_string(index++);
    const std::string old = Pattern(c.Existing < 0 ? 0 : c.Existing, 7);
    const std::string data = Pattern(c.Length, 3);
    if (c.Existing >= 0) WriteFile(Root() / dir / "f.txt", old);

    TClient client(Port());
    ASSERT_EQ(client.Expect(MakeDir(dir + "\\")).Header.Command, rpDirReady);
    const TReply ready = Upload(client, "f.txt", data, 1500, c.Restart, c.Keep);
    EXPECT_EQ(ready.Header.Param1, c.Offset);
    EXPECT_EQ(ready.Header.Param3, c.RenameNumber);

    if (c.RenameNumber != 0) {
      EXPECT_EQ(ReadFile(Root() / dir / "f.txt"), old);
      EXPECT_EQ(ReadFile(Root() / dir / "f(1).txt"), data);
    } else if (c.Offset > 0) {
      EXPECT_EQ(ReadFile(Root() / dir / "f.txt"), old.substr(0, c.Offset) + data.substr(c.Offset));
    } else {
      // Written from the start over a file cut first: no stale tail remains.
      EXPECT_EQ(ReadFile(Root() / dir / "f.txt"), data);
    }
  }
}

TEST_F(FilePlacementTest, KeptFilesTakeTheFirstFreeNumber) {
  WriteFile(Root() / "report.txt", "old report");
  WriteFile(Root() / "report(1).txt", "older copy");
  WriteFile(Root() / "README", "x");
  TClient client(Port());
  EXPECT_EQ(Upload(client, "report.txt", "new", 100, false, true).Header.Param3, 2u);
  EXPECT_EQ(ReadFile(Root() / "report(2).txt"), "new");
  EXPECT_EQ(ReadFile(Root() / "report.txt"), "old report");
  EXPECT_EQ(ReadFile(Root() / "report(1).txt"), "older copy");

  TClient second(Port());
  EXPECT_EQ(Upload(second, "README", "", 100, false, true).Header.Param3, 1u);
  EXPECT_TRUE(fs::exists(Root() / "(1)"));
}

TEST_F(FilePlacementTest, ConcurrentKeepUploadsNeverShareANumberedFile) {
  WriteFile(Root() / "a.bin", "existing");
  TClient first(Port());
  TClient second(Port());
  const auto one = first.Ask(BeginFile("a.bin", 3, false, true));
  const auto two = second.Ask(BeginFile("a.bin", 3, false, true));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->Header.Param3, 1u);
  EXPECT_EQ(two->Header.Param3, 2u);
}

TEST_F(FilePlacementTest, NumberSearchEndsWhenTheCutRepeatsNames) {
  // A 248-byte stem leaves room for one digit: only (1) to (9) are distinct.
  const std::string stem(248, 's');
  const std::string name = stem + ".x";
  WriteFile(Root() / name, "keep me");
  for (int n = 1; n <= 9; ++n) WriteFile(Root() / (stem + "(" + std::to_string(n)), "taken");
  TClient client(Port());
  client.Send(BeginFile(name, 1, false, true));
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_EQ(ReadFile(Root() / name), "keep me");
}

TEST_F(FilePlacementTest, FailuresEndTheConnectionWithoutReply) {
  fs::create_directories(Root() / "D" / "sub");
  WriteFile(Root() / "k.txt", "kk");
  fs::create_directories(Root() / "k(1).txt");
  struct TFailure {
    const char* Label;
    std::vector<TRequest> Requests;  // the last one fails
  };
  TRequest tooLong = BeginFile("x", 1);
  tooLong.Payload = ShortString(std::string(250, 'n')) + "extra";
  TRequest badLength = BeginFile("x", 1);
  badLength.Payload[0] = static_cast<char>(251);
  const TFailure failures[] = {
      {"target is a folder", {BeginFile("D", 1)}},
      {"empty name on a fresh connection names the folder",
       {MakeDir("D:\\sub\\"), {.Command = cmdBeginFile, .Param1 = 1}}},
      {"name payload longer than its field", {tooLong}},
      {"length byte over 250", {badLength}},
      {"path that leaves through a device name", {BeginFile("\\\\?\\C:\\x", 1)}},
      {"a folder bears the first free numbered name", {BeginFile("k.txt", 1, false, true)}},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.Label);
    TClient client(Port());
    for (std::size_t i = 0; i + 1 < failure.Requests.size(); ++i)
      ASSERT_TRUE(client.Ask(failure.Requests[i]).has_value());
    client.Send(failure.Requests.back());
    EXPECT_TRUE(client.ClosedByServer());
  }
  EXPECT_FALSE(fs::exists(Root() / "x"));
  EXPECT_FALSE(fs::exists(Root() / std::string(250, 'n')));
}

TEST_F(FilePlacementTest, EmptyNamePayloadKeepsThePreviousName) {
  TClient client(Port());
  ASSERT_EQ(client.Expect(BeginFile("same.txt", 10)).Header.Command, rpFileReady);
  ASSERT_EQ(client.Expect(Chunk(1, 1, "12345")).Header.Command, rpAllReceived);
  // The next cmdBeginFile copies nothing: it finds same.txt, 5 bytes, and continues it.
  const auto again = client.Ask({.Command = cmdBeginFile, .Param1 = 10});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Header.Param1, 5u);
}

TEST_F(FilePlacementTest, TwoConnectionsCannotWriteOneFile) {
  TClient owner(Port());
  ASSERT_EQ(owner.Expect(BeginFile("shared.bin", 10)).Header.Command, rpFileReady);
  TClient intruder(Port());
  intruder.Send(BeginFile("shared.bin", 10));
  EXPECT_TRUE(intruder.ClosedByServer());
  // The owner goes on undisturbed.
  EXPECT_EQ(owner.Expect(Chunk(1, 1, "0123456789")).Header.Command, rpAllReceived);
  owner.Send(EndFile());
  EXPECT_TRUE(owner.ClosedByServer());
  EXPECT_EQ(ReadFile(Root() / "shared.bin"), "0123456789");
}

TEST_F(FilePlacementTest, ASecondBeginFileReleasesTheFirstFile) {
  TClient client(Port());
  ASSERT_EQ(client.Expect(BeginFile("first", 10)).Header.Command, rpFileReady);
  ASSERT_EQ(client.Expect(BeginFile("second", 10)).Header.Command, rpFileReady);
  TClient other(Port());
  EXPECT_EQ(other.Expect(BeginFile("first", 10)).Header.Command, rpFileReady);
}

TEST_F(FilePlacementTest, InterruptedUploadContinuesOnANewConnection) {
  const std::string data = Pattern(600000, 5);
  {
    TClient client(Port());
    ASSERT_EQ(client.Expect(BeginFile("big.bin", 600000)).Header.Command, rpFileReady);
    ASSERT_EQ(client.Expect(Chunk(1, 4, data.substr(0, 150000))).Header.Command, rpSendChunk);
    // Half a chunk, then the client vanishes.
    client.SendBytes(Chunk(2, 4, data.substr(150000, 150000)).Bytes().substr(0, 70000));
  }
  // The server notices the close and releases the file; the next connection
  // continues at what reached the disk, the cut chunk's bytes included.
  WaitUntil([&] { return FServer.ConnectionCount() == 0; }, std::chrono::seconds(2));
  TClient client(Port());
  const TReply ready = Upload(client, "big.bin", data, 150000);
  EXPECT_EQ(ready.Header.Param1, 150000u + 70000u - kHeaderSize);
  EXPECT_EQ(ReadFile(Root() / "big.bin"), data);
}

TEST_F(FilePlacementTest, GbkNamesLandAsUtf8BelowTheirDrive) {
  // 数据 in GBK, and 怽 (0x90 0x5C): its second byte is no separator.
  const std::string dir = "d:\\\xCA\xFD\xBE\xDD\\";
  const std::string name = "\x90\x5C.txt";
  TClient client(Port());
  ASSERT_EQ(client.Expect(MakeDir(dir)).Header.Command, rpDirReady);
  Upload(client, name, "gbk");
  EXPECT_EQ(ReadFile(Root() / "D" / "数据" / "怽.txt"), "gbk");
}

// One whole upload of data as name, after a cmdMakeDir of dir when it is not
// empty, sent without waiting for replies.
std::string WholeUpload(const std::string& dir, const std::string& name, const std::string& data,
                        bool keep = false) {
  std::string script = dir.empty() ? "" : MakeDir(dir).Bytes();
  return script + BeginFile(name, static_cast<std::uint32_t>(data.size()), false, keep).Bytes() +
         NextChunk(0, 1).Bytes() + Chunk(1, 1, data).Bytes() + EndFile().Bytes();
}

void ClientFolderCases(TPartialUploads partials);

TEST(ClientFolders, ANamedClientNeitherSeesNorLeavesItsOwnFolder) {
  for (const auto partials : {TPartialUploads::InPlace, TPartialUploads::Hidden})
    ClientFolderCases(partials);
}

void ClientFolderCases(TPartialUploads partials) {
  SCOPED_TRACE(partials == TPartialUploads::Hidden ? "hidden partials" : "partials in place");
  TTempDir dir;
  const TUploadRoot root =
      partials == TPartialUploads::Hidden ? StagedRoot(dir.Path()) : FreshRoot(dir.Path());
  const fs::path top = root.Path;
  // Alice's files, shorter than bob's uploads of the same paths: a
  // continuation or a numbered name beside them would show in bob's replies.
  const std::string alices = "alice's bytes";
  WriteFile(top / "alice" / "D" / "in" / "f.bin", alices);
  WriteFile(top / "alice" / "g.bin", alices);
  WriteFile(top / "g.bin", alices);
  if (root.Hidden()) {
    // Alice's unfinished upload of the same relative path, staged: bob's
    // uploads must neither continue it nor take it.
    TScriptConnection interrupted({MakeDir("D:\\in\\").Bytes() +
                                   BeginFile("f.bin", 9000, false, false).Bytes() +
                                   NextChunk(0, 1).Bytes() + Chunk(1, 2, alices).Bytes()});
    TSocketProcesser alice(interrupted, root);
    ASSERT_TRUE(alice.SetClient("alice", true));
    ASSERT_TRUE(Serve(alice, interrupted));
  }
  const std::string data = Pattern(3000, 5);
  struct TCase {
    const char* Label;
    std::string Dir, Name;
    bool Keep;
    const char* Lands;  // below the root; empty: refused, nothing written
  } cases[] = {
      {"the same relative path", "D:\\in\\", "f.bin", false, "bob/D/in/f.bin"},
      {"keep finds no file to number beside", "D:\\in\\", "f.bin", true, "bob/D/in/f.bin"},
      {"a rooted path", "", "\\g.bin", false, "bob/g.bin"},
      {"'..' stops at its folder", "..\\..\\alice\\", "g.bin", false, "bob/alice/g.bin"},
      {"'..' in the name", "", "..\\..\\g.bin", false, "bob/g.bin"},
      {"'..' stops at a drive", "D:\\..\\..\\alice\\", "g.bin", false, "bob/D/alice/g.bin"},
      {"a UNC path", "", "\\\\alice\\g.bin", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    fs::remove_all(top / "bob");
    TScriptConnection connection({WholeUpload(c.Dir, c.Name, data, c.Keep)});
    TSocketProcesser processor(connection, root);
    ASSERT_TRUE(processor.SetClient("bob", true));
    ASSERT_TRUE(Serve(processor, connection));
    if (*c.Lands) {
      EXPECT_EQ(ReadFile(top / c.Lands), data);
      const auto replies = connection.Replies();
      ASSERT_FALSE(replies.empty());
      EXPECT_EQ(replies[c.Dir.empty() ? 0 : 1].Header.Param1, 0u);  // not continued
      EXPECT_EQ(replies[c.Dir.empty() ? 0 : 1].Header.Param3, 0u);  // not numbered
    } else {
      EXPECT_FALSE(fs::exists(top / "bob" / "g.bin"));
    }
    EXPECT_EQ(ReadFile(top / "alice" / "D" / "in" / "f.bin"), alices);
    EXPECT_EQ(ReadFile(top / "alice" / "g.bin"), alices);
    EXPECT_EQ(ReadFile(top / "g.bin"), alices);
    if (root.Hidden()) {
      // Only alice's partial is staged, whole as she left it.
      std::vector<std::string> staged;
      for (const auto& entry : fs::directory_iterator(root.PartialFolder))
        if (entry.path().extension() == ".part") staged.push_back(ReadFile(entry.path()));
      EXPECT_EQ(staged, std::vector<std::string>{alices});
    }
  }
}

TEST(ClientFolders, TheFolderIsMadeOnFirstUseAndTheNextConnectionHasTheRoot) {
  TTempDir dir;
  const TUploadRoot root = FreshRoot(dir.Path());
  const fs::path top = root.Path;
  const std::string data = Pattern(100, 2);
  {
    // A connection that sends nothing makes no folder.
    TScriptConnection connection({Ping().Bytes()});
    TSocketProcesser processor(connection, root);
    ASSERT_TRUE(processor.SetClient("carol.example", true));
    ASSERT_TRUE(Serve(processor, connection));
    EXPECT_FALSE(fs::exists(top / "carol.example"));
  }
  TScriptConnection first({WholeUpload("", "a.bin", data)});
  TSocketProcesser processor(first, root);
  ASSERT_TRUE(processor.SetClient("carol.example", true));
  ASSERT_TRUE(Serve(processor, first));
  EXPECT_EQ(ReadFile(top / "carol.example" / "a.bin"), data);
  // The processor serves the thread's next connection, which has no name.
  TScriptConnection second({WholeUpload("", "a.bin", data)});
  processor.Reattach(second, nullptr, {});
  EXPECT_EQ(processor.ClientName(), "");
  ASSERT_TRUE(Serve(processor, second));
  EXPECT_EQ(ReadFile(top / "a.bin"), data);
  // A name that cannot be a folder's refuses the connection; without
  // folders it is only told.
  EXPECT_FALSE(processor.SetClient("../x", true));
  EXPECT_TRUE(processor.SetClient("../x", false));
  EXPECT_EQ(processor.ClientName(), "../x");
}

// With large files agreed, lengths and offsets have 64 bits: a file of 4 GiB
// and more is continued from its length. A client that did not agree can
// name no such length: to it such a file is at least as long as any upload,
// so it is rewritten or kept, never continued from a 32-bit view.
TEST(LargeFiles, FilesPastFourGibAreContinuedOnlyWithSixtyFourBitOffsets) {
  TTempDir dir;
  const std::uint64_t existing = (std::uint64_t{9} << 29);  // 4.5 GiB, sparse
  const TUploadRoot root = FreshRoot(dir.Path());
  const fs::path big = fs::path(root.Path) / "big.img";
  const auto grow = [&] {
    WriteFile(big, "");
    fs::resize_file(big, existing);
  };
  grow();
  const TScriptRun large =
      RunScript(root, {Hello(kExtLargeFiles).Bytes() +
                       LargeBeginFile("big.img", std::uint64_t{5} << 30).Bytes() +
                       Chunk(1, 2, "tail").Bytes()});
  ASSERT_EQ(large.Codes(), (std::vector<std::uint16_t>{rpHello, rpFileReady, rpSendChunk}));
  const THeader& ready = large.Replies[1].Header;
  EXPECT_EQ(JoinWords(ready.Param1, ready.Param5), existing);
  EXPECT_EQ(fs::file_size(big), existing + 4);  // the chunk went after the 4.5 GiB

  grow();
  const TScriptRun classic = RunScript(root, {BeginFile("big.img", 1000).Bytes()});
  EXPECT_EQ(classic.Replies[0].Header.Param1, 0u);  // rewritten from the start
  EXPECT_EQ(classic.Replies[0].Raw.substr(24), std::string(8, '\0'));
  grow();
  const TScriptRun kept = RunScript(root, {BeginFile("big.img", 1000, false, true).Bytes()});
  EXPECT_EQ(kept.Replies[0].Header.Param3, 1u);  // the numbered name
  EXPECT_EQ(fs::file_size(big), existing);
}

}  // namespace
}  // namespace upload
