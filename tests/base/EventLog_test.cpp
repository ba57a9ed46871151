// The event log: prefixes, levels, one line per event, and flood summaries.
#include "upload/base/EventLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "support/Files.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// An event log that writes to a file of a temporary folder.
class EventLogTest : public ::testing::Test {
 protected:
  // FDir is a member, so the folder exists before this body opens a file in it. Each test keeps
  // its logs as locals, which end before the destructor closes FFd.
  EventLogTest() { FFd = open(Path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); }
  ~EventLogTest() override { close(FFd); }
  fs::path Path() const { return FDir.Path() / "events"; }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(Path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TTempDir FDir;
  int FFd = -1;
};

TEST_F(EventLogTest, PrefixesEachLineWithItsLevelAndLeavesOutWhatIsBelowTheSetting) {
  {
    // Both logs write to the same descriptor, so the expected lines stand in call order. "d" is
    // dropped at Info and "w2" at Error, while "d2" passes because SetLevel takes effect from the
    // next call.
    TEventLog words(FFd, TLogLevel::Info, TLogStyle::Words);
    words.Log(TLogLevel::Error, "", "e");
    words.Log(TLogLevel::Warning, "", "w");
    words.Log(TLogLevel::Info, "", "i");
    words.Log(TLogLevel::Debug, "", "d");
    words.SetLevel(TLogLevel::Debug);
    words.Log(TLogLevel::Debug, "", "d2");
    words.SetLevel(TLogLevel::Error);
    words.Log(TLogLevel::Warning, "", "w2");
    TEventLog journal(FFd, TLogLevel::Debug, TLogStyle::Journal);
    journal.Log(TLogLevel::Error, "", "e");
    journal.Log(TLogLevel::Warning, "", "w");
    journal.Log(TLogLevel::Info, "", "i");
    journal.Log(TLogLevel::Debug, "", "d");
  }
  // The journal style replaces the word with a syslog priority: 3 error, 4 warning, 6 info, 7
  // debug.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"error: e", "warning: w", "info: i", "debug: d2",
                                               "<3>e", "<4>w", "<6>i", "<7>d"}));
}

TEST_F(EventLogTest, WritesControlBytesAsEscapesAndCutsLongLines) {
  TEventLog log(FFd, TLogLevel::Info, TLogStyle::Words);
  // The length 21 is given because the text holds a NUL: built from the bare literal, the string
  // would end after 19 bytes and never test \x00.
  log.Log(TLogLevel::Warning, "", std::string("a\nwarning: forged\r\x7f\0b", 21));
  log.Log(TLogLevel::Info, "", std::string(5000, 'x'));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "warning: a\\x0awarning: forged\\x0d\\x7f\\x00b");
  // kMaxLine limits the text without its prefix, and the closing "..." counts within it.
  EXPECT_EQ(lines[1].size(), std::string("info: ").size() + TEventLog::kMaxLine);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 4), "x...");
}

TEST_F(EventLogTest, WritesEveryCharacterThatCouldBreakOrTurnALineAsAnEscape) {
  struct {
    std::string Text, Written;
  } cases[] = {
      {"a\nb\x1f"
       "c\x7f",
       "a\\x0ab\\x1fc\\x7f"},
      {"next\xc2\x85line \xc2\x80 \xc2\x9f", "next\\u{85}line \\u{80} \\u{9f}"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u{2028}para\\u{2029}"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9",
       "\\u{200e}\\u{200f}\\u{202a}\\u{202e}\\u{2066}\\u{2069}"},
      // Their neighbours stand as they are.
      {"\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe6\x96\x87",
       "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe6\x96\x87"},
      // Cut short at the end of the text: a lone lead byte stays.
      {"end\xe2\x80", "end\xe2\x80"},
  };
  TEventLog log(FFd, TLogLevel::Info, TLogStyle::Words);
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLogText(c.Text), c.Written);
    log.Log(TLogLevel::Info, "", c.Text);
  }
  const auto lines = Lines();
  // Stops the test on a wrong count, since the loop below uses the same index for lines and cases.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "info: " + cases[i].Written);
}

TEST_F(EventLogTest, AFloodOfOneKindGivesOneLineASecondAndThenItsCount) {
  TEventLog log(FFd, TLogLevel::Info, TLogStyle::Words);
  // The times are passed in, so the test covers more than a second of log time without sleeping.
  const auto start = TEventLog::TClock::now();
  // The last line falls at 999 * 900 us = 899.1 ms, still within a second of the first. So one
  // line is shown and 999 are held back.
  for (int i = 0; i < 1000; ++i)
    log.LogAt(start + std::chrono::microseconds(i * 900), TLogLevel::Warning, "refused",
              "refused 192.0.2." + std::to_string(i));
  // Another kind and the unsummarised kind are not held back by the flood.
  log.LogAt(start + 950ms, TLogLevel::Info, "incomplete", "other kind");
  log.LogAt(start + 950ms, TLogLevel::Info, "", "started");
  log.FlushDueAt(start + 990ms);  // not yet a second since the first line
  // The three are the first "refused" line, "other kind" and "started"; the summary is still
  // pending.
  EXPECT_EQ(Lines().size(), 3u);
  // Exactly one second after the first line is already due. Writing the summary here ends that
  // span, so the line at 1100 ms is shown and starts a new one.
  log.FlushDueAt(start + 1000ms);
  log.LogAt(start + 1100ms, TLogLevel::Error, "refused", "a second after the first: shown");
  log.LogAt(start + 1200ms, TLogLevel::Warning, "refused", "held");
  log.LogAt(start + 1300ms, TLogLevel::Error, "refused", "held, the worst level counts");
  // Only 200 ms have passed since the shown line, so FlushDueAt would not yet write these two.
  log.Flush();  // at stop, whatever the age
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "warning: refused 192.0.2.0",
                "info: other kind",
                "info: started",
                "warning: 999 more \"refused\" lines held back, the last: refused 192.0.2.999",
                "error: a second after the first: shown",
                "error: 2 more \"refused\" lines held back, the last: held, the worst level counts",
            }));
}

// A flood of refused certificates keeps each cause in its count, not only the
// last line's; reasons past kMaxReasons share one count, and a count after
// a summary starts from nothing.
TEST_F(EventLogTest, TheCountOfAFloodSaysHowManyOfEachReasonWereHeldBack) {
  TEventLog log(FFd, TLogLevel::Info, TLogStyle::Words);
  const auto start = TEventLog::TClock::now();
  const char* reasons[] = {"certificate revoked",
                           "CRL has expired",
                           "certificate revoked",
                           "",  // a line without a reason is counted, but named in no reason
                           "certificate revoked",
                           "a\nb"};
  // This line is shown at once, so its own reason does not appear in the count that follows.
  log.LogAt(start, TLogLevel::Warning, "tls-client-cert", "first", "certificate has expired");
  for (int i = 1; i <= static_cast<int>(std::size(reasons)); ++i)
    log.LogAt(start + std::chrono::milliseconds(i), TLogLevel::Warning, "tls-client-cert",
              "line " + std::to_string(i), reasons[i - 1]);
  // Six lines were held: 3 + 1 + 1 have a reason and one has none, so the reasons in brackets add
  // up to five. The newline in the last reason is escaped, as it would be in a message.
  log.FlushDueAt(start + 1000ms);
  // Ten reasons, one line each, after the first line of the next second.
  log.LogAt(start + 1000ms, TLogLevel::Warning, "tls-client-cert", "next second");
  // The first eight reasons are named, one line each; reasons 8 and 9 are counted together as "2
  // other reasons".
  for (int r = 0; r < 10; ++r)
    log.LogAt(start + 1001ms + std::chrono::milliseconds(r), TLogLevel::Warning, "tls-client-cert",
              "many", "reason " + std::to_string(r));
  log.Flush();
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "warning: first",
                         "warning: 6 more \"tls-client-cert\" lines held back (3 certificate "
                         "revoked, 1 CRL has expired, 1 a\\x0ab), the last: line 6",
                         "warning: next second",
                         "warning: 10 more \"tls-client-cert\" lines held back (1 reason 0, 1 "
                         "reason 1, 1 reason 2, 1 reason 3, 1 reason 4, 1 reason 5, 1 reason 6, "
                         "1 reason 7, 2 other reasons), the last: many",
                     }));
}

TEST_F(EventLogTest, ManyThreadsWriteWholeLines) {
  // The kind passed below is empty, so no line is held back as part of a flood and all 4 * 500
  // must arrive.
  TEventLog log(FFd, TLogLevel::Info, TLogStyle::Journal);
  const std::string filler(300, 'y');
  std::vector<std::thread> threads;
  // The number t is captured by value because the loop changes it while earlier threads still run;
  // the log and filler are shared by reference and outlive the threads, which are joined below.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        log.Log(TLogLevel::Info, "", "thread " + std::to_string(t) + " " + filler);
    });
  for (auto& thread : threads) thread.join();
  const auto lines = Lines();
  EXPECT_EQ(lines.size(), 2000u);
  // Thread numbers have one digit, so a whole line is 12 + 300 = 312 characters. Two writes mixed
  // together would break the prefix or the length.
  for (const auto& line : lines) {
    ASSERT_EQ(line.rfind("<6>thread ", 0), 0u) << line;
    ASSERT_EQ(line.size(), std::string("<6>thread 0 ").size() + filler.size()) << line;
  }
}

TEST_F(EventLogTest, JournalStyleOnlyWhenTheStreamIsTheDescriptorItself) {
  struct stat info;
  ASSERT_EQ(fstat(FFd, &info), 0);
  // JOURNAL_STREAM holds the device and inode numbers of the stream, joined by a colon, so the
  // test file can stand in for the journal's socket.
  const std::string mine = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  unsetenv("JOURNAL_STREAM");
  EXPECT_EQ(DetectLogStyle(FFd), TLogStyle::Words);
  setenv("JOURNAL_STREAM", mine.c_str(), 1);
  EXPECT_EQ(DetectLogStyle(FFd), TLogStyle::Journal);
  // The added digit changes the inode number while the value stays well formed, so the comparison
  // itself is tested and not just the parsing.
  setenv("JOURNAL_STREAM", (mine + "1").c_str(), 1);  // inherited, now elsewhere
  EXPECT_EQ(DetectLogStyle(FFd), TLogStyle::Words);
  setenv("JOURNAL_STREAM", "garbage", 1);
  EXPECT_EQ(DetectLogStyle(FFd), TLogStyle::Words);
  // The environment belongs to the whole process, so a value left here would reach later tests.
  unsetenv("JOURNAL_STREAM");
}

TEST(LogLevelTest, ParsesTheFourNames) {
  EXPECT_EQ(ParseLogLevel("error"), TLogLevel::Error);
  EXPECT_EQ(ParseLogLevel("Warning"), TLogLevel::Warning);
  EXPECT_EQ(ParseLogLevel("INFO"), TLogLevel::Info);
  EXPECT_EQ(ParseLogLevel("debug"), TLogLevel::Debug);
  // Upper and lower case are alike, but the whole name must match: abbreviations, numbers and a
  // trailing space give nullopt.
  for (const char* bad : {"", "warn", "information", "3", "debug "})
    EXPECT_EQ(ParseLogLevel(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace upload
