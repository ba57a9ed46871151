// The transfer log: its line, written and read back, and the lines real
// uploads over loopback leave in it.
#include "upload/report/TransferLog.h"

#include <iconv.h>

#include <cstdio>

#include "support/LoggedServer.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The end time is built from local calendar fields, so the text the cases expect, 09:05:07, does
// not depend on the time zone of the machine that runs them.
TUploadEvent Event(std::string_view path, bool complete, bool compressed) {
  TUploadEvent event;
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 4;
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 7;
  // -1 lets mktime decide whether daylight saving applies on that date. A fixed 0 would move the
  // hour in zones that have summer time in December.
  local.tm_isdst = -1;
  event.End = std::chrono::system_clock::from_time_t(std::mktime(&local));
  // 3400 ms is no whole number of seconds: the cases expect 3, which shows that the fraction is
  // dropped.
  event.Start = event.End - 3400ms;
  event.Client = "192.0.2.7";
  event.Root = "/srv/up";
  event.HostPath = path;
  event.BytesReceived = 1048576;
  event.Ending = complete ? TUploadEnd::Complete : TUploadEnd::Disconnected;
  event.Compressed = compressed;
  return event;
}

std::string Format(const TUploadEvent& event) {
  char line[kMaxTransferLine];
  // The string takes its length from the formatter's result, so the buffer needs no terminating
  // null. That length includes the closing newline.
  return std::string(line, FormatTransferLine(event, line, sizeof line));
}

TEST(TransferLineTest, WritesTheFourteenFieldsAndReadsThemBack) {
  struct {
    std::string Path;
    bool Complete, Compressed;
    std::string Line;
    std::string User = "";  // the client's name; written as the path is
    // What the parser gives back as the name: empty for an anonymous line, otherwise the name as
    // written. The underscores are not turned back, so "Alice Smith" is read as "Alice_Smith".
    std::string Parsed = "";
  } cases[] = {
      {"/srv/up/D/incoming/report.txt", true, false,
       "Fri Dec  4 09:05:07 2026 3 192.0.2.7 1048576 /D/incoming/report.txt b _ i a anonymous "
       "upload 0 * c\n"},
      {"/srv/up/a.z", true, true,
       "Fri Dec  4 09:05:07 2026 3 192.0.2.7 1048576 /a.z b U i a anonymous upload 0 * c\n"},
      // Not inflated: no U, whatever the flag said.
      {"/srv/up/a.z", false, true,
       "Fri Dec  4 09:05:07 2026 3 192.0.2.7 1048576 /a.z b _ i a anonymous upload 0 * i\n"},
      {"/srv/up/my file\t\x7f\xe6\x96\x87.txt", false, false,
       "Fri Dec  4 09:05:07 2026 3 192.0.2.7 1048576 /my_file__\xe6\x96\x87.txt b _ i a anonymous "
       "upload 0 * i\n"},
      // A named client is a real user.
      {"/srv/up/alice.example/a.z", true, false,
       "Fri Dec  4 09:05:07 2026 3 192.0.2.7 1048576 /alice.example/a.z b _ i r alice.example "
       "upload 0 * c\n",
       "alice.example", "alice.example"},
      {"/srv/up/a.z", false, true,
       "Fri Dec  4 09:05:07 2026 3 192.0.2.7 1048576 /a.z b _ i r Alice_Smith_\xe6\x96\x87_ "
       "upload 0 * i\n",
       "Alice Smith\n\xe6\x96\x87\xe2\x80\xae", "Alice_Smith_\xe6\x96\x87_"},
  };
  for (const auto& c : cases) {
    TUploadEvent event = Event(c.Path, c.Complete, c.Compressed);
    event.ClientName = c.User;
    const std::string line = Format(event);
    EXPECT_EQ(line, c.Line);
    // The parser takes a line without its newline, which the formatter has added, so the last
    // character is cut off.
    const auto parsed = ParseTransferLine(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(parsed->Time, "Fri Dec  4 09:05:07 2026");
    EXPECT_EQ(parsed->Seconds, 3u);
    EXPECT_EQ(parsed->Client, "192.0.2.7");
    EXPECT_EQ(parsed->Bytes, 1048576u);
    EXPECT_EQ(parsed->Complete, c.Complete);
    // The flag is read back from the U in the line, which needs a complete upload too. A
    // compressed upload that broke off is therefore read as not compressed.
    EXPECT_EQ(parsed->Compressed, c.Complete && c.Compressed);
    EXPECT_EQ(parsed->User, c.Parsed);
  }
}

TEST(TransferLineTest, EachCharacterThatCouldBreakOrTurnALineIsOneUnderscore) {
  // A character of several bytes gives one underscore, not one for each byte: \xc2\x85 is two
  // bytes and becomes a single "_". The first literal is split after \x1f because a hex escape
  // would take the following c as another digit.
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb\x1f"
       "c\x7f",
       "a_b_c_"},
      {"next\xc2\x85line\xc2\x80\xc2\x9f", "next_line__"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line_para_"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9", "______"},
      {"\xc2\xa0\xe2\x80\xa7\xe6\x96\x87", "_\xe2\x80\xa7\xe6\x96\x87"},  // U+2027: no space
  };
  for (const auto& [name, written] : cases) {
    const std::string line = Format(Event("/srv/up/" + name, true, false));
    // The slash before the name and the fields after it are part of the search, so an underscore
    // too many or too few at either end fails the test.
    EXPECT_NE(line.find(" /" + written + " b _ i a"), std::string::npos) << line;
  }
}

// UTF-8 of a code point below U+10000.
std::string Utf8(unsigned point) {
  if (point < 0x80) return std::string(1, static_cast<char>(point));
  // Two bytes hold 11 bits: 0x85 becomes c2 85. From 0x800 on three bytes are needed: 0x2028
  // becomes e2 80 a8.
  if (point < 0x800)
    return {static_cast<char>(0xc0 | point >> 6), static_cast<char>(0x80 | (point & 0x3f))};
  return {static_cast<char>(0xe0 | point >> 12), static_cast<char>(0x80 | ((point >> 6) & 0x3f)),
          static_cast<char>(0x80 | (point & 0x3f))};
}

// A splitter that knows Unicode spaces (Python's str.split(), awk in a UTF-8
// locale) finds the fourteen fields whatever the path and the name hold.
TEST(TransferLineTest, NoSpaceOfAnyKindSplitsAField) {
  // Every character for which Python's str.isspace() is true.
  const unsigned kSpaces[] = {0x09,   0x0a,   0x0b,   0x0c,   0x0d,   0x1c,   0x1d,   0x1e,
                              0x1f,   0x20,   0x85,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002,
                              0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a,
                              0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  for (const unsigned point : kSpaces) {
    char label[16];
    std::snprintf(label, sizeof label, "U+%04X", point);
    SCOPED_TRACE(label);
    // The space stands between two letters in both the path and the name, so one left as it is
    // would split either field in two.
    const std::string path = "/srv/up/a" + Utf8(point) + "b", name = "c" + Utf8(point) + "d";
    TUploadEvent event = Event(path, true, false);
    event.ClientName = name;
    const std::string line = Format(event);
    EXPECT_NE(line.find(" /a_b b _ i r c_d upload 0 * c\n"), std::string::npos) << line;
    // Only the date's padding and the separators remain.
    for (const unsigned other : kSpaces)
      if (other != 0x20 && other != 0x0a) {
        // 0x20 and 0x0a are left out of this search because the line itself uses them, the second
        // as its end.
        EXPECT_EQ(line.find(Utf8(other)), std::string::npos) << std::hex << other;
      }
  }
}

TEST(TransferLineTest, ShortUploadsAndUnknownPeersStillGiveFourteenFields) {
  TUploadEvent event = Event("/srv/up/a", true, false);
  // 10 ms would be 0 when cut to whole seconds; the line gives 1 as the least.
  event.Start = event.End - 10ms;
  // An empty address would leave two separators side by side and lose a field for a splitter that
  // joins spaces, so "-" stands in its place.
  event.Client = "";
  const std::string line = Format(event);
  const auto parsed = ParseTransferLine(line.substr(0, line.size() - 1));
  ASSERT_TRUE(parsed) << line;
  EXPECT_EQ(parsed->Seconds, 1u);
  EXPECT_EQ(parsed->Client, "-");
}

TEST(TransferLineTest, RefusesLinesThatAreNotOurs) {
  // Apart from the first two, each line has one fault: seconds that are no number, direction o, an
  // unknown or overlong last field, a user name beside the anonymous mark a, an empty name, or a
  // name whose space adds a field.
  for (const char* line :
       {"", "Fri Dec  4 09:05:07 2026",
        "Fri Dec  4 09:05:07 2026 x 1.2.3.4 1 /a b _ i a anonymous upload 0 * c",
        "Fri Dec  4 09:05:07 2026 1 1.2.3.4 1 /a b _ o a anonymous upload 0 * c",
        "Fri Dec  4 09:05:07 2026 1 1.2.3.4 1 /a b _ i a anonymous upload 0 * x",
        "Fri Dec  4 09:05:07 2026 1 1.2.3.4 1 /a b _ i a anonymous upload 0 * cc",
        "Fri Dec  4 09:05:07 2026 1 1.2.3.4 1 /a b _ i a alice upload 0 * c",
        "Fri Dec  4 09:05:07 2026 1 1.2.3.4 1 /a b _ i r  upload 0 * c",
        "Fri Dec  4 09:05:07 2026 1 1.2.3.4 1 /a b _ i r alice smith upload 0 * c"})
    EXPECT_FALSE(ParseTransferLine(line)) << line;
}

std::string Gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  // Twice the input is room enough, since GBK uses at most two bytes for a character and UTF-8 at
  // least one.
  std::string in = utf8, out(utf8.size() * 2, '\0');
  char* src = in.data();
  char* dst = out.data();
  std::size_t left = in.size(), room = out.size();
  iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
  // iconv counts room down as it writes, so the difference is the length of the result. For two
  // Chinese characters, 6 bytes in, room falls from 12 to 8 and 4 bytes remain.
  out.resize(out.size() - room);
  return out;
}

class TransferLogTest : public TLoggedServerTest {
 protected:
  void SetUp() override {
    TLoggedServerTest::SetUp();
    Start();
  }
  // The lines of the transfer log, read, once there are count of them.
  std::vector<TTransferLine> Transfers(std::size_t count) {
    std::vector<TTransferLine> parsed;
    for (const auto& line : WaitForLines(TransferPath(), count)) {
      auto one = ParseTransferLine(line);
      // A fatal assertion cannot be used in a function that returns a value. A line that does not
      // parse is reported and left out, so the caller's check of the size fails as well.
      EXPECT_TRUE(one) << line;
      if (one) parsed.push_back(*one);
    }
    return parsed;
  }
};

TEST_F(TransferLogTest, RealUploadsGiveOneLineEach) {
  const std::string data = Pattern(300000);
  const std::string text(200000, 't');
  // The first 100000 bytes of the same data are already on disk, so the upload continues there and
  // its line counts only the 200000 bytes received.
  WriteFile(Root() / "continued.bin", data.substr(0, 100000));
  // The whole file exists already, so an upload that must keep it lands under a numbered name.
  WriteFile(Root() / "kept.bin", data);
  struct TCase {
    const char* What;
    std::function<void(TClient&)> Upload;
    std::string Path;
    std::uint64_t Bytes;
    bool Compressed, Complete;
  };
  const std::string packed = Compress(text);
  const TCase cases[] = {
      {"new",
       [&](TClient& c) {
         ASSERT_TRUE(c.Ask(MakeDir("D:\\in\\")));
         UploadOver(c, "new.bin", data);
       },
       "/D/in/new.bin", 300000, false, true},
      {"continued", [&](TClient& c) { UploadOver(c, "continued.bin", data); }, "/continued.bin",
       200000, false, true},
      {"compressed",
       [&](TClient& c) { UploadOver(c, "text.txt", packed, 65536, false, false, true); },
       "/text.txt", packed.size(), true, true},
      {"cut off mid-chunk",
       [&](TClient& c) {
         ASSERT_TRUE(c.Ask(BeginFile("cut.bin", 300000)));
         // Chunk 1 of 3 arrives whole and is answered. Of the second packet only 5000 bytes are
         // sent, header included, so 5000 - kHeaderSize bytes of its data count.
         ASSERT_TRUE(c.Ask(Chunk(1, 3, data.substr(0, 100000))));
         c.SendBytes(Chunk(2, 3, data.substr(100000, 100000)).Bytes().substr(0, 5000));
       },
       // The part of the cut chunk that arrived stays on disk and counts.
       "/cut.bin", 100000 + 5000 - kHeaderSize, false, false},
      {"keep, numbered name",
       [&](TClient& c) {
         // Param3 of the last reply carries the number that was put in the name, here the 1 of
         // "kept(1).bin".
         EXPECT_EQ(
             UploadOver(c, "kept.bin", data.substr(0, 1000), 65536, false, true).Header.Param3, 1u);
       },
       "/kept(1).bin", 1000, false, true},
      {"GBK name",
       [&](TClient& c) {
         // The folder and the file name go out as GBK bytes, while the log is expected to hold
         // them in UTF-8.
         ASSERT_TRUE(c.Ask(MakeDir(Gbk("D:\\目录\\"))));
         UploadOver(c, Gbk("文件.txt"), "abc");
       },
       "/D/目录/文件.txt", 3, false, true},
      {"spaces", [&](TClient& c) { UploadOver(c, "my report 1.txt", "abc"); }, "/my_report_1.txt",
       3, false, true},
  };
  std::size_t count = 0;
  for (const auto& c : cases) {
    {
      // The client lives only in this block. Its close is what ends the cut-off upload, so it must
      // come before the wait for the line.
      TClient client(Port());
      c.Upload(client);
    }
    // The log grows through all the cases: after the n-th it must hold n lines, and the last one
    // belongs to the case just run.
    const auto lines = Transfers(++count);
    ASSERT_EQ(lines.size(), count) << c.What;
    const TTransferLine& line = lines.back();
    EXPECT_EQ(line.Path, c.Path) << c.What;
    EXPECT_EQ(line.Bytes, c.Bytes) << c.What;
    EXPECT_EQ(line.Client, "127.0.0.1") << c.What;
    EXPECT_EQ(line.Compressed, c.Compressed) << c.What;
    EXPECT_EQ(line.Complete, c.Complete) << c.What;
    EXPECT_GE(line.Seconds, 1u);
  }
}

TEST_F(TransferLogTest, ARefusedPathIsNeverLoggedAsComplete) {
  {
    TClient client(Port());
    client.Send(BeginFile("\\\\server\\share\\a.txt", 3));
    // Waiting for the close makes sure that the server has dealt with the refused path before the
    // next upload starts.
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    TClient client(Port());
    UploadOver(client, "after.txt", "abc");
  }
  // The later upload serves as a marker: once its line is there, a line for the refused path would
  // show as a second one or as the first.
  const auto lines = Transfers(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Path, "/after.txt");
  EXPECT_NE(WaitForEvent("upload incomplete: (refused) \\\\server\\share\\a.txt from 127.0.0.1"),
            "");
}

TEST_F(TransferLogTest, ManyConnectionsAtOnceGiveWholeLines) {
  constexpr int kClients = 24;
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([this, i] {
      TClient client(Port());
      UploadOver(client, "file " + std::to_string(i) + ".bin", Pattern(20000, i));
    });
  // All uploads have ended on the client's side before the log is read, and a thread must be
  // joined before its object is destroyed.
  for (auto& thread : threads) thread.join();
  const auto lines = Transfers(kClients);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kClients));
  std::set<std::string> paths;
  for (const auto& line : lines) {
    EXPECT_TRUE(line.Complete);
    EXPECT_EQ(line.Bytes, 20000u);
    paths.insert(line.Path);
  }
  // As many different paths as clients means that no line was lost, doubled or mixed with another;
  // "file 3.bin" appears as "/file_3.bin".
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kClients));
}

TEST(TransferLogOpen, AFileThatCannotBeOpenedNamesTheSetting) {
  TTempDir dir;
  TEventLog events(2, TLogLevel::Info, TLogStyle::Words);
  try {
    // The parent folder does not exist, so opening fails for root too, which a test by file
    // permissions would not ensure.
    TTransferLog log((dir.Path() / "missing" / "xferlog").string(), events);
    ADD_FAILURE() << "opened";
  } catch (const TError& error) {
    EXPECT_NE(std::string(error.what()).find("TransferLog"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace upload
