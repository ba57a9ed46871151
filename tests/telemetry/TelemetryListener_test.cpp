/*
 * Runs the telemetry listener beside a live upload server and checks its answers over real
 * loopback sockets. The fixture starts a listener on a port the system picks, and the tests speak
 * raw HTTP to it, so that they can also send slow, oversized or half-finished requests. Most go
 * through Get or Exchange, which read until the listener closes; a test that must tell a close
 * from silence connects itself and looks at the timedOut flag of ReadUntilClosed. Settings reach a
 * running listener through the guard, while new limits or another root need a new listener.
 */
#include "upload/telemetry/TelemetryListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Process.h"
#include "support/ServerFixture.h"
#include "upload/base/Error.h"
#include "upload/base/Fd.h"
#include "upload/metrics/Metrics.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TClient;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A connection from source, one of this host's loopback addresses.
upload::TFd ConnectTo(int port, const char* source = nullptr) {
  upload::TFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (source) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    EXPECT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << source;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Everything the listener sends until it closes, or until limit has passed
// (then timedOut).
std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit, bool* timedOut = nullptr) {
  std::string answer;
  const auto until = Clock::now() + limit;
  char buffer[65536];
  for (;;) {
    // Computed anew for each read, so that a peer sending a little at a time cannot stretch the
    // limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd entry{fd, POLLIN, 0};
    // A failed poll counts as a timeout too. The flag is only ever set, never cleared, so the
    // caller must pass it in as false.
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      if (timedOut) *timedOut = true;
      return answer;
    }
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both end the answer
    // without setting timedOut.
    if (got <= 0) return answer;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
}

// Returns when the listener closes, so the request should ask for that, by HTTP/1.0 or Connection:
// close. On a connection kept open the read can last the full 10 s.
std::string Exchange(int port, const std::string& request, const char* source = nullptr) {
  upload::TFd fd = ConnectTo(port, source);
  send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL);
  return ReadUntilClosed(fd.Get(), 10s);
}

std::string Get(int port, const std::string& path, const char* source = nullptr) {
  return Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                  source);
}

// In "HTTP/1.1 200 OK" the first nine characters are the version and a space, so the code stands
// at 9 to 11 and the answer needs at least 12. A connection closed without an answer gives "none".
std::string Status(const std::string& answer) {
  return answer.size() >= 12 ? answer.substr(9, 3) : "none";
}

// Adds a telemetry listener, a guard and an event log written to a file to the upload server of
// the base fixture. Each test gets its own set, so settings changed in one do not reach the next.
class TelemetryListenerTest : public testing_support::TServerFixture {
 protected:
  void SetUp() override {
    TServerFixture::SetUp();
    Listen({});
  }
  // The listener anew, with limits.
  void Listen(upload::TTelemetryLimits limits) {
    FListener.reset();
    FListener.emplace(FServer, &FGuard, FRoot, limits);
    // Port 0 lets the system choose a free port, so a port in use elsewhere cannot make the tests
    // fail.
    FListener->Start(*upload::ParseEndpoint("127.0.0.1:0"));
    FPort = std::stoi(FListener->BoundText().substr(FListener->BoundText().rfind(':') + 1));
  }
  void TearDown() override {
    // The listener was given the server and the guard by reference or pointer, so it goes before
    // the base fixture takes its part down.
    FListener.reset();
    TServerFixture::TearDown();
    close(FLogFd);
  }
  std::string Log() {
    // Flushed first, so that the file holds the lines logged up to now.
    FEvents.Flush();
    return testing_support::ReadFile(FDir.Path() / "events.log");
  }
  // The order of these members matters: the log is built on this descriptor, the guard on the log,
  // and the listener is given the guard. They are initialised from top to bottom and destroyed in
  // reverse.
  int FLogFd = open((FDir.Path() / "events.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  upload::TEventLog FEvents{FLogFd, upload::TLogLevel::Info, upload::TLogStyle::Words};
  upload::TConnectionGuard FGuard{&FEvents};
  // Optional, so that Listen can replace it and a test can drop it to run one with another root.
  std::optional<upload::TTelemetryListener> FListener;
  int FPort = 0;
};

TEST_F(TelemetryListenerTest, EachRequestGetsItsDefinedAnswer) {
  // An empty Status stands for a request that must not get a 200; whether it is answered with an
  // error or just closed is left open.
  struct TCase {
    const char* What;
    std::string Request;
    const char* Status;
  };
  const TCase cases[] = {
      {"metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "200"},
      {"uploads", "GET /uploads HTTP/1.0\r\n\r\n", "200"},
      {"another path", "GET /debug HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "404"},
      {"POST", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "405"},
      {"DELETE", "DELETE /uploads HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "405"},
      {"a request over 8 KiB",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n", ""},
      {"not HTTP", "\x16\x03\x01 hello\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string answer = Exchange(FPort, c.Request);
    if (*c.Status)
      EXPECT_EQ(Status(answer), c.Status) << answer.substr(0, 200);
    else
      EXPECT_NE(Status(answer), "200") << answer.substr(0, 200);  // closed, or an error
  }
  const std::string metrics = Get(FPort, "/metrics");
  EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  // The blank line that ends the headers is followed directly by the first metric, so nothing
  // stands before the body.
  EXPECT_NE(metrics.find("\r\n\r\n# HELP upload_connections_open "), std::string::npos);
}

// A request trickled a byte at a time is closed at its time limit, and the
// uploads go on meanwhile.
TEST_F(TelemetryListenerTest, ASlowRequestIsClosedAndUploadsGoOn) {
  const upload::TTelemetryLimits limits{1000ms, 16};
  Listen(limits);
  upload::TFd slow = ConnectTo(FPort);
  const auto started = Clock::now();
  // The blank line that would end the request is missing, so it never completes. Its 32 bytes at
  // 200 ms each take over 6 s, well past the limit of 1 s.
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  bool closed = false;
  for (std::size_t i = 0; i < request.size() && !closed; ++i) {
    if (send(slow.Get(), &request[i], 1, MSG_NOSIGNAL) != 1) break;
    bool waited = false;
    const std::string got = ReadUntilClosed(slow.Get(), 200ms, &waited);
    // No timeout within the 200 ms means that the listener closed the connection.
    closed = !waited;
    // A new upload after each byte shows that the slow request does not hold up the upload server.
    TClient client(Port());
    Upload(client, "slow-" + std::to_string(i) + ".txt", "bytes");
  }
  const auto took = Clock::now() - started;
  EXPECT_TRUE(closed) << "still open after " << request.size() << " bytes";
  // The clock here starts after the connection is made, so the listener may have begun counting
  // slightly earlier; the 100 ms allow for that.
  EXPECT_GE(took, limits.RequestTime - 100ms);
  EXPECT_LT(took, limits.RequestTime + 2s);
}

// Keep-alive connections that each sent a GET and wait to send the next hold
// no slot that a new connection needs: the one idle longest is closed, and a
// scrape gets its answer at once, however many there are.
TEST_F(TelemetryListenerTest, ConnectionsIdleBetweenRequestsCannotKeepAScrapeOut) {
  // HTTP/1.1 without Connection: close, so the connection stays open after its answer.
  const std::string keepAlive = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<upload::TFd> holders;
  for (unsigned i = 0; i < upload::TTelemetryListener::kMaxConnections; ++i) {
    holders.push_back(ConnectTo(FPort));
    send(holders.back().Get(), keepAlive.data(), keepAlive.size(), MSG_NOSIGNAL);
    std::string answer;
    bool waited = false;
    const auto deadline = Clock::now() + 5s;
    // The connection is not closed after the answer, so its end cannot be awaited. Short reads are
    // added up until a metric's name appears, for at most 5 s.
    while (answer.find("upload_build_info") == std::string::npos && Clock::now() < deadline)
      answer += ReadUntilClosed(holders.back().Get(), 20ms, &waited);
    ASSERT_NE(answer.find("upload_build_info"), std::string::npos) << i;
  }
  // One slot stays free: the first holder, idle longest, was closed when the
  // last one filled the table.
  EXPECT_EQ(FListener->OpenConnections(), upload::TTelemetryListener::kMaxConnections - 1);
  bool waited = false;
  // The answer was read above, so all that is left to see is the close.
  EXPECT_EQ(ReadUntilClosed(holders.front().Get(), 1s, &waited), "");
  EXPECT_FALSE(waited) << "the longest-idle holder is still open";

  for (int scrape = 0; scrape < 3; ++scrape) {
    SCOPED_TRACE(scrape);
    // The closed holder comes back, as a client that reconnects would.
    holders.front() = ConnectTo(FPort);
    send(holders.front().Get(), keepAlive.data(), keepAlive.size(), MSG_NOSIGNAL);
    upload::TFd scraper = ConnectTo(FPort);
    // HTTP/1.0 makes the listener close after the answer, so the read ends then and not at its 2 s
    // limit.
    const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
    send(scraper.Get(), request.data(), request.size(), MSG_NOSIGNAL);
    waited = false;
    const std::string answer = ReadUntilClosed(scraper.Get(), 2s, &waited);
    EXPECT_FALSE(waited) << "no answer while the holders keep their slots";
    EXPECT_EQ(Status(answer), "200");
    // Keeps the holders in order, the one idle longest in front. The first has just reconnected
    // and is now the newest, so it goes to the back, and the next round replaces the one after it.
    std::rotate(holders.begin(), holders.begin() + 1, holders.end());
  }
}

// Sixteen connections in the middle of a request hold every slot: a
// seventeenth waits, unanswered, until one of them goes; uploads go on.
TEST_F(TelemetryListenerTest, AtMostSixteenConnectionsAtOnce) {
  std::vector<upload::TFd> held;
  for (unsigned i = 0; i < upload::TTelemetryListener::kMaxConnections; ++i)
    held.push_back(ConnectTo(FPort));
  // connect returns once the kernel has finished the handshake, which may be before the listener
  // accepts. Without this wait the extra connection could still find a free slot.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return FListener->OpenConnections() == upload::TTelemetryListener::kMaxConnections; },
      5s));
  // The connect succeeds although the slots are taken: the kernel completes it and keeps the
  // request until the listener accepts.
  upload::TFd extra = ConnectTo(FPort);
  const std::string last = "GET /metrics HTTP/1.0\r\n\r\n";
  send(extra.Get(), last.data(), last.size(), MSG_NOSIGNAL);
  bool waited = false;
  EXPECT_EQ(ReadUntilClosed(extra.Get(), 1s, &waited), "");
  // A timeout is the wanted outcome here: the connection is neither answered nor closed.
  EXPECT_TRUE(waited) << "a seventeenth connection was served";
  TClient client(Port());
  Upload(client, "during.txt", "bytes");
  // Closes the held sockets and so frees their slots; the waiting request is then answered without
  // being sent again.
  held.clear();
  EXPECT_EQ(Status(ReadUntilClosed(extra.Get(), 10s)), "200");
}

// MetricsAllowFrom alone decides: uploads narrowed to another network, or
// refused from loopback, leave the scrape alone; an address outside it is
// closed unanswered and told, and a new list applies to the next connection.
TEST_F(TelemetryListenerTest, OnlyMetricsAllowFromDecidesWhoMayScrape) {
  upload::TGuardSettings settings;
  // Loopback is shut out of uploads twice over, by not being in this list and by being in the next
  // one.
  settings.AllowFrom = upload::TAddressList::Parse("10.0.0.0/8");
  settings.DenyFrom = upload::TAddressList::Parse("127.0.0.0/8");
  FGuard.Update(settings);
  EXPECT_EQ(Status(Get(FPort, "/metrics")), "200");
  EXPECT_EQ(Status(Get(FPort, "/metrics", "127.0.0.2")), "200");  // the default: loopback

  settings.MetricsAllowFrom = upload::TAddressList::Parse("127.0.0.1");
  FGuard.Update(settings);
  EXPECT_EQ(Status(Get(FPort, "/metrics")), "200");
  bool waited = false;
  // Connected by hand and not through Get, since the flag must tell a refusal, which closes, from
  // a listener that merely stays silent. The connect itself still succeeds.
  upload::TFd fd = ConnectTo(FPort, "127.0.0.2");
  const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
  send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(ReadUntilClosed(fd.Get(), 5s, &waited), "");
  EXPECT_FALSE(waited);
  EXPECT_NE(Log().find("warning: 127.0.0.2: metrics connection refused, not in MetricsAllowFrom"),
            std::string::npos)
      << Log();

  // The same listener goes on running; the guard's update alone lets the address in.
  settings.MetricsAllowFrom = upload::TAddressList::Parse("127.0.0.1, 127.0.0.2");
  FGuard.Update(settings);
  EXPECT_EQ(Status(Get(FPort, "/metrics", "127.0.0.2")), "200");
}

TEST_F(TelemetryListenerTest, TheLiveListShowsAnUploadUnderWayAndTheCountsFollow) {
  // Compared with its value before, since earlier uploads in this process may have raised the
  // counter.
  const auto completedBefore = upload::Metrics().UploadsCompleted[0].Value();
  TClient client(Port());
  const testing_support::TReply ready = client.Expect(testing_support::BeginFile("live.txt", 10));
  EXPECT_EQ(ready.Header.Command, upload::rpFileReady);
  // Chunk 1 of 2 is answered with a request for the next; chunk 2 of 2 below gets rpAllReceived.
  EXPECT_EQ(client.Expect(testing_support::Chunk(1, 2, "12345")).Header.Command,
            upload::rpSendChunk);
  std::string list;
  // The list may lag a little behind the chunk's reply, so it is fetched until the 5 bytes show.
  // The last text stays in list, and the checks below print it if they never did.
  testing_support::WaitUntil(
      [&] {
        list = Get(FPort, "/uploads");
        return list.find("\"bytes_received\":5") != std::string::npos;
      },
      2500ms);
  EXPECT_NE(list.find("\"client\":\"127.0.0.1\""), std::string::npos) << list;
  // Only the first half has arrived, so both the bytes received and the file size are 5.
  EXPECT_NE(list.find("\"path\":\"/live.txt\",\"compressed\":false,\"bytes_received\":5,"
                      "\"file_size\":5"),
            std::string::npos)
      << list;
  const std::string table = Get(FPort, "/uploads?format=table");
  EXPECT_NE(table.find("/live.txt"), std::string::npos) << table;
  EXPECT_NE(table.find("1 connection\n"), std::string::npos) << table;
  EXPECT_EQ(client.Expect(testing_support::Chunk(2, 2, "67890")).Header.Command,
            upload::rpAllReceived);
  client.Send(testing_support::EndFile());
  // The server's close is awaited before the counter is read, because the upload is complete only
  // after cmdEndFile.
  EXPECT_EQ(client.AwaitEnd(), TClient::TEnd::Orderly);
  EXPECT_EQ(upload::Metrics().UploadsCompleted[0].Value(), completedBefore + 1);
}

// Skips the four characters of the blank line; an answer without one gives an empty body.
std::string Body(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// 200 while the server can take uploads; 503 with a line for each reason it
// cannot, each gone the moment its cause is. The root is probed at every
// check here (the listener reuses a probe for a second).
TEST_F(TelemetryListenerTest, HealthzIsOkOnlyWhileListeningWritableAndAboveTheFloor) {
  Listen({.HealthProbe = 0ms});
  const auto health = [&] { return Get(FPort, "/healthz"); };
  EXPECT_EQ(Status(health()), "200");
  EXPECT_EQ(Body(health()), "ok\n");
  EXPECT_NE(Get(FPort, "/metrics").find("\nupload_listening 1\n"), std::string::npos);

  // Stops only the upload listener; the telemetry listener must go on answering to report it.
  FServer.SetActive(false);
  EXPECT_EQ(Status(health()), "503");
  EXPECT_EQ(Body(health()), "not listening: the upload listener is stopped\n");
  EXPECT_NE(Get(FPort, "/metrics").find("\nupload_listening 0\n"), std::string::npos);
  FServer.SetActive(true);

  const std::string root = FRoot.Path;
  // With the root moved away, the probe's attempt to create a file fails with the system's own
  // message, which the answer repeats.
  fs::rename(root, root + ".away");
  EXPECT_EQ(Status(health()), "503");
  EXPECT_EQ(Body(health()),
            "upload root not writable: create a file in " + root + ": No such file or directory\n");
  fs::rename(root + ".away", root);
  EXPECT_EQ(Status(health()), "200");

  upload::TGuardSettings settings;
  // 2^62 is 4611686018427387904 bytes, far beyond what a disk has free, so the floor is missed on
  // any machine.
  settings.Disk.MinFreeBytes = std::uint64_t{1} << 62;
  FGuard.Update(settings);
  // Kept in one string, because the number of free bytes may differ from one request to the next.
  // For the same reason only the start and the end of the text are compared.
  const std::string below = health();
  EXPECT_EQ(Status(below), "503");
  EXPECT_TRUE(Body(below).starts_with("free space below MinFreeSpace: "));
  EXPECT_TRUE(Body(below).ends_with(" bytes free, MinFreeSpace keeps 4611686018427387904\n"))
      << Body(below);
  EXPECT_NE(Get(FPort, "/metrics").find("\nupload_disk_min_free_bytes 4611686018427387904\n"),
            std::string::npos);
  // Default settings take the floor away again.
  FGuard.Update({});
  EXPECT_EQ(Status(health()), "200");
}

// With hidden partials the staging folder is where uploads write: it is
// probed too.
TEST_F(TelemetryListenerTest, HealthzProbesTheStagingFolderOfHiddenPartials) {
  FListener.reset();
  const upload::TUploadRoot staged = testing_support::StagedRoot(FDir.Path() / "staged");
  // The root is handed over at construction, so another root takes another listener.
  upload::TTelemetryListener listener(FServer, &FGuard, staged, {.HealthProbe = 0ms});
  listener.Start(*upload::ParseEndpoint("127.0.0.1:0"));
  const int port = std::stoi(listener.BoundText().substr(listener.BoundText().rfind(':') + 1));
  EXPECT_EQ(Status(Get(port, "/healthz")), "200");
  // remove takes only an empty folder and throws otherwise, so this also shows that the probe
  // before it left no file behind.
  fs::remove(staged.PartialFolder);
  // A plain file at the folder's path makes creating anything below it fail with "Not a
  // directory", even for a user whom permissions do not stop.
  testing_support::WriteFile(staged.PartialFolder, "a file where the folder was");
  const std::string answer = Get(port, "/healthz");
  EXPECT_EQ(Status(answer), "503");
  EXPECT_EQ(Body(answer), "upload root not writable: create a file in " + staged.PartialFolder +
                              ": Not a directory\n");
}

// A file system that refuses writes, as a disk that failed is remounted, and
// one that is full: what no permission bit shows. Where mounting is allowed.
TEST_F(TelemetryListenerTest, HealthzSeesAReadOnlyOrAFullFileSystem) {
  const fs::path disk = FDir.Path() / "small-disk";
  fs::create_directories(disk);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  // Unmounts on each way out, a failed ASSERT included. Declared before the listener, it runs
  // after the listener is gone, and MNT_DETACH works even if the mount is still busy.
  struct TUnmount {
    fs::path Path;
    ~TUnmount() { umount2(Path.c_str(), MNT_DETACH); }
  } unmount{disk};
  FListener.reset();
  upload::TTelemetryListener listener(FServer, &FGuard, {.Path = disk.string()},
                                      {.HealthProbe = 0ms});
  listener.Start(*upload::ParseEndpoint("127.0.0.1:0"));
  const int port = std::stoi(listener.BoundText().substr(listener.BoundText().rfind(':') + 1));
  EXPECT_EQ(Status(Get(port, "/healthz")), "200");

  // MS_REMOUNT changes the flags of the mount in place, so the folder and its path stay the same
  // while writing stops.
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=256k"), 0);
  EXPECT_EQ(Body(Get(port, "/healthz")), "upload root not writable: create a file in " +
                                             disk.string() + ": Read-only file system\n");
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT, "size=256k"), 0);
  EXPECT_EQ(Status(Get(port, "/healthz")), "200");

  {
    std::ofstream fill(disk / "fill.bin", std::ios::binary);
    const std::string block(4096, 'f');
    // 256 blocks of 4096 bytes are 1 MiB, four times the 256 KiB of the disk, so space runs out
    // early and the loop ends at the first failed write. The stream closes at the end of the
    // block.
    for (int i = 0; i < 256 && fill; ++i) fill.write(block.data(), block.size());
  }
  // On a full disk the file can still be created and only writing to it fails, hence "write" here
  // where the read-only case has "create". A probe that wrote no bytes would miss this.
  EXPECT_EQ(Body(Get(port, "/healthz")), "upload root not writable: write a file in " +
                                             disk.string() + ": No space left on device\n");
  fs::remove(disk / "fill.bin");
  EXPECT_EQ(Status(Get(port, "/healthz")), "200");
}

TEST(TelemetryEndpointTest, AddressAndPortIPv6InBrackets) {
  const std::pair<const char*, const char*> good[] = {{"127.0.0.1:9606", "127.0.0.1:9606"},
                                                      {"[::1]:9606", "[::1]:9606"},
                                                      {"0.0.0.0:0", "0.0.0.0:0"}};
  // The text form gives back what was parsed, brackets included.
  for (const auto& [text, shown] : good) {
    const auto endpoint = upload::ParseEndpoint(text);
    ASSERT_TRUE(endpoint) << text;
    EXPECT_EQ(endpoint->Text(), shown);
  }
  // Among these are a host name, a missing port, IPv6 without brackets, IPv4 with them, and 65536,
  // one more than the highest port.
  for (const char* bad : {"localhost:9606", "127.0.0.1", "::1:9606", "[127.0.0.1]:9606",
                          "127.0.0.1:65536", "127.0.0.1:", "[::1]9606", "127.0.0.1:96a"})
    EXPECT_FALSE(upload::ParseEndpoint(bad)) << bad;
}

TEST(TelemetryEndpointTest, ATakenPortIsAnErrorNamingTheKey) {
  upload::TTcpServer server;
  upload::TTelemetryListener first(server, nullptr, {.Path = "/"});
  first.Start(*upload::ParseEndpoint("127.0.0.1:0"));
  upload::TTelemetryListener second(server, nullptr, {.Path = "/"});
  try {
    // BoundText has the port the system chose for the first listener, so the second asks for one
    // that is surely taken.
    second.Start(*upload::ParseEndpoint(first.BoundText()));
    // Reached only if Start did not throw.
    ADD_FAILURE() << "started on a taken port";
  } catch (const upload::TError& error) {
    EXPECT_NE(std::string(error.what()).find("MetricsListen"), std::string::npos) << error.what();
  }
}

}  // namespace
