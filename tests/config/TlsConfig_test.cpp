// The TLS keys: the port, the files taken from the settings' folder, the keys
// that need one another, and a file that does not load named by its key.
#include "upload/config/TlsConfig.h"

#include <gtest/gtest.h>

#include "support/Files.h"
#include "support/TestCertificates.h"
#include "upload/base/Error.h"
#include "upload/config/ServerConfig.h"

namespace upload {
namespace {

using namespace testing_support;

// The settings are passed in memory together with this path, and nothing here creates the file.
// Its folder, /srv, is the base for relative file names.
constexpr const char* kConfig = "/srv/config.ini";

TSettings With(std::initializer_list<std::pair<const char*, const char*>> values) {
  TSettings settings;
  for (const auto& [key, value] : values) settings.Set(key, value);
  return settings;
}

TEST(TlsConfig, AbsentKeysKeepTheServerAsItWas) {
  const auto tls = ValidServerConfig(TSettings{}, "/etc/upload-server/config.ini").Tls;
  EXPECT_EQ(tls.Port, 0);
  EXPECT_TRUE(tls.ListenPlain);
  EXPECT_FALSE(tls.ClientFolders);
  // 14 days in seconds, 1209600: the warning time has a default even without TLS.
  EXPECT_EQ(tls.ExpiryWarning, 14 * 86400);
  // With port 0 the result is a null context and no exception, so absent TLS keys are no error.
  EXPECT_EQ(LoadTlsContext(tls), nullptr);
}

TEST(TlsConfig, RelativeFilesAreTakenFromTheConfigFolder) {
  const auto tls = ValidServerConfig(With({{"TlsPort", "60607"},
                                           {"TlsCertificate", "tls/server.pem"},
                                           {"TlsKey", "/etc/ssl/private/server.key"},
                                           {"ListenPlain", "No"},
                                           {"TlsExpiryWarning", "30d"}}),
                                     "/etc/upload-server/config.ini")
                       .Tls;
  EXPECT_EQ(tls.Port, 60607);
  EXPECT_FALSE(tls.ListenPlain);
  // The relative name is joined to the folder of config.ini; the absolute one below is kept as
  // written.
  EXPECT_EQ(tls.Files.Certificate, "/etc/upload-server/tls/server.pem");
  EXPECT_EQ(tls.Files.Key, "/etc/ssl/private/server.key");
  EXPECT_EQ(tls.ExpiryWarning, 30 * 86400);
}

TEST(TlsConfig, ValuesThatDoNotFitNameTheirKey) {
  struct TCase {
    const char* Key;
    TSettings Settings;
  };
  // Starts from a set that is valid by itself and lays the changes over it, so a case shows the
  // effect of its changes alone. A later Set has to replace the earlier value: 65536 takes the
  // place of 60607.
  const auto with = [](std::initializer_list<std::pair<const char*, const char*>> changes) {
    TSettings settings =
        With({{"TlsPort", "60607"}, {"TlsCertificate", "a.pem"}, {"TlsKey", "a.key"}});
    for (const auto& [key, value] : changes) settings.Set(key, value);
    return settings;
  };
  // Key is the name the problem must carry, which need not be the key that was changed: an empty
  // TlsKey is reported under TlsPort, and an empty TlsPort with the plain listener off under
  // ListenPlain, as nothing would listen.
  const TCase cases[] = {
      {"TlsPort", with({{"TlsPort", "65536"}})},
      {"TlsPort", with({{"TlsPort", "tls"}})},
      {"TlsPort", with({{"TlsKey", ""}})},
      {"ListenPlain", with({{"ListenPlain", "off"}})},
      {"ListenPlain", with({{"TlsPort", ""}, {"ListenPlain", "no"}})},
      {"ClientFolders", with({{"ClientFolders", "1"}})},
      {"TlsClientCRL", with({{"TlsClientCRL", "c.crl"}})},
      {"TlsExpiryWarning", with({{"TlsExpiryWarning", "2w"}})},
      {"TlsExpiryWarning", with({{"TlsExpiryWarning", "-1d"}})},
      // Only named clients would be served, and none could have a name.
      {"ClientFolders", with({{"ClientFolders", "yes"}, {"ListenPlain", "no"}})},
      // The plain and the TLS listener on one port.
      {"TlsPort", with({{"ServerPort", "60607"}})},
  };
  for (const auto& c : cases) {
    const TParsedConfig parsed = ParseServerConfig(c.Settings, kConfig);
    // ASSERT, since the lines below index the first problem. Exactly one also rules out follow-up
    // problems from the same mistake.
    ASSERT_EQ(parsed.Problems.size(), 1u) << c.Key;
    EXPECT_EQ(parsed.Problems[0].Key, c.Key) << parsed.Problems[0].Message;
    // Searching backwards from position 0 can match only at the start, so the message must begin
    // with the key.
    EXPECT_EQ(parsed.Problems[0].Message.rfind(c.Key, 0), 0u) << parsed.Problems[0].Message;
  }
  // With the plain port closed, the TLS port may take ServerPort's number.
  EXPECT_TRUE(ParseServerConfig(with({{"ServerPort", "60607"}, {"ListenPlain", "no"}}), kConfig)
                  .Problems.empty());
}

TEST(TlsConfig, ClientFoldersWithOnlyTheTlsPortNeedASourceOfNames) {
  TSettings settings = With({{"TlsPort", "60607"},
                             {"TlsCertificate", "a.pem"},
                             {"TlsKey", "a.key"},
                             {"ListenPlain", "no"},
                             {"ClientFolders", "yes"},
                             {"TlsClientCA", "clients.pem"}});
  EXPECT_TRUE(ValidServerConfig(settings, kConfig).Tls.ClientFolders);
  // The names can also come through the proxy protocol, so ProxyProtocolFrom makes up for the
  // client CA removed here.
  settings.Set("TlsClientCA", "");
  settings.Set("ProxyProtocolFrom", "10.0.5.10");
  EXPECT_NO_THROW(ValidServerConfig(settings, kConfig));
}

TEST(TlsConfig, AFileThatDoesNotLoadIsNamedByItsKey) {
  TTempDir dir;
  const TTestPki pki(dir.Path());
  const std::string cert = pki.Server().Cert.string(), key = pki.Server().Key.string();
  const std::string ca = pki.Ca().string();
  const std::string missing = (dir.Path() / "missing.pem").string();
  // A row spoils one file and leaves the others valid or empty, so the key in the error can come
  // from that file alone.
  const struct {
    const char* Key;
    TTlsFiles Files;
  } cases[] = {
      {"TlsCertificate", {missing, key, "", ""}},
      {"TlsCertificate", {key, key, "", ""}},  // a key where the certificate belongs
      {"TlsKey", {cert, missing, "", ""}},
      {"TlsKey", {cert, cert, "", ""}},
      {"TlsClientCA", {cert, key, missing, ""}},
      {"TlsClientCRL", {cert, key, ca, missing}},
  };
  for (const auto& c : cases) {
    TTlsSettings tls;
    // A port turns TLS on; the first test shows that port 0 yields a null context instead.
    tls.Port = 60607;
    tls.Files = c.Files;
    try {
      LoadTlsContext(tls);
      // Reached only when nothing was thrown. It records the failure and lets the loop go on to
      // the next row.
      ADD_FAILURE() << c.Key << ": loaded";
    } catch (const TConfigError& error) {
      EXPECT_EQ(error.Key(), c.Key) << error.what();
    }
  }
}

}  // namespace
}  // namespace upload
