/*
 * Turns TLS settings held in memory into checked values and compares them with what each key
 * should give. Every test hands ParseTlsSettings a TSettings and the path of a config file, whose
 * folder is where relative file names start. Good settings are judged by the returned fields, bad
 * ones by the TError, whose message has to open with the key at fault.
 */
#include "upload/config/TlsConfig.h"

#include <gtest/gtest.h>

#include "upload/base/Error.h"

namespace {

using upload::TSettings;

TEST(TlsConfig, AbsentKeysKeepTheServerAsItWas) {
  const auto tls = upload::ParseTlsSettings(TSettings{}, "/etc/upload-server/config.ini");
  EXPECT_EQ(tls.Port, 0);
  EXPECT_TRUE(tls.ListenPlain);
  EXPECT_FALSE(tls.ClientFolders);
  // Port 0 means no TLS, so there is no context to load and the result is null.
  EXPECT_EQ(upload::LoadTlsContext(tls), nullptr);
}

TEST(TlsConfig, RelativeFilesAreTakenFromTheConfigFolder) {
  TSettings settings;
  settings.TlsPort = "60607";
  settings.TlsCertificate = "tls/server.pem";
  settings.TlsKey = "/etc/ssl/private/server.key";
  settings.ListenPlain = "No";
  const auto tls = upload::ParseTlsSettings(settings, "/etc/upload-server/config.ini");
  EXPECT_EQ(tls.Port, 60607);
  EXPECT_FALSE(tls.ListenPlain);
  EXPECT_EQ(tls.Files.Certificate, "/etc/upload-server/tls/server.pem");
  EXPECT_EQ(tls.Files.Key, "/etc/ssl/private/server.key");
}

TEST(TlsConfig, ValuesThatDoNotFitNameTheirKey) {
  struct TCase {
    const char* Key;
    TSettings Settings;
  };
  // Starts each case from settings that parse, so what the case changes is the only reason to
  // fail.
  const auto with = [](auto change) {
    TSettings settings;
    settings.TlsPort = "60607";
    settings.TlsCertificate = "a.pem";
    settings.TlsKey = "a.key";
    change(settings);
    return settings;
  };
  // 65536 is one above the highest port. A missing key file is reported under TlsPort.
  const TCase cases[] = {
      {"TlsPort", with([](TSettings& s) { s.TlsPort = "65536"; })},
      {"TlsPort", with([](TSettings& s) { s.TlsPort = "tls"; })},
      {"TlsPort", with([](TSettings& s) { s.TlsKey.clear(); })},
      {"ListenPlain", with([](TSettings& s) { s.ListenPlain = "off"; })},
      {"ListenPlain", with([](TSettings& s) {
         // With the TLS port gone too, no port would be left to listen on.
         s.TlsPort.clear();
         s.ListenPlain = "no";
       })},
      {"ClientFolders", with([](TSettings& s) { s.ClientFolders = "1"; })},
      {"TlsClientCRL", with([](TSettings& s) { s.TlsClientCRL = "c.crl"; })},
      // Only named clients would be served, and none could have a name.
      {"ClientFolders", with([](TSettings& s) {
         s.ClientFolders = "yes";
         s.ListenPlain = "no";
       })},
  };
  for (const auto& c : cases) {
    try {
      upload::ParseTlsSettings(c.Settings, "/srv/config.ini");
      ADD_FAILURE() << c.Key << ": parsed";
    } catch (const upload::TError& error) {
      // rfind with position 0 matches only at the start, so a key named later in the message
      // fails.
      EXPECT_EQ(std::string(error.what()).rfind(c.Key, 0), 0u) << error.what();
    }
  }
}

TEST(TlsConfig, ClientFoldersWithOnlyTheTlsPortNeedASourceOfNames) {
  TSettings settings;
  settings.TlsPort = "60607";
  settings.TlsCertificate = "a.pem";
  settings.TlsKey = "a.key";
  settings.ListenPlain = "no";
  settings.ClientFolders = "yes";
  settings.TlsClientCA = "clients.pem";
  EXPECT_TRUE(upload::ParseTlsSettings(settings, "/srv/config.ini").ClientFolders);
  // Either TlsClientCA or ProxyProtocolFrom is enough; here the second takes the place of the
  // first.
  settings.TlsClientCA.clear();
  settings.ProxyProtocolFrom = "10.0.5.10";
  EXPECT_NO_THROW(upload::ParseTlsSettings(settings, "/srv/config.ini"));
}

}  // namespace
