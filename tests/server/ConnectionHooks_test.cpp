// The hooks that give each connection a processor: a processor used again by
// a thread's next connection starts as a new one would.
#include "upload/server/ConnectionHooks.h"

#include <thread>

#include "support/ServerFixture.h"
#include "upload/guard/ConnectionGuard.h"
#include "upload/guard/GuardSettings.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class ConnectionHooksTest : public TServerFixture {
 protected:
  TConnectionGuard FGuard;  // stopped with the server in TearDown, before it goes
};

TEST_F(ConnectionHooksTest, AProcessorUsedAgainStartsAsANewOne) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The last round's connection holds "held" until the server has seen it
    // close: wait for that before asking for the file again.
    WaitUntil([&] { return FServer.ConnectionCount() == 0; }, 3s);
    {
      TClient client(Port());
      ASSERT_EQ(client.Expect(MakeDir("D:\\old\\")).Header.Command, rpDirReady);
      ASSERT_EQ(client.Expect(BeginFile("held", 100)).Header.Command, rpFileReady);
      ASSERT_EQ(client.Expect(NextChunk(7, 9)).Header.Param1, 8u);
      client.SendBytes(Chunk(1, 1, std::string(100, 'h')).Bytes().substr(0, kHeaderSize + 10));
    }
    WaitUntil([&] { return FServer.ConnectionCount() == 0; }, 3s);
    TClient client(Port());
    // Fresh reply fields, no folder, and the last connection's file let go.
    const auto ping = client.Ask(Ping());
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->Raw, std::string(2, '\0') + '\x0b' + std::string(kHeaderSize - 3, '\0'));
    EXPECT_EQ(Upload(client, "fresh", "new").Header.Param1, 0u);
    EXPECT_EQ(ReadFile(Root() / "fresh"), "new");
    fs::remove(Root() / "fresh");
    TClient again(Port());
    EXPECT_EQ(again.Expect(BeginFile("D:\\old\\held", 100)).Header.Param1, 20u * round + 10);
    again.SendBytes(Chunk(1, 1, std::string(10, 'h')).Bytes());
    ASSERT_TRUE(again.Read());
  }
}

TEST_F(ConnectionHooksTest, AProcessorUsedAgainTakesTheGuardsOfItsNewConnection) {
  FServer.SetActive(false);
  FServer.SetGuard(&FGuard);
  FServer.SetActive(true);
  // A reload between connections: the thread and processor that served the
  // last one serve the next under the new limit, whichever way it moved.
  for (const std::uint64_t limit : {1000u, 100u, 1000u}) {
    SCOPED_TRACE(limit);
    TGuardSettings settings;
    settings.Disk.MaxFileSize = limit;
    FGuard.Update(std::move(settings));
    {
      TClient client(Port());
      const auto reply = client.Ask(BeginFile("limited", 500));
      if (limit >= 500) {
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Header.Command, rpFileReady);
      } else {
        EXPECT_FALSE(reply);
        EXPECT_TRUE(client.ClosedByServer());
      }
    }
    WaitUntil([&] { return FServer.ConnectionCount() == 0; }, 3s);
  }
}

}  // namespace
}  // namespace upload
