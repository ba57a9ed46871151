// SIGTERM while 50 uploads are under way: the server stops within its 5 s
// bound (or says that it could not), and every file holds a prefix of the
// bytes its client sent, and nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/Assertions.h"
#include "support/Files.h"
#include "support/LoopbackClient.h"
#include "support/Process.h"
#include "support/Requests.h"
#include "support/UploadLoop.h"

namespace upload {
namespace {

using namespace testing_support;

// The bytes of upload seed from offset on, so that no client needs to hold its
// whole upload: the eight bytes of each 64-bit word are a mix of seed and the
// word's index, little-endian.
std::string Stream(std::uint64_t seed, std::size_t offset, std::size_t size) {
  const std::size_t first = offset / 8;
  const std::size_t words = (offset + size + 7) / 8 - first;
  std::string bytes(words * 8, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(bytes.data());
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t word = (seed << 40) ^ (first + w);
    word = (word ^ (word >> 30)) * 0xBF58476D1CE4E5B9ull;
    word = (word ^ (word >> 27)) * 0x94D049BB133111EBull;
    word ^= word >> 31;
    for (int b = 0; b < 8; ++b) out[8 * w + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return bytes.substr(offset - first * 8, size);
}

TEST(StopUnderLoadTest, SigtermDuringFiftyUploadsStopsInTimeAndLeavesPrefixes) {
  constexpr int kUploads = 50;
  constexpr std::size_t kChunk = 16 * 1024;
  TTempDir dir;
  const fs::path root = dir.Path() / "root";
  TServerd server(ServerdArgs(root));
  ASSERT_GT(server.Port(), 0);

  std::atomic<int> underWay{0};
  std::vector<std::size_t> answered(kUploads, 0);
  std::vector<char> closed(kUploads, 0);  // not vector<bool>: each thread writes its own
  std::vector<std::thread> clients;
  for (int i = 0; i < kUploads; ++i) {
    clients.emplace_back([&, i] {
      TClient client(server.Port());
      if (Code(client.Ask(MakeDir("C:\\load\\"), kReplyWaitMs)) != rpDirReady) return;
      if (Code(client.Ask(BeginFile("f" + std::to_string(i), 0xFFFFFFF0u), kReplyWaitMs)) !=
          rpFileReady)
        return;
      // A few chunks, then one every 500 ms until all uploads are under way
      // (the server closes a client silent for 2 s), then at full pace.
      for (std::uint32_t n = 1; n <= 20000; ++n) {
        if (!client.Ask(Chunk(n, 0xFFFFFFFFu, Stream(i, answered[i], kChunk)), kReplyWaitMs)) break;
        answered[i] += kChunk;
        if (n == 4) ++underWay;
        std::this_thread::sleep_for(n >= 4 && underWay < kUploads ? 500ms : 2ms);
      }
      closed[i] = client.ClosedByServer(kReplyWaitMs);
    });
  }
  const bool allUnderWay = WaitUntil([&] { return underWay == kUploads; }, 20s);
  std::this_thread::sleep_for(100ms);  // all at full pace

  const auto signalled = std::chrono::steady_clock::now();
  server.Process().Signal(SIGTERM);
  const std::optional<int> exit = server.Process().Wait(15s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  for (auto& client : clients) client.join();
  ASSERT_TRUE(allUnderWay);

  ASSERT_TRUE(exit.has_value()) << "the server did not end";
  if (*exit == 0) {
    EXPECT_LT(took, 5s + 1s);
  } else {
    EXPECT_EQ(*exit, 1);
    EXPECT_NE(server.Process().Err().find("Terminate Thread Timeout"), std::string::npos);
    EXPECT_LT(took, 5s + 2s);
  }

  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory()) ++files;
  EXPECT_EQ(files, static_cast<std::size_t>(kUploads));
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE("upload " + std::to_string(i));
    EXPECT_TRUE(closed[i]);
    const std::string kept = ReadFile(root / "C" / "load" / ("f" + std::to_string(i)));
    // Every answered chunk was written before its reply; the one in flight may be too.
    EXPECT_GE(kept.size(), answered[i]);
    EXPECT_LE(kept.size(), answered[i] + kChunk);
    EXPECT_TRUE(SameBytes(kept, Stream(i, 0, kept.size())));
  }
}

}  // namespace
}  // namespace upload
