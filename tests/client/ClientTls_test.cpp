// upload-client's TLS against the server's TLS port, in this process: uploads
// that arrive, resumption across a run, the server's certificate checked, and
// the wrong protocol on either port told by name. Certificates are made at
// run time (TestCertificates.h).
#include "client/ClientTls.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "client/TcpClientConnection.h"
#include "client/UploadRun.h"
#include "support/Files.h"
#include "support/LoggedServer.h"
#include "support/LoopbackClient.h"
#include "support/Requests.h"
#include "support/TestCertificates.h"
#include "upload/base/Fd.h"
#include "upload/guard/ClientLedger.h"
#include "upload/guard/ConnectionGuard.h"
#include "upload/metrics/Metrics.h"

namespace {

using namespace testing_support;
using namespace upload::client;

class ClientTls : public TLoggedServerTest {
 protected:
  void SetUp() override {
    TLoggedServerTest::SetUp();
    FPki = std::make_unique<TTestPki>(FDir.Path());
    FGuard = std::make_unique<upload::TConnectionGuard>(FEvents.get());
  }
  void TearDown() override {
    FServer.SetActive(false);
    TLoggedServerTest::TearDown();
  }
  // The server's pair with extra's client authorities and list.
  std::shared_ptr<const upload::TTlsContext> Context(const upload::TTlsFiles& extra) const {
    upload::TTlsFiles files = extra;
    files.Certificate = FPki->Server().Cert;
    files.Key = FPki->Server().Key;
    return upload::TTlsContext::Server(files);
  }
  void StartTls(const upload::TTlsFiles& extra = {}, std::vector<std::string> hook = {}) {
    FServer.SetTlsContext(Context(extra));
    FServer.SetTlsPort(0);
    FServer.SetGuard(FGuard.get());
    Start(std::move(hook));
  }
  void UploadSixFilesOfAwkwardSizes(bool perFile);
  TClientOptions Options(const std::vector<std::string>& files) {
    TClientOptions options;
    options.Port = static_cast<std::uint16_t>(FServer.BoundTlsPort());
    options.Tls = true;
    options.TlsFiles.Ca = FPki->Ca();
    options.TlsFiles.ServerName = "localhost";
    options.TlsSession = std::make_shared<TClientTls>(options.TlsFiles);
    options.Files = files;
    options.Quiet = true;
    return options;
  }

  std::unique_ptr<TTestPki> FPki;
  std::unique_ptr<upload::TConnectionGuard> FGuard;
};

// With the server's shared bounce areas (whole areas of decrypted records in
// one write) and without them (the connection's own, a piece at a time).
TEST_F(ClientTls, UploadsArriveWholeAndTheRunResumesItsSessions) {
  for (const std::size_t areas : {upload::TTcpServer::DefaultPipePoolSize(), std::size_t{0}}) {
    for (const bool perFile : {false, true}) {
      SCOPED_TRACE(std::to_string(areas) + " shared bounce areas" +
                   (perFile ? ", a connection per file" : ", many files on a connection"));
      FServer.SetActive(false);
      FServer.SetPipePoolSize(areas);
      for (const auto& entry : std::filesystem::directory_iterator(Root()))
        std::filesystem::remove_all(entry.path());
      UploadSixFilesOfAwkwardSizes(perFile);
    }
  }
}

// More jobs than the cap per address on the TLS port, where the server
// closes a connection before its handshake is done: the run goes on with as
// many connections as it has open, and every file arrives.
TEST_F(ClientTls, JobsBeyondTheCapPerAddressWaitForRoom) {
  upload::TGuardSettings guards;
  guards.MaxConnectionsPerAddress = 4;
  FGuard->Update(guards);
  StartTls();
  TTempDir source;
  std::vector<std::string> files;
  for (int i = 0; i < 60; ++i) {
    const auto path = source.Path() / ("f" + std::to_string(i));
    WriteFile(path, Pattern(20000, static_cast<unsigned>(i + 1)));
    files.push_back(path.string());
  }
  TClientOptions options = Options(files);
  options.Jobs = 10;
  TProgress progress(TProgressMode::Quiet, STDERR_FILENO);
  const TRunReport run = RunUploads(options, progress);
  for (const TFileReport& file : run.Files)
    EXPECT_TRUE(file.Ok) << file.Name << ": " << file.Result;
  for (const auto& file : files)
    EXPECT_EQ(ReadFile(Root() / std::filesystem::path(file).filename()), ReadFile(file)) << file;
}

// More jobs than MaxConnectionsPerClient for a named client: the server
// closes each one past it in order once its handshake has named it, as it
// closes a name it refuses; with others of the run served under the same
// name it is the cap, and every file arrives.
TEST_F(ClientTls, JobsBeyondTheCapPerClientWaitForRoom) {
  upload::TGuardSettings guards;
  guards.MaxConnectionsPerClient = 3;
  FGuard->Update(guards);
  upload::TTlsFiles clients;
  clients.ClientCa = FPki->Ca();
  StartTls(clients);
  upload::TClientLedger ledger;
  FServer.SetActive(false);
  upload::BindUploadHooks(FServer, FRoot, FReport.get(), &ledger);
  FServer.SetActive(true);
  const auto alice = FPki->Client("alice", "alice");
  TTempDir source;
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    const auto path = source.Path() / ("f" + std::to_string(i));
    WriteFile(path, Pattern(20000, static_cast<unsigned>(i + 1)));
    files.push_back(path.string());
  }
  TClientOptions options = Options(files);
  options.TlsFiles.Cert = alice.Cert;
  options.TlsFiles.Key = alice.Key;
  options.TlsSession = std::make_shared<TClientTls>(options.TlsFiles);
  options.Jobs = 8;
  options.Retries = 0;
  TProgress progress(TProgressMode::Quiet, STDERR_FILENO);
  const TRunReport run = RunUploads(options, progress);
  for (const TFileReport& file : run.Files)
    EXPECT_TRUE(file.Ok) << file.Name << ": " << file.Result;
  FServer.SetActive(false);  // before the ledger goes
}

// A stop with a drain time ends a TLS connection idle between requests at
// once, as on the plain port: its wait watches the drain too.
TEST_F(ClientTls, AStopEndsAnIdleTlsConnectionAtOnce) {
  FServer.SetDrainTimeout(std::chrono::seconds(10));
  StartTls();
  TClientTls tls({FPki->Ca(), "", "", "localhost"});
  TTcpClientConnection connection("127.0.0.1", static_cast<std::uint16_t>(FServer.BoundTlsPort()),
                                  &tls);
  upload::THeader ping;
  ping.Command = upload::cmdPing;
  connection.SendRequest(ping, nullptr);
  ASSERT_EQ(connection.ReadReply().Command, upload::rpPingAck);
  const auto start = std::chrono::steady_clock::now();
  FServer.SetActive(false);
  // Not the 2 s of silence, nor the drain's 10.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(connection.WaitForClose(1000), TClose::Orderly);
}

void ClientTls::UploadSixFilesOfAwkwardSizes(bool perFile) {
  StartTls();
  TTempDir source;
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i) {
    // Sizes around a record and a chunk, so that packets straddle records.
    const std::size_t sizes[] = {0, 1, 16384, 16385, 195000, 600001};
    const auto path = source.Path() / ("f" + std::to_string(i));
    WriteFile(path, Pattern(sizes[i], static_cast<unsigned>(i + 1)));
    files.push_back(path.string());
  }
  TClientOptions options = Options(files);
  options.Jobs = 2;
  options.ConnectionPerFile = perFile;
  TProgress progress(TProgressMode::Quiet, STDERR_FILENO);
  const TRunReport run = RunUploads(options, progress);
  ASSERT_TRUE(run.AllOk()) << run.Files[0].Result;
  for (const auto& file : files)
    EXPECT_EQ(ReadFile(Root() / std::filesystem::path(file).filename()), ReadFile(file)) << file;
  ASSERT_TRUE(run.Tls);
  EXPECT_EQ(run.Tls->Version, "TLSv1.3");
  EXPECT_FALSE(run.Tls->Cipher.empty());
  if (!perFile) {
    // Each job's connection carries every file it takes (a job that starts
    // after the other took every file opens none).
    EXPECT_GE(run.Tls->Connections, 1u);
    EXPECT_LE(run.Tls->Connections, options.Jobs);
  } else {
    EXPECT_EQ(run.Tls->Connections, files.size());
    // Each job may open its first connection and the one ahead of it before
    // any ticket has arrived (under load it does); every later one resumes.
    EXPECT_GE(run.Tls->Resumed, files.size() - 4);
  }
  EXPECT_NE(FormatSummary(run.Files, run.Seconds, {}, &*run.Tls).find("TLSv1.3"),
            std::string::npos);
}

TEST_F(ClientTls, ServerCertificateAndNameAreChecked) {
  StartTls();
  TTempDir other;
  TTestPki stranger(other.Path());
  struct TCase {
    const char* What;
    std::string Ca;
    std::string ServerName;
    const char* Message;
  } cases[] = {
      {"another authority", stranger.Ca(), "localhost", "unable to get local issuer certificate"},
      {"another name", FPki->Ca(), "upload.example", "hostname mismatch"},
      {"another address", FPki->Ca(), "127.0.0.9", "IP address mismatch"},
  };
  for (const auto& c : cases) {
    TClientTls tls({c.Ca, "", "", c.ServerName});
    try {
      TTcpClientConnection connection("127.0.0.1",
                                      static_cast<std::uint16_t>(FServer.BoundTlsPort()), &tls);
      ADD_FAILURE() << c.What << ": the handshake succeeded";
    } catch (const upload::TError& error) {
      EXPECT_NE(std::string(error.what()).find(c.Message), std::string::npos)
          << c.What << ": " << error.what();
    }
  }
  TClientTls tls({FPki->Ca(), "", "", "127.0.0.1"});
  EXPECT_NO_THROW(
      TTcpClientConnection("127.0.0.1", static_cast<std::uint16_t>(FServer.BoundTlsPort()), &tls));
}

TEST_F(ClientTls, TheWrongProtocolOnEitherPortIsToldByName) {
  StartTls();
  const auto failed = [](upload::TTlsFailure failure) {
    return upload::Metrics().TlsHandshakesFailed[static_cast<std::size_t>(failure)].Value();
  };
  const std::uint64_t plainBefore = failed(upload::TTlsFailure::Plain),
                      silentBefore = failed(upload::TTlsFailure::Silent),
                      timeoutBefore = failed(upload::TTlsFailure::Timeout),
                      doneBefore = upload::Metrics().TlsHandshakesDone[0].Value();
  {
    TClient plain(FServer.BoundTlsPort());
    ASSERT_TRUE(plain.Connected());
    plain.Send(Ping());
    EXPECT_TRUE(plain.ClosedByServer(5000));
  }
  EXPECT_NE(WaitForEvent("plain protocol bytes on the TLS port"), "");
  TClientTls tls({FPki->Ca(), "", "", "localhost"});
  EXPECT_THROW(
      TTcpClientConnection("127.0.0.1", static_cast<std::uint16_t>(FServer.BoundPort()), &tls),
      upload::TError);
  EXPECT_NE(WaitForEvent("a TLS handshake on the plain port"), "");
  // A client that opens the TLS port and says nothing, or stops inside its
  // hello, is ended after the time a peer may stay silent.
  {
    TClient silent(FServer.BoundTlsPort());
    TClient cut(FServer.BoundTlsPort());
    cut.SendBytes(std::string("\x16\x03\x01\x02\x00\x01", 6));
    EXPECT_TRUE(silent.ClosedByServer(6000));
    EXPECT_TRUE(cut.ClosedByServer(6000));
  }
  EXPECT_NE(WaitForEvent("no TLS handshake: the client sent nothing in time"), "");
  EXPECT_NE(WaitForEvent("the TLS handshake stalled"), "");
  // The port still serves.
  TClientTls good({FPki->Ca(), "", "", "localhost"});
  TTcpClientConnection connection("127.0.0.1", static_cast<std::uint16_t>(FServer.BoundTlsPort()),
                                  &good);
  upload::THeader ping;
  ping.Command = upload::cmdPing;
  connection.SendRequest(ping, nullptr);
  EXPECT_EQ(connection.ReadReply().Command, upload::rpPingAck);
  // Each counted by its reason; the TLS handshake on the plain port is none
  // of the TLS port's.
  EXPECT_EQ(failed(upload::TTlsFailure::Plain), plainBefore + 1);
  EXPECT_EQ(failed(upload::TTlsFailure::Silent), silentBefore + 1);
  EXPECT_EQ(failed(upload::TTlsFailure::Timeout), timeoutBefore + 1);
  EXPECT_EQ(upload::Metrics().TlsHandshakesDone[0].Value(), doneBefore + 1);
}

}  // namespace

namespace {

TEST_F(ClientTls, ClientCertificatesAreCheckedWhenAskedFor) {
  upload::TTlsFiles clients;
  clients.ClientCa = FPki->Ca();
  StartTls(clients);
  TTempDir other;
  TTestPki stranger(other.Path());
  const auto good = FPki->Client("alice", "alice", "DNS:alice.example");
  const auto expired = FPki->Client("old", "old", "", true);
  const auto untrusted = stranger.Client("mallory", "mallory");
  const auto overlong =
      FPki->Client("long", "long", "email:" + std::string(250, 'l') + "@x.example");
  // The expired one's validity ended the second it was made.
  const auto made = std::chrono::system_clock::now();
  while (std::chrono::system_clock::now() - made < std::chrono::milliseconds(2100))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto connect = [this](const std::string& cert, const std::string& key) {
    TClientTls tls({FPki->Ca(), cert, key, "localhost"});
    TTcpClientConnection connection("127.0.0.1", static_cast<std::uint16_t>(FServer.BoundTlsPort()),
                                    &tls);
    // In TLS 1.3 the server's verdict on the client comes after the client's
    // side of the handshake: the first reply tells it.
    upload::THeader ping;
    ping.Command = upload::cmdPing;
    connection.SendRequest(ping, nullptr);
    return connection.ReadReply().Command == upload::rpPingAck;
  };
  EXPECT_TRUE(connect(good.Cert, good.Key));
  struct TCase {
    const char* What;
    TCertificatePair Pair;
    const char* Event;
  } refused[] = {
      {"none", {}, "client certificate refused"},
      {"expired", expired, "client certificate refused: certificate has expired"},
      {"untrusted", untrusted, "client certificate refused: unable to get local issuer"},
      // Its name could not be kept whole: passing it over would name it otherwise.
      {"a name over 253 bytes", overlong, "client certificate refused: its name is longer"},
  };
  for (const auto& c : refused) {
    EXPECT_THROW(connect(c.Pair.Cert, c.Pair.Key), upload::TError) << c.What;
    EXPECT_NE(WaitForEvent(c.Event), "") << c.What;
  }
}

// A refused client is told why on both sides: upload-client in the words of
// the alert it was sent (or, for an orderly end before any reply, of its own
// certificate's name), the server's line with the certificate's subject and
// issuer beside the address, and the metrics by reason. An out-of-date
// revocation list makes the same alert as an expired certificate: the client
// whose certificate is still valid says where to look.
TEST_F(ClientTls, ARefusalIsToldInWordsOnBothSidesAndCountedByReason) {
  upload::TGuardSettings guards;
  guards.ClientFolders = true;
  FGuard->Update(guards);
  TTempDir other;
  TTestPki stranger(other.Path());
  const auto alice = FPki->Client("alice", "alice");
  const auto bob = FPki->Client("bob", "bob");
  const auto old = FPki->Client("old", "old", "", true);
  const auto smith = FPki->Client("smith", "Alice Smith");
  const auto mallory = stranger.Client("mallory", "mallory");
  upload::TTlsFiles revoking;
  revoking.ClientCa = FPki->Ca();
  revoking.ClientCrl = FPki->Revoke(bob);
  upload::TTlsFiles outdated = revoking;
  outdated.ClientCrl = FPki->List(
      "outdated", {"-crl_lastupdate", "20200101000000Z", "-crl_nextupdate", "20200102000000Z"});
  StartTls(revoking);
  // The expired one's validity ended the second it was made.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  using upload::TCertificateRefusal;
  const std::string issuer = ", issuer CN=upload test authority)";
  struct TCase {
    const char* What;
    const upload::TTlsFiles& Files;
    TCertificatePair Pair;
    std::string Client;  // in the file's result
    std::string Server;  // in the event log
    std::optional<TCertificateRefusal> Refusal;
  } cases[] = {
      {"revoked", revoking, bob, "refused the client certificate: revoked (--cert ",
       "client certificate refused: certificate revoked (subject CN=bob" + issuer,
       TCertificateRefusal::Revoked},
      {"expired", revoking, old, "refused the client certificate: expired (--cert ",
       "client certificate refused: certificate has expired (subject CN=old" + issuer,
       TCertificateRefusal::Expired},
      {"none",
       revoking,
       {},
       "requires a client certificate: give one with --cert and --key",
       "client certificate refused: peer did not return a certificate",
       TCertificateRefusal::Missing},
      {"another authority's", revoking, mallory,
       "refused the client certificate: its authority is not one the server trusts",
       "unable to get local issuer certificate (subject CN=mallory" + issuer,
       TCertificateRefusal::UnknownAuthority},
      {"the server's list out of date", outdated, alice, "but it is valid until 20",
       "client certificate refused: CRL has expired (subject CN=alice" + issuer +
           ": TlsClientCRL is past its next update, and every client certificate is "
           "refused",
       TCertificateRefusal::CrlExpired},
      {"a name that cannot be a folder", revoking, smith,
       "refused the client name 'Alice Smith' of --cert " + smith.Cert.string() +
           ": with ClientFolders=yes a client's name must be a folder name",
       "the client name Alice Smith cannot be a folder name (subject CN=Alice Smith" + issuer,
       std::nullopt},
  };
  TTempDir source;
  const auto path = source.Path() / "refused.txt";
  WriteFile(path, "refused");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    FServer.SetTlsContext(Context(c.Files));
    std::array<std::uint64_t, upload::kCertificateRefusals> before;
    for (std::size_t i = 0; i < before.size(); ++i)
      before[i] = upload::Metrics().TlsCertificatesRefused[i].Value();
    TClientOptions options = Options({path.string()});
    options.TlsFiles.Cert = c.Pair.Cert.string();
    options.TlsFiles.Key = c.Pair.Key.string();
    options.TlsSession = std::make_shared<TClientTls>(options.TlsFiles);
    TProgress progress(TProgressMode::Quiet, STDERR_FILENO);
    const TRunReport run = RunUploads(options, progress);
    ASSERT_FALSE(run.AllOk());
    EXPECT_NE(run.Files[0].Result.find(c.Client), std::string::npos) << run.Files[0].Result;
    EXPECT_NE(WaitForEvent(c.Server), "");
    for (std::size_t i = 0; i < before.size(); ++i)
      EXPECT_EQ(upload::Metrics().TlsCertificatesRefused[i].Value() - before[i],
                c.Refusal && i == static_cast<std::size_t>(*c.Refusal) ? 1u : 0u)
          << upload::CertificateRefusalLabel(static_cast<TCertificateRefusal>(i));
  }
  EXPECT_FALSE(fs::exists(Root() / "refused.txt"));
}

}  // namespace

namespace {

// Each named client's uploads land in a folder of its own, and its name is in
// the transfer log, the event log and the hook's environment.
TEST_F(ClientTls, NamedClientsUploadIntoTheirOwnFolders) {
  upload::TGuardSettings guards;
  guards.ClientFolders = true;
  FGuard->Update(guards);
  upload::TTlsFiles clients;
  clients.ClientCa = FPki->Ca();
  const fs::path names = FDir.Path() / "names";
  WriteFile(FDir.Path() / "hook.sh",
            "#!/bin/sh\nprintf '%s\\n' \"$UPLOAD_CLIENT_NAME\" >> '" + names.string() + "'\n");
  fs::permissions(FDir.Path() / "hook.sh", fs::perms::owner_all);
  StartTls(clients, {(FDir.Path() / "hook.sh").string()});
  struct TCase {
    TCertificatePair Pair;
    const char* Folder;  // empty: refused
  } cases[] = {
      {FPki->Client("alice", "alice", "DNS:alice.example"), "alice.example"},
      {FPki->Client("bob", "bob", "email:bob@example.com"), "bob@example.com"},
      {FPki->Client("smith", "Alice Smith"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Pair.Cert.string());
    TTempDir source;
    // The same relative path for every client, each with its own bytes.
    const auto path = source.Path() / "same.txt";
    WriteFile(path, Pattern(70000, static_cast<unsigned>(c.Pair.Cert.string().size())));
    TClientOptions options = Options({path.string()});
    options.TlsFiles.Cert = c.Pair.Cert.string();
    options.TlsFiles.Key = c.Pair.Key.string();
    options.TlsSession = std::make_shared<TClientTls>(options.TlsFiles);
    TProgress progress(TProgressMode::Quiet, STDERR_FILENO);
    const TRunReport run = RunUploads(options, progress);
    if (*c.Folder) {
      // The server's side of a refusal, in its event lines.
      ASSERT_TRUE(run.AllOk()) << run.Files[0].Result << "\n" << ReadFile(EventPath());
      EXPECT_EQ(ReadFile(Root() / c.Folder / "same.txt"), ReadFile(path));
    } else {
      EXPECT_FALSE(run.AllOk());
      EXPECT_NE(WaitForEvent("the client name Alice Smith cannot be a folder name"), "")
          << ReadFile(EventPath());
    }
  }
  EXPECT_FALSE(fs::exists(Root() / "same.txt"));
  EXPECT_FALSE(fs::exists(Root() / "Alice Smith"));
  const auto lines = WaitForLines(TransferPath(), 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" /alice.example/same.txt b _ i r alice.example upload 0 * c"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" /bob@example.com/same.txt b _ i r bob@example.com upload 0 * c"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(WaitForEvent("(alice.example), 70000 bytes received"), "");
  auto hooked = WaitForLines(names, 2);
  std::sort(hooked.begin(), hooked.end());
  EXPECT_EQ(hooked, (std::vector<std::string>{"alice.example", "bob@example.com"}));
}

// With the plain port closed, a client without a name has no folder to go
// to: it is refused rather than given the root.
TEST_F(ClientTls, WhereOnlyNamedClientsAreServedOneWithoutANameIsRefused) {
  upload::TGuardSettings guards;
  guards.ClientFolders = true;
  guards.NamedOnly = true;
  FGuard->Update(guards);
  StartTls();
  TClientTls tls({FPki->Ca(), "", "", "localhost"});
  TTcpClientConnection connection("127.0.0.1", static_cast<std::uint16_t>(FServer.BoundTlsPort()),
                                  &tls);
  upload::THeader ping;
  ping.Command = upload::cmdPing;
  EXPECT_THROW(
      {
        connection.SendRequest(ping, nullptr);
        connection.ReadReply();
      },
      upload::TError);
  EXPECT_NE(WaitForEvent("refused: no client name"), "");
}

// A subjectAltName of one name as DER (tag 0x82 a DNS name, 0x81 an e-mail
// address), for bytes that openssl's text form of a name cannot hold.
std::string DerSan(unsigned char tag, std::string_view name) {
  const std::string der = std::string{'\x30', static_cast<char>(name.size() + 2),
                                      static_cast<char>(tag), static_cast<char>(name.size())} +
                          std::string(name);
  std::string text = "DER";
  for (const char c : der) {
    char hex[4];
    std::snprintf(hex, sizeof hex, ":%02X", static_cast<unsigned char>(c));
    text += hex;
  }
  return text;
}

// A name with a control byte is no identity, with or without ClientFolders:
// cut at its NUL for the hook, bob\0.evil.example would be bob; a newline
// or ESC would reach the hook's environment raw. The connection is refused
// with its own reason, and no upload or hook names anyone.
TEST_F(ClientTls, ACertificateNameWithAControlByteIsNoIdentity) {
  upload::TTlsFiles clients;
  clients.ClientCa = FPki->Ca();
  const fs::path names = FDir.Path() / "names";
  WriteFile(FDir.Path() / "hook.sh",
            "#!/bin/sh\nprintf '%s\\n' \"$UPLOAD_CLIENT_NAME\" >> '" + names.string() + "'\n");
  fs::permissions(FDir.Path() / "hook.sh", fs::perms::owner_all);
  StartTls(clients, {(FDir.Path() / "hook.sh").string()});
  struct TCase {
    TCertificatePair Pair;
    const char* Event;  // null: served
  } cases[] = {
      {FPki->Client("nul", "nul", DerSan(0x82, std::string("bob\0.evil.example", 17))),
       "its name 'bob\\x00.evil.example' holds a control byte"},
      {FPki->Client("esc", "esc", DerSan(0x81, "\x1b[31mbob@example.com")),
       "its name '\\x1b[31mbob@example.com' holds a control byte"},
      {FPki->Client("newline", "bob\nUPLOAD_CLIENT_NAME=root"),
       "its name 'bob\\x0aUPLOAD_CLIENT_NAME=root' holds a control byte"},
      {FPki->Client("carol", "carol"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Pair.Cert.string());
    TTempDir source;
    const auto path = source.Path() / (c.Pair.Cert.stem().string() + ".txt");
    WriteFile(path, "named");
    TClientOptions options = Options({path.string()});
    options.TlsFiles.Cert = c.Pair.Cert.string();
    options.TlsFiles.Key = c.Pair.Key.string();
    options.TlsSession = std::make_shared<TClientTls>(options.TlsFiles);
    TProgress progress(TProgressMode::Quiet, STDERR_FILENO);
    const TRunReport run = RunUploads(options, progress);
    EXPECT_EQ(run.AllOk(), c.Event == nullptr) << run.Files[0].Result;
    EXPECT_EQ(fs::exists(Root() / path.filename()), c.Event == nullptr);
    if (c.Event) {
      const std::string reason = std::string("client certificate refused: ") + c.Event;
      EXPECT_NE(WaitForEvent("connection ended, " + reason), "");
    }
  }
  // Only the one good name reached the hook.
  EXPECT_EQ(WaitForLines(names, 1), std::vector<std::string>{"carol"});
}

}  // namespace

namespace {

// A TLS session to the TLS port made by hand, for what upload-client never
// does: renegotiate, close without close_notify, or offer other key exchange
// groups (groups: OpenSSL's list; null: the client's). Its reads wait at most 5 s.
class TRawTls {
 public:
  TRawTls(int port, const TClientTls& tls, bool tls12, const char* groups = nullptr) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval wait{5, 0};
    setsockopt(FFd.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (connect(FFd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw upload::TError("connect");
    FSsl = tls.NewSession(FFd.Get());
    if (tls12) SSL_set_max_proto_version(Ssl(), TLS1_2_VERSION);
    if ((groups && SSL_set1_groups_list(Ssl(), groups) != 1) || SSL_connect(Ssl()) != 1)
      throw upload::TError("handshake");
  }
  // No SSL_shutdown: the socket closes without close_notify.
  TRawTls(const TRawTls&) = delete;
  TRawTls& operator=(const TRawTls&) = delete;

  void Send(const std::string& bytes) {
    ASSERT_EQ(SSL_write(Ssl(), bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }
  // The next reply's code, or 0 when none came.
  std::uint16_t Reply(upload::THeader* header = nullptr) {
    std::uint8_t bytes[upload::kHeaderSize];
    for (std::size_t got = 0; got < sizeof bytes;) {
      const int n = SSL_read(Ssl(), bytes + got, static_cast<int>(sizeof bytes - got));
      if (n <= 0) return 0;
      got += static_cast<std::size_t>(n);
    }
    const upload::THeader decoded = upload::THeader::Decode(bytes);
    if (header) *header = decoded;
    return decoded.Command;
  }
  ssl_st* Ssl() const { return FSsl.get(); }

 private:
  upload::TFd FFd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  upload::TSslHandle FSsl;
};

// A client that tries to renegotiate, or that closes inside a chunk without
// close_notify, ends its upload as a plain client that goes away does: the
// bytes that arrived stay, the event log tells it, and the upload continues
// from there on a new connection.
TEST_F(ClientTls, RenegotiationAndACloseWithoutCloseNotifyLeaveTheBytesWritten) {
  StartTls();
  TClientTls tls({FPki->Ca(), "", "", "localhost"});
  const std::string data = Pattern(100000, 9);
  const struct {
    const char* Name;
    bool Renegotiate;
    std::size_t Kept;
  } cases[] = {{"cut.bin", false, 80000}, {"renegotiated.bin", true, 60000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A client that vanishes is one that disconnected, as on the plain port;
    // a refused renegotiation is a failure.
    const auto end = c.Renegotiate ? upload::TUploadEnd::Failed : upload::TUploadEnd::Disconnected;
    const std::uint64_t before =
        upload::Metrics().UploadsIncomplete[static_cast<std::size_t>(end)].Value();
    {
      TRawTls raw(FServer.BoundTlsPort(), tls, c.Renegotiate);
      raw.Send(BeginFile(c.Name, 100000).Bytes());
      ASSERT_EQ(raw.Reply(), upload::rpFileReady);
      raw.Send(NextChunk(0, 2).Bytes());
      ASSERT_EQ(raw.Reply(), upload::rpSendChunk);
      raw.Send(Chunk(1, 2, data.substr(0, 60000)).Bytes());
      ASSERT_EQ(raw.Reply(), upload::rpSendChunk);
      if (c.Renegotiate) {
        // Refused with a no_renegotiation alert, which ends the client's handshake.
        ASSERT_EQ(SSL_renegotiate(raw.Ssl()), 1);
        EXPECT_NE(SSL_do_handshake(raw.Ssl()), 1);
      } else {
        // The second chunk's header and a third of its bytes, then the socket closes.
        raw.Send(Chunk(2, 2, data.substr(60000)).Bytes().substr(0, upload::kHeaderSize + 20000));
      }
    }
    EXPECT_NE(WaitForEvent("upload incomplete: " + (Root() / c.Name).string()), "");
    EXPECT_EQ(upload::Metrics().UploadsIncomplete[static_cast<std::size_t>(end)].Value(),
              before + 1);
    EXPECT_EQ(ReadFile(Root() / c.Name), data.substr(0, c.Kept));
    TRawTls again(FServer.BoundTlsPort(), tls, false);
    again.Send(BeginFile(c.Name, 100000).Bytes());
    upload::THeader ready;
    ASSERT_EQ(again.Reply(&ready), upload::rpFileReady);
    EXPECT_EQ(ready.Param1, c.Kept);
  }
}

// The key exchange is the profile's, X25519 first, whatever this machine's
// OpenSSL configuration prefers (it may put P-384 first, which costs a
// resumed handshake a millisecond on each side); a client that offers only
// groups outside the profile is refused.
TEST_F(ClientTls, TheKeyExchangeGroupsAreTheProfilesWhateverTheSystemPrefers) {
  StartTls();
  TClientTls tls({FPki->Ca(), "", "", "localhost"});
  for (const bool tls12 : {false, true}) {
    TRawTls raw(FServer.BoundTlsPort(), tls, tls12);
    EXPECT_EQ(SSL_get_negotiated_group(raw.Ssl()), NID_X25519) << (tls12 ? "TLS 1.2" : "TLS 1.3");
  }
  EXPECT_NO_THROW(TRawTls(FServer.BoundTlsPort(), tls, false, "P-256"));
  EXPECT_THROW(TRawTls(FServer.BoundTlsPort(), tls, false, "P-521:X448"), upload::TError);
  EXPECT_NE(WaitForEvent("TLS handshake failed"), "");
}

}  // namespace
