// The server is killed (SIGKILL) in the middle of an upload and started again
// over the same root: the client, run again, ends with a byte-identical file.
#include <gtest/gtest.h>

#include "support/Assertions.h"
#include "support/Files.h"
#include "support/LoopbackClient.h"
#include "support/Process.h"
#include "support/Requests.h"
#include "support/UploadLoop.h"

namespace upload {
namespace {

using namespace testing_support;

TEST(RestartTest, UploadKilledMidwayIsContinuedByTheNextRunToAnIdenticalFile) {
  struct TKillCase {
    const char* Label;
    bool Compressed;
  };
  for (const TKillCase& c : {TKillCase{"plain", false}, TKillCase{"compressed", true}}) {
    SCOPED_TRACE(c.Label);
    TTempDir dir;
    const fs::path root = dir.Path() / "root";
    const std::string content = Pattern(1500000, 7);
    const std::string stored = c.Compressed ? Compress(content + content) : content;
    const std::string expected = c.Compressed ? content + content : content;
    constexpr std::size_t kChunk = 100000;
    std::size_t answered = 0;
    {
      TServerd server(ServerdArgs(root));
      ASSERT_GT(server.Port(), 0);
      TClient client(server.Port());
      ASSERT_EQ(Code(client.Ask(MakeDir("D:\\kill\\"), kReplyWaitMs)), rpDirReady);
      ASSERT_EQ(Code(client.Ask(BeginFile("k.bin", static_cast<std::uint32_t>(stored.size()), false,
                                          false, c.Compressed),
                                kReplyWaitMs)),
                rpFileReady);
      while (answered < stored.size() / 2) {
        ASSERT_EQ(Code(client.Ask(Chunk(1, 9, stored.substr(answered, kChunk)), kReplyWaitMs)),
                  rpSendChunk);
        answered += kChunk;
      }
      // The next chunk is half on its way when the server dies.
      const std::string next = Chunk(2, 9, stored.substr(answered, kChunk)).Bytes();
      client.SendBytes(std::string_view(next).substr(0, next.size() / 2));
      server.Process().Signal(SIGKILL);
      EXPECT_EQ(server.Process().Wait(), 128 + SIGKILL);
      EXPECT_TRUE(client.ClosedByServer(kReplyWaitMs));
    }
    // Every answered chunk is on disk, and of the half chunk what had reached it.
    const std::string kept = ReadFile(root / "D" / "kill" / "k.bin");
    EXPECT_GE(kept.size(), answered);
    EXPECT_LT(kept.size(), answered + kChunk / 2);
    EXPECT_TRUE(IsPrefixOf(kept, stored));

    TServerd again(ServerdArgs(root));
    ASSERT_GT(again.Port(), 0);
    const TUploadRun run = UploadFile(again.Port(), "D:\\kill\\", "k.bin", stored, c.Compressed);
    EXPECT_EQ(run.Offset, kept.size());
    EXPECT_TRUE(run.Completed);
    EXPECT_TRUE(SameBytes(ReadFile(root / "D" / "kill" / "k.bin"), expected));
  }
}

}  // namespace
}  // namespace upload
