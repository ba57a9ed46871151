// upload-serverd as a process: start, serve, stop, and its failures.
#include "TestProcess.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Runs the server program as a child process and judges it from outside, by its first output line,
// its replies to a loopback client, the files on disk, its error text and its exit code. The
// fixture gives each test its own temporary folder; Config() only names a path in it, so the
// settings file is there only when a test writes it. With --port 0 the real port is known only
// from ListeningPort(), which therefore comes before any client. A signal ends the server, and
// Wait() then collects the exit code.
class ServerMainTest : public ::testing::Test {
 protected:
  std::string Config() const { return (FDir.Path() / "config.ini").string(); }
  TTempDir FDir;
};

TEST_F(ServerMainTest, ServesUploadsAndStopsCleanlyOnSigterm) {
  const fs::path root = FDir.Path() / "files";
  TProcess server({"--config", Config(), "--port", "0", "--root", root.string()});
  const int port = server.ListeningPort();
  ASSERT_GT(port, 0);
  const std::string data = Pattern(400000);
  {
    TClient client(port);
    ASSERT_EQ(client.Ask(MakeDir("C:\\in\\"))->Header.Command, rpDirReady);
    ASSERT_EQ(client.Ask(BeginFile("a.bin", 400000))->Header.Command, rpFileReady);
    // The 400000 bytes travel as 195000 + 195000 + 10000; the reply turns from rpSendChunk to
    // rpAllReceived only at chunk 3 of 3.
    ASSERT_EQ(client.Ask(Chunk(1, 3, data.substr(0, 195000)))->Header.Command, rpSendChunk);
    ASSERT_EQ(client.Ask(Chunk(2, 3, data.substr(195000, 195000)))->Header.Command, rpSendChunk);
    ASSERT_EQ(client.Ask(Chunk(3, 3, data.substr(390000)))->Header.Command, rpAllReceived);
    client.Send(EndFile());
    ASSERT_TRUE(client.ClosedByServer());
  }
  EXPECT_EQ(ReadFile(root / "C" / "in" / "a.bin"), data);

  TClient idle(port);  // an open connection does not hold up the stop
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_TRUE(idle.ClosedByServer(1000));
  EXPECT_FALSE(fs::exists(Config()));  // the headless server writes no settings
}

TEST_F(ServerMainTest, ReadsItsSettingsFile) {
  WriteFile(Config(), "[ServerConfig]\nUploadRoot=relative/root\nCodePage=UTF-8\n");
  TProcess server({"--config", Config(), "--port", "0"});
  const int port = server.ListeningPort();
  ASSERT_GT(port, 0);
  {
    TClient client(port);
    ASSERT_EQ(client.Ask(BeginFile("\xC3\xA9t\xC3\xA9.txt", 2))->Header.Command, rpFileReady);
    ASSERT_EQ(client.Ask(Chunk(1, 1, "ok"))->Header.Command, rpAllReceived);
    client.Send(EndFile());
    ASSERT_TRUE(client.ClosedByServer());
  }
  // A relative UploadRoot counts from the folder of the settings file, not from the working
  // directory, which the child inherits from the test.
  EXPECT_EQ(ReadFile(FDir.Path() / "relative" / "root" / "été.txt"), "ok");
  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(), 0);
}

TEST_F(ServerMainTest, StartFailuresExitWithAMessage) {
  // Stays up through the whole loop below, because the "port in use" case needs its port taken.
  TProcess first({"--config", Config(), "--port", "0", "--root", (FDir.Path() / "r").string()});
  const int port = first.ListeningPort();
  ASSERT_GT(port, 0);

  struct TFailure {
    const char* Label;
    std::string Settings;
    std::vector<std::string> Args;
    int Exit;
    const char* Message;
  };
  // A bad setting or a failed start exits with 1, a bad command line with 2: ServerPort=6o6 in the
  // file gives 1, --port x gives 2.
  const TFailure failures[] = {
      {"port in use", "", {"--port", std::to_string(port)}, 1,
       "Could not bind socket. Address and port are already in use."},
      {"unknown code page", "[ServerConfig]\nCodePage=KOI9\n", {"--port", "0"}, 1, "CodePage"},
      {"port that is no number", "[ServerConfig]\nServerPort=6o6\n", {}, 1, "'6o6' is not a valid integer value"},
      {"root that cannot be made", "[ServerConfig]\nUploadRoot=config.ini/sub\n", {"--port", "0"}, 1,
       "UploadRoot"},
      {"unknown option", "", {"--verbose"}, 2, "verbose"},
      {"port that is no number", "", {"--port", "x"}, 2, "port"},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.Label);
    // Even empty settings are written, so that no case sees those of the case before. The file
    // also has to exist for UploadRoot=config.ini/sub to fail, as no folder can be made below a
    // regular file.
    WriteFile(Config(), failure.Settings);
    std::vector<std::string> args = {"--config", Config()};
    args.insert(args.end(), failure.Args.begin(), failure.Args.end());
    TProcess process(args);
    EXPECT_EQ(process.Wait(), failure.Exit);
    EXPECT_NE(process.Errors().find(failure.Message), std::string::npos);
  }
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

}  // namespace
}  // namespace upload
