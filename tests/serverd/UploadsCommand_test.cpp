// upload-serverd --uploads and --clients: its GET of the telemetry listener
// against a listener of the test that answers as told (or not at all), the
// words of each failure, and the table printed with the client's bytes
// escaped; and against the real server, a named client in every live view,
// and the clients with their usage and limits.
#include "serverd/UploadsCommand.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "support/Files.h"
#include "support/LoopbackClient.h"
#include "support/Ports.h"
#include "support/Process.h"
#include "support/Requests.h"
#include "support/Wait.h"
#include "upload/base/Error.h"
#include "upload/base/Fd.h"
#include "upload/net/ProxyHeader.h"
#include "upload/session/Packet.h"

namespace upload {
namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

// A loopback listener that takes one connection at a time, reads its request
// up to the blank line, sends Answer (none when Silent) and closes. Every wait
// is bounded; the destructor stops it.
class TCannedListener {
 public:
  explicit TCannedListener(std::string answer, bool silent = false)
      : FAnswer(std::move(answer)), FSilent(silent) {
    FListener = TFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(FListener.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(FListener.Get(), 8) != 0 ||
        getsockname(FListener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw TSystemError("test listener", errno);
    FPort = ntohs(address.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~TCannedListener() {
    FStop = true;
    FThread.join();
  }
  int Port() const { return FPort; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(FPort); }
  // The last request read, once the listener has answered it.
  std::string Request() const {
    std::lock_guard lock(FMutex);
    return FRequest;
  }

 private:
  void Serve() {
    while (!FStop) {
      pollfd entry{FListener.Get(), POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      TFd connection(accept4(FListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      std::string request;
      const auto until = Clock::now() + 5s;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos && Clock::now() < until && !FStop) {
        pollfd in{connection.Get(), POLLIN, 0};
        if (poll(&in, 1, 50) <= 0) continue;
        const ssize_t got = recv(connection.Get(), buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard lock(FMutex);
        FRequest = request;
      }
      if (FSilent) {
        while (!FStop) std::this_thread::sleep_for(20ms);
        return;
      }
      send(connection.Get(), FAnswer.data(), FAnswer.size(), MSG_NOSIGNAL);
    }
  }

  const std::string FAnswer;
  const bool FSilent;
  TFd FListener;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  mutable std::mutex FMutex;
  std::string FRequest;  // guarded by FMutex
  std::thread FThread;
};

// A free loopback port that nothing listens on (bound, never listened to).
struct TClosedPort {
  TClosedPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(FFd.Get(), reinterpret_cast<sockaddr*>(&address), length);
    getsockname(FFd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    Port = ntohs(address.sin_port);
  }
  TFd FFd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int Port = 0;
};

std::string FailureOf(const std::string& endpoint, std::chrono::milliseconds silence = 5000ms) {
  try {
    FetchFromListener(*ParseEndpoint(endpoint), "/uploads?format=table", silence);
  } catch (const TError& error) {
    return error.what();
  }
  return "no failure";
}

TEST(UploadsCommandTest, TheGetAndWhatEachAnswerGives) {
  {
    TCannedListener listener("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nCLIENT ...\n");
    EXPECT_EQ(FetchFromListener(*ParseEndpoint(listener.Endpoint()), "/uploads?format=table"),
              "CLIENT ...\n");
    EXPECT_TRUE(listener.Request().starts_with("GET /uploads?format=table HTTP/1.0\r\n"))
        << listener.Request();
  }
  struct TCase {
    const char* What;
    std::string Answer;
    std::string Said;  // after "127.0.0.1:PORT "
  } cases[] = {
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nnot found\n",
       "answered 404 Not Found"},
      {"a status line that holds ESC", "HTTP/1.0 500 \x1b]0;owned\x07\r\n\r\n",
       "answered 500 \\x1b]0;owned\\x07"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "gave no HTTP answer"},
      {"closed at once", "", "gave no HTTP answer"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TCannedListener listener(c.Answer);
    EXPECT_EQ(FailureOf(listener.Endpoint()), listener.Endpoint() + " " + c.Said);
  }
  const TClosedPort closed;
  const std::string endpoint = "127.0.0.1:" + std::to_string(closed.Port);
  EXPECT_EQ(FailureOf(endpoint),
            "cannot connect to the metrics listener " + endpoint + ": Connection refused");
  // A listener on every address is asked on loopback.
  EXPECT_EQ(FailureOf("0.0.0.0:" + std::to_string(closed.Port)),
            "cannot connect to the metrics listener " + endpoint + ": Connection refused");
}

TEST(UploadsCommandTest, ASilentListenerIsGivenUpOnAfterItsTime) {
  TCannedListener listener("", true);
  const auto started = Clock::now();
  EXPECT_EQ(FailureOf(listener.Endpoint(), 1000ms),
            listener.Endpoint() + " did not answer in time");
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
}

// The program prints the table with the client's bytes escaped as the event
// log escapes them, whichever server wrote it; failures exit 1 with a line.
TEST(UploadsCommandTest, TheProgramPrintsTheTableEscapedOrWhyItCannot) {
  TCannedListener listener(
      "HTTP/1.0 200 OK\r\n\r\nCLIENT  UPLOAD\n127.0.0.1  /report\xe2\x80\xae"
      "fdp.exe\n127.0.0.1  /\x1b]0;owned\x07\xc2\x9b"
      "2J.txt\n2 connections\n");
  TProcess ok(ServerdProgram(), {"--uploads", "--metrics-address", listener.Endpoint()});
  ASSERT_EQ(ok.Wait(), 0) << ok.Err();
  EXPECT_EQ(ok.Out(),
            "CLIENT  UPLOAD\n127.0.0.1  /report\\u{202e}fdp.exe\n"
            "127.0.0.1  /\\x1b]0;owned\\x07\\u{9b}2J.txt\n2 connections\n");

  const TClosedPort closed;
  const std::string endpoint = "127.0.0.1:" + std::to_string(closed.Port);
  TProcess refused(ServerdProgram(), {"--uploads", "--metrics-address", endpoint});
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_EQ(refused.Out(), "");
  EXPECT_EQ(refused.Err(), "upload-serverd: cannot connect to the metrics listener " + endpoint +
                               ": Connection refused\n");

  TTempDir dir;
  const std::string config = (dir.Path() / "config.ini").string();
  WriteFile(config, "[ServerConfig]\nServerPort=60606\n");
  TProcess unset(ServerdProgram(), {"--uploads", "--config", config});
  EXPECT_EQ(unset.Wait(), 1);
  EXPECT_NE(unset.Err().find("sets no MetricsListen"), std::string::npos) << unset.Err();
}

// --clients asks a running server: each client's folder, usage, quota, rate
// and connections, as a table or as JSON; --uploads adds the connected
// clients beneath its table.
TEST(UploadsCommandTest, ClientsListsEachClientOfARunningServer) {
  TTempDir dir;
  const fs::path root = dir.Path() / "root";
  fs::create_directories(root / "bob");
  WriteFile(root / "bob" / "b.bin", std::string(1536, 'b'));
  WriteFile(dir.Path() / "quotas", "bob 1G, rate 2M\n");
  const std::string metrics = "127.0.0.1:" + std::to_string(FreePort());
  WriteFile(dir.Path() / "config.ini",
            "[ServerConfig]\nClientFolders=yes\nClientQuota=1M, 10 files\n"
            "ClientQuotaFile=quotas\nMetricsListen=" +
                metrics + "\n");
  TServerd server(ServerdArgs(root, dir.Path() / "config.ini"));
  ASSERT_GT(server.Port(), 0);
  TClient anonymous(server.Port());
  ASSERT_EQ(Code(anonymous.Ask(Ping())), rpPingAck);

  // The count is in the background: asked until it is there.
  std::string table;
  for (int i = 0; i < 100; ++i) {
    TProcess clients(ServerdProgram(), {"--clients", "--metrics-address", metrics});
    ASSERT_EQ(clients.Wait(), 0) << clients.Err();
    table = clients.Out();
    if (table.find("1.5K") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(table.rfind("CLIENT ", 0), 0u) << table;
  const auto line = [&table](const char* name) {
    const std::size_t at = table.find(std::string("\n") + name + " ");
    return at == std::string::npos ? std::string()
                                   : table.substr(at + 1, table.find('\n', at + 1) - at - 1);
  };
  for (const char* cell : {" / ", " 1.0M ", " 10 ", "     1"})
    EXPECT_NE(line("anonymous").find(cell), std::string::npos) << cell << " in " << table;
  for (const char* cell : {" /bob ", " 1.5K ", " 1.0G ", " 1 ", " 2.0M/s ", "     0"})
    EXPECT_NE(line("bob").find(cell), std::string::npos) << cell << " in " << table;

  TProcess json(ServerdProgram(), {"--clients", "--json", "--metrics-address", metrics});
  ASSERT_EQ(json.Wait(), 0) << json.Err();
  EXPECT_NE(json.Out().find("{\"name\":\"bob\",\"folder\":\"bob\",\"bytes\":1536,\"files\":1,"),
            std::string::npos)
      << json.Out();

  TProcess uploads(ServerdProgram(), {"--uploads", "--metrics-address", metrics});
  ASSERT_EQ(uploads.Wait(), 0) << uploads.Err();
  const std::string listed = uploads.Out();
  const std::size_t below = listed.find("1 connection\n\nCLIENT ");
  ASSERT_NE(below, std::string::npos) << listed;
  EXPECT_NE(listed.find("\nanonymous ", below), std::string::npos) << listed;
  EXPECT_EQ(listed.find("\nbob ", below), std::string::npos) << listed;  // not connected
}

// A client that a certificate named (here through a trusted balancer's
// PROXY header, as through the TLS port) is shown by name beside its address
// in /uploads, in --uploads and, once its partial is staged, in --partials.
TEST(UploadsCommandTest, ANamedClientIsShownByNameInEveryLiveView) {
  TTempDir dir;
  const std::string config = (dir.Path() / "config.ini").string();
  const std::string metrics = "127.0.0.1:" + std::to_string(FreePort());
  WriteFile(config, "[ServerConfig]\nUploadRoot=" + (dir.Path() / "root").string() +
                        "\nPartialUploads=hidden\nProxyProtocolFrom=127.0.0.1\nClientFolders=yes"
                        "\nDurability=none\nMetricsListen=" +
                        metrics + "\n");
  TServerd server({"--config", config, "--port", "0"});
  ASSERT_GT(server.Port(), 0) << server.ListeningLine();

  std::optional<TClient> client(std::in_place, server.Port());
  TProxyHeader header{false, *TNetAddress::Parse("192.0.2.7"), 40000};
  header.ClientNameLength = std::string_view("branch-07").copy(header.ClientName, 64);
  std::uint8_t bytes[kMaxProxyV2Written];
  client->SendBytes({reinterpret_cast<const char*>(bytes),
                     WriteProxyHeaderV2(header, *TNetAddress::Parse("127.0.0.1"), 60606, bytes)});
  ASSERT_EQ(client->Expect(BeginFile("a.bin", 100000)).Header.Command, rpFileReady);
  ASSERT_EQ(client->Expect(Chunk(1, 2, Pattern(50000))).Header.Command, rpSendChunk);

  const std::string json = FetchFromListener(*ParseEndpoint(metrics), "/uploads");
  EXPECT_NE(json.find("{\"client\":\"192.0.2.7\",\"client_name\":\"branch-07\","),
            std::string::npos)
      << json;
  TProcess table(ServerdProgram(), {"--uploads", "--config", config});
  ASSERT_EQ(table.Wait(), 0) << table.Err();
  EXPECT_NE(table.Out().find("\n192.0.2.7" + std::string(30, ' ') + " branch-07 "),
            std::string::npos)
      << table.Out();
  EXPECT_NE(table.Out().find("/branch-07/a.bin\n"), std::string::npos) << table.Out();

  client.reset();  // cut: the partial stays staged, and says who wrote it
  std::string partials;
  EXPECT_TRUE(WaitUntil(
      [&] {
        TProcess listed(ServerdProgram(), {"--partials", "--json", "--config", config});
        listed.Wait();
        partials = listed.Out();
        return partials.find("\"bytes\": 50000") != std::string::npos;
      },
      5s))
      << partials;
  EXPECT_NE(partials.find("\"client\": \"192.0.2.7\", \"client_name\": \"branch-07\""),
            std::string::npos)
      << partials;
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace upload
