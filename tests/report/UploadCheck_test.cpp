// The check before an upload begins: each way the program can end and what
// it makes of the upload, the variables it is given, the refusal when every
// job runs, the stop; and over real loopback uploads, what a client is told
// (reason 8 with many files, the next upload going on; the connection ended
// where nothing was agreed; reason 9 for a check out of time), the reason
// escaped in the event log, and a waiting connection that outlasts the
// silence rule.
#include "upload/report/UploadCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "support/LoggedServer.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class UploadCheckTest : public TLoggedServerTest {
 protected:
  // A shell script in the test folder, made executable; returns its path.
  std::string Script(const std::string& name, const std::string& body) {
    const fs::path path = FDir.Path() / name;
    WriteFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path.string();
  }
  std::shared_ptr<TUploadCheck> Check(std::vector<std::string> command, int jobs = 4,
                                      std::chrono::milliseconds timeout = 5s) {
    return std::make_shared<TUploadCheck>(std::move(command), jobs, timeout, *FEvents);
  }
  // An upload as the processor describes it to the check.
  TUploadEvent Event() const {
    TUploadEvent event;
    event.Client = "192.0.2.7";
    event.ClientName = "alice";
    event.Root = "/srv/up";
    event.HostPath = "/srv/up/D/in/a file.txt";
    event.Compressed = true;
    return event;
  }
  // Starts the server with check as its upload check.
  void StartWith(std::shared_ptr<TUploadCheck> check) {
    Start();
    FReport->SetCheck(std::move(check));
  }
};

TEST_F(UploadCheckTest, EachEndOfTheProgramIsAVerdict) {
  const std::string longLine(300, 'x');
  struct TCase {
    const char* Label;
    std::string Body;
    TCheckVerdict Verdict;
    std::string Reason;  // the whole reason, or its start with a trailing '*'
  } cases[] = {
      {"exit 0", "exit 0\n", TCheckVerdict::Admitted, ""},
      {"exit 0 with words", "echo fine; exit 0\n", TCheckVerdict::Admitted, ""},
      {"a reason and more lines", "echo 'no programs here'; echo more; exit 1\n",
       TCheckVerdict::Refused, "no programs here"},
      {"no output", "exit 3\n", TCheckVerdict::Refused, "the upload check * exited with status 3"},
      {"a signal", "kill -9 $$\n", TCheckVerdict::Refused, "the upload check * ended by signal 9"},
      {"a long line, cut", "echo " + longLine + "; exit 1\n", TCheckVerdict::Refused,
       longLine.substr(0, TUploadCheck::kMaxReason)},
      // More output than a pipe holds: it is read, so the program ends.
      {"a flood of output", "head -c 1000000 /dev/zero; exit 0\n", TCheckVerdict::Admitted, ""},
      {"out of time", "sleep 30\n", TCheckVerdict::Busy,
       "the upload check ran longer than 500 ms*"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    auto check = Check({Script("check.sh", c.Body)}, 4, 500ms);
    const auto start = std::chrono::steady_clock::now();
    const TCheckOutcome outcome = check->Run(Event(), {}, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(outcome.Verdict, c.Verdict);
    if (c.Verdict == TCheckVerdict::Admitted) continue;
    const auto star = c.Reason.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(outcome.Reason, c.Reason);
    } else {
      EXPECT_EQ(outcome.Reason.substr(0, star), c.Reason.substr(0, star)) << outcome.Reason;
      const std::string tail = c.Reason.substr(star + 1);
      EXPECT_TRUE(outcome.Reason.ends_with(tail) || tail.empty()) << outcome.Reason;
    }
    EXPECT_EQ(check->Running(), 0);
  }
  const TCheckOutcome missing = Check({"/nonexistent/check"})->Run(Event(), {}, -1);
  EXPECT_EQ(missing.Verdict, TCheckVerdict::Refused);
  EXPECT_NE(missing.Reason.find("cannot start"), std::string::npos) << missing.Reason;
}

TEST_F(UploadCheckTest, TheProgramGetsTheUploadsVariablesAndPath) {
  const fs::path record = FDir.Path() / "record";
  setenv("UPLOAD_LENGTH", "from the server's own environment", 1);
  auto check = Check({Script("record.sh",
                             "{ for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
                             "  env | grep '^UPLOAD_' | sort; } > '" +
                                 record.string() + "'\n"),
                      "--first"});
  const TCheckOutcome outcome =
      check->Run(Event(), {.Length = 5000000000, .Restart = true, .Keep = false}, -1);
  unsetenv("UPLOAD_LENGTH");
  EXPECT_EQ(outcome.Verdict, TCheckVerdict::Admitted);
  EXPECT_EQ(ReadFile(record),
            "arg=--first\n"
            "arg=/srv/up/D/in/a file.txt\n"
            "UPLOAD_CLIENT=192.0.2.7\n"
            "UPLOAD_CLIENT_NAME=alice\n"
            "UPLOAD_COMPRESSED=1\n"
            "UPLOAD_CRC32C=\n"
            "UPLOAD_KEEP=0\n"
            "UPLOAD_LENGTH=5000000000\n"
            "UPLOAD_PATH=/srv/up/D/in/a file.txt\n"
            "UPLOAD_RELATIVE_PATH=/D/in/a file.txt\n"
            "UPLOAD_RESTART=1\n"
            "UPLOAD_ROOT=/srv/up\n"
            "UPLOAD_SIZE=\n");
}

// With every job running, a check is refused at once rather than queued; a
// stop ends a running one.
TEST_F(UploadCheckTest, AllJobsBusyRefusesAtOnceAndAStopEndsARun) {
  const fs::path go = FDir.Path() / "go";
  auto check = Check(
      {Script("wait.sh", "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\n")}, 1, 20s);
  auto first = std::async(std::launch::async, [&] { return check->Run(Event(), {}, -1); });
  ASSERT_TRUE(WaitUntil([&] { return check->Running() == 1; }, 5s));
  const auto start = std::chrono::steady_clock::now();
  const TCheckOutcome busy = check->Run(Event(), {}, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(busy.Verdict, TCheckVerdict::Busy);
  EXPECT_NE(busy.Reason.find("UploadCheckJobs"), std::string::npos) << busy.Reason;
  WriteFile(go, "");
  EXPECT_EQ(first.get().Verdict, TCheckVerdict::Admitted);

  int stop[2];
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  const TFd stopRead(stop[0]), stopWrite(stop[1]);
  fs::remove(go);
  auto stopped =
      std::async(std::launch::async, [&] { return check->Run(Event(), {}, stopRead.Get()); });
  ASSERT_TRUE(WaitUntil([&] { return check->Running() == 1; }, 5s));
  ASSERT_EQ(write(stopWrite.Get(), "x", 1), 1);
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stopped.get().Verdict, TCheckVerdict::Stopping);
  EXPECT_EQ(check->Running(), 0);
}

// A check that refuses .exe files, with a reason that holds an escape
// sequence and UTF-8: a client with many files hears reason 8 for that one
// and sends the next, which lands; the event log holds the reason with the
// escape escaped and the UTF-8 as it is.
TEST_F(UploadCheckTest, ARefusalIsToldAndTheConnectionGoesOn) {
  StartWith(
      Check({Script("check.sh",
                    "case \"$1\" in *.exe) printf 'no programs\\033[2J, gr\303\266\303\237er\\n'; "
                    "exit 1;; esac\nexit 0\n")}));
  TClient client(Port());
  const auto hello = client.Expect(Hello(kExtManyFiles | kExtReasons));
  ASSERT_EQ(hello.Header.Command, rpHello);
  ASSERT_EQ(hello.Header.Param1 & kExtManyFiles, kExtManyFiles);
  const TReply refused = client.Expect(BeginFile("tool.exe", 10));
  EXPECT_EQ(refused.Header.Command, rpRefused);
  EXPECT_EQ(refused.Header.Param1, kReasonChecked);
  // Its chunk and cmdEndFile are dropped; the next upload goes on.
  client.Send(Chunk(1, 1, Pattern(10)));
  client.Send(EndFile());
  const std::string data = Pattern(3000, 4);
  EXPECT_EQ(client.Expect(BeginFile("notes.txt", 3000)).Header.Command, rpFileReady);
  EXPECT_EQ(client.Expect(Chunk(1, 1, data)).Header.Command, rpAllReceived);
  EXPECT_EQ(client.Expect(EndFile()).Header.Command, rpFileDone);
  EXPECT_EQ(ReadFile(Root() / "notes.txt"), data);
  EXPECT_FALSE(fs::exists(Root() / "tool.exe"));
  const std::string line = WaitForEvent("the upload check refused tool.exe");
  EXPECT_NE(line.find("no programs\\x1b[2J, gr\u00f6\u00dfer"), std::string::npos) << line;
  EXPECT_EQ(line.find('\033'), std::string::npos);
}

// Nothing agreed: a refused upload ends the connection before any file is
// made, and the client hears nothing but the close.
TEST_F(UploadCheckTest, ARefusalWithoutExtensionsEndsTheConnection) {
  StartWith(Check({Script("check.sh", "echo no; exit 1\n")}));
  TClient client(Port());
  EXPECT_FALSE(client.Ask(BeginFile("a.txt", 10)));
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_FALSE(fs::exists(Root() / "a.txt"));
}

// A check out of time is reason 9: the client may try again later.
TEST_F(UploadCheckTest, ACheckOutOfTimeIsToldAsBusy) {
  StartWith(Check({Script("check.sh", "sleep 30\n")}, 4, 300ms));
  TClient client(Port());
  ASSERT_EQ(client.Expect(Hello(kExtAll)).Header.Command, rpHello);
  const TReply refused = client.Expect(BeginFile("a.txt", 10), kReplyWaitMs);
  EXPECT_EQ(refused.Header.Command, rpRefused);
  EXPECT_EQ(refused.Header.Param1, kReasonBusy);
  EXPECT_TRUE(client.ClosedByServer());
}

// A connection waits for its check longer than a peer may stay silent, and
// its upload then goes on as any other.
TEST_F(UploadCheckTest, AConnectionWaitsForItsCheckPastTheSilenceRule) {
  const auto wait = std::chrono::milliseconds(kRecvTimeoutMs + 1000);
  StartWith(Check({Script("check.sh", "sleep " + std::to_string(wait.count() / 1000.0) + "\n")}));
  TClient client(Port());
  const std::string data = Pattern(5000, 2);
  const auto start = std::chrono::steady_clock::now();
  const TUploadRun run = Upload(client, "late.txt", data);
  EXPECT_TRUE(run.Completed) << run.Failure;
  EXPECT_GE(std::chrono::steady_clock::now() - start, wait);
  EXPECT_EQ(ReadFile(Root() / "late.txt"), data);
}

}  // namespace
}  // namespace upload
