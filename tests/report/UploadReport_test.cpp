// The event log's line for each way an upload ends, over real loopback
// connections: the peer, the path and the reason; and a complete upload's
// entry in the journal, with its fields, under systemd.
#include "upload/report/UploadReport.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <csignal>
#include <map>
#include <mutex>

#include "support/LoggedServer.h"
#include "upload/files/PosixFile.h"
#include "upload/metrics/Metrics.h"
#include "upload/session/SocketProcess.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Ends uploads over loopback in different ways and checks the line each leaves in the event log. A
// client breaks off, sends something wrong or finishes, and the test waits for a line with the
// peer, the path, the bytes received and on disk, and the reason. The quick cases share one table,
// while the receive timeout and the file-size limit have their own tests, as one needs a long wait
// and the other changes the whole process. The last test covers how a client's path bytes are
// shown as text.
class UploadReportTest : public TLoggedServerTest {
 protected:
  void SetUp() override {
    TLoggedServerTest::SetUp();
    Start();
  }
  std::string RootText() const { return Root().string(); }
};

TEST_F(UploadReportTest, EachReasonAnUploadEndsIncompleteIsToldWithPeerAndPath) {
  // Stays open for the whole test, so the upload of that name finds the file in use. The lambda
  // writes the file first, and the string it returns lives until the call is over, which keeps
  // c_str() valid.
  TFile held = posixfs::OpenExclusive([&] {
    WriteFile(Root() / "held.bin", "x");
    return (Root() / "held.bin").string();
  }()
                                          .c_str());
  struct TCase {
    const char* What;
    std::function<void(TClient&)> Run;
    std::string Line;  // a part of the event line
  } cases[] = {
      {"refused name", [](TClient& c) { c.Send(BeginFile("\\\\srv\\share\\a", 3)); },
       "warning: upload incomplete: (refused) \\\\srv\\share\\a from 127.0.0.1, 0 bytes "
       "received, 0 bytes on disk: refused file name"},
      {"held by another", [](TClient& c) { c.Send(BeginFile("held.bin", 3)); },
       "upload incomplete: " + RootText() +
           "/held.bin from 127.0.0.1, 0 bytes received, 0 bytes "
           "on disk: the file is in use"},
      {"damaged compressed data",
       [](TClient& c) {
         c.Ask(BeginFile("damaged.txt", 8, false, false, true));
         // The text is 8 bytes long, just as announced, so the size is right and only the
         // inflating can fail.
         c.Ask(Chunk(1, 1, "not zlib"));
         c.Send(EndFile());
       },
       "upload incomplete: " + RootText() +
           "/damaged.txt from 127.0.0.1, 8 bytes received, 8 "
           "bytes on disk, compressed: damaged compressed data"},
      {"peer closed",
       [](TClient& c) {
         c.Ask(BeginFile("closed.bin", 10));
         // Chunk 1 of 2 brings 5 of the 10 bytes, so the upload is still open when the client
         // goes.
         c.Ask(Chunk(1, 2, "12345"));
       },
       "/closed.bin from 127.0.0.1, 5 bytes received, 5 bytes on disk: the peer closed"},
      {"oversized packet",
       [](TClient& c) {
         c.Ask(BeginFile("big.bin", 10));
         TRequest chunk = Chunk(1, 1, "");
         // Only the header says 200000; no payload follows. The announcement alone is over the
         // limit, so 0 bytes count as received.
         chunk.DataSize = 200000;
         c.Send(chunk);
       },
       "/big.bin from 127.0.0.1, 0 bytes received, 0 bytes on disk: a packet announces 200000 "
       "payload bytes, more than 195000"},
      {"replaced by a new cmdBeginFile",
       [](TClient& c) {
         c.Ask(BeginFile("first.bin", 10));
         // second.bin is left open in its turn and gets a line of its own when the client goes.
         c.Ask(BeginFile("second.bin", 10));
       },
       "/first.bin from 127.0.0.1, 0 bytes received, 0 bytes on disk: a new cmdBeginFile "
       "replaced it"},
      {"cmdEndFile too early",
       [](TClient& c) {
         c.Ask(BeginFile("short.bin", 10));
         c.Ask(Chunk(1, 2, "12345"));
         c.Send(EndFile());
       },
       "/short.bin from 127.0.0.1, 5 bytes received, 5 bytes on disk: cmdEndFile arrived at byte "
       "5 of 10"},
      {"empty folder path, no upload", [](TClient& c) { c.Send(MakeDir("")); },
       "warning: connection from 127.0.0.1 ended: empty folder path"},
      {"chunk without a file, no upload", [](TClient& c) { c.Send(Chunk(1, 1, "abc")); },
       "warning: connection from 127.0.0.1 ended: a chunk arrived with no upload file open"},
      {"complete, at debug level", [](TClient& c) { UploadOver(c, "ok.bin", "abc"); },
       "debug: upload complete: " + RootText() +
           "/ok.bin from 127.0.0.1, 3 bytes received, 3 "
           "bytes on disk"},
  };
  for (const auto& c : cases) {
    {
      TClient client(Port());
      c.Run(client);
      // Gives the server time to end the connection. The result is not checked, since a case such
      // as "peer closed" leaves it open until the client goes at the end of this block.
      client.ClosedByServer(500);
    }
    EXPECT_NE(WaitForEvent(c.Line), "") << c.What << "\n" << ReadFile(EventPath());
  }
  // One line each, and the second upload of the replacing case, left by its
  // client: nothing else.
  EXPECT_NE(WaitForEvent("/second.bin from 127.0.0.1, 0 bytes received, 0 bytes on disk: the peer "
                         "closed the connection"),
            "");
  // Ten cases and second.bin make 11 lines. Counting them also shows that no case was reported
  // twice.
  EXPECT_EQ(Lines(EventPath()).size(), std::size(cases) + 1) << ReadFile(EventPath());
}

TEST_F(UploadReportTest, ASilentClientIsTold) {
  TClient client(Port());
  ASSERT_TRUE(client.Ask(BeginFile("silent.bin", 10)));
  // Waits 3000 ms longer than the receive timeout, so the server's own limit runs out first.
  EXPECT_TRUE(client.ClosedByServer(kRecvTimeoutMs + 3000));
  EXPECT_NE(WaitForEvent("/silent.bin from 127.0.0.1, 0 bytes received, 0 bytes on disk: no data "
                         "from the peer in time"),
            "");
}

std::uint64_t StorageErrors(int errorNumber) {
  return Metrics().StorageErrors[StorageErrorIndex(errorNumber)].Value();
}

// A full disk is the storage's failure: an error that names the number.
TEST_F(UploadReportTest, AFullDiskIsToldAsAStorageError) {
  // A file-size limit fails the write as a full disk does (EFBIG).
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 100000;
  setrlimit(RLIMIT_FSIZE, &small);
  const std::uint64_t before = StorageErrors(EFBIG);
  {
    TClient client(Port());
    ASSERT_TRUE(client.Ask(BeginFile("full.bin", 150000)));
    client.Send(Chunk(1, 1, Pattern(150000)));
    EXPECT_TRUE(client.ClosedByServer());
  }
  const std::string line = WaitForEvent("/full.bin from 127.0.0.1");
  setrlimit(RLIMIT_FSIZE, &old);
  // The chunk's bytes up to the limit reached the file and stay.
  EXPECT_EQ(line.rfind("error: upload incomplete: " + RootText() + "/full.bin", 0), 0u) << line;
  EXPECT_NE(line.find(" 100000 bytes received, 100000 bytes on disk: storage error EFBIG: write: "
                      "File too large"),
            std::string::npos)
      << line;
  EXPECT_EQ(StorageErrors(EFBIG), before + 1);
}

// Drive D on a file system that is read-only, as one that turned so after an
// error is: the folder and the upload that the storage refuses are errors
// that name EROFS and the path, each counted once; the client sees what it
// always saw (rpDirFailed, then the connection ended).
TEST_F(UploadReportTest, AReadOnlyStorageIsToldAsAnErrorForTheFolderAndTheUpload) {
  const fs::path disk = FDir.Path() / "read-only";
  fs::create_directories(disk);
  if (mount("tmpfs", disk.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  struct TUnmount {
    fs::path Path;
    ~TUnmount() { umount2(Path.c_str(), MNT_DETACH); }
  } unmount{disk};
  fs::create_directory_symlink(disk, Root() / "D");
  const std::uint64_t before = StorageErrors(EROFS);
  {
    TClient client(Port());
    const auto folder = client.Ask(MakeDir("D:\\in\\"));
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->Header.Command, rpDirFailed);
    client.Send(BeginFile("f.bin", 3));
    EXPECT_TRUE(client.ClosedByServer());
  }
  EXPECT_NE(WaitForEvent("error: folder D:\\in\\ from 127.0.0.1 not made: storage error EROFS: "
                         "create the folder " +
                         RootText() + "/D/in: Read-only file system"),
            "")
      << ReadFile(EventPath());
  EXPECT_NE(WaitForEvent("error: upload incomplete: " + RootText() +
                         "/D/in/f.bin from 127.0.0.1, 0 bytes received, 0 bytes on disk: "
                         "storage error EROFS: create the folder D:\\in\\: Read-only file system"),
            "")
      << ReadFile(EventPath());
  EXPECT_EQ(StorageErrors(EROFS), before + 2);
}

// The journal's socket, as the event log sees it: the entries it is sent;
// one that fails takes none.
class TTestJournal final : public TJournal {
 public:
  explicit TTestJournal(bool works) : FWorks(works) {}
  bool Send(std::span<const TLogField> fields) override {
    std::map<std::string, std::string> entry;
    for (const TLogField& field : fields) entry[std::string(field.Name)] = field.Value;
    std::lock_guard lock(FMutex);
    FEntries.push_back(std::move(entry));
    return FWorks;
  }
  std::vector<std::map<std::string, std::string>> Entries() {
    std::lock_guard lock(FMutex);
    return FEntries;
  }

 private:
  const bool FWorks;
  std::mutex FMutex;
  std::vector<std::map<std::string, std::string>> FEntries;
};

// Under systemd (the journal style, with a journal) a complete upload is an
// info entry with the fields journalctl selects on, and no line; outside it
// the debug line stays as it was; a journal that cannot be reached gets the
// line instead; an incomplete upload is its warning line wherever it goes.
TEST(UploadJournalTest, ACompleteUploadIsAnInfoEntryWithItsFieldsUnderSystemd) {
  const auto start = std::chrono::system_clock::now();
  TUploadEvent event;
  event.Start = start;
  event.End = start + 1500ms;
  event.Client = "192.0.2.7";
  event.ClientName = "branch-07";
  event.Root = "/srv/up";
  event.HostPath = "/srv/up/branch-07/D/a b.txt";
  event.ClientPath = "D:\\a b.txt";
  event.BytesReceived = 700;
  event.FinalSize = 5000;
  event.Compressed = true;
  event.Crc32c = 0x1234abcd;
  event.Ending = TUploadEnd::Complete;
  const std::string line =
      "upload complete: /srv/up/branch-07/D/a b.txt from 192.0.2.7 (branch-07), 700 bytes "
      "received, 5000 bytes on disk, compressed, crc32c 1234abcd";
  struct TCase {
    const char* What;
    TLogStyle Style;
    bool JournalWorks;
    TLogLevel Level;
    bool Complete;
    bool Entry;           // an entry reaches the journal
    std::string Written;  // what the event log's descriptor gets
  } cases[] = {
      {"under systemd", TLogStyle::Journal, true, TLogLevel::Info, true, true, ""},
      {"the journal's socket fails", TLogStyle::Journal, false, TLogLevel::Info, true, true,
       "<6>" + line + "\n"},
      {"under systemd, LogLevel warning", TLogStyle::Journal, true, TLogLevel::Warning, true, false,
       ""},
      {"outside systemd", TLogStyle::Words, true, TLogLevel::Info, true, false, ""},
      {"outside systemd, LogLevel debug", TLogStyle::Words, true, TLogLevel::Debug, true, false,
       "debug: " + line + "\n"},
      {"incomplete, under systemd", TLogStyle::Journal, true, TLogLevel::Info, false, false,
       "<4>upload incomplete: /srv/up/branch-07/D/a b.txt from 192.0.2.7 (branch-07), 700 bytes "
       "received, 5000 bytes on disk, compressed, crc32c 1234abcd: the peer closed\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TTempDir dir;
    const int fd = open((dir.Path() / "events.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    TTestJournal journal(c.JournalWorks);
    {
      TEventLog events(fd, c.Level, c.Style);
      events.SetJournal(&journal);
      const TUploadReport report(events);
      TUploadEvent ended = event;
      if (!c.Complete) {
        ended.Ending = TUploadEnd::Disconnected;
        ended.Reason = "the peer closed";
      }
      report.UploadEnded(ended);
    }
    close(fd);
    EXPECT_EQ(ReadFile(dir.Path() / "events.log"), c.Written);
    const auto entries = journal.Entries();
    ASSERT_EQ(entries.size(), c.Entry ? 1u : 0u);
    if (!c.Entry) continue;
    const std::map<std::string, std::string> expected = {
        {"MESSAGE", line},
        {"PRIORITY", "6"},
        {"UPLOAD_PATH", "/srv/up/branch-07/D/a b.txt"},
        {"UPLOAD_RELATIVE_PATH", "/branch-07/D/a b.txt"},
        {"UPLOAD_SIZE", "5000"},
        {"UPLOAD_BYTES_RECEIVED", "700"},
        {"UPLOAD_COMPRESSED", "1"},
        {"UPLOAD_CRC32C", "1234abcd"},
        {"UPLOAD_SECONDS", "1.500"},
        {"CLIENT", "192.0.2.7"},
        {"CLIENT_NAME", "branch-07"},
    };
    EXPECT_EQ(entries[0], expected);
  }
}

TEST(ClientPathText, ShowsBytesOfTheCodePageAsEscapes) {
  EXPECT_EQ(ClientPathText("D:\\a b.txt"), "D:\\a b.txt");
  // The length is given because the text holds a zero byte, where a plain literal would end. Such
  // bytes become \x and two hex digits, while the backslash and space of the path above stay as
  // they are.
  EXPECT_EQ(ClientPathText(std::string("\xc4\xbf\n\0", 4)), "\\xc4\\xbf\\x0a\\x00");
}

}  // namespace
}  // namespace upload
