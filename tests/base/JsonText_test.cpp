// JSON strings as the three listings write them (GET /uploads, --partials
// --json, upload-client --json): what must be escaped, what is kept, and the
// bytes that are not UTF-8.
#include "upload/base/JsonText.h"

#include <gtest/gtest.h>

namespace upload {
namespace {

TEST(JsonTextTest, EscapesWhatItMustAndKeepsUtf8) {
  struct TCase {
    std::string Text;
    const char* Json;
  } cases[] = {
      {"", R"("")"},
      {"plain.txt", R"("plain.txt")"},
      {"报告.txt", "\"报告.txt\""},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {std::string("nul\0tab\tnl\n", 11), R"("nul\u0000tab\u0009nl\u000a")"},
      {"\x1b]0;title\x07\x1b[2J", R"("\u001b]0;title\u0007\u001b[2J")"},
      {"del\x7f", R"("del\u007f")"},
      // U+0085, U+009B, U+202E and a four-byte character stay as they are: JSON needs no escape.
      {"\xc2\x85\xc2\x9b\xe2\x80\xae\xf0\x9f\x93\x84",
       "\"\xc2\x85\xc2\x9b\xe2\x80\xae\xf0\x9f\x93\x84\""},
      // GBK bytes, a lone continuation byte, an overlong slash, a surrogate, past U+10FFFF,
      // a cut-off sequence: one \ufffd per byte.
      {"\xB1\xA8.txt", R"("\ufffd\ufffd.txt")"},
      {"x\x80y", R"("x\ufffdy")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"end\xE6\x8A", R"("end\ufffd\ufffd")"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Json);
    EXPECT_EQ(JsonString(c.Text), c.Json);
    std::string appended = "[";
    AppendJsonString(appended, c.Text);
    EXPECT_EQ(appended, std::string("[") + c.Json);
  }
}

}  // namespace
}  // namespace upload
