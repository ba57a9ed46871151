// The service as the front ends start it: for every key of the settings
// table, a value that a start refuses is refused by --check-config's check
// too, under the same key, and the start refuses it with a TConfigError about
// that key and leaves nothing running. The client quotas as it applies them.
#include "upload/service/UploadService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "support/Files.h"
#include "support/LoopbackClient.h"
#include "support/Ports.h"
#include "support/Requests.h"
#include "support/TestCertificates.h"
#include "support/Wait.h"
#include "upload/base/Fd.h"
#include "upload/config/ConfigCheck.h"
#include "upload/config/SettingsTable.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

class UploadServiceTest : public ::testing::Test {
 protected:
  std::string Config() const { return (FDir.Path() / "config.ini").string(); }
  std::string In(const char* name) const { return (FDir.Path() / name).string(); }
  // One upload stopped inside its second chunk of three, then continued by
  // the next start, with PartialUploads=partials.
  void StopInsideAChunkAndContinue(const std::string& partials);
  TTempDir FDir;
  const TFd FNull{open("/dev/null", O_WRONLY | O_CLOEXEC)};
  TEventLog FEvents{FNull.Get()};
};

TEST_F(UploadServiceTest, EveryKeyThatStopsAStartStopsTheCheckToo) {
  const TTestPki pki(FDir.Path());
  const std::string cert = pki.Server().Cert.string(), key = pki.Server().Key.string();
  ASSERT_EQ(mkfifo(In("fifo").c_str(), 0600), 0);
  WriteFile(In("afile"), "x");
  WriteFile(In("quotas.txt"), "alice 1G\nbob and carol 2G\n");
  fs::create_directories(In("up"));
  WriteFile(FDir.Path() / "up" / ".partial", "x");
  const std::string port = std::to_string(FreePort()), other = std::to_string(FreePort());
  const auto tls = [&](const std::string& tlsPort) {
    return "TlsPort=" + tlsPort + "\nTlsCertificate=" + cert + "\nTlsKey=" + key + "\n";
  };
  struct TCase {
    const char* Key;
    std::string Settings;  // ServerPort=0 unless they name it
  };
  const TCase cases[] = {
      {"ServerPort", "ServerPort=70000\n"},
      {"UploadRoot", "UploadRoot=afile\n"},
      {"CodePage", "CodePage=KOI9\n"},
      {"LogLevel", "LogLevel=loud\n"},
      {"TransferLog", "TransferLog=fifo\n"},
      {"UploadHook", "UploadHook=\"/bin/true\n"},
      {"UploadHookJobs", "UploadHookJobs=65\n"},
      {"UploadHookTimeout", "UploadHookTimeout=0\n"},
      {"UploadHookFailures", "UploadHookFailures=up\n"},
      {"UploadCheckHook", "UploadCheckHook=\"/bin/true\n"},
      {"UploadCheckTimeout", "UploadCheckTimeout=0\n"},
      {"UploadCheckJobs", "UploadCheckJobs=65\n"},
      {"ListenAddress", "ListenAddress=any\n"},
      {"MaxConnections", "MaxConnections=lots\n"},
      {"MaxConnectionsPerAddress", "MaxConnectionsPerAddress=-1\n"},
      {"IdleTimeout", "IdleTimeout=1s\n"},
      {"IdleTimeout", "IdleTimeout=2h\n"},
      {"StopTimeout", "StopTimeout=soon\n"},
      {"AllowFrom", "AllowFrom=10.1/16\n"},
      {"DenyFrom", "DenyFrom=10.0.0.0/40\n"},
      {"MinFreeSpace", "MinFreeSpace=5 percent\n"},
      {"MaxFileSize", "MaxFileSize=4GB\n"},
      {"MaxRate", "MaxRate=1MB\n"},
      {"ClientMaxRate", "ClientMaxRate=fast\n"},
      {"Durability", "Durability=bogus\n"},
      {"PartialUploads", "PartialUploads=hide\n"},
      {"PartialFolder", "UploadRoot=up\nPartialUploads=hidden\n"},  // up/.partial is a file
      {"PartialFolder", "PartialUploads=hidden\nPartialFolder=.\n"},
      {"PartialExpiry", "PartialExpiry=7x\n"},
      {"PartialExpiry", "PartialExpiry=7d\n"},  // without hidden partials
      {"MetricsListen", "MetricsListen=localhost:9606\n"},
      {"MetricsListen", "ServerPort=" + port + "\nMetricsListen=127.0.0.1:" + port + "\n"},
      {"MetricsListen", tls(other) + "MetricsListen=127.0.0.1:" + other + "\n"},
      {"MetricsAllowFrom", "MetricsAllowFrom=prometheus\n"},
      {"ProxyProtocolFrom", "ProxyProtocolFrom=balancer\n"},
      {"TlsPort", "TlsPort=x\n"},
      {"TlsPort", "TlsPort=" + other + "\n"},  // without a certificate
      {"TlsPort", "ServerPort=" + port + "\n" + tls(port)},
      {"TlsCertificate", "TlsPort=" + other + "\nTlsCertificate=missing.pem\nTlsKey=" + key + "\n"},
      {"TlsKey", "TlsPort=" + other + "\nTlsCertificate=" + cert + "\nTlsKey=" + cert + "\n"},
      {"ListenPlain", "ListenPlain=maybe\n"},
      {"ListenPlain", "ListenPlain=no\n"},  // nothing would listen
      {"TlsClientCA", tls(other) + "TlsClientCA=missing.pem\n"},
      {"TlsClientCRL",
       tls(other) + "TlsClientCA=" + pki.Ca().string() + "\nTlsClientCRL=missing.pem\n"},
      {"TlsClientCRL", tls(other) + "TlsClientCRL=" + pki.Ca().string() + "\n"},  // no CA
      {"TlsExpiryWarning", "TlsExpiryWarning=2w\n"},
      {"ClientFolders", "ClientFolders=maybe\n"},
      {"ClientFolders", tls(other) + "ListenPlain=no\nClientFolders=yes\n"},  // no names
      {"ProtocolExtensions", "ProtocolExtensions=later\n"},
      {"MaxConnectionsPerClient", "MaxConnectionsPerClient=few\n"},
      {"ClientQuota", "ClientFolders=yes\nClientQuota=20G, 10 folders\n"},
      {"ClientQuota", "ClientQuota=20G\n"},  // without client folders
      {"ClientQuotaFile", "ClientFolders=yes\nClientQuotaFile=missing.txt\n"},
      {"ClientQuotaFile", "ClientFolders=yes\nClientQuotaFile=quotas.txt\n"},  // line 2
      {"ClientQuotaFile", "ClientQuotaFile=quotas.txt\n"},  // without client folders
      {"AnonymousLimits", "AnonymousLimits=sometimes\n"},
  };
  for (const TSettingRow& row : SettingsTable())
    EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases),
                            [&row](const TCase& c) { return c.Key == std::string(row.Name); }))
        << "no case for " << row.Name;

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Key + (": " + c.Settings));
    const bool named = c.Settings.find("ServerPort=") != std::string::npos;
    WriteFile(Config(),
              "[ServerConfig]\n" + (named ? "" : std::string("ServerPort=0\n")) + c.Settings);
    const auto problems = CheckConfig(ReadConfigFile(Config()), Config());
    ASSERT_TRUE(std::any_of(problems.begin(), problems.end(),
                            [](const TConfigProblem& problem) { return problem.FailsCheck(); }));
    // The test pair ends in two days: within TlsExpiryWarning, which warns and
    // fails nothing.
    for (const TConfigProblem& problem : problems) {
      if (problem.FailsCheck()) {
        EXPECT_EQ(problem.Key, c.Key) << problem.Message;
      }
    }

    TUploadService service(Config(), FEvents);
    try {
      service.Start({});
      ADD_FAILURE() << "started";
    } catch (const TConfigError& error) {
      EXPECT_EQ(error.Key(), c.Key) << error.what();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "not a problem of the settings: " << error.what();
    }
    EXPECT_FALSE(service.Active());
  }
}

// The window's port, as --port is the daemon's, stands in for ServerPort,
// whose own text is then neither parsed nor checked.
TEST_F(UploadServiceTest, APortGivenStandsInForServerPort) {
  WriteFile(Config(), "[ServerConfig]\nServerPort=abc\nUploadRoot=store\n");
  TUploadService service(Config(), FEvents);
  service.Start({.Port = 0, .Root = std::nullopt});
  EXPECT_TRUE(service.Active());
  EXPECT_GT(service.Server().BoundPort(), 0);
  EXPECT_EQ(service.UploadRoot().Path, In("store"));
  service.Stop();
  EXPECT_FALSE(service.Active());
  EXPECT_THROW(service.Start({}), TConfigError);
}

// IdleTimeout is the silence rule: a longer one keeps a client whose next
// bytes take longer than the default 2 s, and a SIGHUP's new value holds the
// connections opened after it, while those open keep theirs.
TEST_F(UploadServiceTest, IdleTimeoutKeepsASlowClientAndAReloadHoldsNewConnectionsOnly) {
  const std::string settings = "[ServerConfig]\nServerPort=0\nUploadRoot=up\n";
  WriteFile(Config(), settings + "IdleTimeout=4s\n");
  TUploadService service(Config(), FEvents);
  service.Start({});
  const int port = service.Server().BoundPort();

  TClient slow(port);
  ASSERT_EQ(slow.Expect(BeginFile("slow.bin", 4)).Header.Command, rpFileReady);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(slow.Expect(Chunk(1, 1, "abcd")).Header.Command, rpAllReceived);

  TClient before(port);
  ASSERT_EQ(before.Expect(Ping()).Header.Command, rpPingAck);
  WriteFile(Config(), settings + "IdleTimeout=2\n");
  service.Reload();
  // Its next wait begins after the reload.
  ASSERT_EQ(before.Expect(Ping()).Header.Command, rpPingAck);
  TClient after(port);
  const auto silent = TClock::now();
  EXPECT_TRUE(after.ClosedByServer(4000));
  EXPECT_GE(TClock::now() - silent, 1900ms);
  EXPECT_LT(TClock::now() - silent, 3000ms);
  // As silent as the new one, and kept: its 4 s hold.
  EXPECT_EQ(before.Expect(Ping()).Header.Command, rpPingAck);
  service.Stop();
}

// A stop lets the uploads under way end their chunk: it stops accepting, a
// connection idle between files ends at once, one inside a chunk gets its
// chunk answered and then ends, and the next start continues the upload from
// the answered bytes.
// A hidden partial's record is written as on any cut, and the next start
// continues it the same way.
TEST_F(UploadServiceTest, AStopLetsAChunkUnderWayBeAnsweredAndTheNextStartContinuesIt) {
  for (const char* partials : {"in-place", "hidden"}) {
    SCOPED_TRACE(partials);
    fs::remove_all(In("up"));
    StopInsideAChunkAndContinue(partials);
  }
}

void UploadServiceTest::StopInsideAChunkAndContinue(const std::string& partials) {
  WriteFile(Config(),
            "[ServerConfig]\nServerPort=0\nUploadRoot=up\nStopTimeout=5\nPartialUploads=" +
                partials + "\n");
  TUploadService service(Config(), FEvents);
  service.Start({});
  const int port = service.Server().BoundPort();
  TClient idle(port);
  ASSERT_EQ(idle.Expect(Ping()).Header.Command, rpPingAck);
  TClient sending(port);
  ASSERT_EQ(sending.Expect(BeginFile("big.bin", 12)).Header.Command, rpFileReady);
  ASSERT_EQ(sending.Expect(Chunk(1, 3, "abcd")).Header.Command, rpSendChunk);
  const std::string second = Chunk(2, 3, "efgh").Bytes();
  sending.SendBytes(second.substr(0, second.size() - 2));  // inside its chunk
  ASSERT_TRUE(WaitUntil([&] {
    bool arrived = false;
    service.Server().VisitLive(
        [&](TLiveUpload& live) { arrived |= live.View().BytesReceived >= 6; });
    return arrived;
  }));

  auto stopped = std::async(std::launch::async, [&] { service.Stop(); });
  EXPECT_TRUE(idle.ClosedByServer(1000));
  EXPECT_FALSE(TClient(port).Connected());
  std::this_thread::sleep_for(300ms);
  sending.SendBytes(second.substr(second.size() - 2));
  EXPECT_EQ(sending.ReadReply("the chunk under way").Header.Command, rpSendChunk);
  EXPECT_EQ(sending.AwaitEnd(2000), TClient::TEnd::Orderly);
  ASSERT_EQ(stopped.wait_for(3s), std::future_status::ready);
  stopped.get();
  if (partials == "in-place") {
    EXPECT_EQ(ReadFile(In("up/big.bin")), "abcdefgh");
  } else {
    EXPECT_FALSE(fs::exists(In("up/big.bin")));
  }

  service.Start({});
  TClient again(service.Server().BoundPort());
  const TReply ready = again.Expect(BeginFile("big.bin", 12));
  ASSERT_EQ(ready.Header.Command, rpFileReady);
  EXPECT_EQ(ready.Header.Param1, 8u);
  EXPECT_EQ(again.Expect(Chunk(3, 3, "ijkl")).Header.Command, rpAllReceived);
  again.Send(EndFile());
  EXPECT_EQ(again.AwaitEnd(), TClient::TEnd::Orderly);
  EXPECT_EQ(ReadFile(In("up/big.bin")), "abcdefghijkl");
  service.Stop();
}

// A second stop signal during the grace (CutStop) ends every connection at once.
TEST_F(UploadServiceTest, ACutStopEndsAChunkUnderWayAtOnce) {
  // Silence would end the connection only after 10 s.
  WriteFile(Config(),
            "[ServerConfig]\nServerPort=0\nUploadRoot=up\nStopTimeout=20s\nIdleTimeout=10s\n");
  TUploadService service(Config(), FEvents);
  service.Start({});
  TClient sending(service.Server().BoundPort());
  ASSERT_EQ(sending.Expect(BeginFile("cut.bin", 8)).Header.Command, rpFileReady);
  sending.SendBytes(Chunk(1, 2, "abcd").Bytes().substr(0, 34));  // its header and 2 bytes
  // Once the server has them, the connection is inside a request.
  const auto received = [&] {
    std::uint64_t bytes = 0;
    service.Server().VisitLive([&](TLiveUpload& live) {
      if (live.IsOpen()) bytes = std::max(bytes, live.View().BytesReceived);
    });
    return bytes;
  };
  ASSERT_TRUE(WaitUntil([&] { return received() == 2; }));
  const auto start = TClock::now();
  auto stopped = std::async(std::launch::async, [&] { service.Stop(); });
  EXPECT_EQ(stopped.wait_for(500ms), std::future_status::timeout);
  service.CutStop();
  ASSERT_EQ(stopped.wait_for(3s), std::future_status::ready);
  stopped.get();
  EXPECT_LT(TClock::now() - start, 3s);
  EXPECT_FALSE(sending.Read(500));
  EXPECT_FALSE(service.Active());
}

// The quotas and the per-client cap of a running service: the anonymous
// client (every connection without a name) is refused past its quota and its
// connections; a reload reads the quota file again, and one that does not
// parse keeps the old quotas, with an error that names its line.
TEST_F(UploadServiceTest, TheQuotasApplyAndAReloadWithABadFileKeepsTheOld) {
  WriteFile(Config(),
            "[ServerConfig]\nServerPort=0\nUploadRoot=store\nClientFolders=yes\n"
            "ClientQuota=1K\nClientQuotaFile=quotas\nMaxConnectionsPerClient=2\n");
  WriteFile(In("quotas"), "anonymous 100\n");
  fs::create_directories(In("store"));
  WriteFile(In("store") + "/old.bin", std::string(40, 'x'));
  const TFd log(open(In("events.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  TEventLog events(log.Get(), TLogLevel::Info, TLogStyle::Words, std::chrono::milliseconds(0));
  TUploadService service(Config(), events);
  service.Start({});
  const int port = service.Server().BoundPort();
  // The first upload waits for the walk's count: 40 bytes taken of 100.
  const auto upload = [port](std::uint32_t length) {
    TClient client(port);
    client.Send(Hello(kExtReasons));
    EXPECT_EQ(Code(client.Read()), rpHello);
    const auto reply = client.Ask(BeginFile("new.bin", length));
    if (Code(reply) == rpRefused) {
      EXPECT_EQ(reply->Header.Param1, kReasonDiskFull);
    }
    return Code(reply);
  };
  EXPECT_EQ(upload(61), rpRefused);
  EXPECT_EQ(upload(60), rpFileReady);
  EXPECT_EQ(service.Clients().UsageOf("").Bytes, 40u);  // nothing was written

  // The connections above are let go by their threads a moment after they
  // close; until then they hold their seats.
  const auto seatsFree = [&] {
    ASSERT_TRUE(WaitUntil([&] { return service.Clients().Rows().at(0).Connections == 0; }));
  };
  seatsFree();
  {
    TClient first(port), second(port);
    EXPECT_EQ(Code(first.Ask(Ping())), rpPingAck);
    EXPECT_EQ(Code(second.Ask(Ping())), rpPingAck);
    TClient third(port);  // once the two hold their seats
    third.Send(Ping());
    EXPECT_TRUE(third.ClosedByServer());
  }

  seatsFree();
  WriteFile(In("quotas"), "anonymous 50\n");
  service.Reload();
  EXPECT_EQ(upload(11), rpRefused);
  WriteFile(In("quotas"), "anonymous 500\nbad line here\n");
  service.Reload();
  EXPECT_EQ(service.Clients().Policies()->For("").Quota, 50u);
  seatsFree();
  EXPECT_EQ(upload(11), rpRefused);
  seatsFree();
  EXPECT_EQ(upload(10), rpFileReady);
  const std::string text = ReadFile(In("events.log"));
  EXPECT_NE(text.find("ClientQuotaFile: " + In("quotas") + ":2: bad: 'line here' is no size"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("the old quotas stay"), std::string::npos);
  EXPECT_NE(text.find("but for ClientQuotaFile"), std::string::npos) << text;
  service.Stop();
}

}  // namespace
}  // namespace upload
