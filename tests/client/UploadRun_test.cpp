// A whole run of the client (RunUploads, what upload-client's main does)
// against a fake server on loopback that answers every request as the server
// does and then ends each connection after cmdEndFile in the way a case asks:
// the close is what tells the client whether the upload completed.
#include "client/UploadRun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/Files.h"
#include "support/Requests.h"
#include "upload/base/Fd.h"

namespace upload::client {
namespace {

using namespace std::chrono_literals;
using testing_support::Pattern;
using testing_support::ReadFile;
using testing_support::TTempDir;
using testing_support::WriteFile;

// How the fake server ends a connection once cmdEndFile has come.
enum class TEnd {
  Orderly,  // close (FIN): the upload is complete
  Reset,    // SO_LINGER 0 and close (RST): its completion failed
  Byte,     // one byte where no reply is due, then close
  Never,    // keep it open until the client gives up
};

// Serves one connection after another on a free loopback port, on a thread of
// its own, until the object goes (at most 30 s in all).
class TFakeServer {
 public:
  explicit TFakeServer(TEnd end) : FEnd(end) {
    FListener.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(FListener.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(FListener.Get(), 16) != 0 ||
        getsockname(FListener.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    FPort = ntohs(address.sin_port);
    FThread = std::jthread([this] { Serve(); });
  }
  ~TFakeServer() {
    FStop = true;
    FThread = {};
  }

  std::uint16_t Port() const { return FPort; }
  int EndFiles() const { return FEndFiles; }

 private:
  void Serve() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!FStop && std::chrono::steady_clock::now() < deadline) {
      if (PollFor(FListener.Get(), POLLIN, 50) <= 0) continue;
      TFd connection(accept4(FListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection) Answer(connection);
    }
  }

  // Reads exactly size bytes within 10 s.
  bool Read(const TFd& fd, std::uint8_t* into, std::size_t size) {
    for (std::size_t have = 0; have < size;) {
      if (FStop || PollFor(fd.Get(), POLLIN, 10000) <= 0) return false;
      const ssize_t got = recv(fd.Get(), into + have, size - have, 0);
      if (got <= 0) return false;
      have += static_cast<std::size_t>(got);
    }
    return true;
  }

  void Answer(TFd& fd) {
    std::vector<std::uint8_t> payload(kMaxDataSize);
    std::uint8_t head[kHeaderSize];
    while (Read(fd, head, kHeaderSize)) {
      const THeader request = THeader::Decode(head);
      if (request.DataSize > kMaxDataSize || !Read(fd, payload.data(), request.DataSize)) return;
      THeader reply;
      switch (request.Command) {
        case cmdPing: reply.Command = rpPingAck; break;
        case cmdMakeDir: reply.Command = rpDirReady; break;
        case cmdBeginFile: reply.Command = rpFileReady; break;
        case cmdNextChunk:
        case cmdChunk:
          reply.Command = request.Command == cmdChunk && request.Param1 >= request.Param2
                              ? rpAllReceived
                              : rpSendChunk;
          reply.Param1 = request.Param1 + 1;
          reply.Param2 = request.Param2;
          break;
        case cmdEndFile: ++FEndFiles; return End(fd);
        default: continue;
      }
      std::uint8_t out[kHeaderSize];
      reply.Encode(out);
      if (send(fd.Get(), out, sizeof out, MSG_NOSIGNAL) != sizeof out) return;
    }
  }

  void End(TFd& fd) {
    switch (FEnd) {
      case TEnd::Orderly: break;
      case TEnd::Reset: {
        const linger abort{1, 0};
        setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        break;
      }
      case TEnd::Byte: send(fd.Get(), "x", 1, MSG_NOSIGNAL); break;
      case TEnd::Never: {
        std::uint8_t byte;
        while (Read(fd, &byte, 1)) {
        }
        break;
      }
    }
    fd.Reset();
  }

  const TEnd FEnd;
  TFd FListener;
  std::uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FEndFiles{0};
  std::jthread FThread;
};

TEST(UploadRunTest, TheServersCloseAfterEndFileDecidesTheOutcome) {
  struct TCase {
    TEnd End;
    bool Compress;
    unsigned Jobs;
    bool ClassicPacing;
    const char* Failure;  // nullptr: every file ok
  } cases[] = {
      {TEnd::Orderly, false, 1, false, nullptr},
      {TEnd::Orderly, true, 2, false, nullptr},
      {TEnd::Orderly, false, 1, true, nullptr},
      {TEnd::Reset, false, 1, false,
       "the server could not complete the upload: it reset the connection after cmdEndFile"},
      {TEnd::Reset, true, 2, false, "it reset the connection after cmdEndFile"},
      {TEnd::Reset, true, 1, true, "it reset the connection after cmdEndFile"},
      {TEnd::Byte, false, 2, false, "the server sent bytes after cmdEndFile, which has no reply"},
      {TEnd::Never, false, 2, false,
       "the server did not close the connection within 0.3 s of cmdEndFile"},
      {TEnd::Never, true, 1, true, "did not close the connection within 0.3 s"},
  };
  TTempDir dir;
  // Several chunks and a small file, so that replies are still on their way
  // when cmdEndFile leaves.
  const std::string files[] = {(dir.Path() / "big.bin").string(),
                               (dir.Path() / "small.txt").string()};
  WriteFile(files[0], Pattern(3 * kMaxDataSize + 123, 4));
  WriteFile(files[1], "small");
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "end " << static_cast<int>(c.End) << (c.Compress ? ", compressed" : "")
                 << ", jobs " << c.Jobs << (c.ClassicPacing ? ", classic pacing" : ""));
    TFakeServer server(c.End);
    ASSERT_NE(server.Port(), 0);
    TClientOptions options;
    options.Port = server.Port();
    options.Compress = c.Compress;
    options.Jobs = c.Jobs;
    options.ClassicPacing = c.ClassicPacing;
    options.Files = {files[0], files[1]};
    options.CloseTimeoutMs = 300;
    const auto lines = dir.Path() / "lines";
    const TFd linesFd(open(lines.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    TProgress progress(TProgressMode::Lines, linesFd.Get());

    const TRunReport run = RunUploads(options, progress);
    EXPECT_EQ(server.EndFiles(), 2);
    EXPECT_EQ(run.AllOk(), c.Failure == nullptr);
    const std::string json = FormatJson(run.Files, run.Seconds);
    const std::string shown = ReadFile(lines);
    for (std::size_t i = 0; i < 2; ++i) {
      const TFileReport& file = run.Files.at(i);
      EXPECT_EQ(file.Ok, c.Failure == nullptr);
      if (c.Failure == nullptr) continue;
      EXPECT_NE(file.Result.find(c.Failure), std::string::npos) << file.Result;
      // What the user reads: the file's line, and its result in the JSON.
      EXPECT_NE(shown.find("upload-client: " + files[i] + ": " + file.Result), std::string::npos)
          << shown;
      EXPECT_NE(json.find("\"result\": \"" + file.Result + "\""), std::string::npos) << json;
    }
  }
}

}  // namespace
}  // namespace upload::client
