// The guards at the door, over real loopback sockets: connection limits from
// one and from several addresses (127.0.0.2, 127.0.0.3... stand for distinct
// clients), allow and deny lists of both families, a dual-stack listener, and
// PROXY headers from a trusted balancer and from anyone else.
#include "upload/guard/ConnectionGuard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>

#include "support/Files.h"
#include "support/LoopbackClient.h"
#include "support/Requests.h"
#include "support/ServerFixture.h"
#include "support/Wait.h"
#include "upload/config/ServerConfig.h"
#include "upload/net/ProxyHeader.h"
#include "upload/server/ConnectionHooks.h"
#include "upload/server/TcpServer.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Each guard key as config.ini would hold it; empty: absent.
struct TGuardKeys {
  // Each member has an initializer, so a case names only the keys it sets with designated
  // initializers, and those must follow the order of declaration here: ListenAddress before
  // AllowFrom, AllowFrom before DenyFrom.
  std::string ListenAddress = {};
  std::string MaxConnections = {};
  std::string MaxConnectionsPerAddress = {};
  std::string AllowFrom = {};
  std::string DenyFrom = {};
  std::string ProxyProtocolFrom = {};
  std::string ClientFolders = {};
};

// One server, guard and event log serve a whole test. Start may be called again for each case of a
// table; FPeers and the log file are not cleared by it, so they gather what all cases of the test
// did.
class ConnectionGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { FRoot.Path = FDir.Path().string(); }
  // The server is stopped before the descriptor is closed, because the guard it uses logs through
  // FEventLog to that descriptor.
  void TearDown() override {
    FServer.SetActive(false);
    close(FLogFd);
  }

  // Runs the keys through ValidServerConfig, so a case gives text and the guard gets checked
  // settings, then restarts the server with them. The port may change with each call, so Port()
  // must be read after it.
  void Start(const TGuardKeys& keys) {
    TSettings settings;
    settings.ListenAddress = keys.ListenAddress;
    settings.MaxConnections = keys.MaxConnections;
    settings.MaxConnectionsPerAddress = keys.MaxConnectionsPerAddress;
    settings.AllowFrom = keys.AllowFrom;
    settings.DenyFrom = keys.DenyFrom;
    settings.ProxyProtocolFrom = keys.ProxyProtocolFrom;
    settings.ClientFolders = keys.ClientFolders;
    TGuardSettings guards = ValidServerConfig(settings, "/srv/config.ini").Guards;
    // Stops what an earlier case started before the address and the guard's settings change; the
    // new address is used once the server is activated again below.
    FServer.SetActive(false);
    // Must come before the next line, which moves guards away.
    FServer.SetListenAddress(guards.ListenAddress);
    FGuard.Update(std::move(guards));
    BindUploadHooks(FServer, FRoot);
    // Assigned after BindUploadHooks, so this hook is the one in force. It notes the peer and then
    // opens the processor itself, without which nobody would answer the connection.
    FServer.OnConnect = [this](TConnectionThread& thread) {
      {
        // Connection threads append while the test thread reads. The block ends the lock before
        // the processor is opened, so no thread holds it for longer than the append.
        std::lock_guard lock(FMutex);
        FPeers.emplace_back(thread.Connection().PeerAddress());
      }
      OpenProcessor(thread, FRoot);
    };
    FServer.SetGuard(&FGuard);
    // Port 0 lets the system pick a free port; BoundPort tells which one it was.
    FServer.SetDefaultPort(0);
    FServer.SetActive(true);
  }

  // True if a ping is acknowledged within 3 seconds. A connection that was refused gives no such
  // reply and counts as not served. The client stays connected afterwards and so keeps its place
  // with the guard.
  static bool Served(TClient& client) {
    const auto reply = client.Ask(Ping(), 3000);
    return reply && reply->Header.Command == rpPingAck;
  }
  // Waits until the guard counts n connections.
  bool CountReaches(std::uint32_t n) {
    return WaitUntil([&] { return FGuard.Count() == n; }, 3s);
  }
  // Connections that reached OnConnect so far.
  std::size_t Connected() {
    // Grows over the whole test, so a case compares it with the value it had before its own
    // clients came.
    std::lock_guard lock(FMutex);
    return FPeers.size();
  }
  // The peer is noted before the processor is opened, so once a ping has been answered its
  // connection's address is already here and needs no wait. Empty when nobody has connected.
  std::string LastPeer() {
    std::lock_guard lock(FMutex);
    return FPeers.empty() ? "" : FPeers.back();
  }
  std::string Log() {
    // Without the flush, lines still held by the event log could be missing from the file.
    FEventLog.Flush();
    return ReadFile(FDir.Path() / "events.log");
  }
  int Port() const { return FServer.BoundPort(); }

  // The order of these members matters: the log's path needs FDir, FEventLog needs FLogFd and
  // FGuard needs FEventLog. FServer comes last, so it is destroyed first, while the guard, the
  // mutex and the list its hook uses still exist.
  TTempDir FDir;
  TUploadRoot FRoot;
  int FLogFd = open((FDir.Path() / "events.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  TEventLog FEventLog{FLogFd, TLogLevel::Info, TLogStyle::Words};
  TConnectionGuard FGuard{&FEventLog};
  std::mutex FMutex;
  std::vector<std::string> FPeers;  // guarded by FMutex
  TTcpServer FServer;
};

TEST_F(ConnectionGuardTest, LimitsAtAndAboveTheirValue) {
  struct TCase {
    const char* Label;
    TGuardKeys Keys;
    // From and Served run in parallel: client i connects from From[i] and expects Served[i], so
    // both need the same length.
    std::vector<std::string> From;
    std::vector<bool> Served;
  };
  const TCase cases[] = {
      {"no limit set (the one the descriptors give is far above)",
       {},
       {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2"},
       {true, true, true, true}},
      {"MaxConnections 2, one address",
       {.MaxConnections = "2"},
       {"127.0.0.2", "127.0.0.2", "127.0.0.2"},
       {true, true, false}},
      {"MaxConnections 2, several addresses",
       {.MaxConnections = "2"},
       {"127.0.0.2", "127.0.0.3", "127.0.0.4"},
       {true, true, false}},
      {"MaxConnectionsPerAddress 2",
       {.MaxConnectionsPerAddress = "2"},
       {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3"},
       {true, true, false, true, true, false}},
      {"both",
       {.MaxConnections = "3", .MaxConnectionsPerAddress = "2"},
       {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"},
       {true, true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    Start(c.Keys);
    const std::size_t connectedBefore = Connected();
    {
      // Holds every client of the case open, since a limit counts connections that exist at once.
      // The end of the block closes them all.
      std::vector<std::unique_ptr<TClient>> clients;
      for (std::size_t i = 0; i < c.From.size(); ++i) {
        clients.push_back(std::make_unique<TClient>(Port(), c.From[i], "127.0.0.1"));
        EXPECT_EQ(Served(*clients.back()), c.Served[i]) << "client " << i;
      }
    }
    // A refused connection never reached a connection thread.
    EXPECT_EQ(Connected() - connectedBefore,
              static_cast<std::size_t>(std::count(c.Served.begin(), c.Served.end(), true)));
    // Ended connections give their places back.
    ASSERT_TRUE(CountReaches(0));
    // In the cases with a limit this address was the last one refused; now it must be served, so a
    // refusal does not outlast the connections that caused it.
    TClient again(Port(), c.From.back(), "127.0.0.1");
    EXPECT_TRUE(Served(again));
  }
  // The first refusal of each reason is told at once; those that follow
  // within a second are summarised.
  const std::string log = Log();
  EXPECT_NE(log.find("127.0.0.2: connection refused, MaxConnections reached"), std::string::npos)
      << log;
  EXPECT_NE(log.find("connection refused, MaxConnectionsPerAddress reached"), std::string::npos);
}

// Unset, MaxConnections is what the soft descriptor limit leaves once the
// reserve is kept: the values the settings' documentation gives.
TEST(DefaultMaxConnectionsTest, ComesFromTheSoftDescriptorLimit) {
  // The values fit a reserve of 128 or an eighth of the limit, whichever is larger: 1024 - 128 =
  // 896 and 20000 - 2500 = 17500. The result is at least 1 and stops at the largest 32-bit value;
  // 0 stands for no cap.
  const struct {
    std::uint64_t Soft;
    std::uint32_t Cap;
  } cases[] = {
      {0, 1},
      {3, 1},
      {100, 25},  // a quarter: too low to keep 128 back
      {256, 128},
      {1024, 896},
      {20000, 17500},
      {524288, 458752},
      {1ull << 40, std::numeric_limits<std::uint32_t>::max()},
      {RLIM_INFINITY, 0},  // none: no limit to derive it from
  };
  for (const auto& c : cases) EXPECT_EQ(MaxConnectionsFor(c.Soft), c.Cap) << c.Soft;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Whatever limit the test process runs under, the default must follow its soft value, rlim_cur,
  // not the hard one.
  EXPECT_EQ(DefaultMaxConnections(), MaxConnectionsFor(limit.rlim_cur));
}

TEST_F(ConnectionGuardTest, AllowAndDenyLists) {
  struct TCase {
    const char* Label;
    TGuardKeys Keys;
    std::vector<std::pair<const char*, bool>> Clients;  // from, served
    // Set for cases that need ::1, which some machines lack.
    bool Ipv6 = false;
  };
  const TCase cases[] = {
      {"allowed addresses only",
       {.AllowFrom = "127.0.0.2/32, 127.0.0.4"},
       {{"127.0.0.2", true}, {"127.0.0.3", false}, {"127.0.0.4", true}},
       false},
      {"denied even when allowed",
       {.AllowFrom = "127.0.0.0/8", .DenyFrom = "127.0.0.3"},
       {{"127.0.0.2", true}, {"127.0.0.3", false}},
       false},
      {"a denied prefix",
       {.DenyFrom = "127.0.0.0/30"},
       {{"127.0.0.2", false}, {"127.0.0.4", true}},
       false},
      {"IPv6 allowed, IPv4 not",
       {.ListenAddress = "::", .AllowFrom = "::1"},
       {{"::1", true}, {"127.0.0.2", false}},
       true},
      {"IPv4 allowed on a dual-stack listener",
       {.ListenAddress = "::", .AllowFrom = "127.0.0.0/8"},
       {{"::1", false}, {"127.0.0.2", true}},
       true},
      {"an IPv6 prefix denied",
       {.ListenAddress = "::", .DenyFrom = "::/120"},
       {{"::1", false}, {"127.0.0.2", true}},
       true},
      {"everything denied",
       {.ListenAddress = "::", .DenyFrom = "::/0"},
       {{"::1", false}, {"127.0.0.2", false}},
       true},
  };
  const bool ipv6 = Ipv6LoopbackWorks();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    if (c.Ipv6 && !ipv6) {
      std::printf("skipped without ::1: %s\n", c.Label);
      // GTEST_SKIP would leave the whole test here, with any cases that remain; this passes over
      // one case only.
      continue;
    }
    Start(c.Keys);
    for (const auto& [from, served] : c.Clients) {
      // A colon occurs only in the IPv6 addresses, and a client has to connect to the loopback
      // address of its own family.
      const bool v6 = std::string_view(from).find(':') != std::string_view::npos;
      TClient client(Port(), from, v6 ? "::1" : "127.0.0.1");
      EXPECT_EQ(Served(client), served) << from;
    }
  }
  // Comes from the first case, which needs no IPv6, so the line is there on every machine. In the
  // second case the same address is refused by DenyFrom instead.
  EXPECT_NE(Log().find("127.0.0.3: connection refused, not in AllowFrom"), std::string::npos);
}

TEST_F(ConnectionGuardTest, ADualStackListenerTakesBothFamilies) {
  if (!Ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  Start({.ListenAddress = "::"});
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_EQ(FServer.ListenAddressText(Port()), "[::]:" + std::to_string(Port()));
  TClient v4(Port(), "127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(Served(v4));
  EXPECT_EQ(LastPeer(), "127.0.0.1");  // not ::ffff:127.0.0.1
  TClient v6(Port(), "::1", "::1");
  ASSERT_TRUE(Served(v6));
  EXPECT_EQ(LastPeer(), "::1");
}

// A v1 header line naming source, which must be a valid address, as the parsed result is used
// unchecked.
std::string V1(const char* source) {
  char line[kMaxProxyV1Line];
  const TProxyHeader header{false, *TNetAddress::Parse(source), 40000};
  // A v1 line states one family for both addresses, so the destination follows the source's.
  const auto destination = *TNetAddress::Parse(header.Source.IsIpv4() ? "127.0.0.1" : "::1");
  return {line, WriteProxyHeaderV1(header, destination, 60606, line)};
}

// A v2 header naming source, or a LOCAL one without it, with tlvs appended as raw bytes.
std::string V2(std::optional<const char*> source, std::string_view tlvs = {}) {
  std::uint8_t bytes[kMaxProxyV2Written];
  TProxyHeader header;
  if (source) header = {false, *TNetAddress::Parse(*source), 40000};
  std::string out(reinterpret_cast<const char*>(bytes),
                  WriteProxyHeaderV2(header, *TNetAddress::Parse("::1"), 60606, bytes));
  // Bytes 14 and 15 hold the length of what follows the 16 fixed bytes, high byte first. Only the
  // low one is raised, so the sum must stay below 256: an IPv4 address block of 12 with 8 bytes of
  // TLVs gives 20.
  out[15] = static_cast<char>(out[15] + tlvs.size());
  return out + std::string(tlvs);
}

TEST_F(ConnectionGuardTest, ProxyHeadersFromATrustedBalancer) {
  Start({.MaxConnectionsPerAddress = "1",
         .DenyFrom = "10.0.0.0/8",
         .ProxyProtocolFrom = "127.0.0.1"});
  struct TCase {
    const char* Label;
    std::string Header;
    const char* Peer;  // nullptr: the connection ends
    const char* From = "127.0.0.1";
  };
  // The explicit length is needed, because the text holds zero bytes and would otherwise end at
  // the first.
  const std::string tlvs("\x04\x00\x02xy\x01\x00\x00", 8);
  // The overlong line has 14 + 100 + 2 = 116 bytes, where v1 allows 107. The wrong signature
  // replaces just the first 12 bytes of a valid header. The client in DenyFrom is judged by the
  // address in the header, as the balancer's own is not denied.
  const TCase cases[] = {
      {"v1 TCP4", V1("192.0.2.7"), "192.0.2.7"},
      {"v1 TCP6", V1("2001:db8::7"), "2001:db8::7"},
      {"v1 UNKNOWN: the balancer's own address", "PROXY UNKNOWN\r\n", "127.0.0.1"},
      {"v2 TCP4 with TLVs", V2("192.0.2.8", tlvs), "192.0.2.8"},
      {"v2 TCP6", V2("2001:db8::8"), "2001:db8::8"},
      {"v2 LOCAL", V2(std::nullopt), "127.0.0.1"},
      {"a client in DenyFrom", V1("10.1.2.3"), nullptr},
      {"no header", "", nullptr},
      {"not a header", "GET / HTTP/1.0\r\n\r\n", nullptr},
      {"v1 too long", "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n", nullptr},
      {"v2 wrong signature", std::string("\r\n\r\n\0\r\nQUIX\n", 12) + V2("192.0.2.9").substr(12),
       nullptr},
      {"a header from an untrusted address", V1("192.0.2.7"), nullptr, "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    // One connection per address (an IPv6 /64): the last case's must be
    // gone from the server before the next client of its /64 comes.
    WaitUntil([&] { return FServer.ConnectionCount() == 0; }, 3s);
    TClient client(Port(), c.From, "127.0.0.1");
    // Header and ping go out together, so the server must hand on the bytes it received behind the
    // header, or the ping would get no answer.
    client.SendBytes(c.Header + Ping().Bytes());
    if (c.Peer) {
      EXPECT_EQ(client.ReadReply("cmdPing", 4000).Header.Command, rpPingAck);
      EXPECT_EQ(LastPeer(), c.Peer);
    } else {
      // A refused connection gets no reply at all before it is closed.
      EXPECT_FALSE(client.Read(4000));
      EXPECT_TRUE(client.ClosedByServer(4000));
    }
  }
  // Split across receives, each part after a pause.
  {
    TClient client(Port(), "127.0.0.1", "127.0.0.1");
    const std::string bytes = V2("192.0.2.20") + Ping().Bytes();
    std::size_t sent = 0;
    // The cuts fall inside the 12-byte signature, just before the length field, and after the 16
    // fixed bytes, within the addresses. The pieces are 5, 9 and 6 bytes long.
    for (const std::size_t cut : {std::size_t{5}, std::size_t{14}, std::size_t{20}}) {
      client.SendBytes(bytes.substr(sent, cut - sent));
      sent = cut;
      std::this_thread::sleep_for(50ms);
    }
    // The end of the header and the whole ping arrive together.
    client.SendBytes(bytes.substr(20));
    EXPECT_EQ(client.ReadReply("cmdPing").Header.Command, rpPingAck);
    EXPECT_EQ(LastPeer(), "192.0.2.20");
  }
  // Cut short, then silent: ended within the silence rule.
  {
    TClient client(Port(), "127.0.0.1", "127.0.0.1");
    // Leaves "PROXY TCP4 1", a valid beginning without its line end, so the server can neither
    // accept nor reject it by its content and has to give up waiting.
    client.SendBytes(V1("192.0.2.21").substr(0, 12));
    EXPECT_TRUE(client.ClosedByServer(4000));
  }
  // The limit counts the clients the headers name, not the balancer.
  {
    TClient first(Port(), "127.0.0.1", "127.0.0.1");
    first.SendBytes(V1("192.0.2.30"));
    ASSERT_TRUE(Served(first));
    TClient other(Port(), "127.0.0.1", "127.0.0.1");
    other.SendBytes(V1("192.0.2.31"));
    EXPECT_TRUE(Served(other));
    TClient same(Port(), "127.0.0.1", "127.0.0.1");
    same.SendBytes(V1("192.0.2.30"));
    EXPECT_FALSE(Served(same));
  }
  const std::string log = Log();
  EXPECT_NE(log.find("127.0.0.1: connection from the balancer ended, a malformed"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("10.1.2.3: connection refused, in DenyFrom"), std::string::npos);
}

// A balancer that ended the client's TLS names a client whose certificate it
// verified (v2's SSL TLV): with ClientFolders the uploads of each go to its
// own folder. A name from anyone else is never read.
TEST_F(ConnectionGuardTest, ClientsTheBalancerNamesUploadIntoTheirOwnFolders) {
  Start({.ProxyProtocolFrom = "127.0.0.1", .ClientFolders = "yes"});
  // Builds a v2 header that carries a client name, as the balancer would for a verified
  // certificate.
  const auto named = [](const char* source, std::string_view name) {
    TProxyHeader header{false, *TNetAddress::Parse(source), 40000};
    // copy stops at the size of the field and adds no terminating zero; the length it returns is
    // what marks the end of the name.
    header.ClientNameLength = name.copy(header.ClientName, sizeof header.ClientName);
    std::uint8_t bytes[kMaxProxyV2Written];
    const auto length = WriteProxyHeaderV2(header, *TNetAddress::Parse("127.0.0.1"), 60606, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), length);
  };
  // Verified, but not: the client bits say TLS and a certificate, verify 19.
  const std::string unverified =
      V2("192.0.2.12", std::string("\x20\x00\x0d\x03\x00\x00\x00\x13\x22\x00\x05"
                                   "alice",
                                   16));
  // All uploads use the same file name, so the folder alone shows whom the server took the client
  // for. Without a verified certificate the file lands in the root, while a verified name that
  // cannot be a folder ends the connection.
  struct TCase {
    const char* Label;
    std::string Header;
    const char* Lands;  // below the root; nullptr: the connection ends
    const char* From = "127.0.0.1";
  } cases[] = {
      {"alice", named("192.0.2.10", "alice"), "alice/same.txt"},
      {"bob", named("192.0.2.11", "bob.example"), "bob.example/same.txt"},
      {"a certificate not verified", unverified, "same.txt"},
      {"a name that cannot be a folder", named("192.0.2.13", "../alice"), nullptr},
      {"a header from an untrusted address", named("192.0.2.14", "carol"), nullptr, "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    TClient client(Port(), c.From, "127.0.0.1");
    const std::string data = Pattern(5000, static_cast<unsigned>(c.Header.size()));
    if (c.Lands) {
      client.SendBytes(c.Header);
      // The name asks for the parent folder, yet the file must land inside the client's own
      // folder, or inside the root for a client without one.
      UploadOver(client, "..\\same.txt", data);
      EXPECT_EQ(ReadFile(FDir.Path() / c.Lands), data);
    } else {
      client.SendBytes(c.Header + Ping().Bytes());
      EXPECT_FALSE(client.Read(4000));
      EXPECT_TRUE(client.ClosedByServer(4000));
    }
  }
  // The name came from an address that is not the balancer's, so not even an empty folder may be
  // left for it.
  EXPECT_FALSE(fs::exists(FDir.Path() / "carol"));
}

}  // namespace
}  // namespace upload
