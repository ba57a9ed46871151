// Whole runs (RunUploads) against upload-serverd through a relay on loopback
// that counts the connections and damages one where a case asks: a run takes
// one connection per job where the server takes many files on one, one per
// file where it does not; a connection cut in the middle of a run is opened
// again and the run goes on; a refused file fails alone; a file whose chunk is
// damaged on the way goes again.
#include "client/UploadSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "client/UploadRun.h"
#include "support/Assertions.h"
#include "support/Files.h"
#include "support/Process.h"
#include "support/Requests.h"
#include "upload/base/Fd.h"

namespace upload::client {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// What the relay does to its first connection on the way up: cuts both
// sides once CutAfter bytes have gone, or flips one bit of the byte at FlipAt.
struct TFault {
  std::size_t CutAfter = SIZE_MAX;
  std::size_t FlipAt = SIZE_MAX;
};

// Passes every connection through to the server, each on a thread of its
// own, and counts them. Stops, and joins its threads, when it goes.
class TCountingRelay {
 public:
  TCountingRelay(int serverPort, TFault fault) : FServerPort(serverPort), FFault(fault) {
    FListener = TFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = Loopback(0);
    EXPECT_EQ(bind(FListener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(FListener.Get(), 16), 0);
    socklen_t size = sizeof address;
    getsockname(FListener.Get(), reinterpret_cast<sockaddr*>(&address), &size);
    FPort = ntohs(address.sin_port);
    FAccepting = std::jthread([this] { Accept(); });
  }
  ~TCountingRelay() {
    FStop = true;
    FAccepting.join();
    FRelays.clear();  // joins them
  }
  int Port() const { return FPort; }
  int Connections() const { return FConnections; }

 private:
  void Accept() {
    while (!FStop) {
      pollfd waiting{FListener.Get(), POLLIN, 0};
      if (poll(&waiting, 1, 50) <= 0) continue;
      TFd down(accept4(FListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!down) continue;
      const bool first = FConnections++ == 0;
      FRelays.emplace_back([this, fault = first ? FFault : TFault{}, down = std::move(down)]() {
        Relay(down.Get(), fault);
      });
    }
  }
  void Relay(int down, TFault fault) {
    const TFd up(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in server = Loopback(FServerPort);
    bool open = connect(up.Get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
    std::size_t forwarded = 0;
    char buffer[65536];
    while (open && !FStop && forwarded < fault.CutAfter) {
      pollfd ends[2] = {{down, POLLIN, 0}, {up.Get(), POLLIN, 0}};
      if (poll(ends, 2, 50) <= 0) continue;
      if (ends[0].revents != 0) {
        const ssize_t n =
            recv(down, buffer, std::min(sizeof buffer, fault.CutAfter - forwarded), 0);
        if (n <= 0) break;
        if (fault.FlipAt >= forwarded && fault.FlipAt - forwarded < static_cast<std::size_t>(n))
          buffer[fault.FlipAt - forwarded] ^= 0x10;
        open = SendAll(up.Get(), buffer, static_cast<std::size_t>(n));
        forwarded += static_cast<std::size_t>(n);
      }
      if (ends[1].revents != 0) {
        const ssize_t n = recv(up.Get(), buffer, sizeof buffer, 0);
        open = n > 0 && SendAll(down, buffer, static_cast<std::size_t>(n));
      }
    }
    // Both sides end at once, as a link that breaks.
    shutdown(down, SHUT_RDWR);
    shutdown(up.Get(), SHUT_RDWR);
  }
  static bool SendAll(int fd, const char* bytes, std::size_t n) {
    while (n > 0) {
      const ssize_t sent = send(fd, bytes, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  const int FServerPort;
  const TFault FFault;
  TFd FListener;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FConnections{0};
  std::vector<std::jthread> FRelays;  // the accepting thread's only
  std::jthread FAccepting;
};

class UploadSessionTest : public ::testing::Test {
 protected:
  // A server with these settings, its root in the test's folder.
  std::unique_ptr<TServerd> Server(const std::string& name, const std::string& settings = "") {
    WriteFile(FDir.Path() / (name + ".ini"), "[ServerConfig]\n" + settings);
    return std::make_unique<TServerd>(
        ServerdArgs(FDir.Path() / name, FDir.Path() / (name + ".ini")));
  }
  // count files of size bytes each (f00, f01...), and one of big bytes last
  // when big is not 0.
  std::vector<std::string> Files(int count, std::size_t size, std::size_t big = 0) {
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
      const fs::path path = FDir.Path() / "local" / ((i < 10 ? "f0" : "f") + std::to_string(i));
      WriteFile(path, Pattern(size, static_cast<unsigned>(i + 1)));
      files.push_back(path.string());
    }
    if (big > 0) {
      const fs::path path = FDir.Path() / "local" / "big";
      WriteFile(path, Pattern(big, 99));
      files.push_back(path.string());
    }
    return files;
  }
  TRunReport Run(int port, std::vector<std::string> files, unsigned jobs,
                 std::vector<std::string> flags = {}) {
    TClientOptions options;
    options.Port = static_cast<std::uint16_t>(port);
    options.Files = std::move(files);
    options.Jobs = jobs;
    for (const std::string& flag : flags) {
      if (flag == "--connection-per-file") options.ConnectionPerFile = true;
      if (flag == "--compress") options.Compress = TCompress::Auto;
      if (flag == "--retries=0") options.Retries = 0;
    }
    TProgress progress(TProgressMode::Quiet, FNull.Get());
    return RunUploads(options, progress);
  }
  // Every file of the run whole in root.
  static void ExpectWhole(const fs::path& root, const std::vector<std::string>& files) {
    for (const std::string& file : files)
      EXPECT_TRUE(SameBytes(ReadFile(root / fs::path(file).filename()), ReadFile(file))) << file;
  }

  TTempDir FDir;
  TFd FNull{open("/dev/null", O_WRONLY | O_CLOEXEC)};
};

TEST_F(UploadSessionTest, ARunTakesAConnectionPerJobWhereTheServerTakesManyFiles) {
  const auto server = Server("new");
  const auto older = Server("older", "ProtocolExtensions=no\n");
  // Small files, and one with an exchange of its own among them.
  std::vector<std::string> files = Files(24, 5000, 1500000);
  std::swap(files[10], files.back());
  struct TCase {
    const char* Label;
    TServerd* Server;
    std::vector<std::string> Flags;
    int Connections;
  } cases[] = {
      {"many files", server.get(), {}, 3},
      {"many files, compressed", server.get(), {"--compress"}, 3},
      {"--connection-per-file", server.get(), {"--connection-per-file"}, 25},
      {"a server without many files", older.get(), {}, 25},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    const fs::path root = FDir.Path() / (c.Server == server.get() ? "new" : "older");
    fs::remove_all(root);
    fs::create_directories(root);
    TCountingRelay relay(c.Server->Port(), {});
    const TRunReport run = Run(relay.Port(), files, 3, c.Flags);
    ASSERT_TRUE(run.AllOk()) << run.Files[0].Result;
    if (c.Connections == 25) {
      EXPECT_EQ(relay.Connections(), c.Connections);
    } else {
      // A connection per job; a job that starts after the others took every
      // file opens none.
      EXPECT_GE(relay.Connections(), 1);
      EXPECT_LE(relay.Connections(), c.Connections);
    }
    ExpectWhole(root, files);
  }
}

// A connection cut among small files, and one cut inside a large file: the
// files it carried go again on a new connection, and the large one continues
// where the server has it.
TEST_F(UploadSessionTest, AConnectionCutInTheMiddleOfARunIsOpenedAgain) {
  const auto server = Server("root");
  const std::vector<std::string> files = Files(12, 30000, 2000000);
  for (const std::size_t cut : {std::size_t{200000}, std::size_t{360000} + 1000000}) {
    SCOPED_TRACE(cut);
    fs::remove_all(FDir.Path() / "root");
    fs::create_directories(FDir.Path() / "root");
    TCountingRelay relay(server->Port(), {.CutAfter = cut});
    const TRunReport run = Run(relay.Port(), files, 1);
    ASSERT_TRUE(run.AllOk()) << run.Files[0].Result;
    EXPECT_EQ(relay.Connections(), 2);
    ExpectWhole(FDir.Path() / "root", files);
    if (cut > 1000000) {
      EXPECT_GT(run.Files.back().ResumedFrom, 0u);  // the large file, continued
    }
  }
}

// The files in flight hold no descriptors: a run of many small files needs
// no more of them than one file does.
TEST_F(UploadSessionTest, TheFilesInFlightHoldNoDescriptors) {
  const auto server = Server("root");
  const std::vector<std::string> files = Files(150, 1000);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 40;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const TRunReport run = Run(server->Port(), files, 1, {"--compress"});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(run.AllOk()) << run.Files[0].Result;
  ExpectWhole(FDir.Path() / "root", files);
}

TEST_F(UploadSessionTest, ARefusedFileFailsAloneAndADamagedOneGoesAgain) {
  const auto server = Server("root", "MaxFileSize=100000\n");
  std::vector<std::string> files = Files(6, 40000);
  const fs::path large = FDir.Path() / "local" / "large";
  WriteFile(large, Pattern(150000, 7));
  files.insert(files.begin() + 3, large.string());
  // A bit of the first file's chunk flipped on the way: its check fails.
  TCountingRelay relay(server->Port(), {.FlipAt = 20000});
  const TRunReport run = Run(relay.Port(), files, 1);
  EXPECT_EQ(relay.Connections(), 1);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    if (files[i] == large.string()) {
      EXPECT_FALSE(run.Files[i].Ok);
      EXPECT_NE(run.Files[i].Result.find("too large (MaxFileSize 100000 bytes)"), std::string::npos)
          << run.Files[i].Result;
      continue;
    }
    EXPECT_TRUE(run.Files[i].Ok) << run.Files[i].Result;
    EXPECT_TRUE(SameBytes(ReadFile(FDir.Path() / "root" / fs::path(files[i]).filename()),
                          ReadFile(files[i])));
  }
}

// A server restarted under a run (SIGTERM: its stop lets the chunk under way
// be answered), its port refusing connections for a while: the file in
// flight goes again after its waits (1 s: refused, then 3 s) and continues
// from the server's offset; the run ends whole.
TEST_F(UploadSessionTest, ARunGoesOnThroughAServerRestart) {
  WriteFile(FDir.Path() / "root.ini", "[ServerConfig]\n");
  std::vector<std::string> args = ServerdArgs(FDir.Path() / "root", FDir.Path() / "root.ini");
  auto server = std::make_unique<TServerd>(args);
  const int port = server->Port();
  ASSERT_GT(port, 0);
  const std::vector<std::string> files = Files(2, 30000, std::size_t{128} << 20);
  std::optional<TRunReport> run;
  std::jthread client([&] { run = Run(port, files, 1); });
  const fs::path big = FDir.Path() / "root" / "big";
  for (int i = 0; i < 20000; ++i) {
    std::error_code error;
    if (fs::file_size(big, error) > (1u << 20) && !error) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(server->Stop(), 0);
  std::this_thread::sleep_for(1500ms);
  const auto portArg = std::find(args.begin(), args.end(), "--port");
  ASSERT_NE(portArg, args.end());
  *std::next(portArg) = std::to_string(port);
  server = std::make_unique<TServerd>(args);
  ASSERT_EQ(server->Port(), port);
  client.join();
  ASSERT_TRUE(run && run->AllOk()) << (run ? run->Files.back().Result : "");
  EXPECT_GT(run->Files.back().ResumedFrom, 0u);
  ExpectWhole(FDir.Path() / "root", files);
}

// More jobs than the server's cap per address: the connections it closes at
// once make the run go on with as many as it has open, and every file
// arrives, with a connection per file too; none of it is a retry (there are
// none).
TEST_F(UploadSessionTest, JobsBeyondTheCapPerAddressWaitForRoom) {
  const auto server = Server("root", "MaxConnectionsPerAddress=8\n");
  const std::vector<std::string> files = Files(200, 50000);
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"--retries=0"},
        std::vector<std::string>{"--retries=0", "--connection-per-file"}}) {
    SCOPED_TRACE(flags.size() == 1 ? "many files" : flags[1]);
    fs::remove_all(FDir.Path() / "root");
    fs::create_directories(FDir.Path() / "root");
    const TRunReport run = Run(server->Port(), files, 20, flags);
    for (const TFileReport& file : run.Files)
      EXPECT_TRUE(file.Ok) << file.Name << ": " << file.Result;
    ExpectWhole(FDir.Path() / "root", files);
  }
}

// An upload the server could not check now (its check out of time: reason 9,
// try again later) goes again after the retry's wait, and arrives.
TEST_F(UploadSessionTest, AnUploadTheServerCouldNotCheckNowGoesAgain) {
  const fs::path marker = FDir.Path() / "checked-once";
  const fs::path script = FDir.Path() / "check.sh";
  WriteFile(script, "#!/bin/sh\n[ -e '" + marker.string() + "' ] && exit 0\ntouch '" +
                        marker.string() + "'\nsleep 5\n");
  fs::permissions(script, fs::perms::owner_all);
  const auto server =
      Server("root", "UploadCheckHook=" + script.string() + "\nUploadCheckTimeout=1\n");
  const std::vector<std::string> files = Files(1, 30000);
  const TRunReport run = Run(server->Port(), files, 1);
  ASSERT_TRUE(run.AllOk()) << run.Files[0].Result;
  EXPECT_TRUE(fs::exists(marker));
  ExpectWhole(FDir.Path() / "root", files);
}

}  // namespace
}  // namespace upload::client
