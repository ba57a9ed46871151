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

const auto kNow = std::chrono::system_clock::time_point{} + 20000h;

std::vector<TLiveView> Views(std::size_t count) {
  std::vector<TLiveView> views(count);
  for (std::size_t i = 0; i < count; ++i) {
    TLiveView& view = views[i];
    view.Client = "192.0.2." + std::to_string(i % 250);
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
    ASSERT_GT(whole.size(), 100000u);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096},
                                    std::size_t{16 * 1024}, whole.size() + 10}) {
      SCOPED_TRACE(std::to_string(piece));
      TLiveListWriter writer(Views(2000), format, kNow);
      EXPECT_EQ(ReadAll(writer, piece), whole);
      EXPECT_EQ(writer.Read(nullptr, 0), 0u);
    }
  }
}

TEST(LiveListTest, EntriesAndTheirEnds) {
  const std::vector<TLiveView> views = Views(4);
  const std::string json = upload::LiveListText(views, TLiveFormat::Json, kNow);
  EXPECT_TRUE(json.starts_with("[\n{\"client\":\"192.0.2.0\",\"connected_since\":"));
  EXPECT_TRUE(json.ends_with("}\n]\n"));
  EXPECT_NE(json.find("\"path\":null,\"compressed\":null,\"bytes_received\":0,"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"path\":\"/in/p1.bin\",\"compressed\":false,\"bytes_received\":1000,"
                      "\"file_size\":2000,\"rate_bytes_per_second\":1500000}"),
            std::string::npos)
      << json;
  const std::string table = upload::LiveListText(views, TLiveFormat::Table, kNow);
  EXPECT_TRUE(table.starts_with("CLIENT")) << table;
  EXPECT_NE(table.find("1:02:06"), std::string::npos) << table;  // 3726 s connected
  EXPECT_NE(table.find("/in/pp2.bin (compressed)\n"), std::string::npos) << table;
  EXPECT_TRUE(table.ends_with("\n4 connections\n")) << table;

  EXPECT_EQ(upload::LiveListText({}, TLiveFormat::Json, kNow), "[]\n");
  EXPECT_TRUE(upload::LiveListText({}, TLiveFormat::Table, kNow).ends_with("\n0 connections\n"));
  EXPECT_TRUE(
      upload::LiveListText(Views(2), TLiveFormat::Table, kNow).ends_with("\n2 connections\n"));
}

TEST(LiveListTest, JsonEscapesQuotesBackslashesAndControlCharacters) {
  std::vector<TLiveView> views(1);
  views[0].Client = "::1";
  views[0].Uploading = true;
  views[0].Path = std::string("/a\"b\\c\x01\x1f\x7f") + "\xc3\xa9.txt";
  const std::string json = upload::LiveListText(views, TLiveFormat::Json, kNow);
  EXPECT_NE(json.find(R"("path":"/a\"b\\c\u0001\u001f\u007f)"
                      "\xc3\xa9.txt\""),
            std::string::npos)
      << json;
  // Bytes that are not UTF-8 (a name as the client sent it) as \ufffd, so
  // that the list stays JSON.
  views[0].Path = "/gbk\xb1\xa8.txt";
  EXPECT_NE(upload::LiveListText(views, TLiveFormat::Json, kNow)
                .find(R"("path":"/gbk\ufffd\ufffd.txt",)"),
            std::string::npos);
}

}  // namespace
