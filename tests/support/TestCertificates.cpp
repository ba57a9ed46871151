/*
 * Makes a small certificate authority in a folder by running the openssl command, one process per
 * step. The constructor creates the authority and then the server's pair; Client signs further
 * pairs with the same key. Revoke and List work through "openssl ca", whose database file in the
 * folder carries the revocations from one call to the next.
 */
#include "support/TestCertificates.h"

#include <stdexcept>

#include "support/Files.h"
#include "support/Process.h"

namespace testing_support {

void RunOpenssl(const std::vector<std::string>& args) {
  TProcess openssl("/usr/bin/openssl", args);
  const auto code = openssl.Wait(30s);
  // An empty code, meaning still running after 30 seconds, also differs from 0 and so counts as a
  // failure.
  if (code != 0)
    throw std::runtime_error("openssl " + args.front() + " failed: " + openssl.Out() +
                             openssl.Err());
}

TTestPki::TTestPki(const std::filesystem::path& folder) : FFolder(folder) {
  // The authority must come first, since Sign reads ca.key and ca.pem. With -nodes the keys are
  // not encrypted, so openssl asks for no passphrase.
  RunOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", (FFolder / "ca.key").string(), "-out", Ca().string(), "-subj",
              "/CN=upload test authority", "-days", "2", "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext",
              "keyUsage=critical,keyCertSign,cRLSign"});
  Sign("server", "/CN=localhost",
       "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n", "2");
}

TCertificatePair TTestPki::Client(const std::string& file, const std::string& cn,
                                  const std::string& san, bool expired) const {
  std::string extensions = "extendedKeyUsage=clientAuth\n";
  if (!san.empty()) extensions += "subjectAltName=" + san + "\n";
  return Sign(file, "/CN=" + cn, extensions, expired ? "0" : "2");
}

// Sign does not enter certificates in the database; -revoke adds the entry itself. Revoking the
// same certificate twice makes openssl fail, and so throws.
std::filesystem::path TTestPki::Revoke(const TCertificatePair& pair) const {
  std::vector<std::string> revoke = {"ca"};
  const auto authority = Authority();
  revoke.insert(revoke.end(), authority.begin(), authority.end());
  revoke.insert(revoke.end(), {"-revoke", pair.Cert.string()});
  RunOpenssl(revoke);
  return List("crl", {});
}

std::filesystem::path TTestPki::List(const std::string& file,
                                     const std::vector<std::string>& options) const {
  const auto list = FFolder / (file + ".pem");
  std::vector<std::string> issue = {"ca"};
  const auto authority = Authority();
  issue.insert(issue.end(), authority.begin(), authority.end());
  issue.insert(issue.end(), {"-gencrl", "-out", list.string()});
  issue.insert(issue.end(), options.begin(), options.end());
  RunOpenssl(issue);
  return list;
}

std::vector<std::string> TTestPki::Authority() const {
  // The least that "openssl ca" needs to revoke and to issue a list.
  const auto config = FFolder / "ca.cnf";
  const auto database = FFolder / "index.txt";
  // Written once only: a new, empty database would forget the earlier revocations and they would
  // vanish from the next list.
  if (!std::filesystem::exists(config)) {
    WriteFile(config, "[ca]\ndefault_ca = test\n[test]\ndatabase = " + database.string() +
                          "\ndefault_md = sha256\ndefault_crl_days = 2\n");
    // "openssl ca" needs the database file to exist, even when it is empty.
    WriteFile(database, "");
  }
  return {"-config", config.string(), "-keyfile", (FFolder / "ca.key").string(),
          "-cert",   Ca().string()};
}

// Makes a key and a request, then has the authority sign it. The extensions go in at the signing
// step, because "x509 -req" does not copy them from a request by default.
TCertificatePair TTestPki::Sign(const std::string& file, const std::string& subject,
                                const std::string& extensions, const std::string& days) const {
  const TCertificatePair pair{FFolder / (file + ".pem"), FFolder / (file + ".key")};
  const auto request = FFolder / (file + ".csr");
  const auto extensionFile = FFolder / (file + ".ext");
  WriteFile(extensionFile, extensions);
  RunOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
              pair.Key.string(), "-out", request.string(), "-subj", subject});
  // Revocation lists name certificates by serial number, so it is derived from the file name to
  // differ between pairs. Making a pair again under the same name replaces its files but keeps the
  // serial, so an earlier revocation covers the new certificate too.
  RunOpenssl({"x509", "-req", "-in", request.string(), "-CA", Ca().string(), "-CAkey",
              (FFolder / "ca.key").string(), "-set_serial",
              std::to_string(std::hash<std::string>()(file) & 0x7fffffff), "-out",
              pair.Cert.string(), "-days", days, "-extfile", extensionFile.string()});
  return pair;
}

}  // namespace testing_support
