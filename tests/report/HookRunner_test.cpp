// The upload hook over real loopback uploads: its arguments and environment,
// names that stay data, its output, failures, time-outs, floods, the queue's
// bound and the stop.
#include "upload/report/HookRunner.h"

#include <sys/stat.h>

#include <set>

#include "support/LoggedServer.h"
#include "support/Process.h"
#include "upload/base/Error.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Adds hook scripts and the records they leave to the logged server's fixture. A test writes a
// script, starts the server with it, uploads over loopback and then waits for records or event
// lines, since a hook runs after its upload and apart from the connection.
class HookRunnerTest : public TLoggedServerTest {
 protected:
  // A shell script in the test folder, made executable; returns its path.
  std::string Script(const std::string& name, const std::string& body) {
    const fs::path path = FDir.Path() / name;
    WriteFile(path, "#!/bin/sh\n" + body);
    // The script is started as a program of its own, which needs the execute bit.
    chmod(path.c_str(), 0755);
    return path.string();
  }
  // A hook that writes its arguments, environment and input to a file of
  // Runs() per run, then one line to each output stream.
  std::string RecordingHook() {
    // Made before any run: the script redirects into this folder, and Records() would throw when
    // iterating over a folder that does not exist.
    fs::create_directories(Runs());
    // $$ is the shell's process id, which gives each run its own file. The record is written under
    // a .tmp name and renamed when complete, so Records() never reads half of one. The cat returns
    // only at the end of the input, so an empty stdin= also shows that the hook's input is closed
    // or empty and cannot hang it.
    return Script("record.sh", "f='" + Runs().string() + "'/run-$$\n" + R"SH({
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  for v in UPLOAD_PATH UPLOAD_RELATIVE_PATH UPLOAD_ROOT UPLOAD_SIZE UPLOAD_CLIENT UPLOAD_CLIENT_NAME UPLOAD_COMPRESSED; do
    eval "printf '%s=%s\n' $v \"\$$v\""
  done
  printf 'stdin=%s\n' "$(cat)"
} > "$f.tmp" && mv "$f.tmp" "$f"
echo "out line"
echo "err line" >&2
)SH");
  }
  fs::path Runs() const { return FDir.Path() / "runs"; }
  // The records of count runs, sorted, waiting up to 10 s for them.
  std::vector<std::string> Records(std::size_t count) {
    std::vector<std::string> records;
    WaitUntil(
        [&] {
          // Each poll starts afresh, or records seen in an earlier round would be counted again.
          records.clear();
          for (const auto& entry : fs::directory_iterator(Runs()))
            if (entry.path().extension() != ".tmp") records.push_back(ReadFile(entry.path()));
          return records.size() >= count;
        },
        10s);
    // Neither the order in which runs end nor that of a directory listing is fixed, so callers
    // rely on the sorted order. After a time-out fewer than count records come back, hence their
    // check of the size.
    std::sort(records.begin(), records.end());
    return records;
  }
};

TEST_F(HookRunnerTest, GetsItsArgumentsTheUploadsPathAndItsEnvironment) {
  const std::string hook = RecordingHook();
  // The upload's path is added behind these arguments, and "two words" has to arrive as one
  // argument, not be split at the space.
  Start({hook, "fixed", "two words"});
  const std::string text(100000, 'z');
  const std::string packed = Compress(text);
  {
    TClient client(Port());
    ASSERT_TRUE(client.Ask(MakeDir("D:\\in\\")));
    UploadOver(client, "a.txt", "plain");
  }
  {
    TClient client(Port());
    UploadOver(client, "b.txt", packed, 65536, false, false, true);
  }
  const std::string root = Root().string();
  const auto records = Records(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(
      records[0],
      "arg=fixed\narg=two words\narg=" + root + "/D/in/a.txt\nUPLOAD_PATH=" + root +
          "/D/in/a.txt\nUPLOAD_RELATIVE_PATH=/D/in/a.txt\nUPLOAD_ROOT=" + root +
          "\nUPLOAD_SIZE=5\nUPLOAD_CLIENT=127.0.0.1\nUPLOAD_CLIENT_NAME=\nUPLOAD_COMPRESSED=0\n"
          "stdin=\n");
  EXPECT_EQ(records[1], "arg=fixed\narg=two words\narg=" + root + "/b.txt\nUPLOAD_PATH=" + root +
                            "/b.txt\nUPLOAD_RELATIVE_PATH=/b.txt\nUPLOAD_ROOT=" + root +
                            "\nUPLOAD_SIZE=100000\nUPLOAD_CLIENT=127.0.0.1\nUPLOAD_CLIENT_NAME="
                            "\nUPLOAD_COMPRESSED=1\n"
                            "stdin=\n");
  // What the hook writes to its output is logged as info, what it writes to its error stream as a
  // warning, both behind the hook's path.
  EXPECT_NE(WaitForEvent("info: " + hook + ": out line"), "");
  EXPECT_NE(WaitForEvent("warning: " + hook + ": err line"), "");
}

TEST_F(HookRunnerTest, WithHiddenPartialsTheHookAndTheLogNameTheWholeFileAtItsFinalPath) {
  // Chosen before Start, which brings the server up on this root.
  FRoot = StagedRoot(FDir.Path());
  fs::create_directories(Runs());
  // What the hook finds at the path it is given, as it runs.
  const std::string hook = Script(
      "size.sh", "f='" + Runs().string() +
                     "'/run-$$\n"
                     "printf '%s %s' \"$UPLOAD_RELATIVE_PATH\" \"$(wc -c < \"$UPLOAD_PATH\")\" "
                     "> \"$f.tmp\" && mv \"$f.tmp\" \"$f\"\n");
  Start({hook});
  const std::string text(100000, 'z');
  {
    TClient client(Port());
    ASSERT_TRUE(client.Ask(MakeDir("D:\\in\\")));
    UploadOver(client, "a.txt", "plain");
  }
  {
    TClient client(Port());
    UploadOver(client, "b.txt", Compress(text), 65536, false, false, true);
  }
  // The script measures the file at UPLOAD_PATH while it runs. Full sizes here mean that the file
  // was already whole under its final name when the hook started, not still under a partial's
  // name.
  EXPECT_EQ(Records(2), (std::vector<std::string>{"/D/in/a.txt 5", "/b.txt 100000"}));
  const auto lines = WaitForLines(TransferPath(), 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" 5 /D/in/a.txt b _ i a"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" /b.txt b U i a"), std::string::npos) << lines[1];
}

TEST_F(HookRunnerTest, NamesWithShellCharactersReachItAsData) {
  Start({RecordingHook()});
  // Were this name ever put through a shell, the substitutions would create pwned1 or pwned2 in
  // that shell's working folder; the loop at the end looks for them in the root, the test folder
  // and the current folder.
  const std::string kept = "$(touch pwned1);`touch pwned2`;'x' a&b.txt";
  {
    TClient client(Port());
    UploadOver(client, kept, "abc");
  }
  const auto records = Records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("arg=" + Root().string() + "/" + kept + "\n"), std::string::npos)
      << records[0];
  EXPECT_NE(records[0].find("UPLOAD_RELATIVE_PATH=/" + kept + "\n"), std::string::npos);
  for (const auto& folder : {Root(), FDir.Path(), fs::current_path()}) {
    EXPECT_FALSE(fs::exists(folder / "pwned1"));
    EXPECT_FALSE(fs::exists(folder / "pwned2"));
  }
}

TEST_F(HookRunnerTest, AFailingAMissingAndASlowHookAreLoggedAndNeverHoldUploadsUp) {
  const std::string failing = Script("fail.sh", "exit 3\n");
  // exec replaces the shell by sleep, so the SIGTERM reaches the sleeping process itself and the
  // run ends by signal 15.
  const std::string slow = Script("slow.sh", "exec sleep 30\n");
  // An ignored signal stays ignored in child processes, so neither the shell nor its sleep ends at
  // SIGTERM. With a time-out of 1 s and 5 s more to wait, SIGKILL comes after about 6 s.
  const std::string stubborn = Script("stubborn.sh", "trap '' TERM\nsleep 30\n");
  const std::string missing = (FDir.Path() / "no-such-hook").string();
  struct {
    std::string Hook;
    std::vector<std::string> Lines;
  } cases[] = {
      {failing, {"hook " + failing + " exited with status 3 for " + Root().string() + "/f.bin"}},
      {missing, {"hook " + missing + " cannot start for " + Root().string() + "/f.bin"}},
      {slow,
       {"hook " + slow + " ran longer than 1 s: SIGTERM, for " + Root().string() + "/f.bin",
        "hook " + slow + " ended by signal 15 for"}},
      {stubborn,
       {"hook " + stubborn + " ran longer than 1 s: SIGTERM",
        "hook " + stubborn + " still running 5 s after SIGTERM: SIGKILL, for " + Root().string() +
            "/f.bin",
        "hook " + stubborn + " ended by signal 9 for"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Hook);
    // All cases share one fixture, so the server is stopped first and then the runner it hands
    // uploads to is dropped, before both are set up for the next hook. The hook's path in every
    // expected line keeps the cases apart in the log.
    FServer.SetActive(false);
    FHooks.reset();
    Start({c.Hook}, 1, 1s);
    // The connections never wait for the hook: with one job busy, every
    // upload still ends at once.
    for (int i = 0; i < 3; ++i) {
      TClient client(Port());
      UploadOver(client, "f.bin", "abc");
    }
    for (const auto& line : c.Lines) EXPECT_NE(WaitForEvent(line), "") << ReadFile(EventPath());
  }
}

class HookFloodTest : public HookRunnerTest {
 protected:
  // Set in the constructor, which runs before SetUp and the test body. The failure tests below
  // inherit it, so their lines have to get past the flood rule as well.
  HookFloodTest() { FFloodWindow = TEventLog::kFloodWindow; }
};

TEST_F(HookFloodTest, AHookThatFloodsItsOutputIsSummarised) {
  const std::string hook =
      Script("flood.sh", "i=0\nwhile [ $i -lt 20000 ]; do echo line $i; i=$((i+1)); done\n");
  Start({hook});
  {
    TClient client(Port());
    UploadOver(client, "f.bin", "abc");
  }
  // The run's last line is told, in a count: the owner flushes counts about
  // once a second, as upload-serverd does.
  auto told = [&] {
    const std::string text = ReadFile(EventPath());
    std::size_t found = 0;
    // The newline in the search text makes only the complete last line count; the step by one
    // moves past a match, which would otherwise be found again for ever.
    for (std::size_t at = 0; (at = text.find(hook + ": line 19999\n", at)) != std::string::npos;
         ++at)
      ++found;
    return found;
  };
  WaitUntil(
      [&] {
        // The wait has to flush by itself: without it the counts of held back lines would not come
        // out while the test polls.
        FEvents->FlushDue();
        return told() >= 1;
      },
      10s);
  EXPECT_EQ(told(), 1u);
  const auto lines = Lines(EventPath());
  EXPECT_LT(lines.size(), 100u);
  EXPECT_NE(ReadFile(EventPath()).find("more \"hook-output\" lines held back"), std::string::npos);
}

// Every failed or dropped run, by path, on the event log (whatever the flood
// rule holds back) and in the failures file.
class HookFailuresTest : public HookFloodTest {
 protected:
  // A completed upload made by hand, for tests that drive a runner without a server. The folder /r
  // need not exist, as their scripts never open the path.
  TUploadEvent Event(const std::string& path) {
    TUploadEvent event;
    event.Root = "/r";
    event.Client = "192.0.2.7";
    event.HostPath = path;
    event.Ending = TUploadEnd::Complete;
    return event;
  }
  fs::path FailuresPath() const { return FDir.Path() / "failures"; }
  // The paths of the failures file's lines with outcome, each read back whole.
  std::set<std::string> Failed(const std::string& outcome) {
    // Being a set, this hides a path written twice; a test that cares has to count the lines too.
    // A line that cannot be read fails the test, but the ones after it are still looked at.
    std::set<std::string> paths;
    for (const auto& line : Lines(FailuresPath())) {
      try {
        const THookFailureLine read = ReadHookFailure(line, "/r");
        if (read.Outcome == outcome) paths.insert(read.Job.Path());
      } catch (const TError& error) {
        ADD_FAILURE() << error.what() << ": " << line;
      }
    }
    return paths;
  }
  // The path is taken as everything behind before, so before has to reach right up to it and the
  // path has to end the line.
  std::set<std::string> Logged(const std::string& before) {
    std::set<std::string> paths;
    for (const auto& line : Lines(EventPath()))
      if (const auto at = line.find(before); at != std::string::npos)
        paths.insert(line.substr(at + before.size()));
    return paths;
  }
};

TEST_F(HookFailuresTest, EachFailedRunIsLoggedAndWrittenDown) {
  const std::string hook = Script("fail.sh", "exit 3\n");
  THookRunner runner({hook}, 2, 300s, *FEvents);
  // Attached before the first Enqueue, so that no run can fail without being written down.
  runner.SetFailures(std::make_shared<THookFailures>(FailuresPath().string(), *FEvents));
  std::set<std::string> paths;
  for (int i = 0; i < 10; ++i) {
    paths.insert("/r/f" + std::to_string(i));
    runner.Enqueue(Event("/r/f" + std::to_string(i)));
  }
  // Waits until all ten have failed by themselves; a Stop before that could turn queued ones into
  // runs that never took place, with another outcome.
  ASSERT_EQ(WaitForLines(FailuresPath(), 10).size(), 10u);
  runner.Stop();
  EXPECT_EQ(Failed("exit 3"), paths);
  EXPECT_EQ(Logged("warning: hook " + hook + " exited with status 3 for "), paths);
}

// A run past its time-out did not finish its work, however it ends after its
// SIGTERM: one that catches it and exits 0 is written down too.
TEST_F(HookFailuresTest, ARunPastItsTimeOutIsAFailureWhateverItsEnd) {
  // A shell runs its trap only once a foreground command has ended, but wait is interrupted at
  // once. Hence the sleep in the background, which the trap kills before it exits with 0.
  const std::string hook = Script("late.sh", "trap 'kill $!; exit 0' TERM\nsleep 30 &\nwait\n");
  THookRunner runner({hook}, 1, 1s, *FEvents);
  runner.SetFailures(std::make_shared<THookFailures>(FailuresPath().string(), *FEvents));
  runner.Enqueue(Event("/r/late"));
  ASSERT_EQ(WaitForLines(FailuresPath(), 1).size(), 1u);
  runner.Stop();
  EXPECT_EQ(Failed("timeout"), std::set<std::string>{"/r/late"});
  EXPECT_NE(ReadFile(FailuresPath()).find(R"("outcome": "timeout", "status": 0,)"),
            std::string::npos);
  EXPECT_EQ(Logged("warning: hook " + hook + " exited with status 0 after its time-out for "),
            std::set<std::string>{"/r/late"});
}

TEST_F(HookFailuresTest, AFullQueueNamesEveryDroppedPath) {
  const fs::path started = FDir.Path() / "started";
  const std::string hook = Script("wait.sh", "touch '" + started.string() + "'\nexec sleep 30\n");
  THookRunner runner({hook}, 1, 300s, *FEvents);
  runner.SetFailures(std::make_shared<THookFailures>(FailuresPath().string(), *FEvents));
  runner.Enqueue(Event("/r/first"));
  // Once the file exists the first job is running and has left the queue, so exactly kMaxQueued
  // more fit. Without this wait the number of drops would depend on timing.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(started); }, 10s));
  std::set<std::string> dropped;
  for (std::size_t i = 0; i < THookRunner::kMaxQueued + 29; ++i) {
    const std::string path = "/r/q" + std::to_string(i);
    if (i >= THookRunner::kMaxQueued) dropped.insert(path);
    runner.Enqueue(Event(path));
  }
  // Read without waiting: a drop is on file and in the log by the time Enqueue returns. The 29
  // paths from /r/q10000 to /r/q10028 must each be named, with none summed up in a count.
  EXPECT_EQ(Failed("dropped"), dropped);
  EXPECT_EQ(Logged("warning: hook " + hook + " dropped, 10000 wait already: "), dropped);
  runner.Stop(200ms);
  // The 10000 that were still queued are now written as dropped too, which with the 29 makes
  // 10029. The one that was running is not among them: it was killed, and reads as signal 9.
  EXPECT_EQ(Failed("dropped").size(), THookRunner::kMaxQueued + 29);  // and those not run
  EXPECT_EQ(Failed("signal 9"), std::set<std::string>{"/r/first"});
}

TEST_F(HookRunnerTest, TheQueueIsBoundedAndAStopLogsEveryHookThatDidNotRun) {
  const fs::path started = FDir.Path() / "started";
  const std::string hook = Script("wait.sh", "touch '" + started.string() + "'\nexec sleep 30\n");
  THookRunner runner({hook}, 1, 300s, *FEvents);
  TUploadEvent event;
  event.Root = "/r";
  event.Client = "192.0.2.7";
  event.HostPath = "/r/first";
  event.Ending = TUploadEnd::Complete;
  runner.Enqueue(event);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(started); }, 10s));
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < THookRunner::kMaxQueued + 2; ++i)
    paths.push_back("/r/q" + std::to_string(i));
  for (const auto& path : paths) {
    event.HostPath = path;
    runner.Enqueue(event);
  }
  // The hook would sleep for 30 s and has a time-out of 300 s, so an end within 3 s shows that
  // Stop cuts the run short after its 200 ms and does not start the queued ones.
  const auto stopStart = std::chrono::steady_clock::now();
  runner.Stop(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - stopStart, 3s);

  const std::string text = ReadFile(EventPath());
  std::size_t notRun = 0, dropped = 0;
  for (const auto& line : Lines(EventPath())) {
    if (line.find("not run (the server stopped): /r/q") != std::string::npos) ++notRun;
    // The text would also match /r/q1000, but that one found room in the queue, so only paths from
    // q10000 on can appear in such a line.
    if (line.find("dropped, 10000 wait already: /r/q1000") != std::string::npos) ++dropped;
  }
  EXPECT_EQ(notRun, THookRunner::kMaxQueued);
  EXPECT_EQ(dropped, 2u);  // q10000 and q10001
  EXPECT_NE(
      text.find("hook " + hook + " killed: still running when the server stopped, for /r/first"),
      std::string::npos);
  EXPECT_NE(text.find("warning: hook " + hook + " not run (the server stopped): /r/q0\n"),
            std::string::npos);
}

}  // namespace
}  // namespace upload
