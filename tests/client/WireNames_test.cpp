// Names and folders converted for the wire, and the numbered names reported
// back to the user.
#include "client/WireNames.h"

#include <gtest/gtest.h>

#include "upload/base/Error.h"

namespace upload::client {
namespace {

// A separator already at the end, backslash or slash, is kept as it is and gets no second one; a
// folder without one gets a backslash. So "D:" becomes "D:\" while "D:/incoming/" comes back
// unchanged.
TEST(WireNamesTest, FoldersEndWithOneSeparator) {
  struct TCase {
    TCodePage CodePage;
    const char* Utf8;
    std::string Wire;
  } cases[] = {
      {TCodePage::Gbk, "D:\\incoming", "D:\\incoming\\"},
      {TCodePage::Gbk, "D:\\incoming\\", "D:\\incoming\\"},
      {TCodePage::Gbk, "D:/incoming/", "D:/incoming/"},
      {TCodePage::Gbk, "D:", "D:\\"},
      {TCodePage::Gbk, "D:\\报告", "D:\\\xB1\xA8\xB8\xE6\\"},
      // The second byte of these characters is 0x5C, which is no separator.
      {TCodePage::Gbk, "D:\\乗", "D:\\\x81\x5C\\"},
      {TCodePage::Big5, "D:\\功", "D:\\\xA5\x5C\\"},
      {TCodePage::ShiftJis, "D:\\表", "D:\\\x95\x5C\\"},
      {TCodePage::Gbk, "D:\\乗\\", "D:\\\x81\x5C\\"},
      {TCodePage::Utf8, "D:\\报", "D:\\报\\"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Utf8);
    // Both sides are bytes in the case's code page. A check of the last byte alone would take the
    // 0x5C that ends 乗 for a separator and add nothing; the expected 81 5C 5C shows that whole
    // characters are looked at.
    EXPECT_EQ(ToWireDir(c.CodePage, c.Utf8), c.Wire);
  }
}

// Three reasons for refusal: nothing to send, a character that GBK does not have, and a name too
// long once it is converted.
TEST(WireNamesTest, NamesThatCannotTravelAreRefused) {
  std::string twoBytesEach;  // 126 characters, 252 bytes in GBK
  for (int i = 0; i < 126; ++i) twoBytesEach += "报";
  struct TCase {
    std::string Utf8;
    const char* Message;
  } cases[] = {
      {"", "is empty"},
      {"✓.txt", "cannot be written in the server's code page GBK"},
      {twoBytesEach, "takes 252 bytes in GBK; at most 250 fit"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    try {
      ToWireName(TCodePage::Gbk, c.Utf8);
      // Reached when nothing was thrown. ADD_FAILURE records the failure without throwing, so the
      // loop goes on to the next case.
      ADD_FAILURE() << "accepted";
    } catch (const TError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    }
  }
  // Each 报 is three bytes in UTF-8, so the cut at 375 falls between characters. The 125 characters
  // left take 250 bytes in GBK, exactly the limit.
  EXPECT_EQ(ToWireName(TCodePage::Gbk, twoBytesEach.substr(0, 125 * 3)).size(), 250u);
  // 250 bytes leave no room for the separator the folder needs.
  EXPECT_THROW(ToWireDir(TCodePage::Gbk, twoBytesEach.substr(0, 125 * 3)), TError);
}

// The number goes before the last dot of the name, and a name without a dot is replaced by the
// number alone. The folder does not appear in the result, and the dot in "v1.0" is not taken for
// the start of an extension.
TEST(WireNamesTest, NumberedNameIsShownInUtf8) {
  struct TCase {
    const char* Dir;
    const char* Name;
    std::uint32_t Number;
    const char* Shown;
  } cases[] = {
      {"D:\\in\\", "\xB1\xA8\xB8\xE6.txt", 2, "报告(2).txt"},
      {"", "report.tar.gz", 1, "report.tar(1).gz"},
      {"", "README", 3, "(3)"},
      {"D:\\v1.0\\", "README", 1, "(1)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Shown);
    EXPECT_EQ(NumberedName(TCodePage::Gbk, c.Dir, c.Name, c.Number), c.Shown);
  }
}

}  // namespace
}  // namespace upload::client
