// The service as the front ends start it: for every key of the settings
// table, a value that a start refuses is refused by --check-config's check
// too, under the same key, and the start refuses it with a TConfigError about
// that key and leaves nothing running.
#include "upload/service/UploadService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/Files.h"
#include "support/Ports.h"
#include "support/TestCertificates.h"
#include "upload/base/Fd.h"
#include "upload/config/ConfigCheck.h"
#include "upload/config/SettingsTable.h"

namespace upload {
namespace {

using namespace testing_support;

class UploadServiceTest : public ::testing::Test {
 protected:
  std::string Config() const { return (FDir.Path() / "config.ini").string(); }
  std::string In(const char* name) const { return (FDir.Path() / name).string(); }
  TTempDir FDir;
  const TFd FNull{open("/dev/null", O_WRONLY | O_CLOEXEC)};
  TEventLog FEvents{FNull.Get()};
};

TEST_F(UploadServiceTest, EveryKeyThatStopsAStartStopsTheCheckToo) {
  const TTestPki pki(FDir.Path());
  const std::string cert = pki.Server().Cert.string(), key = pki.Server().Key.string();
  ASSERT_EQ(mkfifo(In("fifo").c_str(), 0600), 0);
  WriteFile(In("afile"), "x");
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

}  // namespace
}  // namespace upload
