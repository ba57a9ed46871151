// upload-serverd as a process: start, serve, stop, and its failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "support/Files.h"
#include "support/LoopbackClient.h"
#include "support/Ports.h"
#include "support/Process.h"
#include "support/Requests.h"
#include "support/TestCertificates.h"
#include "support/Wait.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// A service manager's notification socket, as systemd opens one for a
// Type=notify service: a datagram socket, here in a temporary folder.
class TNotifySocket {
 public:
  // The socket is bound here, before a test starts a server, so a message sent before the test
  // calls Next waits in the socket's queue. SOCK_CLOEXEC keeps the descriptor out of the server
  // process that the test starts later.
  explicit TNotifySocket(const fs::path& path)
      : FSocket(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to fit sun_path with its end byte, 108 bytes on Linux. snprintf cuts a longer
    // one, and the server would then look for a name that was not bound.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // EXPECT and not ASSERT, since gtest's ASSERT macros return from the function they stand in
    // and cannot be used in a constructor.
    EXPECT_EQ(bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~TNotifySocket() { close(FSocket); }

  // The next message, waiting at most timeout; empty when none came.
  std::string Next(std::chrono::milliseconds timeout = 5000ms) {
    // poll gives 0 when the time runs out and -1 on an error, and both come back as an empty
    // string. A test can therefore check that nothing was sent by comparing with "".
    pollfd entry{FSocket, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return {};
    char buffer[4096];
    // On a datagram socket one recv takes one whole message, so READY=1 and the STATUS line sent
    // with it arrive as one string. A message above 4096 bytes would be cut.
    const ssize_t n = recv(FSocket, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int FSocket;
};

// Uploads name holding the two bytes "ok" over a connection of its own and
// waits for the server's close, checking each reply.
void UploadOk(int port, const std::string& name) {
  // The file is announced with 2 bytes and sent as chunk 1 of 1, so the reply to that chunk is
  // rpAllReceived and not rpSendChunk. The checks are EXPECTs, so a failure here is recorded and
  // the calling test goes on.
  TClient client(port);
  EXPECT_EQ(client.Expect(BeginFile(name, 2)).Header.Command, rpFileReady) << name;
  EXPECT_EQ(client.Expect(Chunk(1, 1, "ok")).Header.Command, rpAllReceived) << name;
  client.Send(EndFile());
  EXPECT_TRUE(client.ClosedByServer()) << name;
}

// gtest makes a new fixture for each test, so each gets a folder of its own. Config() gives a path
// in it and creates nothing: a test that does not write the file starts the server with a --config
// that does not exist yet.
class ServerMainTest : public ::testing::Test {
 protected:
  std::string Config() const { return (FDir.Path() / "config.ini").string(); }
  TTempDir FDir;
};

TEST_F(ServerMainTest, ServesUploadsAndStopsCleanlyOnSigterm) {
  const fs::path root = FDir.Path() / "files";
  TServerd server({"--config", Config(), "--port", "0", "--root", root.string()});
  const int port = server.Port();
  ASSERT_GT(port, 0);
  const std::string data = Pattern(400000);
  {
    // The block ends this connection before the stop is tested, which leaves the idle one below as
    // the open connection when SIGTERM arrives.
    TClient client(port);
    ASSERT_EQ(client.Expect(MakeDir("C:\\in\\")).Header.Command, rpDirReady);
    ASSERT_EQ(client.Expect(BeginFile("a.bin", 400000)).Header.Command, rpFileReady);
    ASSERT_EQ(client.Expect(Chunk(1, 3, data.substr(0, 195000))).Header.Command, rpSendChunk);
    ASSERT_EQ(client.Expect(Chunk(2, 3, data.substr(195000, 195000))).Header.Command, rpSendChunk);
    ASSERT_EQ(client.Expect(Chunk(3, 3, data.substr(390000))).Header.Command, rpAllReceived);
    client.Send(EndFile());
    ASSERT_TRUE(client.ClosedByServer());
  }
  EXPECT_EQ(ReadFile(root / "C" / "in" / "a.bin"), data);

  TClient idle(port);  // an open connection does not hold up the stop
  server.Process().Signal(SIGTERM);
  EXPECT_EQ(server.Process().Wait(), 0);
  EXPECT_TRUE(idle.ClosedByServer(1000));
  EXPECT_FALSE(fs::exists(Config()));  // the headless server writes no settings
}

// SIGTERM lets a chunk under way be answered (the server goes on serving it
// meanwhile); a second SIGTERM ends every connection at once.
TEST_F(ServerMainTest, ASecondSigtermEndsTheStopsGraceAtOnce) {
  // Silence would end the connection only after 5 s.
  WriteFile(Config(), "[ServerConfig]\nIdleTimeout=5s\n");
  const fs::path root = FDir.Path() / "files";
  TServerd server({"--config", Config(), "--port", "0", "--root", root.string()});
  const int port = server.Port();
  ASSERT_GT(port, 0);
  TClient sending(port);
  ASSERT_EQ(sending.Expect(BeginFile("a.bin", 8)).Header.Command, rpFileReady);
  // The two bytes of "abcd" that are held back leave the server in the middle of chunk 1 of 2. The
  // cut at 34 takes the 32 bytes of the header and "ab".
  sending.SendBytes(Chunk(1, 2, "abcd").Bytes().substr(0, 34));  // its header and 2 bytes
  // The signal must not come before the server has taken the half chunk, and a file of 2 bytes
  // shows that it has. exists is asked first because file_size throws when there is no file.
  ASSERT_TRUE(
      WaitUntil([&] { return fs::exists(root / "a.bin") && fs::file_size(root / "a.bin") == 2; }));
  server.Process().Signal(SIGTERM);
  // The second SIGTERM has to wait until the first was handled. Signals of this kind do not queue,
  // so two sent close together could reach the server as one.
  EXPECT_TRUE(server.Process().WaitForErr("stopping: no new connections; 1 open ones"));
  // Wait with a limit gives no value while the process still runs, so false here means that the
  // server is still waiting for the rest of the chunk.
  EXPECT_FALSE(server.Process().Wait(500ms));  // its chunk may still come
  const auto second = std::chrono::steady_clock::now();
  server.Process().Signal(SIGTERM);
  EXPECT_EQ(server.Process().Wait(3000ms), 0);
  // The bound of 2.5 s lies well below the IdleTimeout of 5 s set above. An end within it comes
  // from the second signal and not from the silence of the connection.
  EXPECT_LT(std::chrono::steady_clock::now() - second, 2500ms);
  EXPECT_FALSE(sending.Read(500));
}

// No --root is given, so the root is the UploadRoot of the file, and the upload is expected below
// the folder that holds config.ini. The name is sent as the UTF-8 bytes C3 A9 for each é, which
// CodePage=UTF-8 has to carry unchanged to the file's name. The stop is by SIGINT here, which must
// end in exit 0 as SIGTERM does.
TEST_F(ServerMainTest, ReadsItsSettingsFile) {
  WriteFile(Config(), "[ServerConfig]\nUploadRoot=relative/root\nCodePage=UTF-8\n");
  TServerd server({"--config", Config(), "--port", "0"});
  const int port = server.Port();
  ASSERT_GT(port, 0);
  UploadOk(port, "\xC3\xA9t\xC3\xA9.txt");
  EXPECT_EQ(ReadFile(FDir.Path() / "relative" / "root" / "été.txt"), "ok");
  server.Process().Signal(SIGINT);
  EXPECT_EQ(server.Process().Wait(), 0);
}

TEST_F(ServerMainTest, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  const fs::path notify = FDir.Path() / "notify";
  TNotifySocket manager(notify);
  // The server inherits the variable from the test's own environment, so it is set just before the
  // start and removed right after. Left in place, it would reach the servers that later tests in
  // this process start.
  setenv("NOTIFY_SOCKET", notify.c_str(), 1);
  TServerd server({"--config", Config(), "--port", "0", "--root", (FDir.Path() / "r").string()});
  unsetenv("NOTIFY_SOCKET");
  const int port = server.Port();
  ASSERT_GT(port, 0);
  // The port is known from the server's listening line, read first, because --port 0 lets the
  // system choose it. The notice must name that chosen port and not 0.
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=listening on 0.0.0.0:" + std::to_string(port));
  {
    TClient client(port);
    EXPECT_EQ(client.Expect(Ping()).Header.Command, rpPingAck);
  }
  // Next returns "" after 200 ms without a message. This wait also makes sure that the next
  // message read below belongs to the stop.
  EXPECT_EQ(manager.Next(200ms), "");  // serving sends nothing
  server.Process().Signal(SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  EXPECT_EQ(server.Process().Wait(), 0);

  // A manager that cannot be told would wait for READY=1 in vain: the start fails.
  setenv("NOTIFY_SOCKET", (FDir.Path() / "missing").c_str(), 1);
  // No socket is bound at the path "missing", so sending the notice fails. The server then ends
  // with exit 1, although its port and root are in order.
  TServerd orphan({"--config", Config(), "--port", "0", "--root", (FDir.Path() / "r").string()});
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(orphan.Process().Wait(), 1);
  EXPECT_NE(orphan.Process().Err().find("sd_notify READY=1"), std::string::npos);
}

TEST_F(ServerMainTest, StartFailuresExitWithAMessage) {
  // This server stays up through the whole loop, because the "port in use" case needs its port
  // taken. It is stopped after the loop, where exit 0 shows that the failed starts beside it did
  // it no harm.
  TServerd first({"--config", Config(), "--port", "0", "--root", (FDir.Path() / "r").string()});
  const int port = first.Port();
  ASSERT_GT(port, 0);

  // Settings is the whole content of config.ini for the case, and Args follows --config on the
  // command line. Exit is 1 when the start itself fails and 2 when the command line is refused: a
  // port that is no number gives 1 from ServerPort in the file but 2 from --port.
  struct TFailure {
    const char* Label;
    std::string Settings;
    std::vector<std::string> Args;
    int Exit;
    const char* Message;
  };
  const TFailure failures[] = {
      {"port in use",
       "",
       {"--port", std::to_string(port)},
       1,
       "Could not bind socket. Address and port are already in use."},
      {"unknown code page", "[ServerConfig]\nCodePage=KOI9\n", {"--port", "0"}, 1, "CodePage"},
      {"port that is no number",
       "[ServerConfig]\nServerPort=6o6\n",
       {},
       1,
       "'6o6' is not a valid integer value"},
      {"root that cannot be made",
       "[ServerConfig]\nUploadRoot=config.ini/sub\n",
       {"--port", "0"},
       1,
       "UploadRoot"},
      {"unknown log level",
       "[ServerConfig]\nLogLevel=loud\n",
       {"--port", "0"},
       1,
       "LogLevel 'loud'"},
      {"transfer log that cannot be opened",
       "[ServerConfig]\nTransferLog=no/such/folder/xferlog\n",
       {"--port", "0"},
       1,
       "TransferLog"},
      {"size that is no size",
       "[ServerConfig]\nMaxFileSize=10Q\n",
       {"--port", "0"},
       1,
       "MaxFileSize '10Q'"},
      {"list entry that is no prefix",
       "[ServerConfig]\nDenyFrom=10.0.0.0/8, 10.1/16\n",
       {"--port", "0"},
       1,
       "DenyFrom '10.0.0.0/8, 10.1/16'"},
      {"listen address that is no address",
       "[ServerConfig]\nListenAddress=any\n",
       {"--port", "0"},
       1,
       "ListenAddress 'any'"},
      {"unknown option", "", {"--verbose"}, 2, "verbose"},
      {"port that is no number", "", {"--port", "x"}, 2, "port"},
  };
  for (const auto& failure : failures) {
    // The label is added to the report of a failed check in this round, since the cases share the
    // same lines of code.
    SCOPED_TRACE(failure.Label);
    WriteFile(Config(), failure.Settings);
    std::vector<std::string> args = {"--config", Config()};
    args.insert(args.end(), failure.Args.begin(), failure.Args.end());
    TServerd process(args);
    EXPECT_EQ(process.Process().Wait(), failure.Exit);
    EXPECT_NE(process.Process().Err().find(failure.Message), std::string::npos);
  }
  first.Process().Signal(SIGTERM);
  EXPECT_EQ(first.Process().Wait(), 0);
}

// upload-serverd as a service's user: as nobody when the tests run as root,
// for whom every folder is writable.
TProcess AsServiceUser(std::vector<std::string> args) {
  // Root passes the permission checks on folders, so a locked folder would not stop it and the
  // tests that expect "Permission denied" would fail. setpriv changes the user and group and then
  // replaces itself with the server, so signals sent to the process and its exit status are the
  // server's own.
  if (geteuid() != 0) return TProcess(ServerdProgram(), args);
  args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", ServerdProgram()});
  return TProcess("/usr/bin/setpriv", args);
}

TProcess CheckConfig(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--check-config"};
  all.insert(all.end(), args.begin(), args.end());
  return AsServiceUser(all);
}

// A folder its owner may write and others not: for nobody, or for this user
// when it is not root.
fs::path LockedFolder(const fs::path& path) {
  // The mode is set in a second step, since the umask could take bits from the one given at
  // creation. The result is 0755: run as root, the folder belongs to root and shuts nobody out of
  // writing.
  fs::create_directory(path);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // Without root the tests' user owns the folder and is also the server's user, so 0755 would
  // still let it write. Taking the owner's write bit leaves 0555.
  if (geteuid() != 0) fs::permissions(path, fs::perms::owner_write, fs::perm_options::remove);
  return path;
}

TEST_F(ServerMainTest, ARootItCannotWriteStopsTheStartWithTheRealError) {
  fs::permissions(FDir.Path(), fs::perms::all);  // for nobody
  const fs::path locked = LockedFolder(FDir.Path() / "locked");
  // The folder exists and can be read, so a test for its presence would pass. The start fails
  // because the server tries to create a file in it, and the message has to carry the system's
  // reason for that failure.
  TProcess server = AsServiceUser({"--config", Config(), "--port", "0", "--root", locked.string()});
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_EQ(server.Out(), "");  // never listening
  EXPECT_NE(server.Err().find("error: cannot start: UploadRoot '" + locked.string() +
                              "' cannot take uploads: create a file in " + locked.string() +
                              ": Permission denied"),
            std::string::npos)
      << server.Err();
}

TEST_F(ServerMainTest, CheckConfigNamesEachProblemWithItsLineAndChangesNothing) {
  fs::permissions(FDir.Path(), fs::perms::all);  // for nobody
  const fs::path locked = LockedFolder(FDir.Path() / "locked");
  ASSERT_EQ(mkfifo((FDir.Path() / "fifo").c_str(), 0666), 0);
  // Three cases below use this file: as a hook by its full path, which fails for the missing
  // execute bit; as a bare name, which is looked up in PATH and not in the folder of config.ini;
  // and as an UploadRoot, which fails because it is no folder.
  WriteFile(FDir.Path() / "hook.sh", "#!/bin/sh\n");  // 0644: not executable

  struct TCase {
    const char* Label;
    std::string Settings;
    std::vector<std::string> Expected;  // each on a line of standard error; none: ok
  };
  const TCase cases[] = {
      {"good, nothing made yet",
       "[ServerConfig]\nUploadRoot=new/root\nTransferLog=xferlog\nUploadHook=/bin/true\n"
       "UploadHookFailures=failures\nMaxFileSize=4G\nPartialUploads=hidden\nPartialExpiry=7d\n",
       {}},
      {"partial settings that do not fit",
       "[ServerConfig]\nPartialUploads=hide\nPartialExpiry=7d\n",
       {"config.ini:2: PartialUploads: PartialUploads 'hide': not in-place or hidden",
        "config.ini:3: PartialExpiry: PartialExpiry '7d' needs PartialUploads=hidden"}},
      {"value that does not parse",
       "[ServerConfig]\n; sizes\n\nMaxFileSize=4GB\n",
       {"config.ini:4: MaxFileSize: MaxFileSize '4GB'"}},
      {"root not writable",
       "[ServerConfig]\nUploadRoot=locked\n",
       {"config.ini:2: UploadRoot: UploadRoot 'locked': create a file in " + locked.string() +
        ": Permission denied"}},
      {"transfer log a FIFO",
       "[ServerConfig]\nTransferLog=fifo\n",
       {"config.ini:2: TransferLog: TransferLog 'fifo': " + (FDir.Path() / "fifo").string() +
        " is not a regular file"}},
      {"failures file a FIFO",
       "[ServerConfig]\nUploadHookFailures=fifo\n",
       {"config.ini:2: UploadHookFailures: UploadHookFailures 'fifo'"}},
      {"hook not found in PATH",
       "[ServerConfig]\nUploadHook=hook.sh x\n",
       {"UploadHook 'hook.sh x': hook.sh is not an executable file"}},
      {"hook not executable, by path",
       "[ServerConfig]\nUploadHook=" + (FDir.Path() / "hook.sh").string() + "\n",
       {"config.ini:2: UploadHook: UploadHook '", "hook.sh: Permission denied"}},
      {"every problem, not the first only",
       "[ServerConfig]\nCodePage=KOI9\nLogLevel=loud\nServerPort=70000\n",
       {"config.ini:2: CodePage: Unknown CodePage 'KOI9'", "config.ini:3: LogLevel",
        "config.ini:4: ServerPort: ServerPort '70000' is outside 0 to 65535"}},
      {"durability that is neither",
       "[ServerConfig]\n\nDurability=bogus\n",
       {"config.ini:3: Durability: Durability 'bogus': not sync or none"}},
      {"root a regular file",
       "[ServerConfig]\nUploadRoot=hook.sh\n",
       {"config.ini:2: UploadRoot: UploadRoot 'hook.sh': " + (FDir.Path() / "hook.sh").string() +
        " is not a folder"}},
      {"a misspelt key",
       "[ServerConfig]\nMaxFileSize=4G\nClientFolder=yes\n",
       {"config.ini:3: ClientFolder: unknown key (did you mean ClientFolders?)"}},
      {"a section that holds no settings",
       "[ServerConfig]\nMaxFileSize=4G\n[Server]\nServerPort=1\n",
       {"config.ini:3: [Server]: unknown section: the settings are read from [ServerConfig] only"}},
      {"a key given twice",
       "[ServerConfig]\nServerPort=1\nCodePage=GBK\nServerPort=2\n",
       {"config.ini:4: ServerPort: ServerPort is given twice, on lines 2 and 4"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    WriteFile(Config(), c.Settings);
    TProcess check = CheckConfig({"--config", Config()});
    // An empty Expected stands for a good file, which gives exit 0. A case with texts expects exit
    // 1, whether it lists one problem or several.
    EXPECT_EQ(check.Wait(), c.Expected.empty() ? 0 : 1);
    if (c.Expected.empty()) {
      EXPECT_EQ(check.Out(), "configuration ok\n") << check.Err();
    }
    for (const std::string& text : c.Expected)
      EXPECT_NE(check.Err().find(text), std::string::npos) << text << "\n" << check.Err();
  }
  // Nothing was made, nothing listened.
  EXPECT_FALSE(fs::exists(FDir.Path() / "new"));
  // The first case names xferlog, failures and new/root, and none of them existed before. The
  // check has to find that they could be made and still leave the folder as it was.
  EXPECT_FALSE(fs::exists(FDir.Path() / "xferlog"));
  EXPECT_FALSE(fs::exists(FDir.Path() / "failures"));
  EXPECT_TRUE(fs::is_empty(locked));
}

// Settings that --check-config once passed and a start then refused (the unit
// checks before every start and reload): each is refused by both, under its
// key, and the start never listens.
TEST_F(ServerMainTest, WhatAStartRefusesTheCheckRefusesToo) {
  const TTestPki pki(FDir.Path());
  WriteFile(FDir.Path() / "afile", "x");
  fs::create_directories(FDir.Path() / "up");
  WriteFile(FDir.Path() / "up" / ".partial", "x");
  // Both ports are chosen beforehand because the cases write the same number under two keys. Port
  // 0 could not show such a clash, since the system picks a different port for each 0.
  const std::string port = std::to_string(FreePort()), other = std::to_string(FreePort());
  const std::string tls = "TlsCertificate=" + pki.Server().Cert.string() +
                          "\nTlsKey=" + pki.Server().Key.string() + "\n";
  const struct {
    const char* Label;
    std::string Settings;  // after [ServerConfig]
    const char* Key;
    int Line;  // 0: on no line
  } cases[] = {
      {"root a regular file", "ServerPort=0\nUploadRoot=afile\n", "UploadRoot", 3},
      {"staging folder a regular file", "ServerPort=0\nUploadRoot=up\nPartialUploads=hidden\n",
       "PartialFolder", 0},
      {"TLS port on the plain port", "ServerPort=" + port + "\nTlsPort=" + port + "\n" + tls,
       "TlsPort", 3},
      {"metrics on the plain port",
       "ServerPort=" + port + "\nMetricsListen=127.0.0.1:" + port + "\n", "MetricsListen", 3},
      {"metrics on the TLS port",
       "ServerPort=" + port + "\nTlsPort=" + other + "\n" + tls +
           "MetricsListen=127.0.0.1:" + other + "\n",
       "MetricsListen", 6},
      {"durability neither", "ServerPort=0\nDurability=bogus\n", "Durability", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    WriteFile(Config(), "[ServerConfig]\n" + c.Settings);
    // The program is run as the tests' own user here, root or not, because these refusals come
    // from file types, port numbers and values and not from permissions.
    TProcess check(ServerdProgram(), {"--check-config", "--config", Config()});
    EXPECT_EQ(check.Wait(), 1);
    const std::string where =
        Config() + (c.Line ? ":" + std::to_string(c.Line) : std::string()) + ": " + c.Key + ": ";
    EXPECT_NE(check.Err().find(where), std::string::npos) << where << "\n" << check.Err();

    TProcess start(ServerdProgram(), {"--config", Config()});
    EXPECT_EQ(start.Wait(), 1);
    EXPECT_EQ(start.Out(), "");  // never listening
    // rfind with position 0 looks at the start of the text alone, so this asks that the error is
    // the first thing written and that no other message comes before it.
    EXPECT_EQ(start.Err().rfind("error: cannot start: ", 0), 0u) << start.Err();
    EXPECT_NE(start.Err().find(c.Key), std::string::npos) << start.Err();
  }
}

// A revocation list past its next update refuses every client certificate:
// --check-config fails on its line (the unit's reload with it), a start goes
// on and says so as an error; one that runs out while the server runs is told
// the moment it does. The test pair ends in two days: within the default
// TlsExpiryWarning, a warning that fails no check.
TEST_F(ServerMainTest, AnOutOfDateRevocationListIsAnErrorAtTheCheckAtTheStartAndAsItRunsOut) {
  const TTestPki pki(FDir.Path());
  const std::string tls = "ServerPort=0\nTlsPort=" + std::to_string(FreePort()) +
                          "\nTlsCertificate=" + pki.Server().Cert.string() +
                          "\nTlsKey=" + pki.Server().Key.string() +
                          "\nTlsClientCA=" + pki.Ca().string() + "\nTlsClientCRL=";
  // The list's period of validity is set from 1 to 2 January 2020, so it is out of date on any day
  // the test runs and the message can be compared with its exact date.
  const std::string outdated = pki.List("outdated", {"-crl_lastupdate", "20200101000000Z",
                                                     "-crl_nextupdate", "20200102000000Z"})
                                   .string();
  const std::string stale = "TlsClientCRL '" + outdated +
                            "': the revocation list of CN=upload test authority is out of date "
                            "since 2020-01-02 00:00:00 UTC (its next update): every client "
                            "certificate is refused until a new list is in place";
  const std::string near = "warning: " + Config() + ":4: TlsCertificate: TlsCertificate '" +
                           pki.Server().Cert.string() + "': the certificate CN=localhost ends on ";
  WriteFile(Config(), "[ServerConfig]\n" + tls + outdated + "\n");
  {
    TProcess check(ServerdProgram(), {"--check-config", "--config", Config()});
    EXPECT_EQ(check.Wait(), 1);
    EXPECT_NE(check.Err().find(Config() + ":7: TlsClientCRL: " + stale), std::string::npos)
        << check.Err();
    EXPECT_NE(check.Err().find(near), std::string::npos) << check.Err();
    // The same file that failed the check just above now starts a server, which must reach the
    // point of listening and stop with 0. Its error output is read after the stop, when it is
    // complete.
    TServerd server({"--config", Config()});
    EXPECT_GT(server.Port(), 0);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.Process().Err().find("error: " + stale), std::string::npos)
        << server.Process().Err();
  }
  // This list is valid for 3 seconds from its making. That must be enough for the check below to
  // see it as still good, and it is short enough for the server started afterwards to be running
  // when it ends.
  const std::string soon = pki.List("soon", {"-crlsec", "3"}).string();
  WriteFile(Config(), "[ServerConfig]\n" + tls + soon + "\n");
  TProcess check(ServerdProgram(), {"--check-config", "--config", Config()});
  // A list that is about to end gives a warning on standard error, while the exit status stays 0
  // and standard output still says that the configuration is ok.
  EXPECT_EQ(check.Wait(), 0);
  EXPECT_EQ(check.Out(), "configuration ok\n");
  EXPECT_NE(check.Err().find("warning: " + Config() + ":7: TlsClientCRL: TlsClientCRL '" + soon +
                             "': the revocation list of CN=upload test authority is due for its "
                             "next update on "),
            std::string::npos)
      << check.Err();
  TServerd server({"--config", Config()});
  // The expected text stops at "is out", because the date that follows in the full message depends
  // on when the list was made.
  const std::string ranOut =
      "error: TlsClientCRL '" + soon + "': the revocation list of CN=upload test authority is out";
  EXPECT_TRUE(server.Process().WaitForErr(ranOut, 10s)) << server.Process().Err();
  EXPECT_EQ(server.Stop(), 0);
}

// A FIFO where config.ini should be would hold a start before it listens (and
// deaf to SIGTERM), the check, and SIGHUP's reload in the main loop for good:
// it is refused at once instead.
TEST_F(ServerMainTest, AFifoAsTheSettingsFileHoldsNothingUp) {
  const fs::path fifo = FDir.Path() / "fifo.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path root = FDir.Path() / "files";
  TProcess check(ServerdProgram(), {"--check-config", "--config", fifo.string()});
  // Opening a FIFO for reading waits until something opens it for writing, which does not happen
  // here. The limit of 5 s turns such a wait into a failed check, where an unlimited Wait would
  // hold up the whole test run.
  EXPECT_EQ(check.Wait(5s), 1);
  EXPECT_NE(check.Err().find(fifo.string() + " is not a regular file"), std::string::npos)
      << check.Err();
  TServerd start({"--config", fifo.string(), "--port", "0", "--root", root.string()});
  EXPECT_EQ(start.Process().Wait(5s), 1);
  EXPECT_NE(start.Process().Err().find("error: cannot start: Cannot read " + fifo.string()),
            std::string::npos)
      << start.Process().Err();

  WriteFile(Config(), "[ServerConfig]\n");
  TServerd server({"--config", Config(), "--port", "0", "--root", root.string()});
  ASSERT_GT(server.Port(), 0);
  // The settings file is replaced by a FIFO of the same name while the server runs, so that the
  // reload meets it at the path it read at the start.
  fs::remove(Config());
  ASSERT_EQ(mkfifo(Config().c_str(), 0600), 0);
  server.Process().Signal(SIGHUP);
  ASSERT_TRUE(server.Process().WaitForErr("settings not reloaded, the old ones stay: Cannot read"));
  // The upload shows that the server still serves after the refused reload, and the stop within 5
  // s shows that its main loop still hears signals.
  UploadOk(server.Port(), "after.txt");
  EXPECT_EQ(server.Stop(5s), 0);
}

// What is no setting is a warning, and the start goes on; a key given twice
// stops a start, and a reload, naming both lines.
TEST_F(ServerMainTest, AStartWarnsOfWhatIsNoSettingAndRefusesAKeyGivenTwice) {
  const fs::path root = FDir.Path() / "files";
  WriteFile(Config(), "[ServerConfig]\nClientFolder=yes\n[Server]\nServerPort=1\n");
  TServerd server({"--config", Config(), "--port", "0", "--root", root.string()});
  ASSERT_GT(server.Port(), 0);
  UploadOk(server.Port(), "a.txt");
  for (const std::string& line :
       {"warning: " + Config() +
            ":2: ClientFolder: unknown key (did you mean ClientFolders?); ignored\n",
        "warning: " + Config() + ":3: [Server]: unknown section"})
    EXPECT_NE(server.Process().Err().find(line), std::string::npos) << line << "\n"
                                                                    << server.Process().Err();

  // The second key differs from the first in case alone, yet it counts as the same key. The
  // message uses the spelling LogLevel for both lines.
  WriteFile(Config(), "[ServerConfig]\nLogLevel=info\nloglevel=debug\n");
  server.Process().Signal(SIGHUP);
  EXPECT_TRUE(
      server.Process().WaitForErr("error: settings not reloaded, the old ones stay: LogLevel is "
                                  "given twice, on lines 2 and 3"));
  EXPECT_EQ(server.Stop(), 0);

  // The file that the reload has just refused is used again for a start. There are no earlier
  // settings to keep here, so the same fault ends the process with exit 1.
  TServerd twice({"--config", Config(), "--port", "0", "--root", root.string()});
  EXPECT_EQ(twice.Process().Wait(), 1);
  EXPECT_NE(
      twice.Process().Err().find("error: cannot start: LogLevel is given twice, on lines 2 and 3"),
      std::string::npos)
      << twice.Process().Err();
}

TEST_F(ServerMainTest, LogsItsEventsAndReopensTheTransferLogOnSighup) {
  // LogLevel=debug is needed for the "upload complete" line checked at the end, which is told at
  // the level debug.
  WriteFile(Config(), "[ServerConfig]\nTransferLog=xferlog\nLogLevel=debug\n");
  const fs::path root = FDir.Path() / "files";
  const fs::path log = FDir.Path() / "xferlog";
  TServerd server({"--config", Config(), "--port", "0", "--root", root.string()});
  const int port = server.Port();
  ASSERT_GT(port, 0);
  UploadOk(port, "before.txt");
  // logrotate moves the file, then tells the server.
  fs::rename(log, FDir.Path() / "xferlog.1");
  // Renaming a file does not affect a descriptor that is open on it, so the server goes on writing
  // to xferlog.1 until this signal makes it open the path again.
  server.Process().Signal(SIGHUP);
  // The reopen is told on the event log once done; until then uploads still
  // go to the moved file, so wait for the new one to appear.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(log); }, 5s));
  UploadOk(port, "after.txt");
  {
    TClient refused(port);
    refused.Send(BeginFile("a|b", 2));
    EXPECT_TRUE(refused.ClosedByServer());
  }
  server.Process().Signal(SIGTERM);
  EXPECT_EQ(server.Process().Wait(), 0);

  const std::string old = ReadFile(FDir.Path() / "xferlog.1");
  const std::string fresh = ReadFile(log);
  EXPECT_NE(old.find(" /before.txt b _ i a anonymous upload 0 * c\n"), std::string::npos) << old;
  EXPECT_EQ(old.find("after"), std::string::npos) << old;
  EXPECT_NE(fresh.find(" /after.txt b _ i a anonymous upload 0 * c\n"), std::string::npos) << fresh;
  // One line break means one entry. Neither the upload from before the rotation nor the refused
  // name a|b has left a line in the new transfer log.
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1) << fresh;

  const std::string events = server.Process().Err();
  // The entries that are plain literals are wrapped in std::string because a braced list in a
  // range-based for needs one type for all its elements, and the joined texts are already
  // std::string.
  for (const std::string& line :
       {"info: started: port " + std::to_string(port) + ", upload root " + root.string() + "\n",
        "debug: upload complete: " + (root / "before.txt").string() + " from 127.0.0.1",
        "info: transfer log reopened: " + log.string() + "\n",
        std::string("warning: upload incomplete: (refused) a|b from 127.0.0.1"),
        std::string("info: stopped\n")})
    EXPECT_NE(events.find(line), std::string::npos) << line << "\n" << events;
}

TEST_F(ServerMainTest, SighupAppliesTheHookTheTransferLogAndTheLogLevel) {
  // Each hook appends the path it got to a file of its own.
  for (const char* name : {"a", "b"}) {
    // The two scripts differ in the file they write, a.runs or b.runs, so the file in which a path
    // turns up tells which hook the server ran for that upload.
    const fs::path hook = FDir.Path() / (std::string(name) + ".sh");
    WriteFile(hook, "#!/bin/sh\necho \"$1\" >> '" + (FDir.Path() / name).string() + ".runs'\n");
    fs::permissions(hook, fs::perms::owner_all);
  }
  const fs::path root = FDir.Path() / "files";
  WriteFile(Config(), "[ServerConfig]\nUploadHook=./a.sh\nTransferLog=x1\nLogLevel=info\n");
  TServerd server({"--config", Config(), "--port", "0", "--root", root.string()},
                  {.WorkingDirectory = FDir.Path().string()});
  const int port = server.Port();
  ASSERT_GT(port, 0);
  UploadOk(port, "one.txt");
  // The hook may still be running when the client's connection closes, so the test waits for its
  // file. This also makes sure that the first upload's hook has run before the settings change.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(FDir.Path() / "a.runs"); }, 10s));

  WriteFile(Config(),
            "[ServerConfig]\nUploadHook=./b.sh\nTransferLog=x2\nLogLevel=debug\n"
            "ServerPort=7\nCodePage=UTF-8\n");
  server.Process().Signal(SIGHUP);
  // The second upload must not begin before the new settings are in force, or it could still be
  // served with a.sh, x1 and the level info.
  ASSERT_TRUE(server.Process().WaitForErr("settings reloaded"));
  UploadOk(port, "two.txt");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(FDir.Path() / "b.runs"); }, 10s));
  EXPECT_EQ(server.Stop(), 0);

  EXPECT_EQ(ReadFile(FDir.Path() / "a.runs"), (root / "one.txt").string() + "\n");
  EXPECT_EQ(ReadFile(FDir.Path() / "b.runs"), (root / "two.txt").string() + "\n");
  EXPECT_EQ(ReadFile(FDir.Path() / "x1").find("two.txt"), std::string::npos);
  EXPECT_NE(ReadFile(FDir.Path() / "x2").find(" /two.txt b _ i a"), std::string::npos);
  const std::string events = server.Process().Err();
  for (const std::string& line :
       {"debug: upload complete: " + (root / "two.txt").string(),
        std::string("warning: ServerPort, CodePage changed: they take effect after a restart\n"),
        "info: settings reloaded from " + Config() + ", but for ServerPort, CodePage\n"})
    EXPECT_NE(events.find(line), std::string::npos) << line << "\n" << events;
  // The first upload ended while the level was info, which leaves out debug lines. Its absence
  // here, with the line for two.txt present, shows that the level changed with the reload and not
  // before.
  EXPECT_EQ(events.find("upload complete: " + (root / "one.txt").string()), std::string::npos);
}

// The check before an upload comes with a SIGHUP and goes with the next; a
// refused upload makes no file, and its reason is on the event log.
TEST_F(ServerMainTest, SighupAppliesTheCheckBeforeAnUpload) {
  const fs::path check = FDir.Path() / "no.sh";
  // What the script prints becomes the reason in the event log, and its exit status 1 refuses the
  // upload. For two.txt, announced with 2 bytes, it prints "not /two.txt, 2 bytes": the relative
  // path starts with a slash, while the server's own text names the file as the client sent it.
  WriteFile(check, "#!/bin/sh\necho \"not $UPLOAD_RELATIVE_PATH, $UPLOAD_LENGTH bytes\"; exit 1\n");
  fs::permissions(check, fs::perms::owner_all);
  const fs::path root = FDir.Path() / "files";
  WriteFile(Config(), "[ServerConfig]\n");
  TServerd server({"--config", Config(), "--port", "0", "--root", root.string()},
                  {.WorkingDirectory = FDir.Path().string()});
  const int port = server.Port();
  ASSERT_GT(port, 0);
  UploadOk(port, "one.txt");
  WriteFile(Config(), "[ServerConfig]\nUploadCheckHook=./no.sh\nUploadCheckJobs=1\n");
  server.Process().Signal(SIGHUP);
  ASSERT_TRUE(server.Process().WaitForErr("settings reloaded"));
  {
    TClient refused(port);
    refused.Send(BeginFile("two.txt", 2));
    // The server has to run the script before it can refuse, so the client is given 10 s to see
    // the connection close.
    EXPECT_TRUE(refused.ClosedByServer(10000));
  }
  EXPECT_FALSE(fs::exists(root / "two.txt"));
  ASSERT_TRUE(
      server.Process().WaitForErr("the upload check refused two.txt: not /two.txt, 2 bytes"));
  // ServerPort's warning tells this reload's line from the last one's.
  WriteFile(Config(), "[ServerConfig]\nServerPort=7\n");
  server.Process().Signal(SIGHUP);
  ASSERT_TRUE(server.Process().WaitForErr("but for ServerPort"));
  // The last settings file has no UploadCheckHook, so the reload took the check away. The script
  // refuses whatever it is asked about, and an accepted upload therefore shows that it was not
  // run.
  UploadOk(port, "three.txt");
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ServerMainTest, AFifoAsALogIsRefusedAtStartAndKeptOutAtSighup) {
  const fs::path fifo = FDir.Path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  const fs::path root = FDir.Path() / "files";
  // The value is the relative name fifo, and the message is expected to show the full path below
  // the folder of config.ini. Opening a FIFO for writing can wait for a reader in the same way as
  // a read waits for a writer, so both keys are tried.
  for (const char* key : {"TransferLog", "UploadHookFailures"}) {
    SCOPED_TRACE(key);
    WriteFile(Config(), std::string("[ServerConfig]\n") + key + "=fifo\n");
    TServerd refused({"--config", Config(), "--port", "0", "--root", root.string()});
    EXPECT_EQ(refused.Process().Wait(), 1);
    EXPECT_NE(refused.Process().Err().find(std::string("error: cannot start: ") + key + " '" +
                                           fifo.string() + "' cannot be opened: " + fifo.string() +
                                           " is not a regular file"),
              std::string::npos)
        << refused.Process().Err();
  }

  // A rotation that leaves a FIFO in the log's place: the old file stays.
  const fs::path log = FDir.Path() / "xferlog";
  WriteFile(Config(), "[ServerConfig]\nTransferLog=xferlog\n");
  TServerd server({"--config", Config(), "--port", "0", "--root", root.string()});
  ASSERT_GT(server.Port(), 0);
  fs::rename(log, FDir.Path() / "xferlog.1");
  // The FIFO takes the name that the server will open again, while the server still holds the old
  // file, now called xferlog.1.
  fs::rename(fifo, log);
  server.Process().Signal(SIGHUP);
  // The refused log does not stop the rest of the reload: the line still says "settings reloaded",
  // with TransferLog named as the exception. The upload that follows is then written to the old
  // file through the descriptor that stayed open.
  ASSERT_TRUE(server.Process().WaitForErr("settings reloaded"));
  UploadOk(server.Port(), "after.txt");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(ReadFile(FDir.Path() / "xferlog.1").find(" /after.txt b _"), std::string::npos);
  const std::string events = server.Process().Err();
  EXPECT_NE(events.find("warning: cannot reopen the transfer log: " + log.string() +
                        " is not a regular file; the old file stays in use"),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("settings reloaded from " + Config() + ", but for TransferLog"),
            std::string::npos)
      << events;
}

TEST_F(ServerMainTest, UnderSystemdEachLineStartsWithItsPriority) {
  // JOURNAL_STREAM names standard error's pipe, as systemd sets it.
  const fs::path root = FDir.Path() / "files";
  std::vector<std::string> args = {"--config", Config(), "--port", "0", "--root", root.string()};
  TServerd server(args, {.JournalStream = true});
  ASSERT_GT(server.Port(), 0);
  server.Process().Signal(SIGTERM);
  EXPECT_EQ(server.Process().Wait(), 0);
  const std::string events = server.Process().Err();
  // The priority stands in place of the word for the level: 6 is info and 3 is error in the
  // numbering of syslog, which the journal reads from the start of a line. Position 0 shows that
  // the first line has it, and the line break before "<6>stopped" shows the same for the last.
  EXPECT_EQ(events.rfind("<6>started: port ", 0), 0u) << events;
  EXPECT_NE(events.find("\n<6>stopped\n"), std::string::npos) << events;

  // A start that fails is an error for the journal too.
  WriteFile(Config(), "[ServerConfig]\nCodePage=KOI9\n");
  TServerd failed(args, {.JournalStream = true});
  EXPECT_EQ(failed.Process().Wait(), 1);
  EXPECT_EQ(failed.Process().Err().rfind("<3>cannot start: Unknown CodePage 'KOI9'", 0), 0u)
      << failed.Process().Err();
}

TEST_F(ServerMainTest, ListensOnIpv6AndIpv4WithListenAddressColons) {
  if (!Ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  WriteFile(Config(), "[ServerConfig]\nListenAddress=::\n");
  TServerd server({"--config", Config(), "--port", "0", "--root", (FDir.Path() / "r").string()});
  const int port = server.Port();
  ASSERT_GT(port, 0);
  // An IPv6 address is written in brackets before the port, as the colons in it could not be told
  // from the one before the port otherwise.
  EXPECT_EQ(server.ListeningLine().rfind("listening on [::]:" + std::to_string(port), 0), 0u);
  for (const char* address : {"127.0.0.1", "::1"}) {
    TClient client(port, address, address);
    // Ask gives an empty result when no reply comes, so the reply is tested before it is read. A
    // family that is not served then fails the check with its address, and the loop goes on to the
    // other.
    const auto reply = client.Ask(Ping());
    EXPECT_TRUE(reply && reply->Header.Command == rpPingAck) << address;
  }
  server.Process().Signal(SIGTERM);
  EXPECT_EQ(server.Process().Wait(), 0);
}

TEST_F(ServerMainTest, SighupChangesALimitWhileUploadsRun) {
  const fs::path root = FDir.Path() / "files";
  // With the value 0 no limit gets in the way: the two connections opened below are both served.
  // The reload then sets a real limit while they are open.
  WriteFile(Config(), "[ServerConfig]\nMaxConnections=0\n");
  TServerd server({"--config", Config(), "--port", "0", "--root", root.string()});
  const int port = server.Port();
  ASSERT_GT(port, 0);
  const std::string data = Pattern(300000);
  TClient upload(port);
  ASSERT_EQ(upload.Expect(BeginFile("a.bin", 300000)).Header.Command, rpFileReady);
  // Half of the 300000 bytes are sent before the reload and half after it, so the upload is under
  // way when the limit changes.
  ASSERT_EQ(upload.Expect(Chunk(1, 2, data.substr(0, 150000))).Header.Command, rpSendChunk);
  TClient second(port);
  ASSERT_EQ(second.Expect(Ping()).Header.Command, rpPingAck);

  // Two are open; the new limit refuses a third, and a port change waits for a restart.
  WriteFile(Config(), "[ServerConfig]\nMaxConnections=2\nServerPort=7\n");
  server.Process().Signal(SIGHUP);
  // The new guards take the connections that open after the reload.
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Each try opens a connection of its own, which closes when the lambda returns. Until the
        // new limit is in force the ping is answered and the try is repeated. Afterwards the two
        // connections from before the reload fill both places and the ping stays without a reply.
        TClient third(port);
        return !third.Ask(Ping(), 1000);
      },
      10s));
  // The uploads under way go on.
  ASSERT_EQ(upload.Expect(Chunk(2, 2, data.substr(150000))).Header.Command, rpAllReceived);
  upload.Send(EndFile());
  // The end of this upload frees one of the two places, which the count further down relies on.
  ASSERT_TRUE(upload.ClosedByServer());
  EXPECT_EQ(ReadFile(root / "a.bin"), data);
  ASSERT_EQ(second.Expect(Ping()).Header.Command, rpPingAck);

  // A value that does not parse keeps the settings in force, one that waits
  // for a restart too.
  WriteFile(Config(), "[ServerConfig]\nMaxConnections=3\nCodePage=KOI9\n");
  server.Process().Signal(SIGHUP);
  // MaxConnections=3 in this file is a good value, but the bad CodePage beside it must keep it
  // from being applied. Waiting for the message makes sure that this reload is over before the
  // next file is written.
  ASSERT_TRUE(server.Process().WaitForErr("Unknown CodePage 'KOI9'"));
  WriteFile(Config(), "[ServerConfig]\nMaxConnections=lots\n");
  server.Process().Signal(SIGHUP);
  ASSERT_TRUE(server.Process().WaitForErr("MaxConnections 'lots'"));
  TClient third(port);  // one place free of two
  EXPECT_EQ(third.Expect(Ping()).Header.Command, rpPingAck);
  // The second and third connections now fill the limit of 2, so this one gets no answer. Had
  // either refused file been applied in part, with MaxConnections=3, it would have been served.
  TClient fourth(port);
  EXPECT_FALSE(fourth.Ask(Ping(), 1000));

  server.Process().Signal(SIGTERM);
  EXPECT_EQ(server.Process().Wait(), 0);
  const std::string errors = server.Process().Err();
  EXPECT_NE(errors.find("ServerPort changed: it takes effect after a restart"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("settings not reloaded, the old ones stay: MaxConnections 'lots'"),
            std::string::npos);
  EXPECT_NE(errors.find("connection refused, MaxConnections reached"), std::string::npos);
}

}  // namespace
}  // namespace upload
