// The expiry of hidden partials against a running server: the sweep at start
// removes the idle partial, spares the one a connection holds and the fresh
// one, says so in one event line each and counts it; a client that comes back
// after the expiry starts from 0.
#include "upload/server/PartialSweeper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/Process.h"
#include "support/ServerFixture.h"
#include "upload/files/PartialStore.h"
#include "upload/metrics/Metrics.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class PartialSweeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FRoot = StagedRoot(FDir.Path());
    BindUploadHooks(FServer, FRoot);
    FServer.SetDefaultPort(0);
    FServer.SetActive(true);
    FEventFd = open((FDir.Path() / "events.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    FEvents = std::make_unique<TEventLog>(FEventFd, TLogLevel::Info, TLogStyle::Words,
                                          std::chrono::milliseconds(0));
  }
  void TearDown() override {
    FServer.SetActive(false);
    FEvents.reset();
    close(FEventFd);
  }

  // Leaves a staged partial of name: prefix sent of announced bytes.
  void Stage(std::string_view name, std::uint32_t announced, const std::string& prefix) {
    TClient client(FServer.BoundPort());
    ASSERT_EQ(client.Expect(BeginFile(name, announced)).Header.Command, rpFileReady);
    ASSERT_EQ(client.Expect(Chunk(1, 1, prefix)).Header.Command, rpAllReceived);
    client.Send(EndFile());
    ASSERT_EQ(client.AwaitEnd(), TClient::TEnd::Reset);
  }
  // Makes the staged partial of name look last written seconds ago.
  void Age(const std::string& name, std::int64_t seconds) {
    std::string staged, record;
    partials::StagedPath(FRoot.PartialFolder, name, staged);
    partials::RecordPath(staged, record);
    char text[kMaxPartialRecord];
    TPartialRecordView view;
    ASSERT_TRUE(partials::ReadRecord(record.c_str(), text, view));
    const std::int64_t then = view.Written - seconds;
    char rewritten[kMaxPartialRecord];
    partials::WriteRecord(
        record.c_str(),
        {rewritten, FormatPartialRecord(view.Target, view.Announced, view.Compressed, view.Client,
                                        view.Name, then, then, rewritten)});
    const timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
  }
  fs::path Root() const { return FRoot.Path; }
  std::string Events() const { return ReadFile(FDir.Path() / "events.log"); }

  TTempDir FDir;
  TUploadRoot FRoot;
  TTcpServer FServer;
  int FEventFd = -1;
  std::unique_ptr<TEventLog> FEvents;
};

TEST_F(PartialSweeperTest, TheSweepAtStartRemovesOnlyTheIdleThatNoOneHolds) {
  Stage("idle.bin", 5000, Pattern(1000, 1));
  Stage("fresh.bin", 5000, Pattern(2000, 2));
  Age("idle.bin", 2 * 3600 + 5);

  // Held by a connection that is still sending, and idle as far as the
  // clock goes.
  TClient holder(FServer.BoundPort());
  ASSERT_EQ(holder.Expect(BeginFile("held.bin", 5000)).Header.Command, rpFileReady);
  ASSERT_EQ(holder.Expect(Chunk(1, 2, Pattern(3000, 3))).Header.Command, rpSendChunk);
  Age("held.bin", 3 * 3600);

  const std::uint64_t expiredBefore = Metrics().PartialsExpired.Value();
  {
    TPartialSweeper sweeper(FRoot, *FEvents, 3600);
    ASSERT_TRUE(WaitUntil([&] { return sweeper.Passes() >= 1; }, 10000ms));
    EXPECT_EQ(Metrics().PartialsExpired.Value() - expiredBefore, 1u);
    EXPECT_GE(Metrics().PartialsStaged.Value(), 2u);
  }
  EXPECT_NE(Events().find("expired: " + FRoot.Path + "/idle.bin, 1000 bytes, idle 2h"),
            std::string::npos)
      << Events();
  EXPECT_EQ(Events().find("fresh.bin"), std::string::npos);
  EXPECT_EQ(Events().find("held.bin"), std::string::npos);

  // The holder finishes where it was; the fresh one continues; the expired
  // one starts again from 0.
  ASSERT_EQ(holder.Expect(Chunk(2, 2, Pattern(5000, 3).substr(3000))).Header.Command,
            rpAllReceived);
  EXPECT_EQ(ReadFile(Root() / "held.bin"), Pattern(5000, 3));
  TClient fresh(FServer.BoundPort());
  EXPECT_EQ(UploadOver(fresh, "fresh.bin", Pattern(5000, 2)).Header.Param1, 2000u);
  TClient back(FServer.BoundPort());
  EXPECT_EQ(UploadOver(back, "idle.bin", Pattern(5000, 1)).Header.Param1, 0u);
  EXPECT_EQ(ReadFile(Root() / "idle.bin"), Pattern(5000, 1));
}

TEST_F(PartialSweeperTest, NoExpiryOnlyCounts) {
  Stage("kept.bin", 5000, Pattern(1000, 1));
  Age("kept.bin", 400 * 86400);
  TPartialSweeper sweeper(FRoot, *FEvents, 0);
  ASSERT_TRUE(WaitUntil([&] { return sweeper.Passes() >= 1; }, 10000ms));
  EXPECT_EQ(sweeper.Sweep(), 0u);
  std::string staged;
  partials::StagedPath(FRoot.PartialFolder, "kept.bin", staged);
  EXPECT_TRUE(fs::exists(staged));
  // A reload that sets an expiry takes effect at the next pass.
  sweeper.SetExpiry(86400);
  EXPECT_EQ(sweeper.Sweep(), 1u);
  EXPECT_FALSE(fs::exists(staged));
}

}  // namespace
}  // namespace upload
