// upload-serverd --rerun-failed-hooks as a process: a hook run again as it
// first ran, the lines that stay (a failure again, an older line, a refused
// one), a rotation and a re-run under a running server that appends to the
// file meanwhile, and the user a re-run as root becomes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <sstream>

#include "support/Files.h"
#include "support/Process.h"
#include "support/UploadLoop.h"
#include "upload/report/HookFailures.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class RerunCommandTest : public ::testing::Test {
 protected:
  fs::path Dir() const { return FDir.Path(); }
  fs::path Root() const { return FDir.Path() / "root"; }
  fs::path Failures() const { return FDir.Path() / "failures"; }
  fs::path Runs() const { return FDir.Path() / "runs"; }
  std::string Config() const { return (FDir.Path() / "config.ini").string(); }

  // A hook in the test folder with body, and the settings that run it.
  void SetHook(const std::string& body) {
    const fs::path hook = Dir() / "hook.sh";
    WriteFile(hook, "#!/bin/sh\ncd '" + Dir().string() + "'\n" + body);
    chmod(hook.c_str(), 0755);
    WriteFile(Config(), "[ServerConfig]\nUploadHook=" + hook.string() +
                            "\nUploadHookFailures=failures\nUploadHookTimeout=20\n");
  }
  // The line the server would write for a run of the upload of relative
  // that ended with exit 3 at time.
  std::string Line(const std::string& relative, std::int64_t time = std::time(nullptr)) const {
    THookJob job;
    job[THookVariable::Path] = Root().string() + relative;
    job[THookVariable::RelativePath] = relative;
    job[THookVariable::Root] = Root().string();
    job[THookVariable::Size] = "2";
    job[THookVariable::Client] = "192.0.2.7";
    job[THookVariable::Compressed] = "0";
    THookResult result;
    result.Kind = THookResult::TKind::Exit;
    result.Status = 3;
    return FormatHookFailure(result, job, time);
  }
  // upload-serverd --rerun-failed-hooks with more, waited for.
  std::unique_ptr<TProcess> Rerun(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--rerun-failed-hooks", "--config", Config(), "--root",
                                     Root().string()};
    args.insert(args.end(), more.begin(), more.end());
    auto rerun = std::make_unique<TProcess>(ServerdProgram(), args);
    EXPECT_TRUE(rerun->Wait(60s).has_value()) << rerun->Err();
    return rerun;
  }

  TTempDir FDir;
};

// What the operator met: a hook that files each upload by
// UPLOAD_RELATIVE_PATH failed while its folder was missing, and the old way
// to run it again had only the path. Run again, it gets every variable it
// first got, and its line goes.
TEST_F(RerunCommandTest, AFailedHookRunsAgainWithTheVariablesItFirstGot) {
  SetHook(
      R"SH(echo "$* $UPLOAD_RELATIVE_PATH $UPLOAD_ROOT $UPLOAD_SIZE $UPLOAD_CLIENT [$UPLOAD_CLIENT_NAME] $UPLOAD_COMPRESSED $UPLOAD_CRC32C" >>runs
cp "$UPLOAD_PATH" "done$UPLOAD_RELATIVE_PATH"
)SH");
  TServerd server({"--config", Config(), "--port", "0", "--root", Root().string()});
  ASSERT_GT(server.Port(), 0);
  const std::string data = Pattern(300000);
  ASSERT_TRUE(UploadFile(server.Port(), "D:\\in\\", "report.txt", Compress(data), true).Completed);
  ASSERT_TRUE(WaitUntil([&] { return LinesOf(ReadFile(Failures())).size() == 1; }, 10s))
      << server.Process().Err();
  EXPECT_EQ(server.Stop(), 0);

  fs::create_directories(Dir() / "done/D/in");
  const auto rerun = Rerun();
  EXPECT_EQ(rerun->Wait(), 0) << rerun->Err();
  EXPECT_EQ(ReadFile(Dir() / "done/D/in/report.txt"), data);
  const auto runs = LinesOf(ReadFile(Runs()));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1], runs[0]);
  EXPECT_EQ(runs[0], (Root() / "D/in/report.txt").string() + " /D/in/report.txt " +
                         Root().string() + " 300000 127.0.0.1 [] 1 ");
  EXPECT_EQ(ReadFile(Failures()), "");
  EXPECT_NE(rerun->Out().find(Failures().string() +
                              ": 1 run again, 1 succeeded (their lines dropped), 0 failed again; "
                              "0 refused; 0 lines left"),
            std::string::npos)
      << rerun->Out();
}

// A line whose hook fails again, one older than --since and lines the server
// never writes all stay as they were; only those run again that --since
// takes and that read as the server writes them.
TEST_F(RerunCommandTest, WhatFailsAgainIsOlderOrIsRefusedStaysAndTheExitSaysSo) {
  SetHook("echo \"$UPLOAD_RELATIVE_PATH\" >>runs\ncase \"$1\" in */fail*) exit 4 ;; esac\n");
  std::string hostile = Line("/b.txt");
  hostile.replace(hostile.find("\"env\": {"), 8, R"("env": {"LD_PRELOAD": "/tmp/x.so", )");
  const std::vector<std::string> lines = {
      Line("/old.txt", 1577836800),  // 2020-01-01
      Line("/fail.txt"),
      Line("/b.txt"),
      hostile,
      "{\"time\": \"2026",
  };
  std::string content;
  for (const auto& line : lines) content += line + "\n";
  WriteFile(Failures(), content);

  const auto rerun = Rerun({"--since", "2021-01-01"});
  EXPECT_EQ(rerun->Wait(), 1);
  auto runs = LinesOf(ReadFile(Runs()));  // two at once, in any order
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<std::string>{"/b.txt", "/fail.txt"}));
  EXPECT_EQ(LinesOf(ReadFile(Failures())),
            (std::vector<std::string>{lines[0], lines[1], lines[3], lines[4]}));
  const std::string& err = rerun->Err();
  for (const std::string& told :
       {"hook " + (Dir() / "hook.sh").string() + " exited with status 4 for " +
            (Root() / "fail.txt").string() + ": its line stays",
        Failures().string() + ":4: it sets LD_PRELOAD, which the server never sets; not run",
        Failures().string() + ":5: not a JSON object: parse error"})
    EXPECT_NE(err.find(told), std::string::npos) << told << "\n" << err;
  EXPECT_NE(rerun->Out().find(": 2 run again, 1 succeeded (their lines dropped), 1 failed again; "
                              "2 refused, 1 older than --since; 4 lines left"),
            std::string::npos)
      << rerun->Out();

  const auto refused = Rerun({"--since", "yesterday"});
  EXPECT_EQ(refused->Wait(), 2);
  EXPECT_NE(refused->Err().find("--since: 'yesterday' is neither a time"), std::string::npos)
      << refused->Err();
}

// The server follows the failures file across a rotation without a SIGHUP,
// and a re-run beside it keeps the line it appends while the hooks run.
TEST_F(RerunCommandTest, TheFileRotatedAndRewrittenUnderARunningServerLosesNoLine) {
  SetHook(R"SH(case "$UPLOAD_RELATIVE_PATH" in */broken-*) exit 3 ;; esac
[ -e fixed ] || exit 3
if [ -e hold ]; then
  touch holding
  while [ ! -e release ]; do sleep 0.05; done
fi
)SH");
  TServerd server({"--config", Config(), "--port", "0", "--root", Root().string()});
  ASSERT_GT(server.Port(), 0);
  const auto upload = [&](const std::string& name) {
    EXPECT_TRUE(UploadFile(server.Port(), "", name, "ok").Completed) << name;
  };
  upload("fail-1.txt");
  ASSERT_TRUE(WaitUntil([&] { return LinesOf(ReadFile(Failures())).size() == 1; }, 10s));
  fs::rename(Failures(), Dir() / "failures.1");  // logrotate, nocreate: no SIGHUP
  upload("fail-2.txt");
  ASSERT_TRUE(WaitUntil([&] { return LinesOf(ReadFile(Failures())).size() == 1; }, 10s));

  WriteFile(Dir() / "fixed", "");
  WriteFile(Dir() / "hold", "");
  auto rerun = std::make_unique<TProcess>(
      ServerdProgram(), std::vector<std::string>{"--rerun-failed-hooks", "--config", Config(),
                                                 "--root", Root().string()});
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Dir() / "holding"); }, 10s)) << rerun->Err();
  upload("broken-3.txt");  // the server appends while the re-run's hook runs
  ASSERT_TRUE(WaitUntil([&] { return LinesOf(ReadFile(Failures())).size() == 2; }, 10s));
  WriteFile(Dir() / "release", "");
  EXPECT_EQ(rerun->Wait(30s), 0) << rerun->Err();
  upload("broken-4.txt");  // and goes on into the new file
  ASSERT_TRUE(WaitUntil([&] { return LinesOf(ReadFile(Failures())).size() == 2; }, 10s));
  EXPECT_EQ(server.Stop(), 0);

  const auto kept = LinesOf(ReadFile(Failures()));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_NE(kept[0].find("\"path\": \"" + (Root() / "broken-3.txt").string() + "\""),
            std::string::npos);
  EXPECT_NE(kept[1].find("\"path\": \"" + (Root() / "broken-4.txt").string() + "\""),
            std::string::npos);
  const auto rotated = LinesOf(ReadFile(Dir() / "failures.1"));
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_NE(rotated[0].find("\"path\": \"" + (Root() / "fail-1.txt").string() + "\""),
            std::string::npos);
}

// Run as root, the re-run becomes the user who owns the failures file (the
// server's user), as the server ran the hook, and the file stays theirs.
TEST_F(RerunCommandTest, RunAsRootTheHooksRunAsTheOwnerOfTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const uid_t nobody = 65534;
  SetHook("echo \"$(id -u):$(id -g) $USER $HOME\" >>runs\n");
  WriteFile(Failures(), Line("/a.txt") + "\n");
  for (const auto& entry : fs::recursive_directory_iterator(Dir()))
    ASSERT_EQ(lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
  ASSERT_EQ(chown(Dir().c_str(), nobody, nobody), 0);
  chmod(Dir().c_str(), 0755);

  const auto rerun = Rerun();
  EXPECT_EQ(rerun->Wait(), 0) << rerun->Err();
  EXPECT_EQ(ReadFile(Runs()), "65534:65534 nobody /nonexistent\n");
  EXPECT_NE(rerun->Err().find("running the hooks as nobody, who owns " + Failures().string()),
            std::string::npos)
      << rerun->Err();
  struct stat info {};
  ASSERT_EQ(stat(Failures().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobody);
  EXPECT_EQ(ReadFile(Failures()), "");
}

}  // namespace
}  // namespace upload
