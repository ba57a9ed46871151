// Certificates for the TLS tests, made at run time with the openssl command
// in a temporary folder (never kept in the repository): a test authority,
// the server's certificate (localhost, 127.0.0.1, ::1) and client
// certificates on request. ECDSA P-256 keys, which are quick to make. Used by
// one test thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct TCertificatePair {
  std::filesystem::path Cert;
  std::filesystem::path Key;
};

class TTestPki {
 public:
  // Makes the authority and the server's pair in folder. Throws when the
  // openssl command fails.
  explicit TTestPki(const std::filesystem::path& folder);

  std::filesystem::path Ca() const { return FFolder / "ca.pem"; }
  TCertificatePair Server() const { return {FFolder / "server.pem", FFolder / "server.key"}; }

  // A client certificate for client authentication, named file.pem/.key:
  // subject CN cn, subjectAltName san when not empty ("DNS:alice.example",
  // "email:bob@example.com"). expired: its validity ends the moment it is
  // made (the caller waits a second before using it).
  TCertificatePair Client(const std::string& file, const std::string& cn,
                          const std::string& san = "", bool expired = false) const;
  // Revokes the certificate of pair and returns the authority's revocation
  // list (crl.pem) of every certificate revoked so far.
  std::filesystem::path Revoke(const TCertificatePair& pair) const;
  // The authority's revocation list of every certificate revoked so far, in
  // file.pem, made with further options of "openssl ca -gencrl" (its dates:
  // {"-crl_lastupdate", "20200101000000Z", "-crl_nextupdate", ...}, or
  // {"-crlsec", "3"}).
  std::filesystem::path List(const std::string& file,
                             const std::vector<std::string>& options) const;

 private:
  // The options of "openssl ca" that name this authority (its files made
  // on first use).
  std::vector<std::string> Authority() const;
  TCertificatePair Sign(const std::string& file, const std::string& subject,
                        const std::string& extensions, const std::string& days) const;
  std::filesystem::path FFolder;
};

// Runs /usr/bin/openssl with args; throws with its output when it fails.
void RunOpenssl(const std::vector<std::string>& args);

}  // namespace testing_support
