// The server's TLS context as it loads its files: only regular files, read
// without a wait, each failure named by its key; the chain, the authorities
// and the revocation list taken from memory; warnings for a key others may
// read and for an authority that is none. Certificates are made at run time.
#include "upload/net/TlsContext.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>

#include "support/Files.h"
#include "support/TestCertificates.h"
#include "upload/base/Error.h"
#include "upload/base/Fd.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class TlsContextTest : public ::testing::Test {
 protected:
  TTlsFiles ServerFiles() const {
    TTlsFiles files;
    files.Certificate = FPki.Server().Cert;
    files.Key = FPki.Server().Key;
    return files;
  }
  // The error of loading files, or empty when they load; a load that waits
  // longer than 5 s fails the test, and is then freed by a writer on path
  // (the FIFO it waits for).
  std::string LoadError(const TTlsFiles& files, const fs::path& fifo = {}) const {
    auto load = std::async(std::launch::async, [files] {
      try {
        TTlsContext::Server(files);
        return std::string();
      } catch (const TError& error) {
        return std::string(error.what());
      }
    });
    if (load.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the load waits for " << fifo;
      const TFd writer(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    return load.get();
  }

  TTempDir FDir;
  TTestPki FPki{FDir.Path()};
};

TEST_F(TlsContextTest, AFileThatIsNoRegularFileIsRefusedAtOnceByItsKey) {
  const fs::path fifo = FDir.Path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path missing = FDir.Path() / "missing.pem";
  struct TCase {
    const char* Key;
    std::string TTlsFiles::*File;
    fs::path Path;
    std::string Reason;
  } cases[] = {
      {"TlsCertificate", &TTlsFiles::Certificate, fifo, fifo.string() + " is not a regular file"},
      {"TlsKey", &TTlsFiles::Key, fifo, fifo.string() + " is not a regular file"},
      {"TlsClientCA", &TTlsFiles::ClientCa, fifo, fifo.string() + " is not a regular file"},
      {"TlsClientCRL", &TTlsFiles::ClientCrl, fifo, fifo.string() + " is not a regular file"},
      {"TlsKey", &TTlsFiles::Key, FDir.Path(), FDir.Path().string() + " is not a regular file"},
      {"TlsClientCA", &TTlsFiles::ClientCa, missing,
       "open " + missing.string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key + (" " + c.Path.string()));
    TTlsFiles files = ServerFiles();
    files.ClientCa = FPki.Ca();
    files.*c.File = c.Path;
    EXPECT_EQ(LoadError(files, fifo),
              std::string(c.Key) + " '" + c.Path.string() + "': " + c.Reason);
  }
}

TEST_F(TlsContextTest, TheChainAndTheRevocationListAreTakenFromTheirFiles) {
  // The server's certificate with its authority after it: a chain of one.
  TTlsFiles files = ServerFiles();
  const fs::path chained = FDir.Path() / "chained.pem";
  WriteFile(chained, ReadFile(files.Certificate) + ReadFile(FPki.Ca()));
  files.Certificate = chained;
  STACK_OF(X509)* chain = nullptr;
  const auto context = TTlsContext::Server(files);
  ASSERT_EQ(SSL_CTX_get0_chain_certs(context->Get(), &chain), 1);
  EXPECT_EQ(sk_X509_num(chain), 1);

  files.ClientCa = FPki.Ca();
  files.ClientCrl = FPki.Revoke(FPki.Client("revoked", "revoked"));
  const auto verifying = TTlsContext::Server(files);
  EXPECT_TRUE(verifying->VerifiesClients());
  X509_STORE* store = SSL_CTX_get_cert_store(verifying->Get());
  EXPECT_NE(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(store)) & X509_V_FLAG_CRL_CHECK, 0u);

  // Files of the wrong content: each named by its key.
  struct TCase {
    std::string TTlsFiles::*File;
    fs::path Path;
    const char* Start;
  } wrong[] = {
      {&TTlsFiles::Certificate, FPki.Server().Key, "TlsCertificate '"},
      {&TTlsFiles::Key, FPki.Ca(), "TlsKey '"},
      {&TTlsFiles::ClientCa, FPki.Server().Key, "TlsClientCA '"},
      {&TTlsFiles::ClientCrl, FPki.Ca(), "TlsClientCRL '"},
  };
  for (const auto& c : wrong) {
    TTlsFiles bad = files;
    bad.*c.File = c.Path;
    EXPECT_EQ(LoadError(bad).rfind(c.Start + c.Path.string() + "': ", 0), 0u)
        << c.Start << ": " << LoadError(bad);
  }
}

// Each certificate and revocation list of the files is noted with its end,
// under the key of its file, for the warnings and the gauges.
TEST_F(TlsContextTest, EachCertificateAndListIsNotedWithItsEnd) {
  TTlsFiles files = ServerFiles();
  const fs::path chained = FDir.Path() / "chained.pem";
  WriteFile(chained, ReadFile(files.Certificate) + ReadFile(FPki.Ca()));
  files.Certificate = chained;
  files.ClientCa = FPki.Ca();
  files.ClientCrl = FPki.List("soon", {"-crlsec", "100"});
  const auto context = TTlsContext::Server(files);
  const std::int64_t now = std::time(nullptr);
  const std::string authority = "CN=upload test authority";
  const struct {
    TTlsLifetimeKind Kind;
    std::string Key, Path, Subject;
    std::int64_t Left;  // seconds from now
  } expected[] = {
      {TTlsLifetimeKind::ServerCertificate, "TlsCertificate", chained, "CN=localhost", 2 * 86400},
      {TTlsLifetimeKind::ServerCertificate, "TlsCertificate", chained, authority, 2 * 86400},
      {TTlsLifetimeKind::ClientAuthority, "TlsClientCA", FPki.Ca(), authority, 2 * 86400},
      {TTlsLifetimeKind::RevocationList, "TlsClientCRL", files.ClientCrl, authority, 100},
  };
  const auto& lifetimes = context->Lifetimes();
  ASSERT_EQ(lifetimes.size(), std::size(expected));
  for (std::size_t i = 0; i < lifetimes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lifetimes[i].Kind, expected[i].Kind);
    EXPECT_EQ(lifetimes[i].Key, expected[i].Key);
    EXPECT_EQ(lifetimes[i].Path, expected[i].Path);
    EXPECT_EQ(lifetimes[i].Subject, expected[i].Subject);
    // Made a moment ago, by the second.
    EXPECT_LE(lifetimes[i].End - now, expected[i].Left);
    EXPECT_GE(lifetimes[i].End - now, expected[i].Left - 120);
  }
}

TEST_F(TlsContextTest, AKeyOthersMayReadAndAnAuthorityThatIsNoneAreWarnedOf) {
  const TTlsFiles plain = ServerFiles();
  const auto leaf = FPki.Client("leaf", "leaf");
  struct TCase {
    const char* What;
    mode_t KeyMode;
    std::string ClientCa;
    std::vector<std::string> Warnings;
  } cases[] = {
      {"a key of its owner's", 0600, FPki.Ca(), {}},
      {"a key its group may read",
       0640,
       "",
       {"TlsKey '" + plain.Key +
        "': the private key's file has mode 0640: its group or everyone may read it (chmod "
        "600)"}},
      {"a key everyone may read",
       0604,
       "",
       {"TlsKey '" + plain.Key +
        "': the private key's file has mode 0604: its group or everyone may read it (chmod "
        "600)"}},
      {"a client certificate as the authority",
       0600,
       leaf.Cert.string(),
       {"TlsClientCA '" + leaf.Cert.string() +
        "': the certificate /CN=leaf is not a certificate authority (no basic constraints "
        "CA:TRUE): no client certificate verifies against it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_EQ(chmod(plain.Key.c_str(), c.KeyMode), 0);
    TTlsFiles files = plain;
    files.ClientCa = c.ClientCa;
    EXPECT_EQ(TTlsContext::Server(files)->Warnings(), c.Warnings);
  }
  // The package's way: a key of another owner (root's), of a group of the
  // server's (upload-server), which the server reads through that group.
  if (geteuid() != 0) GTEST_SKIP() << "giving the key another owner needs root";
  ASSERT_EQ(chown(plain.Key.c_str(), 65534, getegid()), 0);
  ASSERT_EQ(chmod(plain.Key.c_str(), 0640), 0);
  EXPECT_EQ(TTlsContext::Server(plain)->Warnings(), std::vector<std::string>{});
  ASSERT_EQ(chmod(plain.Key.c_str(), 0644), 0);
  EXPECT_EQ(TTlsContext::Server(plain)->Warnings(),
            std::vector<std::string>{"TlsKey '" + plain.Key +
                                     "': the private key's file has mode 0644: everyone may read "
                                     "it (chmod 640)"});
}

}  // namespace
}  // namespace upload
