// The failures file's line: as it is written, read back into the same job,
// the older form read with what it lacks rebuilt, every line the server
// would never write refused with its reason, and the times a line or --since
// gives.
#include "upload/report/HookFailures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/Files.h"
#include "upload/base/Error.h"

namespace upload {
namespace {

using testing_support::TTempDir;
using testing_support::WriteFile;
using V = THookVariable;

// Central European time, from a rule rather than the zone files, for the
// lines' local times; the zone before it comes back at the end.
class TCentralEurope {
 public:
  // The rule puts the zone one hour east of UTC in winter, with summer time from the last Sunday
  // of March to the last Sunday of October. tzset makes the C library take up the new TZ at once,
  // since localtime_r need not look at it by itself.
  TCentralEurope() {
    // Copied into a string before setenv runs, which may overwrite or move what getenv points to.
    if (const char* zone = std::getenv("TZ")) FSaved = zone;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  ~TCentralEurope() {
    // A TZ that was unset is removed again, not set to an empty string, which the C library would
    // take as UTC instead of the system's zone.
    if (FSaved)
      setenv("TZ", FSaved->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> FSaved;
};

// The variables of one finished upload. relative starts with a slash, so root + relative is the
// full path and the reader's check that ties the three together holds. The client's name and the
// CRC32C are not set here; a written line still carries both, as empty strings.
THookJob Job(const std::string& root, const std::string& relative) {
  THookJob job;
  job[V::Path] = root + relative;
  job[V::RelativePath] = relative;
  job[V::Root] = root;
  job[V::Size] = "1048576";
  job[V::Client] = "192.0.2.7";
  job[V::Compressed] = "0";
  return job;
}

THookResult Result(THookResult::TKind kind, int status = 0, int signal = 0,
                   std::string reason = {}) {
  THookResult result;
  result.Kind = kind;
  result.Status = status;
  result.Signal = signal;
  result.Reason = std::move(reason);
  return result;
}

TEST(HookFailuresFileTest, ALineIsOneJsonObjectWithEveryVariable) {
  const TCentralEurope zone;
  // 1797235507 is 08:05:07 UTC, so a winter line in this zone says 09:05:07+01:00. The whole text
  // is compared, which pins the order and spacing of the fields as well.
  const std::string line = FormatHookFailure(Result(THookResult::TKind::Exit, 3),
                                             Job("/srv/uploads", "/D/in/report.txt"), 1797235507);
  EXPECT_EQ(line,
            R"({"time": "2026-12-14T09:05:07+01:00", "outcome": "exit", "status": 3, )"
            R"("path": "/srv/uploads/D/in/report.txt", "env": {)"
            R"("UPLOAD_PATH": "/srv/uploads/D/in/report.txt", )"
            R"("UPLOAD_RELATIVE_PATH": "/D/in/report.txt", "UPLOAD_ROOT": "/srv/uploads", )"
            R"("UPLOAD_SIZE": "1048576", "UPLOAD_CLIENT": "192.0.2.7", "UPLOAD_CLIENT_NAME": "", )"
            R"("UPLOAD_COMPRESSED": "0", "UPLOAD_CRC32C": ""}})");
  // Summer time has its own offset.
  EXPECT_NE(FormatHookFailure(Result(THookResult::TKind::Exit, 3), Job("/r", "/a"), 1782900000)
                .find(R"("time": "2026-07-01T12:00:00+02:00")"),
            std::string::npos);
}

TEST(HookFailuresFileTest, EachOutcomeAndEveryValueReadsBackAsWritten) {
  using TKind = THookResult::TKind;
  // The name mixes multi-byte UTF-8, double quotes that JSON has to escape, the line separator
  // U+2028 and a shell substitution; each must come back byte for byte.
  THookJob named = Job("/srv/uploads", "/D/\xe6\x8a\xa5\xe5\x91\x8a \"q\" \xe2\x80\xa8$(x).txt");
  named[V::ClientName] = "alice.example";
  named[V::Compressed] = "1";
  named[V::Crc32c] = "0a1b2c3d";
  // A balancer's name of other bytes than UTF-8 travels as hex, exactly.
  THookJob latin = Job("/srv/uploads", "/b.bin");
  latin[V::ClientName] = "caf\xe9";
  // Job refers to named or latin above, which outlive the table. Outcome is what the reader
  // returns, Fields what the line holds. A run that could not start is written as exit 127 with a
  // reason; a full queue and a stopped server both give dropped and differ only in the reason; a
  // time-out carries its signal when there was one, otherwise its status.
  struct TCase {
    THookResult Result;
    const THookJob& Job;
    const char* Outcome;
    const char* Fields;
  } cases[] = {
      {Result(TKind::Exit, 3), named, "exit 3", R"("outcome": "exit", "status": 3,)"},
      {Result(TKind::NotStarted, 127, 0, "No such file or directory"), named, "exit 127",
       R"("outcome": "exit", "status": 127, "reason": "No such file or directory",)"},
      {Result(TKind::Signal, 0, 11), latin, "signal 11", R"("outcome": "signal", "signal": 11,)"},
      {Result(TKind::Timeout, 0, 15), named, "timeout", R"("outcome": "timeout", "signal": 15,)"},
      {Result(TKind::Timeout, 0), named, "timeout", R"("outcome": "timeout", "status": 0,)"},
      {Result(TKind::QueueFull, 0, 0, "10000 wait already"), latin, "dropped",
       R"("outcome": "dropped", "reason": "10000 wait already",)"},
      {Result(TKind::NotRun, 0, 0, "the server stopped"), named, "dropped",
       R"("outcome": "dropped", "reason": "the server stopped",)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Outcome);
    const std::string line = FormatHookFailure(c.Result, c.Job, 1797235507);
    EXPECT_NE(line.find(c.Fields), std::string::npos) << line;
    // The file holds one failure per line, so a newline inside a record would split it into two
    // unreadable ones.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const THookFailureLine read = ReadHookFailure(line, "/srv/uploads");
    EXPECT_EQ(read.Outcome, c.Outcome);
    EXPECT_EQ(read.Time, 1797235507);
    EXPECT_FALSE(read.Old);
    EXPECT_EQ(read.Job.Values, c.Job.Values);
  }
  // 0xE9 at the end of a string begins a UTF-8 sequence that is never completed, so the value
  // cannot be a JSON string; its four bytes 63 61 66 e9 go under env_hex instead.
  EXPECT_NE(FormatHookFailure(cases[2].Result, latin, 0)
                .find(R"("env_hex": {"UPLOAD_CLIENT_NAME": "636166e9"})"),
            std::string::npos);
}

TEST(HookFailuresFileTest, ALineOfTheOlderFormIsRebuiltFromThePathTheRootAndTheFile) {
  const TTempDir dir;
  const std::string root = dir.Path().string();
  WriteFile(dir.Path() / "D/in/report.txt", "12345");
  // No zone is set in this test: the +0100 in the line fixes the time by itself, whatever zone the
  // machine is in.
  const THookFailureLine read =
      ReadHookFailure("2026-12-14T09:05:07+0100 signal 15 " + root + "/D/in/report.txt", root);
  EXPECT_TRUE(read.Old);
  EXPECT_EQ(read.Time, 1797235507);
  EXPECT_EQ(read.Outcome, "signal 15");
  // The path and the root come from the line and the argument, and the size, 5, from the file on
  // disk. The old form says nothing of the client or of compression, so those variables must stay
  // unset rather than be made up.
  THookJob expected;
  expected[V::Path] = root + "/D/in/report.txt";
  expected[V::RelativePath] = "/D/in/report.txt";
  expected[V::Root] = root;
  expected[V::Size] = "5";
  EXPECT_EQ(read.Job.Values, expected.Values);
  EXPECT_EQ(ReadHookFailure("2026-12-14T09:05:07+0100 dropped " + root + "/D/in/report.txt", root)
                .Outcome,
            "dropped");
}

TEST(HookFailuresFileTest, WhatTheServerNeverWritesIsRefusedWithItsReason) {
  const TCentralEurope zone;
  const TTempDir dir;
  const std::string root = dir.Path().string();
  // The cases below are mostly this line with one thing changed. It has to be readable as it
  // stands, or a refusal further down would not show that the change caused it.
  const std::string good =
      FormatHookFailure(Result(THookResult::TKind::Exit, 3), Job(root, "/D/a.txt"), 1797235507);
  ASSERT_NO_THROW(ReadHookFailure(good, root));
  // good, or line, with every from replaced by to.
  const auto with = [&](const std::string& from, const std::string& to,
                        std::string line = std::string()) {
    if (line.empty()) line = good;
    // Without this check a case whose text no longer occurs in the line would go on with the
    // unchanged line.
    EXPECT_NE(line.find(from), std::string::npos) << from;
    // The search goes on behind the text just put in. The LD_PRELOAD case replaces env by a text
    // that begins with env itself, so searching from the same place again would never end.
    for (auto at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
      line.replace(at, from.size(), to);
    return line;
  };
  const std::string env = R"("env": {)";
  // Reason is a part of the expected message. The padded object is 65538 bytes, two over the
  // limit, while the nested arrays stay below it and so reach the parser. Replacing /D/a.txt
  // alters path, UPLOAD_PATH and UPLOAD_RELATIVE_PATH together, so they still agree and the check
  // of the parts is reached; with the quotes around it only the relative path matches. The env_hex
  // case first takes the plain UPLOAD_CLIENT_NAME out, or it would be refused for being set twice.
  struct {
    std::string Line;
    std::string Reason;
  } cases[] = {
      {"", "neither a JSON object nor a line of the older form"},
      {"{\"time\": ", "not a JSON object: parse error"},
      {"[1, 2]", "neither a JSON object nor a line of the older form"},
      {"{" + std::string(kMaxHookFailureLine, ' ') + "}", "it is longer than 65536 bytes"},
      {"{\"time\": " + std::string(30000, '[') + std::string(30000, ']') + "}",
       "its \"time\" is no string"},
      {with(env, env + R"("LD_PRELOAD": "/tmp/x.so", )"),
       "it sets LD_PRELOAD, which the server never sets"},
      {with(R"("env": {)", R"("env_hex": {"UPLOAD_SIZE": "31"}, "env": {)"),
       "it sets UPLOAD_SIZE twice"},
      {with(R"(, "UPLOAD_CRC32C": "")", ""), "it does not set UPLOAD_CRC32C"},
      {with(R"("UPLOAD_SIZE": "1048576")", R"("UPLOAD_SIZE": 1048576)"),
       "UPLOAD_SIZE is no string"},
      {with(R"("time": "2026-12-14T09:05:07)", R"("time": "yesterday)"), "its time"},
      {with(R"("outcome": "exit", "status": 3)", R"("outcome": "exit")"),
       "its outcome 'exit' is none the server writes"},
      {with(R"("outcome": "exit")", R"("outcome": "fine")"), "its outcome 'fine'"},
      {with(R"("env": {)", R"("nv": {)"), "it has no \"env\""},
      {with(R"("path": ")" + root + "/D/a.txt", R"("path": "/etc/passwd)"),
       "its path /etc/passwd is not its UPLOAD_PATH"},
      // A hand-made job: outside the root, dots, a control byte, values out of shape.
      {with(root + "/D/a.txt", "/etc/passwd"), "is not the upload root and UPLOAD_RELATIVE_PATH"},
      {with("\"/D/a.txt\"", "\"/D/../../etc/passwd\""),
       "is not the upload root and UPLOAD_RELATIVE_PATH"},
      {with("/D/a.txt", "/D/../a.txt"), "has an empty, \".\" or \"..\" part"},
      {with("/D/a.txt", "/D/a\\u000a.txt"), "its path holds a control byte"},
      {with(R"("UPLOAD_ROOT": ")" + root, R"("UPLOAD_ROOT": "/elsewhere)"),
       "it was written under the upload root /elsewhere, not under the current one"},
      {with(R"("UPLOAD_SIZE": "1048576")", R"("UPLOAD_SIZE": "-1")"), "UPLOAD_SIZE '-1'"},
      {with(R"("UPLOAD_CLIENT": "192.0.2.7")", R"("UPLOAD_CLIENT": "x; rm -rf /")"),
       "UPLOAD_CLIENT 'x; rm -rf /' is no address"},
      {with(R"("UPLOAD_CLIENT_NAME": "")", R"("UPLOAD_CLIENT_NAME": "a\u001bb")"),
       "is no client's name"},
      {with(R"("UPLOAD_COMPRESSED": "0")", R"("UPLOAD_COMPRESSED": "yes")"),
       "UPLOAD_COMPRESSED 'yes' is neither 0 nor 1"},
      {with(R"("UPLOAD_CRC32C": "")", R"("UPLOAD_CRC32C": "0A1B2C3D")"), "is no CRC32C"},
      {with(R"("env": {)", R"("env_hex": {"UPLOAD_CLIENT_NAME": "6"}, "env": {)",
            with(R"("UPLOAD_CLIENT_NAME": "", )", "")),
       "UPLOAD_CLIENT_NAME in env_hex is no hex"},
      // The older form: a path it may have escaped, one outside the root, a file gone.
      {"2026-12-14T09:05:07+0100 exit 3 " + root + "/a\\x0ab", "holds a backslash"},
      {"2026-12-14T09:05:07+0100 exit 3 /etc/passwd", "is not below the upload root"},
      {"2026-12-14T09:05:07+0100 exit 3 " + root + "/gone.txt", "is no file now"},
      {"2026-12-14T09:05:07+0100 fine " + root + "/gone.txt", "its outcome is neither"},
  };
  for (const auto& c : cases) {
    // Cut to 300 characters, as some cases are tens of thousands of bytes long.
    SCOPED_TRACE(c.Line.substr(0, 300));
    try {
      ReadHookFailure(c.Line, root);
      // Reached only when the reader did not throw, that is, when it accepted a line it had to
      // refuse.
      ADD_FAILURE() << "read";
    } catch (const TError& error) {
      EXPECT_NE(std::string(error.what()).find(c.Reason), std::string::npos) << error.what();
    }
  }
}

TEST(HookFailuresFileTest, TimesWithAnOffsetAreExactAndWithoutOneLocal) {
  const TCentralEurope zone;
  // The first five are one instant: 09:05:07 at +01:00, 08:05:07 in UTC and 03:05:07 at -05:00.
  // Missing seconds count as 0, seven less than 1797235507, and a bare date means local midnight,
  // 23:00 UTC of the day before. The July time gets the summer offset, so 12:00 is 10:00 UTC.
  struct {
    const char* Text;
    std::int64_t Time;
  } cases[] = {
      {"2026-12-14T09:05:07+01:00", 1797235507},
      {"2026-12-14T09:05:07+0100", 1797235507},
      {"2026-12-14 08:05:07Z", 1797235507},
      {"2026-12-14T03:05:07-05:00", 1797235507},
      {"2026-12-14T09:05:07", 1797235507},
      {"2026-12-14T09:05", 1797235500},
      {"2026-12-14", 1797202800},
      {"2026-07-01T12:00:00", 1782900000},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHookFailureTime(c.Text), c.Time) << c.Text;
  for (const char* text : {"", "yesterday", "2026-12-14T", "2026-13-01", "2026-12-14T25:00",
                           "2026-12-14T09:05:07+1", "2026-12-14T09:05:07 CET", "12h"})
    EXPECT_EQ(ParseHookFailureTime(text), std::nullopt) << text;
}

}  // namespace
}  // namespace upload
