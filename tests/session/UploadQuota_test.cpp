// The client quotas at the processor: an upload past its folder's quota
// refused before its first byte (with the reason where the client speaks it,
// with the close it always got where it does not); uploads of one client at
// once that together reach the quota, ended at it with their bytes kept and
// continued once space is freed; a quota of files; staged partials that count
// for their client, and their expiry that frees it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/Assertions.h"
#include "support/Files.h"
#include "support/Requests.h"
#include "support/ScriptConnection.h"
#include "support/UploadRoots.h"
#include "upload/base/Fd.h"
#include "upload/files/FolderUsage.h"
#include "upload/files/PartialStore.h"
#include "upload/guard/ClientLedger.h"
#include "upload/server/PartialSweeper.h"
#include "upload/session/SocketProcess.h"

namespace upload {
namespace {

using namespace testing_support;

// Refusals told, and many files: chunks go without checks.
constexpr std::uint32_t kReasons = kExtReasons;
constexpr std::uint32_t kMany = kExtReasons | kExtManyFiles;

TClientPolicy Quota(std::uint64_t bytes) {
  TClientPolicy policy;
  policy.Quota = bytes;
  return policy;
}

class UploadQuotaTest : public ::testing::Test {
 protected:
  void Use(const TUploadRoot& root, TClientPolicy alice, TClientPolicy defaults = {}) {
    FRoot = root;
    FLedger.SetPolicies(std::make_shared<const TClientPolicies>(
        defaults, TClientPolicies::TLines{{"alice", alice}}));
    Recount();
  }
  // A walk of the root, as the counter makes one.
  void Recount() {
    FLedger.BeginCount();
    FLedger.EndCount(CountRootUsage(FRoot.Path, FRoot.Hidden() ? FRoot.PartialFolder : ""));
  }
  fs::path Alice() const { return fs::path(FRoot.Path) / "alice"; }

  // One connection of client that sends blocks.
  TScriptRun Run(std::vector<std::string> blocks, std::string_view client = "alice") {
    TScriptConnection connection(std::move(blocks));
    TSocketProcesser processor(connection, FRoot);
    EXPECT_TRUE(processor.SetClient(client, true));
    processor.UseLedger(&FLedger);
    TScriptRun run;
    run.Ended = Serve(processor, connection);
    run.Replies = connection.Replies();
    run.Aborted = connection.Aborted();
    return run;
  }

  TTempDir FDir;
  TUploadRoot FRoot;
  TClientLedger FLedger;
  std::uint64_t FRefusals = 0;
};

// Refused before anything is made, whatever the client speaks: told why
// (reason 6, the quota as the limit) where it agreed reasons or many files,
// closed as a refused upload always was where it did not. A continuation
// needs only what it adds, and a file kept beside a longer one all of its own.
TEST_F(UploadQuotaTest, AnUploadPastTheQuotaIsRefusedBeforeItsFirstByte) {
  struct TCase {
    const char* Name;
    std::uint32_t Extensions;  // 0: an old client, no cmdHello
    std::uint32_t Announced;
    bool Keep;
    bool Admitted;
  };
  const TCase cases[] = {
      {"new.bin", kReasons, 401, false, false},   // 600 + 401 > 1000
      {"new.bin", kMany, 401, false, false},      // the connection stays
      {"new.bin", 0, 401, false, false},          // an old client: the close alone
      {"new.bin", kReasons, 400, false, true},    // exactly the quota
      {"have.bin", kReasons, 1000, false, true},  // continues its 600 with 400
      {"have.bin", kReasons, 1001, false, false},
      {"have.bin", kReasons, 500, true, false},  // kept: a numbered file of 500 more
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(c.Announced));
    Use(FreshRoot(FDir.Path() / std::to_string(&c - cases)), Quota(1000));
    WriteFile(Alice() / "have.bin", Pattern(600, 1));
    Recount();
    std::vector<std::string> blocks;
    if (c.Extensions != 0) blocks.push_back(Hello(c.Extensions).Bytes());
    blocks.push_back(BeginFile(c.Name, c.Announced, false, c.Keep).Bytes());
    const TScriptRun run = Run(blocks);
    const std::size_t at = c.Extensions != 0 ? 1 : 0;
    const std::uint64_t refusals = FLedger.Rows().at(1).Refusals[0];
    if (c.Admitted) {
      ASSERT_GT(run.Replies.size(), at);
      EXPECT_EQ(run.Replies.at(at).Header.Command, rpFileReady);
      continue;
    }
    if (c.Extensions == 0) {
      EXPECT_EQ(run.Replies.size(), 0u);  // no reply: the connection ends
      EXPECT_TRUE(run.Ended);
    } else {
      ASSERT_GT(run.Replies.size(), at);
      const THeader& refused = run.Replies.at(at).Header;
      EXPECT_EQ(refused.Command, rpRefused);
      EXPECT_EQ(refused.Param1, kReasonDiskFull);
      EXPECT_EQ(JoinWords(refused.Param2, refused.Param3), 1000u);
    }
    // Nothing was made, cut or renamed.
    EXPECT_FALSE(fs::exists(Alice() / "new.bin"));
    EXPECT_FALSE(fs::exists(Alice() / "have(1).bin"));
    EXPECT_EQ(fs::file_size(Alice() / "have.bin"), 600u);
    EXPECT_EQ(FLedger.UsageOf("alice").Bytes, 600u);
    EXPECT_EQ(refusals, ++FRefusals);
  }
}

// Four connections of one client upload at once, chunk by chunk in turn,
// each announcing one chunk and sending three: admitted together (their
// announced chunks fit), they grow past it. The chunk that would take the
// folder past its quota is refused before a byte of it is written, so the
// folder holds exactly the quota's worth of whole chunks; once the operator
// frees space (and the usage is counted again) an upload continues from its
// offset to the whole file.
TEST_F(UploadQuotaTest, UploadsAtOnceStopAtTheQuotaAndContinueOnceSpaceIsFreed) {
  constexpr std::size_t kChunk = 16 * 1024;
  Use(FreshRoot(FDir.Path()), Quota(5 * kChunk));
  std::vector<std::string> data;
  std::vector<std::unique_ptr<TScriptConnection>> connections;
  std::vector<std::unique_ptr<TSocketProcesser>> processors;
  for (int i = 0; i < 4; ++i) {
    data.push_back(Pattern(3 * kChunk, i + 1));
    std::vector<std::string> blocks = {Hello(kMany).Bytes(),
                                       BeginFile(std::to_string(i) + ".bin", kChunk).Bytes()};
    for (std::uint32_t n = 1; n <= 3; ++n)
      blocks.push_back(Chunk(n, 3, data[i].substr((n - 1) * kChunk, kChunk)).Bytes());
    blocks.push_back(EndFile().Bytes());
    connections.push_back(std::make_unique<TScriptConnection>(blocks));
    processors.push_back(std::make_unique<TSocketProcesser>(*connections.back(), FRoot));
    ASSERT_TRUE(processors.back()->SetClient("alice", true));
    processors.back()->UseLedger(&FLedger);
  }
  // One receive step of each in turn.
  for (int step = 0; step < 10000; ++step) {
    bool any = false;
    for (std::size_t i = 0; i < processors.size(); ++i) {
      if (!connections[i]->Connected()) continue;
      any = true;
      try {
        processors[i]->RecvData();
      } catch (const std::exception& error) {
        processors[i]->EndConnection(error);
        connections[i]->Disconnect();
      }
    }
    if (!any) break;
  }
  std::uint64_t held = 0, refused = 0;
  for (std::size_t i = 0; i < processors.size(); ++i) {
    processors[i]->ConnectionClosed();
    processors[i]->Release();
    const fs::path file = Alice() / (std::to_string(i) + ".bin");
    const std::uint64_t size = fs::file_size(file);
    EXPECT_EQ(size % kChunk, 0u);  // whole chunks only
    EXPECT_TRUE(SameBytes(ReadFile(file), data[i].substr(0, size)));
    held += size;
    for (const TReply& reply : connections[i]->Replies())
      if (reply.Header.Command == rpRefused) {
        ++refused;
        EXPECT_EQ(reply.Header.Param1, kReasonDiskFull);
      }
  }
  EXPECT_EQ(held, 5 * kChunk);
  EXPECT_EQ(refused, 4u);  // twelve chunks, five of which fit: each upload stopped once
  EXPECT_EQ(FLedger.UsageOf("alice").Bytes, held);
  EXPECT_EQ(FLedger.Rows().at(1).Reserved, 0u);

  // The operator removes the largest; counted again, the first continues.
  std::size_t largest = 0;
  for (std::size_t i = 1; i < 4; ++i)
    if (fs::file_size(Alice() / (std::to_string(i) + ".bin")) >
        fs::file_size(Alice() / (std::to_string(largest) + ".bin")))
      largest = i;
  const std::size_t continued = largest == 0 ? 1 : 0;
  fs::remove(Alice() / (std::to_string(largest) + ".bin"));
  Recount();
  const std::string name = std::to_string(continued) + ".bin";
  const std::uint64_t offset = fs::file_size(Alice() / name);
  std::vector<std::string> blocks = {Hello(kMany).Bytes(), BeginFile(name, 3 * kChunk).Bytes()};
  const auto rest = static_cast<std::uint32_t>((3 * kChunk - offset) / kChunk);
  for (std::uint32_t n = 1; n <= rest; ++n)
    blocks.push_back(
        Chunk(n, rest, data[continued].substr(offset + (n - 1) * kChunk, kChunk)).Bytes());
  blocks.push_back(EndFile().Bytes());
  const TScriptRun again = Run(blocks);
  ASSERT_FALSE(again.Replies.empty());
  EXPECT_EQ(again.Replies.back().Header.Command, rpFileDone);
  EXPECT_EQ(again.Replies.back().Header.Param1, 0u);
  EXPECT_TRUE(SameBytes(ReadFile(Alice() / name), data[continued]));
}

// What the placement cuts leaves the usage at once: a file rewritten shorter
// gives back the rest, and the room is there for the next upload.
TEST_F(UploadQuotaTest, ARewriteGivesBackWhatItCut) {
  Use(FreshRoot(FDir.Path()), Quota(1000));
  WriteFile(Alice() / "have.bin", Pattern(600, 1));
  Recount();
  const std::string shorter = Pattern(300, 2);
  ASSERT_EQ(Run({Hello(kMany).Bytes(), BeginFile("have.bin", 300).Bytes(),
                 Chunk(1, 1, shorter).Bytes(), EndFile().Bytes()})
                .Codes(),
            (std::vector<std::uint16_t>{rpHello, rpFileReady, rpAllReceived, rpFileDone}));
  EXPECT_EQ(FLedger.UsageOf("alice"), (TUsage{300, 1}));
  EXPECT_EQ(FLedger.Rows().at(1).Reserved, 0u);
  EXPECT_EQ(Run({Hello(kMany).Bytes(), BeginFile("new.bin", 700).Bytes()}).Codes(),
            (std::vector<std::uint16_t>{rpHello, rpFileReady}));
  EXPECT_EQ(FLedger.UsageOf("alice"), (TUsage{300, 2}));  // the empty new file; its room let go
  EXPECT_EQ(FLedger.Rows().at(1).Reserved, 0u);
}

// A quota of files: a new file past it is refused; a file that is there
// already is continued or rewritten, and folders count as no file.
TEST_F(UploadQuotaTest, AQuotaOfFilesRefusesOnlyNewFiles) {
  TClientPolicy files;
  files.Files = 2;
  Use(FreshRoot(FDir.Path()), files);
  WriteFile(Alice() / "sub" / "a.txt", "a");
  WriteFile(Alice() / "b.txt", "b");
  Recount();
  EXPECT_EQ(FLedger.UsageOf("alice").Files, 2u);
  const TScriptRun run =
      Run({Hello(kMany).Bytes(), BeginFile("c.txt", 1).Bytes(), BeginFile("b.txt", 5).Bytes()});
  ASSERT_EQ(run.Codes(), (std::vector<std::uint16_t>{rpHello, rpRefused, rpFileReady}));
  EXPECT_EQ(run.Replies[1].Header.Param1, kReasonDiskFull);
  EXPECT_EQ(JoinWords(run.Replies[1].Header.Param2, run.Replies[1].Header.Param3), 2u);
  EXPECT_FALSE(fs::exists(Alice() / "c.txt"));
}

// Under PartialUploads=hidden a client's staged partials are its usage: they
// keep a new upload out, their own continuation goes in, and once the expiry
// removes one its bytes leave the usage at once.
TEST_F(UploadQuotaTest, StagedPartialsCountUntilTheyExpire) {
  Use(StagedRoot(FDir.Path()), Quota(1000));
  // 800 bytes of a 1,000-byte upload, staged.
  const std::string data = Pattern(1000, 7);
  const TScriptRun staged = Run({Hello(kMany).Bytes(), BeginFile("p.bin", 1000).Bytes(),
                                 Chunk(1, 1, data.substr(0, 800)).Bytes()});
  ASSERT_EQ(staged.Codes(), (std::vector<std::uint16_t>{rpHello, rpFileReady, rpAllReceived}));
  EXPECT_EQ(FLedger.UsageOf("alice").Bytes, 800u);
  Recount();  // the walk agrees
  EXPECT_EQ(FLedger.UsageOf("alice").Bytes, 800u);
  EXPECT_EQ(FLedger.UsageOf("alice").Files, 1u);

  EXPECT_EQ(Run({Hello(kMany).Bytes(), BeginFile("q.bin", 300).Bytes()}).Codes(),
            (std::vector<std::uint16_t>{rpHello, rpRefused}));
  const TScriptRun finished = Run({Hello(kMany).Bytes(), BeginFile("p.bin", 1000).Bytes(),
                                   Chunk(1, 1, data.substr(800)).Bytes(), EndFile().Bytes()});
  ASSERT_EQ(finished.Codes(),
            (std::vector<std::uint16_t>{rpHello, rpFileReady, rpAllReceived, rpFileDone}));
  EXPECT_TRUE(SameBytes(ReadFile(Alice() / "p.bin"), data));
  EXPECT_EQ(FLedger.UsageOf("alice").Bytes, 1000u);

  // Another partial, idle for two hours, and the expiry that takes it.
  fs::remove(Alice() / "p.bin");
  Recount();
  ASSERT_EQ(Run({Hello(kMany).Bytes(), BeginFile("r.bin", 900).Bytes(),
                 Chunk(1, 1, Pattern(700, 8)).Bytes()})
                .Codes(),
            (std::vector<std::uint16_t>{rpHello, rpFileReady, rpAllReceived}));
  EXPECT_EQ(FLedger.UsageOf("alice").Bytes, 700u);
  auto partials = partials::ListStaged(FRoot.PartialFolder);
  ASSERT_EQ(partials.size(), 1u);
  const std::int64_t then = std::time(nullptr) - 7200;
  const timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, partials[0].StagedPath.c_str(), times, 0), 0);
  std::string record;
  partials::RecordPath(partials[0].StagedPath, record);
  char text[kMaxPartialRecord], rewritten[kMaxPartialRecord];
  TPartialRecordView view;
  ASSERT_TRUE(partials::ReadRecord(record.c_str(), text, view));
  partials::WriteRecord(
      record.c_str(),
      {rewritten, FormatPartialRecord(view.Target, view.Announced, view.Compressed, view.Client,
                                      view.Name, then, then, rewritten)});
  {
    const TFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    TEventLog events(null.Get());
    TPartialSweeper sweeper(FRoot, events, 3600, std::chrono::hours(1), &FLedger);
    for (int i = 0; i < 500 && sweeper.Passes() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(sweeper.Passes(), 0u);
  }
  EXPECT_TRUE(partials::ListStaged(FRoot.PartialFolder).empty());
  EXPECT_EQ(FLedger.UsageOf("alice").Bytes, 0u);
  EXPECT_EQ(Run({Hello(kMany).Bytes(), BeginFile("s.bin", 1000).Bytes()}).Codes(),
            (std::vector<std::uint16_t>{rpHello, rpFileReady}));
}

}  // namespace
}  // namespace upload
