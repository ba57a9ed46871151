// The numbered names of the keep case, built on the client's bytes.
#include "upload/session/NumberedName.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "upload/session/Packet.h"

namespace upload {
namespace {

std::string Candidate(const TNumberedName& name, std::uint32_t n) {
  char out[kMaxShortString];
  return std::string(out, name.Candidate(n, out));
}

struct TNameCase {
  std::string Dir;  // FDir; the target path is Dir + Name
  std::string Name;
  std::string Stem;
  std::string Extension;
  std::string First, Second, Tenth;
};

const std::string kLongExtension = "." + std::string(70, 'e');
const std::string kCutExtension = "." + std::string(59, 'e');  // the first 60 bytes

const TNameCase kCases[] = {
    {"D:\\up\\", "report.txt", "report", ".txt", "report(1).txt", "report(2).txt",
     "report(10).txt"},
    {"D:\\up\\", "a.txt.txt", "a", ".txt", "a(1).txt", "a(2).txt", "a(10).txt"},
    {"D:\\up\\", "README", "", "", "(1)", "(2)", "(10)"},
    {"", "a.b", "a", ".b", "a(1).b", "a(2).b", "a(10).b"},
    {"D:\\up\\", "x" + kLongExtension, "x", kCutExtension, "x(1)" + kCutExtension,
     "x(2)" + kCutExtension, "x(10)" + kCutExtension},
    // A dot in the folder: a "\" after it, or the extension's text is not in the name.
    {"d.x\\", "name", "", "", "(1)", "(2)", "(10)"},
    {"d.x", "name", "", ".xname", "(1).xname", "(2).xname", "(10).xname"},
    {"d.x\\", "a.b", "a", ".b", "a(1).b", "a(2).b", "a(10).b"},
    // A ":" after the dot ends the extension too; a "/" does not.
    {"D:\\up\\", "file.txt:ads", "", "", "(1)", "(2)", "(10)"},
    {"C:", "a.txt", "a", ".txt", "a(1).txt", "a(2).txt", "a(10).txt"},
    {"d.x/", "name", "", ".x/name", "(1).x/name", "(2).x/name", "(10).x/name"},
    // GBK: 0x905C after the dot is one character, not a "\".
    {"D:\\up\\", "a.\x90\x5C", "a", ".\x90\x5C", "a(1).\x90\x5C", "a(2).\x90\x5C",
     "a(10).\x90\x5C"},
    {"D:\\\xD6\xD0.d\\",
     "\xCE\xC4.\x90\x5C"
     "b",
     "\xCE\xC4",
     ".\x90\x5C"
     "b",
     "\xCE\xC4(1).\x90\x5C"
     "b",
     "\xCE\xC4(2).\x90\x5C"
     "b",
     "\xCE\xC4(10).\x90\x5C"
     "b"},
    // Cut to 250 bytes: the extension goes first, then the number.
    {"D:\\", std::string(245, 's') + ".txt", std::string(245, 's'), ".txt",
     std::string(245, 's') + "(1).t", std::string(245, 's') + "(2).t",
     std::string(245, 's') + "(10)."},
    {"D:\\", std::string(248, 's') + ".t", std::string(248, 's'), ".t",
     std::string(248, 's') + "(1", std::string(248, 's') + "(2", std::string(248, 's') + "(1"},
};

TEST(NumberedName, StemExtensionAndCandidates) {
  for (const auto& c : kCases) {
    const TNumberedName name = TNumberedName::Of(TCodePage::Gbk, c.Dir + c.Name, c.Name);
    const std::string label = c.Dir + "|" + c.Name;
    EXPECT_EQ(name.Stem, c.Stem) << label;
    EXPECT_EQ(name.Extension(), c.Extension) << label;
    EXPECT_EQ(Candidate(name, 1), c.First) << label;
    EXPECT_EQ(Candidate(name, 2), c.Second) << label;
    EXPECT_EQ(Candidate(name, 10), c.Tenth) << label;
  }
}

// In a code page without double-byte characters, 0x5C is always a "\".
TEST(NumberedName, SeparatorBytesFollowTheCodePage) {
  const std::string name =
      "a.\x90\x5C"
      "b";
  EXPECT_EQ(TNumberedName::Of(TCodePage::Gbk, name, name).Extension(),
            ".\x90\x5C"
            "b");
  EXPECT_EQ(TNumberedName::Of(TCodePage::Cp1252, name, name).Extension(), "");
  EXPECT_EQ(TNumberedName::Of(TCodePage::ShiftJis, "a.\x95\x5C", "a.\x95\x5C").Extension(),
            ".\x95\x5C");
}

TEST(NumberedName, LargestNumberKeepsItsDigits) {
  const std::string file = "report.txt";
  const TNumberedName name = TNumberedName::Of(TCodePage::Gbk, file, file);
  EXPECT_EQ(Candidate(name, 4294967295u), "report(4294967295).txt");
  EXPECT_TRUE(name.Distinct(4294967295u));
}

// Distinct(n) holds exactly while the candidate for n differs from every
// candidate before it: with a 248-byte stem only n = 1..9 do.
TEST(NumberedName, DistinctWhileTheCutKeepsEveryDigit) {
  const struct {
    std::size_t StemLength;
    std::string Extension;
    std::uint32_t LastDistinct;
  } cases[] = {
      {248, ".t", 9}, {247, ".txt", 99}, {246, ".", 999}, {249, ".", 1}, {244, ".txt", 1100},
  };
  for (const auto& c : cases) {
    const std::string file = std::string(c.StemLength, 's') + c.Extension;
    const TNumberedName name = TNumberedName::Of(TCodePage::Gbk, file, file);
    ASSERT_EQ(name.Stem.size(), c.StemLength);

    std::set<std::string> seen;
    for (std::uint32_t n = 1; n <= 1100; ++n) {
      const bool isNew = seen.insert(Candidate(name, n)).second;
      EXPECT_EQ(name.Distinct(n), isNew) << c.StemLength << " n=" << n;
      EXPECT_EQ(isNew, n <= c.LastDistinct) << c.StemLength << " n=" << n;
    }
  }
}

}  // namespace
}  // namespace upload
