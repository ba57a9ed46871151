// Files past 4 GiB against the real server, with every extension agreed: a
// 5 GiB upload of random bytes (not a sparse file), plain, compressed, and
// continued after a cut, with each placement of partial uploads. Each ends
// byte-identical (its CRC32C read back from the disk here, and checked by the
// server against the client's digest). The suite is slow (tens of GiB go
// through the disk) and takes up to 10 GiB of it at once: scripts/ci-faults.sh
// runs it, the default test run leaves it out (*LoadTest).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "support/Files.h"
#include "support/LoopbackClient.h"
#include "support/Process.h"
#include "support/Requests.h"
#include "support/Wait.h"
#include "upload/base/Crc32c.h"
#include "upload/session/Packet.h"

namespace upload {
namespace {

using namespace testing_support;

constexpr std::uint64_t kSize = std::uint64_t{5} << 30;
constexpr std::size_t kChunk = kMaxDataSize;
constexpr std::size_t kWindow = 16;  // chunks in flight

// Random bytes that can be made from any offset: each 8-byte word is
// SplitMix64 of its index, little-endian.
std::uint64_t Word(std::uint64_t index) {
  std::uint64_t z = (index + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
void Fill(std::uint64_t offset, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i < n && (offset + i) % 8 != 0; ++i)
    out[i] = static_cast<std::uint8_t>(Word((offset + i) / 8) >> (8 * ((offset + i) % 8)));
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t word = Word((offset + i) / 8);
    std::memcpy(out + i, &word, 8);  // this project's machines are little-endian
  }
  for (; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(Word((offset + i) / 8) >> (8 * ((offset + i) % 8)));
}

// The bytes of the file, from offset 0 on, in pieces.
class TRandomSource {
 public:
  std::size_t Next(std::uint8_t* out, std::size_t n) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, kSize - FAt));
    Fill(FAt, out, n);
    FAt += n;
    return n;
  }

 private:
  std::uint64_t FAt = 0;
};

// The zlib stream of the file with stored blocks (compression 0: random
// bytes do not shrink, and the server's inflation is what is tested), made
// as it is read.
class TStoredStream {
 public:
  TStoredStream() {
    if (deflateInit(&FZ, Z_NO_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
  }
  ~TStoredStream() { deflateEnd(&FZ); }
  std::size_t Next(std::uint8_t* out, std::size_t n) {
    FZ.next_out = out;
    FZ.avail_out = static_cast<uInt>(n);
    while (FZ.avail_out > 0 && !FDone) {
      if (FZ.avail_in == 0 && !FFlushing) {
        FZ.next_in = FIn;
        FZ.avail_in = static_cast<uInt>(FSource.Next(FIn, sizeof FIn));
        FFlushing = FZ.avail_in == 0;
      }
      FDone = deflate(&FZ, FFlushing ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_END;
    }
    return n - FZ.avail_out;
  }

 private:
  z_stream FZ{};
  TRandomSource FSource;
  std::uint8_t FIn[1 << 16];
  bool FFlushing = false;
  bool FDone = false;
};

std::uint32_t CrcOfFile(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return 0;
  std::vector<std::uint8_t> block(1 << 20);
  std::uint32_t crc = 0;
  for (std::size_t n; (n = std::fread(block.data(), 1, block.size(), file)) > 0;)
    crc = Crc32c(block.data(), n, crc);
  std::fclose(file);
  return crc;
}

std::uint32_t CrcOfSource() {
  TRandomSource source;
  std::vector<std::uint8_t> block(1 << 20);
  std::uint32_t crc = 0;
  for (std::size_t n; (n = source.Next(block.data(), block.size())) > 0;)
    crc = Crc32c(block.data(), n, crc);
  return crc;
}

// The length of what source makes when it is read a chunk at a time, as Send
// reads it (a stored zlib stream's blocks follow the room it is given).
template <class TSource>
std::uint64_t LengthOf() {
  TSource source;
  std::vector<std::uint8_t> block(kChunk);
  std::uint64_t length = 0;
  for (std::size_t n; (n = source.Next(block.data(), block.size())) > 0;) length += n;
  return length;
}

class LargeFileLoadTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    FRoot = FDir.Path() / "root";
    fs::create_directories(FRoot);
    const fs::path config = FDir.Path() / "config.ini";
    WriteFile(config, std::string("[ServerConfig]\nPartialUploads=") + GetParam() + "\n");
    FServer = std::make_unique<TServerd>(ServerdArgs(FRoot, config));
    ASSERT_GT(FServer->Port(), 0) << FServer->Process().Err();
  }

  // Agrees on every extension and begins name of length bytes; returns the
  // offset the server continues from.
  std::uint64_t Begin(TClient& client, const std::string& name, std::uint64_t length,
                      bool compressed) {
    const TReply hello = client.Expect(Hello(kExtAll));
    EXPECT_EQ(hello.Header.Command, rpHello);
    EXPECT_EQ(hello.Header.Param1, kExtAll);
    const TReply ready = client.Expect(LargeBeginFile(name, length, false, false, compressed));
    EXPECT_EQ(ready.Header.Command, rpFileReady);
    return JoinWords(ready.Header.Param1, ready.Header.Param5);
  }

  // Sends source's bytes from offset (where the source stands) up to stop,
  // each chunk with its CRC32C, kWindow at a time; true when every reply
  // came as it should.
  template <class TSource>
  bool Send(TClient& client, TSource& source, std::uint64_t offset, std::uint64_t length,
            std::uint64_t stop) {
    const auto last = static_cast<std::uint32_t>((length + kChunk - 1) / kChunk);
    std::vector<std::uint8_t> block(kChunk);
    std::size_t inFlight = 0;
    for (std::uint64_t at = offset; at < stop;) {
      const std::size_t n = source.Next(
          block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, stop - at)));
      if (n == 0) break;
      const auto number = static_cast<std::uint32_t>(at / kChunk + 1);
      client.Send(CheckedChunk(number, last, std::string(block.begin(), block.begin() + n)));
      at += n;
      if (++inFlight == kWindow) {
        const auto reply = client.Read(30000);
        if (!reply ||
            (reply->Header.Command != rpSendChunk && reply->Header.Command != rpAllReceived))
          return false;
        --inFlight;
      }
    }
    for (; inFlight > 0; --inFlight) {
      const auto reply = client.Read(30000);
      if (!reply) return false;
    }
    return true;
  }

  // The completion: cmdEndFile with the digest, and the orderly close.
  void End(TClient& client, std::uint32_t digest) {
    client.Send(CheckedEndFile(digest));
    // A failed completion says why (rpRefused) before the close.
    if (const auto refused = client.Read(120000))
      ADD_FAILURE() << ReplyName(refused->Header.Command) << " " << refused->Header.Param1 << "\n"
                    << (FServer->Stop(), FServer->Process().Err());  // its event lines
    EXPECT_EQ(client.AwaitEnd(1000), TClient::TEnd::Orderly);
  }

  TTempDir FDir;
  fs::path FRoot;
  std::unique_ptr<TServerd> FServer;
};
INSTANTIATE_TEST_SUITE_P(Placements, LargeFileLoadTest, ::testing::Values("in-place", "hidden"));

TEST_P(LargeFileLoadTest, FiveGibPlainCompressedAndContinuedArriveWhole) {
  const std::uint32_t digest = CrcOfSource();
  {
    SCOPED_TRACE("plain");
    TClient client(FServer->Port());
    TRandomSource source;
    ASSERT_EQ(Begin(client, "plain.bin", kSize, false), 0u);
    ASSERT_TRUE(Send(client, source, 0, kSize, kSize));
    End(client, digest);
    EXPECT_EQ(fs::file_size(FRoot / "plain.bin"), kSize);
    EXPECT_EQ(CrcOfFile(FRoot / "plain.bin"), digest);
    fs::remove(FRoot / "plain.bin");
  }
  {
    SCOPED_TRACE("compressed");
    const std::uint64_t length = LengthOf<TStoredStream>();
    TClient client(FServer->Port());
    TStoredStream stream;
    ASSERT_EQ(Begin(client, "stream.bin", length, true), 0u);
    ASSERT_TRUE(Send(client, stream, 0, length, length));
    End(client, digest);
    EXPECT_EQ(fs::file_size(FRoot / "stream.bin"), kSize);
    EXPECT_EQ(CrcOfFile(FRoot / "stream.bin"), digest);
    fs::remove(FRoot / "stream.bin");
  }
  {
    SCOPED_TRACE("continued after a cut");
    // The connection ends inside the chunk that holds the cut.
    const std::uint64_t cut = kSize / 2 + 12345;
    const std::uint64_t whole = cut / kChunk * kChunk;
    {
      TClient client(FServer->Port());
      TRandomSource source;
      ASSERT_EQ(Begin(client, "cut.bin", kSize, false), 0u);
      ASSERT_TRUE(Send(client, source, 0, kSize, whole));
      std::string part(kChunk, '\0');
      Fill(whole, reinterpret_cast<std::uint8_t*>(part.data()), part.size());
      const std::string chunk =
          CheckedChunk(static_cast<std::uint32_t>(whole / kChunk + 1), 1, part).Bytes();
      client.SendBytes(std::string_view(chunk).substr(0, kHeaderSize + cut - whole));
    }
    // The server lets go of the file once it has put the cut connection's
    // bytes away (under hidden placement, a sync of 2.5 GiB): until then a
    // new connection is told the file is in use.
    std::unique_ptr<TClient> client;
    std::uint64_t offset = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
          client = std::make_unique<TClient>(FServer->Port());
          EXPECT_EQ(client->Expect(Hello(kExtAll)).Header.Command, rpHello);
          const TReply ready =
              client->Expect(LargeBeginFile("cut.bin", kSize, false, false, false));
          if (ready.Header.Command == rpRefused && ready.Header.Param1 == kReasonInUse)
            return false;
          EXPECT_EQ(ready.Header.Command, rpFileReady);
          offset = JoinWords(ready.Header.Param1, ready.Header.Param5);
          return true;
        },
        std::chrono::seconds(120)));
    EXPECT_EQ(offset, whole);  // the chunk cut short left nothing unchecked
    struct TFrom {
      std::uint64_t At;
      std::size_t Next(std::uint8_t* out, std::size_t n) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, kSize - At));
        Fill(At, out, n);
        At += n;
        return n;
      }
    } rest{offset};
    ASSERT_TRUE(Send(*client, rest, offset, kSize, kSize));
    End(*client, digest);
    EXPECT_EQ(CrcOfFile(FRoot / "cut.bin"), digest);
    fs::remove(FRoot / "cut.bin");
  }
}

}  // namespace
}  // namespace upload
