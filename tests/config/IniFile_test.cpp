// The reader of config.ini's lines: what each kind of line is, the numbers
// across every kind of line end, and values kept byte for byte.
#include "upload/config/IniFile.h"

#include <gtest/gtest.h>

namespace upload {
namespace {

using TKind = TIniLine::TKind;

TEST(IniFile, EachLineIsOneKind) {
  // An entry splits at its first equals sign and loses the spaces around name and value, so "a = b
  // ; c" stays whole: a semicolon opens a comment only at the start of a line. A section may have
  // an empty name, an entry may not.
  const struct {
    const char* Text;
    TKind Kind;
    const char* Name;
    const char* Value;
  } cases[] = {
      {"", TKind::Blank, "", ""},
      {" \t ", TKind::Blank, "", ""},
      {"; ServerPort=1", TKind::Blank, "", ""},
      {"  # ServerPort=1", TKind::Blank, "", ""},
      {"[ServerConfig]", TKind::Section, "ServerConfig", ""},
      {" [ Server Config ] trailing", TKind::Section, "Server Config", ""},
      {"[]", TKind::Section, "", ""},
      {"[ServerConfig", TKind::Other, "", ""},
      {"Key=Value", TKind::Entry, "Key", "Value"},
      {" \tKey\t=  a = b ; c  ", TKind::Entry, "Key", "a = b ; c"},
      {"Key=", TKind::Entry, "Key", ""},
      {"Name=\xD6\xD0\xCE\xC4", TKind::Entry, "Name", "\xD6\xD0\xCE\xC4"},  // bytes as they stand
      {"Key", TKind::Other, "", ""},
      {"=value", TKind::Other, "", ""},
      {" = value", TKind::Other, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const TIniFile ini(c.Text);
    // Empty text holds no line at all, not one blank line, so the kind in that row is never
    // compared.
    if (*c.Text == '\0') {
      EXPECT_TRUE(ini.Lines().empty());
      continue;
    }
    ASSERT_EQ(ini.Lines().size(), 1u);
    const TIniLine& line = ini.Lines()[0];
    EXPECT_EQ(line.Kind, c.Kind);
    EXPECT_EQ(line.Name, c.Name);
    EXPECT_EQ(line.Value, c.Value);
    EXPECT_EQ(line.Text, c.Text);
  }
}

TEST(IniFile, LinesAreNumberedAcrossEveryLineEnd) {
  // The three leading bytes are a UTF-8 byte order mark, which must be skipped for [A] to read as
  // a section. "\r\n" ends one line, a lone "\r" or "\n" also ends one, and the last line needs no
  // end.
  const TIniFile ini("\xEF\xBB\xBF[A]\r\nx=1\ry=2\n\nz=3");
  ASSERT_EQ(ini.Lines().size(), 5u);
  // Only entries carry the section they stand in; the blank line under [A] reports none.
  const struct {
    int Number;
    TKind Kind;
    const char* Section;
    const char* Name;
  } expected[] = {{1, TKind::Section, "", "A"},
                  {2, TKind::Entry, "A", "x"},
                  {3, TKind::Entry, "A", "y"},
                  {4, TKind::Blank, "", ""},
                  {5, TKind::Entry, "A", "z"}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(ini.Lines()[i].Number, expected[i].Number);
    EXPECT_EQ(ini.Lines()[i].Kind, expected[i].Kind);
    EXPECT_EQ(ini.Lines()[i].Section, expected[i].Section);
    EXPECT_EQ(ini.Lines()[i].Name, expected[i].Name);
  }
}

TEST(IniFile, SetValueReplacesTheFirstEntryOfTheFirstSectionOnly) {
  // Names match without regard to case, so "k" finds "K = 1"; its spelling and spacing survive,
  // and the later k=2 and the second section [A] stay untouched.
  TIniFile ini("[b]\nk=0\n[a]\nK = 1\nk=2\n[A]\nk=3\n");
  ini.SetValue("a", "k", "x");
  EXPECT_EQ(ini.Text(), "[b]\nk=0\n[a]\nK = x\nk=2\n[A]\nk=3\n");
  // A key the section lacks is added after its last entry, ahead of the next header.
  ini.SetValue("b", "new", "y");
  EXPECT_EQ(ini.Text(), "[b]\nk=0\nnew=y\n[a]\nK = x\nk=2\n[A]\nk=3\n");
  EXPECT_EQ(ini.Lines()[2].Value, "y");  // read again after the change
}

}  // namespace
}  // namespace upload
