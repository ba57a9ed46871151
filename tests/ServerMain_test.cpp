// upload-serverd as a process: start, serve, stop, and its failures.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "TestSupport.h"

extern char** environ;

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// A child process with its standard output and error in pipes.
class TProcess {
 public:
  explicit TProcess(std::vector<std::string> args) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    args.insert(args.begin(), UPLOAD_SERVERD);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&FPid, UPLOAD_SERVERD, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    FOut = out[0];
    FErr = err[0];
  }
  ~TProcess() {
    if (FPid > 0 && !FExit) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    close(FOut);
    close(FErr);
  }

  // The first line of standard output, waiting at most timeout.
  std::string FirstLine(std::chrono::milliseconds timeout = 5000ms) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd entry{FOut, POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      if (read(FOut, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  // The listening port from the first line, or 0.
  int ListeningPort() {
    const std::string line = FirstLine();
    const std::string prefix = "listening on 0.0.0.0:";
    if (line.rfind(prefix, 0) != 0) return 0;
    return std::atoi(line.c_str() + prefix.size());
  }

  // The exit code, waiting at most timeout; nothing when it does not end.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(FPid, &status, WNOHANG) == FPid) {
        FExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return FExit;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  std::string Errors() {
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(FErr, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  void Signal(int signal) { kill(FPid, signal); }

 private:
  pid_t FPid = -1;
  int FOut = -1, FErr = -1;
  std::optional<int> FExit;
};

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
  EXPECT_EQ(ReadFile(FDir.Path() / "relative" / "root" / "été.txt"), "ok");
  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(), 0);
}

TEST_F(ServerMainTest, StartFailuresExitWithAMessage) {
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
