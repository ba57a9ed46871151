// upload-client as a program, against upload-serverd on loopback: what lands
// on the server, what the user reads, and the exit codes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <iostream>
#include <map>
#include <thread>
#include <utility>

#include "FakeServer.h"
#include "client/Compressor.h"
#include "support/Assertions.h"
#include "support/Files.h"
#include "support/LoopbackClient.h"
#include "support/Ports.h"
#include "support/Process.h"
#include "support/Requests.h"
#include "upload/base/Crc32c.h"
#include "upload/base/Version.h"

namespace upload::client {
namespace {

using namespace testing_support;

struct TRun {
  int ExitCode = -1;  // -1: did not end in time (and was killed)
  std::string Out, Err;
};

// Runs upload-client with args to its end, for at most a minute.
TRun RunClient(const std::vector<std::string>& args) {
  TProcess client(UPLOAD_CLIENT, args);
  const std::optional<int> code = client.Wait(60s);
  return {code.value_or(-1), client.Out(), client.Err()};
}

// Several chunks of bytes that differ everywhere, then a long compressible run,
// so that the compressed stream still spans several chunks.
std::string SampleData() {
  return Pattern(3 * kMaxDataSize + 1234, 7) + std::string(900000, 'x');
}

class ClientMainTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(FServer.Port(), 0); }
  void TearDown() override { EXPECT_EQ(FServer.Stop(), 0) << FServer.Process().Err(); }

  fs::path Root() const { return FDir.Path() / "root"; }

  // A file in the client's folder.
  std::string Local(const std::string& name, std::string_view bytes) {
    const fs::path path = FDir.Path() / "local" / name;
    WriteFile(path, bytes);
    return path.string();
  }

  // upload-client against the test's server.
  TRun Client(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", std::to_string(FServer.Port())});
    return RunClient(args);
  }

  TTempDir FDir;
  TServerd FServer{ServerdArgs(Root(), FDir.Path() / "config.ini")};
};

struct TTransferCase {
  bool Compress;
  const char* Window;
  bool ClassicPacing = false;
};

// "compressed_window_8_classic": the case as a test name, and in failures.
std::string CaseName(const TTransferCase& c) {
  return std::string(c.Compress ? "compressed" : "plain") + "_window_" + c.Window +
         (c.ClassicPacing ? "_classic" : "");
}
void PrintTo(const TTransferCase& c, std::ostream* out) {
  *out << CaseName(c);
}

class ClientTransferTest : public ClientMainTest,
                           public ::testing::WithParamInterface<TTransferCase> {};

TEST_P(ClientTransferTest, FileOfSeveralChunksArrivesIntact) {
  const std::string data = SampleData();
  std::vector<std::string> args = {"--window", GetParam().Window, Local("big.bin", data)};
  if (GetParam().Compress) args.insert(args.begin(), "--compress");
  if (GetParam().ClassicPacing) args.insert(args.begin(), "--classic-pacing");
  const TRun run = Client(args);
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(ReadFile(Root() / "big.bin"), data);
  EXPECT_FALSE(fs::exists(Root() / "big.bin.tmp"));
  EXPECT_NE(run.Err.find("big.bin: sent "), std::string::npos) << run.Err;
}

INSTANTIATE_TEST_SUITE_P(PlainAndCompressed, ClientTransferTest,
                         ::testing::Values(TTransferCase{false, "1"}, TTransferCase{false, "8"},
                                           TTransferCase{true, "1"}, TTransferCase{true, "8"},
                                           TTransferCase{false, "auto"},
                                           TTransferCase{true, "auto"},
                                           TTransferCase{false, "4", true},
                                           TTransferCase{true, "auto", true}),
                         [](const auto& info) { return CaseName(info.param); });

TEST_F(ClientMainTest, GbkNameAndWindowsFolderLandUnderTheDriveFolder) {
  const std::string data = Pattern(5000);
  // The folder without its trailing separator: the client adds it.
  const TRun run = Client({"--dir", "D:\\incoming", "--as", "报告 2024.txt", Local("r.txt", data)});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(ReadFile(Root() / "D" / "incoming" / "报告 2024.txt"), data);
}

// True when host is an address, or a name that this machine resolves.
bool NameResolves(const char* host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

TEST(ClientHostTest, IPv6AddressesAndNamesReachADualStackServer) {
  if (!Ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  TTempDir dir;
  WriteFile(dir.Path() / "config.ini", "[ServerConfig]\nListenAddress=::\n");
  TServerd server(ServerdArgs(dir.Path() / "root", dir.Path() / "config.ini"));
  ASSERT_GT(server.Port(), 0);
  const std::string file = (dir.Path() / "local" / "a.txt").string();
  WriteFile(file, "over IPv6");
  const std::pair<const char*, const char*> hosts[] = {{"::1", "literal.txt"},
                                                       {"[::1]", "brackets.txt"},
                                                       {"localhost", "name.txt"},
                                                       {"127.0.0.1", "v4.txt"}};
  for (const auto& [host, name] : hosts) {
    SCOPED_TRACE(host);
    if (!NameResolves(host)) {
      // A minimal root may have no such entry in /etc/hosts.
      std::cout << "[  SKIPPED ] the case " << host << ": the name does not resolve here\n";
      continue;
    }
    const TRun run =
        RunClient({"--host", host, "--port", std::to_string(server.Port()), "--as", name, file});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(ReadFile(dir.Path() / "root" / name), "over IPv6");
  }
}

TEST_F(ClientMainTest, KeepReportsTheNumberedName) {
  const std::string data = Pattern(3000);
  const fs::path folder = Root() / "D" / "in";
  WriteFile(folder / "报告.txt", "an older report, longer than the upload" + Pattern(4000, 2));
  WriteFile(folder / "报告(1).txt", "taken");
  const std::string older = ReadFile(folder / "报告.txt");

  const TRun run = Client({"--keep", "--dir", "D:\\in\\", Local("报告.txt", data)});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_NE(run.Err.find("saved as 报告(2).txt"), std::string::npos) << run.Err;
  EXPECT_EQ(ReadFile(folder / "报告(2).txt"), data);
  EXPECT_EQ(ReadFile(folder / "报告.txt"), older);
}

// The server holds the first bytes of the upload, as an earlier run that was
// cut off leaves them; the next run sends only the rest.
TEST_F(ClientMainTest, InterruptedUploadContinuesFromTheServersOffset) {
  const std::string data = SampleData();
  const std::string path = Local("big.bin", data);
  struct TCase {
    const char* Option;  // none: plain
    TCompression Kind;
    const char* Name;
  };
  TFile source(TFd(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  for (const TCase& c : {TCase{nullptr, TCompression::None, "p.bin"},
                         TCase{"--compress", TCompression::Zstd, "s.bin"},
                         TCase{"--compress=zlib", TCompression::Zlib, "z.bin"}}) {
    SCOPED_TRACE(c.Name);
    std::string stream = data;  // what travels
    if (c.Kind != TCompression::None) {
      TCompressedFile compressed = CompressToTemporary(source, data.size(), {}, c.Kind);
      stream.assign(compressed.Length, '\0');
      ASSERT_EQ(compressed.File.ReadAt(stream.data(), stream.size(), 0), stream.size());
    }
    const std::string name = c.Name;
    const std::size_t prefix = stream.size() / 2 + 17;
    WriteFile(Root() / name, stream.substr(0, prefix));
    std::vector<std::string> args = {"--as", name, path};
    if (c.Option) args.insert(args.begin(), c.Option);
    const TRun run = Client(args);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_NE(run.Err.find("continued from byte " + std::to_string(prefix)), std::string::npos)
        << run.Err;
    EXPECT_EQ(ReadFile(Root() / name), data);
  }
}

// A loopback socket address; port 0 asks for any free port.
sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A socket bound to a free loopback port; listening when asked.
int BoundSocket(bool listening, int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  if (listening) {
    EXPECT_EQ(listen(fd, 1), 0);
  }
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

// A relay that passes one connection through to the server, and damages it
// on the way up as a case asks: it cuts both sides once CutAfter bytes have
// gone upstream, or flips one bit of the byte at FlipAt.
struct TRelayFault {
  std::size_t CutAfter = SIZE_MAX;
  std::size_t FlipAt = SIZE_MAX;
};

class TRelay {
 public:
  TRelay(int serverPort, TRelayFault fault) : FListener(BoundSocket(true, FPort)) {
    FThread = std::jthread([this, serverPort, fault] { Relay(serverPort, fault); });
  }
  ~TRelay() {
    FThread.join();
    if (FListener >= 0) close(FListener);
  }
  int Port() const { return FPort; }

 private:
  void Relay(int serverPort, TRelayFault fault) {
    pollfd waiting{FListener, POLLIN, 0};
    if (poll(&waiting, 1, 10000) <= 0) return;
    const int down = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    // One connection only: another is refused, not left waiting.
    close(std::exchange(FListener, -1));
    const int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in server = Loopback(serverPort);
    std::size_t forwarded = 0;
    bool open = connect(up, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    char buffer[65536];
    while (open && forwarded < fault.CutAfter && std::chrono::steady_clock::now() < deadline) {
      pollfd ends[2] = {{down, POLLIN, 0}, {up, POLLIN, 0}};
      if (poll(ends, 2, 100) <= 0) continue;
      if (ends[0].revents != 0) {
        const ssize_t n =
            recv(down, buffer, std::min(sizeof buffer, fault.CutAfter - forwarded), 0);
        if (n <= 0) break;
        if (fault.FlipAt >= forwarded && fault.FlipAt - forwarded < static_cast<std::size_t>(n))
          buffer[fault.FlipAt - forwarded] ^= 0x10;
        open = SendAll(up, buffer, static_cast<std::size_t>(n));
        forwarded += static_cast<std::size_t>(n);
      }
      if (ends[1].revents != 0) {
        const ssize_t n = recv(up, buffer, sizeof buffer, 0);
        open = n > 0 && SendAll(down, buffer, static_cast<std::size_t>(n));
      }
    }
    close(up);
    close(down);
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

  int FPort = 0;
  int FListener;
  std::jthread FThread;
};

// True once nobody holds the file for exclusive use, waiting at most 5 s.
bool Released(const fs::path& path) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) close(fd);
    if (free) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(ClientMainTest, ConnectionCutMidwayEndsEarlyAndTheNextRunCompletesIt) {
  const std::string data = SampleData();
  const std::string path = Local("big.bin", data);
  {
    TRelay relay(FServer.Port(), {.CutAfter = 5 * kMaxDataSize / 2});
    // Not tried again, as after --retries.
    const TRun cut = RunClient({"--retries", "0", "--port", std::to_string(relay.Port()), path});
    EXPECT_EQ(cut.ExitCode, 1);
    // The cut comes as a reset; when the client has sent cmdEndFile by then
    // (a fast run sends every chunk at once), a reset there reads as a failed
    // completion, as the server's own reset would. Either way the file failed.
    EXPECT_TRUE(cut.Err.find("upload-client: " + path + ": the connection ended early") !=
                    std::string::npos ||
                cut.Err.find("upload-client: " + path + ": the server could not complete") !=
                    std::string::npos)
        << cut.Err;
  }
  ASSERT_TRUE(Released(Root() / "big.bin"));
  const std::size_t partial = fs::file_size(Root() / "big.bin");
  EXPECT_GT(partial, 0u);
  EXPECT_LT(partial, data.size());

  const TRun run = Client({path});
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_NE(run.Err.find("continued from byte " + std::to_string(partial)), std::string::npos)
      << run.Err;
  EXPECT_EQ(ReadFile(Root() / "big.bin"), data);
}

// The upstream offset of byte at of chunk 2's payload in an upload named
// name, from the first byte of the connection: cmdHello, cmdPing,
// cmdBeginFile with its name, chunk 1 and chunk 2's header before it.
std::size_t InSecondChunk(const std::string& name, std::size_t at) {
  return 3 * kHeaderSize + 1 + name.size() + kHeaderSize + kMaxDataSize + kHeaderSize + at;
}

TEST(ClientProtocolTest, ClassicSendsNoHelloAndTheJsonSaysWhatWasNegotiated) {
  TTempDir dir;
  const std::string file = (dir.Path() / "a.bin").string();
  WriteFile(file, Pattern(2 * kMaxDataSize + 5, 3));
  struct TCase {
    std::vector<std::string> Options;
    std::optional<std::uint32_t> Speaks;
    bool Hello;
    std::string Negotiated;
  } cases[] = {
      {{}, kExtAll, true, R"(["large-files", "chunk-checks", "file-checks", "reasons"])"},
      {{"--protocol", "auto"}, std::nullopt, true, "[]"},
      {{"--protocol", "classic"}, kExtAll, false, "[]"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Options));
    TFakeServer server(TFakeScript{.Speaks = c.Speaks});
    ASSERT_NE(server.Port(), 0);
    std::vector<std::string> args = {"--port", std::to_string(server.Port()), "--json", file};
    args.insert(args.begin(), c.Options.begin(), c.Options.end());
    const TRun run = RunClient(args);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    const auto connections = server.Connections();
    ASSERT_EQ(connections.size(), 1u);
    const auto& codes = connections[0].Codes;
    EXPECT_EQ(std::count(codes.begin(), codes.end(), cmdHello), c.Hello ? 1 : 0);
    EXPECT_EQ(connections[0].Received, ReadFile(file));
    EXPECT_NE(run.Out.find("\"negotiated\": " + c.Negotiated + ", \"compression\": null}]}"),
              std::string::npos)
        << run.Out;
  }
}

// One bit of chunk 2 flipped on the way: with chunk checks the server asks
// for the chunk again, the file arrives whole, and the resend is counted and
// told; the classic exchange has no way to tell, and the flipped bit lands on
// the disk.
TEST_F(ClientMainTest, ABitFlippedOnTheWayIsCaughtAndTheChunkGoesAgain) {
  const std::string data = Pattern(4 * kMaxDataSize + 99, 5);
  const std::string path = Local("a.bin", data);
  const int metricsPort = FreePort();
  const fs::path config = FDir.Path() / "metrics.ini";
  WriteFile(config,
            "[ServerConfig]\nMetricsListen=127.0.0.1:" + std::to_string(metricsPort) + "\n");
  TServerd server(ServerdArgs(Root(), config));
  ASSERT_GT(server.Port(), 0) << server.Process().Err();
  const auto rejected = [metricsPort] {
    TClient scrape(metricsPort);
    scrape.SendBytes("GET /metrics HTTP/1.0\r\n\r\n");
    const std::string answer = scrape.ReadToEnd();
    const std::string name = "\nupload_chunks_rejected_total ";
    const std::size_t at = answer.find(name);
    return at == std::string::npos ? -1 : std::stoi(answer.substr(at + name.size()));
  };
  struct TCase {
    std::vector<std::string> Options;
    std::size_t FlipAt;
    bool Whole;
  } cases[] = {
      {{}, InSecondChunk("a.bin", 1000), true},
      // No cmdHello ahead of the requests.
      {{"--protocol", "classic"}, InSecondChunk("a.bin", 1000) - kHeaderSize, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Options));
    TRelay relay(server.Port(), {.FlipAt = c.FlipAt});
    std::vector<std::string> args = {"--port", std::to_string(relay.Port()), path};
    args.insert(args.begin(), c.Options.begin(), c.Options.end());
    const int before = rejected();
    const TRun run = RunClient(args);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    const std::string landed = ReadFile(Root() / "a.bin");
    EXPECT_EQ(rejected(), before + (c.Whole ? 1 : 0));
    if (c.Whole) {
      EXPECT_TRUE(SameBytes(landed, data));
    } else {
      ASSERT_EQ(landed.size(), data.size());
      EXPECT_EQ(landed[kMaxDataSize + 1000], data[kMaxDataSize + 1000] ^ 0x10);
    }
  }
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(server.Process().Err().find("warning: chunk 2 of " + (Root() / "a.bin").string() +
                                        " from 127.0.0.1 did not match its CRC32C: asked for "
                                        "again from byte " +
                                        std::to_string(kMaxDataSize)),
            std::string::npos)
      << server.Process().Err();
}

// What the server agreed, in --json, how each file travelled, and the upload
// whole either way: a server that speaks the extensions, one with
// ProtocolExtensions=no (which answers as an older server does: no zstd
// either, which --compress=zstd says), and --protocol classic.
TEST_F(ClientMainTest, TheJsonSaysWhatTheServerAgreedAndEveryWayArrivesWhole) {
  const std::string data = SampleData();
  const std::string path = Local("big.bin", data);
  // The server holds the first bytes already: the file check covers them too.
  WriteFile(Root() / "continued.bin", data.substr(0, 300000));
  const std::string kAll =
      R"(["large-files", "chunk-checks", "file-checks", "reasons", "many-files", "zstd"])";
  TTempDir plainDir;
  WriteFile(plainDir.Path() / "config.ini", "[ServerConfig]\nProtocolExtensions=no\n");
  TServerd plain(ServerdArgs(plainDir.Path() / "root", plainDir.Path() / "config.ini"));
  ASSERT_GT(plain.Port(), 0);
  struct TCase {
    int Port;
    fs::path Root;
    std::vector<std::string> Options;
    std::string Negotiated;
    std::string Compression;
  } cases[] = {
      {FServer.Port(), Root(), {"--as", "continued.bin"}, kAll, "null"},
      {FServer.Port(), Root(), {"--compress"}, kAll, "\"zstd\""},
      {FServer.Port(), Root(), {"--compress=zlib", "--as", "l.bin"}, kAll, "\"zlib\""},
      {FServer.Port(), Root(), {"--protocol", "classic"}, "[]", "null"},
      {plain.Port(), plainDir.Path() / "root", {}, "[]", "null"},
      {plain.Port(), plainDir.Path() / "root", {"--compress", "--as", "z.bin"}, "[]", "\"zlib\""},
      {plain.Port(),
       plainDir.Path() / "root",
       {"--compress=zstd", "--as", "y.bin"},
       "[]",
       "\"zlib\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Options));
    std::vector<std::string> args = {"--port", std::to_string(c.Port), "--json", path};
    args.insert(args.begin(), c.Options.begin(), c.Options.end());
    const TRun run = RunClient(args);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_NE(run.Out.find("\"negotiated\": " + c.Negotiated +
                           ", \"compression\": " + c.Compression + "}]}"),
              std::string::npos)
        << run.Out;
    // --compress=zstd says it when the server takes none; plain --compress does not.
    EXPECT_EQ(run.Err.find("the server does not take zstd") != std::string::npos,
              !c.Options.empty() && c.Options[0] == "--compress=zstd")
        << run.Err;
    const auto as = std::find(c.Options.begin(), c.Options.end(), "--as");
    EXPECT_TRUE(
        SameBytes(ReadFile(c.Root / (as != c.Options.end() ? *(as + 1) : "big.bin")), data));
  }
  EXPECT_EQ(plain.Stop(), 0) << plain.Process().Err();
}

TEST(ClientRefusalTest, TheServersLimitIsToldWithTheRefusal) {
  TTempDir dir;
  WriteFile(dir.Path() / "config.ini", "[ServerConfig]\nMaxFileSize=1000\n");
  TServerd server(ServerdArgs(dir.Path() / "root", dir.Path() / "config.ini"));
  ASSERT_GT(server.Port(), 0);
  const std::string file = (dir.Path() / "local" / "a.bin").string();
  WriteFile(file, Pattern(5000));
  const std::string kRefused = "refused by the server: too large (MaxFileSize 1000 bytes)";
  const TRun run = RunClient({"--port", std::to_string(server.Port()), "--json", file});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Err.find("upload-client: " + file + ": " + kRefused + "\n"), std::string::npos)
      << run.Err;
  EXPECT_NE(run.Out.find("\"result\": \"" + kRefused + "\""), std::string::npos) << run.Out;
  EXPECT_EQ(server.Stop(), 0) << server.Process().Err();
}

TEST_F(ClientMainTest, JobsUploadSeveralFilesAndAFailureEndsOnlyItsOwn) {
  std::vector<std::string> args = {"--jobs", "3"};
  for (int i = 0; i < 4; ++i)
    args.push_back(Local("f" + std::to_string(i), Pattern(300000, static_cast<unsigned>(i))));
  args.push_back((FDir.Path() / "local" / "missing").string());
  const TRun run = Client(args);
  EXPECT_EQ(run.ExitCode, 1);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(ReadFile(Root() / ("f" + std::to_string(i))),
              Pattern(300000, static_cast<unsigned>(i)));
  EXPECT_NE(run.Err.find("missing: cannot open"), std::string::npos) << run.Err;
}

TEST_F(ClientMainTest, SeveralFilesEndWithASummaryAndJsonReportsEachFile) {
  const std::string first = Local("f0", Pattern(300000, 1));
  // The server holds the start of f1 already: it continues from byte 1000
  // (a file over 1 MiB has an exchange of its own whichever connection takes
  // it; a smaller one behind another on a connection is sent whole).
  const std::string second = Local("f1", Pattern(1200000, 2));
  WriteFile(Root() / "f1", Pattern(1200000, 2).substr(0, 1000));
  const std::string missing = (FDir.Path() / "local" / "missing").string();
  const TRun run = Client({"--jobs", "2", "--json", first, second, missing});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(ReadFile(Root() / "f1"), Pattern(1200000, 2));
  EXPECT_NE(run.Err.find("3 files, 1.4 MiB in 0:0"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find(", 1 failed\n"), std::string::npos) << run.Err;

  const std::string expected[] = {
      "{\"files\": 3, \"bytes\": 1499000, \"seconds\": ",
      "\"failed\": 1, \"results\": [{\"name\": \"" + first +
          "\", \"server_name\": \"f0\", \"bytes_sent\": 300000, \"resumed_from\": 0, "
          "\"compressed_size\": null, \"seconds\": ",
      // Small files travel back to back, with no window of their own.
      "\"result\": \"ok\", \"window\": null, \"negotiated\": [",
      "], \"compression\": null}, {\"name\": \"" + second +
          "\", \"server_name\": \"f1\", \"bytes_sent\": 1199000, \"resumed_from\": 1000, ",
      "\"result\": \"ok\", \"window\": {\"rounds\": ",
      "}, \"negotiated\": [",
      "], \"compression\": null}, {\"name\": \"" + missing +
          "\", \"server_name\": \"missing\", "
          "\"bytes_sent\": 0, \"resumed_from\": 0, \"compressed_size\": null, \"seconds\": 0.000, "
          "\"result\": \"cannot open " +
          missing +
          ": No such file or directory\", \"window\": null, \"negotiated\": null, "
          "\"compression\": null}]}\n",
  };
  std::size_t at = 0;
  for (const std::string& part : expected) {
    const std::size_t found = run.Out.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\nin\n" << run.Out;
    at = found + part.size();
  }

  // One file: no summary; --compress fills compressed_size.
  const TRun one = Client({"--json", "--compress", "--as", "c.bin", first});
  EXPECT_EQ(one.Err.find(" files, "), std::string::npos) << one.Err;
  EXPECT_NE(one.Out.find("\"server_name\": \"c.bin\", \"bytes_sent\": "), std::string::npos)
      << one.Out;
  EXPECT_EQ(one.Out.find("\"compressed_size\": null"), std::string::npos) << one.Out;
}

TEST_F(ClientMainTest, AFileOfTheSameNameIsOpenedOnlyOnceTheOneBeforeIsComplete) {
  // Two files that land under one name, one job: the second rewrites the
  // first, so its connection must not be opened ahead of the first's
  // completion, here an inflation of 32 MiB that takes the server a while.
  const std::string first = Local("a/x.bin", std::string(32 << 20, 'a'));
  const std::string second = Local("b/x.bin", "small");
  const TRun run = Client({"--compress", "--restart", first, second});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(ReadFile(Root() / "x.bin"), "small");
}

TEST_F(ClientMainTest, QuietShowsOnlyFailures) {
  const std::string path = Local("a.txt", "abc");
  const TRun ok = Client({"--quiet", path});
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_EQ(ok.Err, "");
  const TRun failed = Client({"--quiet", "--as", "a?.txt", path});
  EXPECT_EQ(failed.ExitCode, 1);
  EXPECT_NE(failed.Err.find("a.txt"), std::string::npos);
}

// Each failure ends with exit 1 and a message that says what went wrong.
TEST_F(ClientMainTest, FailuresExitOneWithAClearMessage) {
  const std::string path = Local("a.txt", "abc");
  // A socket bound but not listening holds a port that refuses connections.
  int port = 0;
  const int bound = BoundSocket(false, port);
  const std::string refusingPort = std::to_string(port);
  // 126 characters of two bytes each in GBK.
  std::string longName;
  for (int i = 0; i < 126; ++i) longName += "报";
  // A sparse file one byte longer than a 32-bit length can announce: the
  // classic exchange cannot carry it.
  const std::string huge = Local("huge.bin", "");
  fs::resize_file(huge, std::uint64_t{1} << 32);

  struct TCase {
    std::vector<std::string> Args;
    std::string Message;
  } cases[] = {
      {{"--port", refusingPort, "--retries", "0", path},
       "connection refused by 127.0.0.1:" + refusingPort},
      {{"--dir", "\\\\server\\share\\", path},
       "the server could not create the folder \\\\server\\share\\ (rpDirFailed)"},
      // With reasons agreed the server says why; without, it closes, which
      // the client cannot tell from a cut (and tries again after its waits).
      {{"--as", "a|b.txt", path}, "refused by the server: it does not take the name"},
      {{"--protocol", "classic", "--retries", "0", "--as", "a|b.txt", path},
       "could not create or open the file"},
      {{"--as", "✓.txt", path},
       "the name \"✓.txt\" cannot be written in the server's code page GBK"},
      {{"--as", longName, path}, "takes 252 bytes in GBK; at most 250 fit"},
      {{"--dir", "D:\\✓\\", path}, "the folder \"D:\\✓\\\" cannot be written"},
      {{(FDir.Path() / "nothing").string()}, "cannot open"},
      {{FDir.Path().string()}, "is a folder (--recursive uploads folders)"},
      {{"--protocol", "classic", huge},
       "the file has 4294967296 bytes; the classic exchange (--protocol classic) carries at most "
       "4,294,967,295 bytes"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    std::vector<std::string> args = c.Args;
    if (args[0] != "--port") args.insert(args.begin(), {"--port", std::to_string(FServer.Port())});
    const TRun run = RunClient(args);
    EXPECT_EQ(run.ExitCode, 1) << run.Err;
    EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
  }
  close(bound);
  // Nothing was written for any of them.
  EXPECT_FALSE(fs::exists(Root() / "a.txt"));
}

// A tree of folders: one empty, one named in Chinese (GBK writes it), a FIFO,
// and links to a file, to a folder and to the tree's own top.
TEST_F(ClientMainTest, RecursiveUploadsATreeAndFollowsLinksOnlyWhenAsked) {
  const fs::path tree = FDir.Path() / "local" / "tree";
  const std::map<std::string, std::string> files = {
      {"a.txt", "top"},
      {"sub/b.bin", Pattern(2 * kMaxDataSize + 7, 3)},
      {"sub/报告/c.txt", "deep"},
  };
  for (const auto& [path, bytes] : files) WriteFile(tree / path, bytes);
  fs::create_directories(tree / "empty");
  fs::create_symlink("../a.txt", tree / "sub" / "link.txt");
  fs::create_symlink("报告", tree / "sub" / "folder-link");
  fs::create_symlink("..", tree / "sub" / "loop");
  ASSERT_EQ(mkfifo((tree / "fifo").c_str(), 0600), 0);

  // Files by their path below the root, as the server holds them.
  auto landed = [&](const fs::path& top) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(top))
      if (entry.is_regular_file())
        found[fs::relative(entry.path(), top).string()] = ReadFile(entry.path());
    return found;
  };
  struct TCase {
    std::vector<std::string> Options;
    fs::path Top;  // where the tree lands
    std::map<std::string, std::string> Files;
    std::vector<std::string> Skipped;
  } cases[] = {
      {{"--dir", "D:\\in", "--compress", "--jobs", "2"},
       Root() / "D" / "in" / "tree",
       files,
       {"sub/link.txt: skipped, a symbolic link", "sub/folder-link: skipped, a symbolic link",
        "sub/loop: skipped, a symbolic link", "fifo: skipped, a FIFO"}},
      {{"--follow-links"},
       Root() / "tree",
       {{"a.txt", "top"},
        {"sub/b.bin", files.at("sub/b.bin")},
        {"sub/link.txt", "top"},
        {"sub/报告/c.txt", "deep"},
        {"sub/folder-link/c.txt", "deep"}},
       {"sub/loop: skipped, a symbolic link to a folder that contains it",
        "fifo: skipped, a FIFO"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Options));
    std::vector<std::string> args = c.Options;
    args.insert(args.end(), {"--recursive", "--json", tree.string()});
    const TRun run = Client(args);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(landed(c.Top), c.Files);
    EXPECT_TRUE(fs::is_directory(c.Top / "empty"));
    for (const std::string& line : c.Skipped)
      EXPECT_NE(run.Err.find((tree / line).string()), std::string::npos) << line << "\n" << run.Err;
    EXPECT_NE(run.Out.find("\"files\": " + std::to_string(c.Files.size()) + ","), std::string::npos)
        << run.Out;
  }
}

TEST(ClientUsageTest, VersionPrintsTheProjectVersion) {
  const TRun run = RunClient({"--version"});
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(run.Out, "upload-client " UPLOAD_VERSION "\n");
}

TEST(ClientUsageTest, HelpListsTheProtocolChoice) {
  const TRun run = RunClient({"--help"});
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_NE(run.Out.find("--protocol"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("{auto,classic}"), std::string::npos) << run.Out;
}

TEST(ClientUsageTest, BadUsageExitsTwo) {
  const std::vector<std::string> cases[] = {
      {},
      {"--window", "0", "a"},
      {"--window", "257", "a"},
      {"--window", "automatic", "a"},
      {"--jobs", "0", "a"},
      {"--port", "70000", "a"},
      {"--code-page", "KOI8-R", "a"},
      {"--as", "x", "a", "b"},
      {"--dir", "", "a"},
      {"--bogus", "a"},
      {"--follow-links", "a"},
      {"--recursive", "--as", "x", "a"},
      {"--protocol", "extended", "a"},
  };
  for (const auto& args : cases) {
    const TRun run = RunClient(args);
    EXPECT_EQ(run.ExitCode, 2) << ::testing::PrintToString(args) << run.Err;
    EXPECT_FALSE(run.Err.empty());
  }
}

}  // namespace
}  // namespace upload::client
