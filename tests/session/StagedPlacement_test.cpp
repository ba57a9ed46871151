// Hidden partial uploads: cmdBeginFile continues or starts a staged file, and
// a file appears at its final name only whole. Real sockets, real files, a
// folder watcher (inotify) for what others see.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "support/ServerFixture.h"
#include "upload/files/PartialStore.h"

namespace upload {
namespace {

using namespace testing_support;

// Runs a real server over a temporary root for one test. The tests drive it through TClient
// sockets and then compare the files below Root() and the count in Staging() with what the replies
// promised.
class StagedPlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FRoot = StagedRoot(FDir.Path());
    BindUploadHooks(FServer, FRoot);
    // Port 0 lets the system pick a free port, so Port() has a usable number only after
    // SetActive(true).
    FServer.SetDefaultPort(0);
    FServer.SetActive(true);
  }
  void TearDown() override { FServer.SetActive(false); }

  int Port() const { return FServer.BoundPort(); }
  fs::path Root() const { return FRoot.Path; }
  fs::path Staging() const { return FRoot.PartialFolder; }

  // An upload of name in dir that announces announced bytes and stops after
  // sending prefix: the server resets the connection after cmdEndFile.
  void Interrupt(std::string_view dir, std::string_view name, std::uint32_t announced,
                 const std::string& prefix, bool compressed = false) {
    TClient client(Port());
    if (!dir.empty()) {
      // A failed ASSERT here leaves only this helper, and the calling test goes on with its next
      // line.
      ASSERT_EQ(client.Expect(MakeDir(std::string(dir) + "\\")).Header.Command, rpDirReady);
    }
    const TReply ready = client.Expect(BeginFile(name, announced, false, false, compressed));
    ASSERT_EQ(ready.Header.Command, rpFileReady);
    if (!prefix.empty()) {
      // This is chunk 1 of 1, so the reply is rpAllReceived even though prefix is shorter than the
      // announced length.
      ASSERT_EQ(client.Expect(Chunk(1, 1, prefix)).Header.Command, rpAllReceived);
    }
    // Ending the file short of its announced length makes the server reset the connection. Waiting
    // for that reset matters because callers begin the same name again at once, and a name still
    // held by another connection is refused.
    client.Send(EndFile());
    ASSERT_EQ(client.AwaitEnd(), TClient::TEnd::Reset);
  }

  // The staged files (.part) in the staging folder.
  std::size_t StagedCount() const {
    std::size_t count = 0;
    // Adds 1 for a .part entry and 0 for anything else. The iterator throws if the folder is
    // missing, so the staging folder has to exist even when nothing was uploaded.
    for (const auto& entry : fs::directory_iterator(Staging()))
      count += entry.path().extension() == ".part";
    return count;
  }

  // Members are destroyed in reverse order, so the server goes before the folder it works in.
  TTempDir FDir;
  TUploadRoot FRoot;
  TTcpServer FServer;
};

// One row of the table: the state before the upload, the flags it sends, and the two numbers the
// server must answer.
struct TStagedCase {
  const char* Label;
  int Staged;              // bytes of a staged partial left by an interrupted upload; -1: none
  std::uint32_t StagedOf;  // the length that interrupted upload announced (0: the same)
  int Existing;            // a complete file at the final name; -1: none
  std::uint32_t Length;
  bool Restart;
  // Asks for a numbered name when the complete file is at least as long as the upload. A shorter
  // file is still replaced, and a staged partial that matches the upload is continued at the plain
  // name instead.
  bool Keep;
  // Expected Param1 of the reply: how many staged bytes the server already has, 0 for a fresh
  // start.
  std::uint32_t Offset;
  // Expected Param3 of the reply: 1 means the upload lands in f(1).txt, 0 that it takes f.txt
  // itself.
  std::uint32_t RenameNumber;
};

TEST_F(StagedPlacementTest, EachCaseAnswersItsOffsetAndLeavesTheRightBytes) {
  // Take the row with Staged 1000, StagedOf 6000 and Length 5000: the first upload announces 6000
  // bytes and stops after 1000, then the second announces 5000. The lengths differ, so the partial
  // is not its own and the answer is offset 0.
  const TStagedCase cases[] = {
      {"nothing there", -1, 0, -1, 5000, false, false, 0, 0},
      {"staged partial continued", 1000, 0, -1, 5000, false, false, 1000, 0},
      {"staged partial restarted", 1000, 0, -1, 5000, true, false, 0, 0},
      {"staged partial continued over a shorter complete file", 1000, 0, 300, 5000, false, false,
       1000, 0},
      {"keep has no effect on a staged partial", 1000, 0, 8000, 5000, false, true, 1000, 0},
      {"staged partial of another length starts over", 1000, 6000, -1, 5000, false, false, 0, 0},
      {"shorter complete file is never continued", -1, 0, 1000, 5000, false, false, 0, 0},
      {"shorter complete file with restart", -1, 0, 1000, 5000, true, false, 0, 0},
      {"shorter complete file with keep is replaced", -1, 0, 1000, 5000, false, true, 0, 0},
      {"same length rewritten", -1, 0, 5000, 5000, false, false, 0, 0},
      {"longer complete file rewritten", -1, 0, 8000, 5000, true, false, 0, 0},
      {"longer complete file kept", -1, 0, 8000, 5000, false, true, 0, 1},
      {"staged partial of another length beside a kept file", 1000, 6000, 8000, 5000, false, true,
       0, 1},
      {"empty upload over an empty file kept", -1, 0, 0, 0, false, true, 0, 1},
      {"empty upload, nothing there", -1, 0, -1, 0, false, false, 0, 0},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    // A folder for each row keeps the rows apart, since they all upload the same name f.txt.
    const std::string dir = "case" + std::to_string(index++);
    fs::create_directories(Root() / dir);
    // In the row of equal lengths only the contents can tell the old file from the new one, hence
    // 7 here and 3 for the upload.
    const std::string old = Pattern(c.Existing < 0 ? 0 : c.Existing, 7);
    const std::string data = Pattern(c.Length, 3);
    if (c.Existing >= 0) WriteFile(Root() / dir / "f.txt", old);
    if (c.Staged >= 0) {
      const std::uint32_t announced = c.StagedOf ? c.StagedOf : c.Length;
      // When both lengths agree, the staged bytes are exactly the start of data, so a continued
      // upload must end up equal to data.
      Interrupt(dir, "f.txt", announced, Pattern(announced, 3).substr(0, c.Staged));
      // Nothing of it is visible at the name: the complete file, if any, is as it was.
      if (c.Existing >= 0)
        EXPECT_EQ(ReadFile(Root() / dir / "f.txt"), old);
      else
        EXPECT_FALSE(fs::exists(Root() / dir / "f.txt"));
    }

    TClient client(Port());
    ASSERT_EQ(client.Expect(MakeDir(dir + "\\")).Header.Command, rpDirReady);
    const TReply ready = UploadOver(client, "f.txt", data, 1500, c.Restart, c.Keep);
    EXPECT_EQ(ready.Header.Param1, c.Offset);
    EXPECT_EQ(ready.Header.Param3, c.RenameNumber);
    // With a number, the old file must be unchanged and the upload must stand beside it. Without
    // one, the upload replaces f.txt and no numbered file may appear.
    if (c.RenameNumber != 0) {
      EXPECT_EQ(ReadFile(Root() / dir / "f.txt"), old);
      EXPECT_EQ(ReadFile(Root() / dir / "f(1).txt"), data);
    } else {
      EXPECT_EQ(ReadFile(Root() / dir / "f.txt"), data);
      EXPECT_FALSE(fs::exists(Root() / dir / "f(1).txt"));
    }
    // Whole uploads leave nothing staged.
    EXPECT_EQ(StagedCount(), 0u);
  }
}

TEST_F(StagedPlacementTest, InterruptedUploadsContinueToTheSameBytes) {
  const std::string content = Pattern(900000, 11);
  // Cuts and offsets of the compressed case count bytes of this compressed form, while the
  // finished file is compared with the plain content.
  const std::string stored = Compress(content);
  struct TResumeCase {
    const char* Label;
    bool Compressed;
    // Cuts must rise within a case and stay below the size sent, because each attempt starts where
    // the one before it stopped.
    std::vector<std::size_t> Cuts;  // where each earlier attempt stopped
  };
  const TResumeCase cases[] = {
      {"plain, stopped twice", false, {1, 400000}},
      {"plain, stopped one byte short", false, {content.size() - 1}},
      {"compressed, stopped twice", true, {1000, stored.size() / 2}},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const std::string name = "r" + std::to_string(index++) + ".bin";
    const std::string& sent = c.Compressed ? stored : content;
    for (const std::size_t cut : c.Cuts) {
      TClient client(Port());
      const TReply ready = client.Expect(
          BeginFile(name, static_cast<std::uint32_t>(sent.size()), false, false, c.Compressed));
      ASSERT_EQ(ready.Header.Command, rpFileReady);
      const std::size_t from = ready.Header.Param1;
      // Also guards the unsigned subtraction below, which would wrap if the server answered an
      // offset past the cut.
      ASSERT_LT(from, cut);
      // In chunks the packet can carry, the last one answered rpAllReceived.
      const std::size_t chunk = 100000;
      // Rounds up. For the cuts 1 and 400000 the second attempt has from = 1, so (399999 + 99999)
      // / 100000 gives 4 chunks; the last starts at 300001 and carries 99999 bytes.
      const auto count = static_cast<std::uint32_t>((cut - from + chunk - 1) / chunk);
      for (std::uint32_t i = 1; i <= count; ++i) {
        const std::size_t at = from + (i - 1) * chunk;
        const TReply reply =
            client.Expect(Chunk(i, count, sent.substr(at, std::min(chunk, cut - at))));
        ASSERT_EQ(reply.Header.Command, i < count ? rpSendChunk : rpAllReceived);
      }
      client.Send(EndFile());
      ASSERT_EQ(client.AwaitEnd(), TClient::TEnd::Reset);
      EXPECT_FALSE(fs::exists(Root() / name));
    }
    TClient client(Port());
    const TReply ready = UploadOver(client, name, sent, 100000, false, false, c.Compressed);
    // The final upload must pick up at the last cut, which shows that the earlier attempts added
    // to one partial instead of starting over.
    EXPECT_EQ(ready.Header.Param1, c.Cuts.back());
    EXPECT_EQ(ReadFile(Root() / name), content);
    EXPECT_EQ(StagedCount(), 0u);
  }
}

TEST_F(StagedPlacementTest, ADifferentFileOfTheSameNameNeverMerges) {
  TClient first(Port());
  UploadOver(first, "same.txt", "AAAAAAAAAA");
  TClient second(Port());
  // Longer than the complete file: once taken for its continuation.
  EXPECT_EQ(UploadOver(second, "same.txt", "BBBBBBBBBBBBBBBBBBBB").Header.Param1, 0u);
  // A merge would have left ten As followed by ten Bs.
  EXPECT_EQ(ReadFile(Root() / "same.txt"), "BBBBBBBBBBBBBBBBBBBB");
}

TEST_F(StagedPlacementTest, ConcurrentKeepUploadsReserveDistinctNumbers) {
  WriteFile(Root() / "a.bin", "existing");
  TClient first(Port());
  TClient second(Port());
  // Waiting for this reply before the second upload begins fixes who gets number 1. Both
  // connections then stay open, so the second must skip a number whose file does not exist yet.
  const TReply one = first.Expect(BeginFile("a.bin", 3, false, true));
  const TReply two = second.Expect(BeginFile("a.bin", 3, false, true));
  EXPECT_EQ(one.Header.Param3, 1u);
  EXPECT_EQ(two.Header.Param3, 2u);
  // Reserved, not visible.
  EXPECT_FALSE(fs::exists(Root() / "a(1).bin"));
  EXPECT_FALSE(fs::exists(Root() / "a(2).bin"));
  // The second upload finishes first, and its file is in place as soon as rpAllReceived arrives,
  // without waiting for cmdEndFile.
  ASSERT_EQ(second.Expect(Chunk(1, 1, "two")).Header.Command, rpAllReceived);
  EXPECT_EQ(ReadFile(Root() / "a(2).bin"), "two");
}

TEST_F(StagedPlacementTest, TheStagingFolderCannotBeNamed) {
  // Different spellings of the same folder: with a leading backslash, through a parent step, with
  // a trailing dot and space, which Windows ignores in names, and the bare folder name.
  const std::string names[] = {"\\.partial\\x", "..\\.partial\\y", ".partial. \\z", ".partial"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    TClient client(Port());
    client.Send(BeginFile(name, 1));
    EXPECT_TRUE(client.ClosedByServer());
  }
  TClient client(Port());
  // A refused folder gets a reply, whereas a refused file name above ends the connection.
  EXPECT_EQ(client.Expect(MakeDir("\\.partial\\sub\\")).Header.Command, rpDirFailed);
  EXPECT_FALSE(fs::exists(Staging() / "sub"));
  EXPECT_EQ(StagedCount(), 0u);
}

TEST_F(StagedPlacementTest, FailuresEndTheConnectionAndStageNothing) {
  fs::create_directories(Root() / "D");
  WriteFile(Root() / "k.txt", "kk");
  // k.txt has 2 bytes and the upload 1, so keep asks for a numbered name, and the first one is
  // taken by this folder. The server must end the connection rather than go on to k(2).txt.
  fs::create_directories(Root() / "k(1).txt");
  const std::pair<const char*, TRequest> failures[] = {
      {"target is a folder", BeginFile("D", 1)},
      {"its folder is missing", BeginFile("missing\\x.txt", 1)},
      {"a folder bears the first free numbered name", BeginFile("k.txt", 1, false, true)},
  };
  for (const auto& [label, request] : failures) {
    SCOPED_TRACE(label);
    TClient client(Port());
    client.Send(request);
    EXPECT_TRUE(client.ClosedByServer());
  }
  EXPECT_EQ(StagedCount(), 0u);
  EXPECT_EQ(ReadFile(Root() / "k.txt"), "kk");
}

TEST_F(StagedPlacementTest, AFileInUseElsewhereEndsTheSecondConnection) {
  TClient first(Port());
  ASSERT_EQ(first.Expect(BeginFile("held.txt", 10)).Header.Command, rpFileReady);
  TClient second(Port());
  // Without keep there is no other name to move to, so the second upload is turned away while the
  // first holds the staged file. The first must still finish undisturbed.
  second.Send(BeginFile("held.txt", 10));
  EXPECT_TRUE(second.ClosedByServer());
  ASSERT_EQ(first.Expect(Chunk(1, 1, "0123456789")).Header.Command, rpAllReceived);
  EXPECT_EQ(ReadFile(Root() / "held.txt"), "0123456789");
}

// A folder watcher sees each file appear once, at its final name, whole: the
// events for a file in the watched folders are IN_MOVED_TO (and the close of
// the moved file), never IN_CREATE or IN_MODIFY, and the bytes there at each
// of them are the upload's.
TEST_F(StagedPlacementTest, AFolderWatcherSeesOnlyWholeFiles) {
  fs::create_directories(Root() / "sub");
  std::map<std::string, std::string> expected;  // by path below the root
  for (int i = 0; i < 6; ++i)
    expected["f" + std::to_string(i) + ".bin"] = Pattern(50000 + 70000 * i, 20 + i);
  expected["sub/packed.bin"] = Pattern(600000, 5);
  expected["sub/resumed.bin"] = Pattern(300000, 6);
  // Written before the watches are added, so it raises no event. Its 5000 bytes outweigh the 5 of
  // "short", which sends the later upload to kept(1).txt.
  WriteFile(Root() / "kept.txt", std::string(5000, 'k'));
  expected["kept(1).txt"] = "short";

  // Non-blocking, so that drain can read until the queue is empty and then return.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  const int mask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO;
  // Maps each watch descriptor to a path prefix. A watch on a folder does not cover its
  // subfolders, so sub needs its own.
  std::map<int, std::string> folders = {
      {inotify_add_watch(watch, Root().c_str(), mask), ""},
      {inotify_add_watch(watch, (Root() / "sub").c_str(), mask), "sub/"}};

  std::atomic<bool> done = false;
  // Uploads run on their own thread while this one reads events as they come. The map expected is
  // only read from here on, so the threads share it without a lock.
  std::thread uploads([&] {
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; ++i)
      clients.emplace_back([&, i] {
        const std::string name = "f" + std::to_string(i) + ".bin";
        UploadFile(Port(), "", name, expected.at(name), false, 20000);
      });
    for (auto& client : clients) client.join();
    UploadFile(Port(), "sub\\", "packed.bin", Compress(expected.at("sub/packed.bin")), true, 50000);
    // Stops after 123456 of 300000 bytes. This must raise no event in sub; only the upload that
    // continues it may make the file appear.
    Interrupt("sub", "resumed.bin", 300000, expected.at("sub/resumed.bin").substr(0, 123456));
    UploadFile(Port(), "sub\\", "resumed.bin", expected.at("sub/resumed.bin"));
    TClient keep(Port());
    UploadOver(keep, "kept.txt", "short", 65536, false, true);
    done = true;
  });

  std::vector<std::string> seen, partial;
  const auto drain = [&] {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = read(watch, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Events vary in size: a fixed header followed by len bytes of name, so the step has to
        // include both.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0 || (event->mask & IN_ISDIR)) continue;
        const std::string path = folders[event->wd] + event->name;
        if (event->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) {
          // Read at once: whatever a watcher would read now. The upload's
          // file is closed after its move, so a watcher of IN_CLOSE_WRITE
          // finds it in place and whole too.
          const auto want = expected.find(path);
          // A path that was not expected counts as a failure too, not only one with the wrong
          // bytes.
          if (want == expected.end() || ReadFile(Root() / path) != want->second)
            partial.push_back(path + " (at " +
                              (event->mask & IN_MOVED_TO ? "IN_MOVED_TO" : "IN_CLOSE_WRITE") + ")");
          // Only the move is recorded; the close that follows it would otherwise list the file
          // twice.
          if (event->mask & IN_MOVED_TO) seen.push_back(path);
        } else {
          partial.push_back(path);
        }
      }
    }
  };
  // Each idle round waits up to 10 ms, so the loop gives up after about 60 seconds even if done is
  // never set.
  for (int rounds = 0; rounds < 6000 && !done; ++rounds) {
    pollfd entry{watch, POLLIN, 0};
    if (poll(&entry, 1, 10) > 0) drain();
  }
  uploads.join();
  // Picks up events queued between the last poll and the end of the uploads.
  drain();
  close(watch);

  // The message is built only when the expectation fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(partial.empty()) << "a watcher saw an unfinished file: " << partial.front();
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> names;
  for (const auto& [path, bytes] : expected) names.push_back(path);
  // Clients finish in varying order, hence the sort; the map already yields its paths sorted.
  // Equality also shows that each file was moved in exactly once, since a repeated or absent path
  // would differ.
  EXPECT_EQ(seen, names);
  for (const auto& [path, bytes] : expected) EXPECT_EQ(ReadFile(Root() / path), bytes) << path;
}

}  // namespace
}  // namespace upload
