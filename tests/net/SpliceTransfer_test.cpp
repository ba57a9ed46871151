// Payloads that go from the socket straight to the upload file: a chunk cut
// short leaves a prefix that the next connection continues, a pool of pipes
// too small for its connections serves them all, and a pipe left holding bytes
// by a failed transfer is never lent out again with them.
#include "upload/net/SpliceTransfer.h"

#include <fcntl.h>

#include <chrono>
#include <thread>

#include "support/ServerFixture.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class SpliceTransferTest : public TServerFixture {
 protected:
  // Waits (bounded) until the server has let every connection go.
  void WaitForNoConnections() {
    ASSERT_TRUE(WaitUntil([&] { return FServer.ConnectionCount() == 0; }, 5s));
  }
  void RestartWithPipes(std::size_t count) {
    FServer.SetActive(false);
    FServer.SetPipePoolSize(count);
    FServer.SetActive(true);
  }
};

TEST_F(SpliceTransferTest, APeerThatStopsInsideAChunkLeavesAPrefixThatIsContinued) {
  const std::string data = Pattern(400000, 3);
  struct TCut {
    const char* Label;
    std::size_t Pipes;
  };
  for (const TCut& cut : {TCut{"splice", 4}, TCut{"bounce copy only", 0}}) {
    SCOPED_TRACE(cut.Label);
    RestartWithPipes(cut.Pipes);
    const std::string name = std::string("cut-") + std::to_string(cut.Pipes);
    {
      TClient client(Port());
      ASSERT_EQ(
          client.Expect(BeginFile(name, static_cast<std::uint32_t>(data.size()))).Header.Command,
          rpFileReady);
      ASSERT_EQ(client.Expect(Chunk(1, 3, data.substr(0, 150000))).Header.Command, rpSendChunk);
      // The second chunk's header and 70,001 of its 150,000 bytes, then the end.
      client.SendBytes(
          Chunk(2, 3, data.substr(150000, 150000)).Bytes().substr(0, kHeaderSize + 70001));
    }
    WaitForNoConnections();
    EXPECT_EQ(ReadFile(Root() / name), data.substr(0, 220001));
    TClient client(Port());
    EXPECT_EQ(Upload(client, name, data, 150000).Header.Param1, 220001u);
    EXPECT_EQ(ReadFile(Root() / name), data);
  }
}

TEST_F(SpliceTransferTest, SlowPeersNeverHoldUpAFastOneWhenPipesRunOut) {
  RestartWithPipes(1);
  constexpr int kSlow = 6;
  constexpr std::size_t kSlowSize = 40;
  std::vector<std::unique_ptr<TClient>> slow;
  std::vector<std::string> slowBytes;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<TClient>(Port()));
    const std::string name = "slow" + std::to_string(i);
    ASSERT_EQ(slow.back()->Expect(BeginFile(name, kSlowSize)).Header.Command, rpFileReady);
    slowBytes.push_back(Chunk(1, 1, Pattern(kSlowSize, 10 + i)).Bytes());
    slow.back()->SendBytes(slowBytes.back().substr(0, kHeaderSize + 1));
  }
  // Every slow peer sends its chunk a byte at a time, between the fast peer's
  // chunks, which must all be answered while the slow ones are inside theirs.
  const std::string fast = Pattern(3000000, 5);
  const std::size_t chunk = 100000;
  const auto chunks = static_cast<std::uint32_t>(fast.size() / chunk);
  TClient fastClient(Port());
  ASSERT_EQ(
      fastClient.Expect(BeginFile("fast", static_cast<std::uint32_t>(fast.size()))).Header.Command,
      rpFileReady);
  std::size_t sentOfSlow = kHeaderSize + 1;
  for (std::uint32_t n = 1; n <= chunks; ++n) {
    if (sentOfSlow < kHeaderSize + kSlowSize - 1) {
      for (int i = 0; i < kSlow; ++i) slow[i]->SendBytes(slowBytes[i].substr(sentOfSlow, 1));
      ++sentOfSlow;
    }
    const auto reply = fastClient.Ask(Chunk(n, chunks, fast.substr((n - 1) * chunk, chunk)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Header.Command, n < chunks ? rpSendChunk : rpAllReceived);
  }
  ASSERT_LT(sentOfSlow, kHeaderSize + kSlowSize);  // the slow ones are still inside their chunks
  fastClient.Send(EndFile());
  EXPECT_TRUE(fastClient.ClosedByServer());
  EXPECT_EQ(ReadFile(Root() / "fast"), fast);
  for (int i = 0; i < kSlow; ++i) {
    SCOPED_TRACE(i);
    slow[i]->SendBytes(slowBytes[i].substr(sentOfSlow));
    EXPECT_EQ(slow[i]->ReadReply("the last cmdChunk").Header.Command, rpAllReceived);
    slow[i]->Send(EndFile());
    EXPECT_TRUE(slow[i]->ClosedByServer());
    EXPECT_EQ(ReadFile(Root() / ("slow" + std::to_string(i))), Pattern(kSlowSize, 10 + i));
  }
}

TEST(PipePoolTest, APipeLeftHoldingBytesIsReplacedAndTheRestWaitTheirTurn) {
  TPipePool pool(1, 64 * 1024);
  {
    TPipePool::TLease lease = pool.Borrow();
    ASSERT_TRUE(lease);
    EXPECT_FALSE(pool.Borrow());  // the only pipe is out
    ASSERT_EQ(write(lease.WriteFd(), "stale", 5), 5);
    lease.Held = 5;  // a transfer failed with these in the pipe
  }
  TPipePool::TLease again = pool.Borrow();
  ASSERT_TRUE(again);
  char byte;
  EXPECT_EQ(fcntl(again.ReadFd(), F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(read(again.ReadFd(), &byte, 1), -1);  // empty
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
}  // namespace upload
