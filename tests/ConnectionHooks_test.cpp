// The hooks that give each connection a processor: a processor used again by
// a thread's next connection starts as a new one would.
#include "upload/ConnectionHooks.h"

#include <thread>

#include "ServerFixture.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class ConnectionHooksTest : public TServerFixture {};

TEST_F(ConnectionHooksTest, AProcessorUsedAgainStartsAsANewOne) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      TClient client(Port());
      ASSERT_EQ(client.Ask(MakeDir("D:\\old\\"))->Header.Command, rpDirReady);
      ASSERT_EQ(client.Ask(BeginFile("held", 100))->Header.Command, rpFileReady);
      ASSERT_EQ(client.Ask(NextChunk(7, 9))->Header.Param1, 8u);
      client.SendBytes(Chunk(1, 1, std::string(100, 'h')).Bytes().substr(0, kHeaderSize + 10));
    }
    for (int i = 0; i < 300 && FServer.ConnectionCount() > 0; ++i)
      std::this_thread::sleep_for(10ms);
    TClient client(Port());
    // Fresh reply fields, no folder, and the last connection's file let go.
    const auto ping = client.Ask(Ping());
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->Raw, std::string(2, '\0') + '\x0b' + std::string(kHeaderSize - 3, '\0'));
    EXPECT_EQ(Upload(client, "fresh", "new").Header.Param1, 0u);
    EXPECT_EQ(ReadFile(Root() / "fresh"), "new");
    fs::remove(Root() / "fresh");
    TClient again(Port());
    EXPECT_EQ(again.Ask(BeginFile("D:\\old\\held", 100))->Header.Param1, 20u * round + 10);
    again.SendBytes(Chunk(1, 1, std::string(10, 'h')).Bytes());
    ASSERT_TRUE(again.Read());
  }
}

}  // namespace
}  // namespace upload
