// The live list's text, read in pieces as the HTTP listener reads it: the
// same text whatever the piece size, entries cut across pieces, and the
// characters that JSON must escape.
#include "upload/telemetry/LiveList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using upload::TLiveFormat;
using upload::TLiveListWriter;
using upload::TLiveView;

// A fixed time, so the ages and dates in the text do not depend on when the test runs.
const auto kNow = std::chrono::system_clock::time_point{} + 20000h;

std::vector<TLiveView> Views(std::size_t count) {
  std::vector<TLiveView> views(count);
  for (std::size_t i = 0; i < count; ++i) {
    TLiveView& view = views[i];
    view.Client = "192.0.2." + std::to_string(i % 250);
    if (i % 2 == 1) view.Name = "branch-" + std::to_string(i);
    view.ConnectedSince = kNow - std::chrono::seconds(3725 + i);
    view.Uploading = i % 3 != 0;
    view.Path = "/in/" + std::string(i % 40, 'p') + std::to_string(i) + ".bin";
    view.Compressed = i % 2 == 0;
    view.BytesReceived = i * 1000;
    view.FileSize = i * 2000;
    view.Rate = 1.5e6;
  }
  return views;
}

// Reads until the writer returns 0, its sign for the end. The limit on reads turns a writer that
// never ends into a failed test instead of a hang.
std::string ReadAll(TLiveListWriter& writer, std::size_t piece) {
  std::string text;
  std::vector<char> buffer(piece);
  for (int reads = 0; reads < 10000000; ++reads) {
    const std::size_t n = writer.Read(buffer.data(), piece);
    if (n == 0) return text;
    EXPECT_LE(n, piece);
    text.append(buffer.data(), n);
  }
  ADD_FAILURE() << "the writer never ended";
  return text;
}

TEST(LiveListTest, TheTextIsTheSameInWhateverPiecesItIsRead) {
  // 2,000 entries are several of the writer's own pieces.
  for (const TLiveFormat format : {TLiveFormat::Json, TLiveFormat::Table}) {
    const std::string whole = upload::LiveListText(Views(2000), format, kNow);
    // Makes sure the text is far longer than the largest fixed piece, 16 KiB, so that each of
    // those sizes really cuts it.
    ASSERT_GT(whole.size(), 100000u);
    // One byte cuts at every position, 7 falls at odd places within entries, and the last size has
    // room for the whole text in one read.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096},
                                    std::size_t{16 * 1024}, whole.size() + 10}) {
      SCOPED_TRACE(std::to_string(piece));
      TLiveListWriter writer(Views(2000), format, kNow);
      EXPECT_EQ(ReadAll(writer, piece), whole);
      // A writer that has ended must go on returning 0; with no room offered, the null buffer need
      // not be touched.
      EXPECT_EQ(writer.Read(nullptr, 0), 0u);
    }
  }
}

TEST(LiveListTest, EntriesAndTheirEnds) {
  const std::vector<TLiveView> views = Views(4);
  const std::string json = upload::LiveListText(views, TLiveFormat::Json, kNow);
  EXPECT_TRUE(
      json.starts_with("[\n{\"client\":\"192.0.2.0\",\"client_name\":null,"
                       "\"connected_since\":"))
      << json;
  EXPECT_NE(json.find("{\"client\":\"192.0.2.1\",\"client_name\":\"branch-1\","), std::string::npos)
      << json;
  EXPECT_TRUE(json.ends_with("}\n]\n"));
  EXPECT_NE(json.find("\"path\":null,\"compressed\":null,\"bytes_received\":0,"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"path\":\"/in/p1.bin\",\"compressed\":false,\"bytes_received\":1000,"
                      "\"file_size\":2000,\"rate_bytes_per_second\":1500000}"),
            std::string::npos)
      << json;
  const std::string table = upload::LiveListText(views, TLiveFormat::Table, kNow);
  EXPECT_TRUE(table.starts_with("CLIENT")) << table;
  EXPECT_NE(table.find("\n192.0.2.0" + std::string(30, ' ') + " -" + std::string(20, ' ')),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("\n192.0.2.1" + std::string(30, ' ') + " branch-1" + std::string(13, ' ')),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("1:02:06"), std::string::npos) << table;  // 3726 s connected
  EXPECT_NE(table.find("/in/pp2.bin (compressed)\n"), std::string::npos) << table;
  EXPECT_TRUE(table.ends_with("\n4 connections\n")) << table;

  EXPECT_EQ(upload::LiveListText({}, TLiveFormat::Json, kNow), "[]\n");
  EXPECT_TRUE(upload::LiveListText({}, TLiveFormat::Table, kNow).ends_with("\n0 connections\n"));
  EXPECT_TRUE(
      upload::LiveListText(Views(2), TLiveFormat::Table, kNow).ends_with("\n2 connections\n"));
}

// A path and a client's name, in JSON exact with JSON's escapes (bytes that are not UTF-8
// as \ufffd: JSON has no other way to carry them), and in the table escaped
// as the event log writes it, so that it reads as it was sent.
TEST(LiveListTest, NamesAreExactInJsonAndEscapedInTheTable) {
  struct TCase {
    std::string Path;
    const char* Json;
    const char* Table;
  } cases[] = {
      {std::string("/a\"b\\c\x01\x1f\x7f") + "\xc3\xa9.txt",
       R"("/a\"b\\c\u0001\u001f\u007f)"
       "\xc3\xa9.txt\"",
       "/a\"b\\c\\x01\\x1f\\x7f\xc3\xa9.txt"},
      // Reads "reportexe.pdf" where a terminal applies the change of direction.
      {"/report\xe2\x80\xae"
       "fdp.exe",
       "\"/report\xe2\x80\xae"
       "fdp.exe\"",
       "/report\\u{202e}fdp.exe"},
      {"/\x1b]0;owned\x07\x1b[2J.txt", R"("/\u001b]0;owned\u0007\u001b[2J.txt")",
       "/\\x1b]0;owned\\x07\\x1b[2J.txt"},
      {"/c1\xc2\x9b"
       "31m\xc2\x85"
       "next",
       "\"/c1\xc2\x9b"
       "31m\xc2\x85"
       "next\"",
       "/c1\\u{9b}31m\\u{85}next"},
      {"/gbk\xb1\xa8.txt", R"("/gbk\ufffd\ufffd.txt")", "/gbk\xb1\xa8.txt"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Table);
    std::vector<TLiveView> views(1);
    views[0].Client = "::1";
    views[0].Name = c.Path;  // a name is the client's bytes too
    views[0].Uploading = true;
    views[0].Path = c.Path;
    const std::string json = upload::LiveListText(views, TLiveFormat::Json, kNow);
    EXPECT_NE(json.find(std::string("\"path\":") + c.Json + ","), std::string::npos) << json;
    EXPECT_NE(json.find(std::string("\"client_name\":") + c.Json + ","), std::string::npos) << json;
    const std::string table = upload::LiveListText(views, TLiveFormat::Table, kNow);
    EXPECT_NE(table.find(std::string("  ") + c.Table + "\n1 connection\n"), std::string::npos)
        << table;
    EXPECT_NE(table.find(std::string("::1") + std::string(36, ' ') + " " + c.Table),
              std::string::npos)
        << table;
  }
}

}  // namespace
