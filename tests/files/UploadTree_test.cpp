// Where a client's Windows path lands below the upload root, and the file
// services on a real temporary root.
#include "upload/files/UploadTree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/Files.h"
#include "upload/base/Error.h"
#include "upload/files/PathResolver.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::string_view_literals;
using namespace std::string_literals;

// ---------------------------------------------------------------------------
// MapClientPath

struct TMapCase {
  TCodePage CodePage;
  std::string_view Client;
  std::string_view Host;  // below the root; empty for the root itself
};

// Non-ASCII names are written as the client's bytes; the host side is UTF-8.
const TMapCase kMapCases[] = {
    // Drives: the letter in upper case, d: and D: the same folder.
    {TCodePage::Gbk, "D:\\data\\a.txt", "/D/data/a.txt"},
    {TCodePage::Gbk, "d:\\data\\a.txt", "/D/data/a.txt"},
    {TCodePage::Gbk, "d:", "/D"},
    {TCodePage::Gbk, "C:\\", "/C"},
    {TCodePage::Gbk, "z:/x", "/Z/x"},
    // Rooted and relative alike; both separators.
    {TCodePage::Gbk, "\\data\\a.txt", "/data/a.txt"},
    {TCodePage::Gbk, "data\\a.txt", "/data/a.txt"},
    {TCodePage::Gbk, "/data/sub\\a.txt", "/data/sub/a.txt"},
    {TCodePage::Gbk, "", ""},
    {TCodePage::Gbk, "\\", ""},
    // Empty parts and "." dropped.
    {TCodePage::Gbk, "a\\\\b\\.\\c\\", "/a/b/c"},
    {TCodePage::Gbk, ".\\a/./b//", "/a/b"},
    // ".." drops the part before it and stops at the top.
    {TCodePage::Gbk, "a\\b\\..\\c", "/a/c"},
    {TCodePage::Gbk, "a\\b\\..", "/a"},
    {TCodePage::Gbk, "a\\..\\..\\..\\b", "/b"},
    {TCodePage::Gbk, "..\\..\\x", "/x"},
    {TCodePage::Gbk, "\\..\\x", "/x"},
    {TCodePage::Gbk, "..", ""},
    {TCodePage::Gbk, "D:\\..\\x", "/D/x"},
    {TCodePage::Gbk, "D:\\a\\..\\..\\..\\b\\..", "/D"},
    // Trailing dots and spaces dropped; a part left empty by that too.
    {TCodePage::Gbk, "a. .\\b..\\c  ", "/a/b/c"},
    {TCodePage::Gbk, "...\\ \\. .\\x", "/x"},
    {TCodePage::Gbk, " a.b", "/ a.b"},
    // GBK: the byte after a lead byte belongs to it, even 0x5C ("\").
    {TCodePage::Gbk, "\xD6\xD0\xCE\xC4\\a", "/中文/a"},
    {TCodePage::Gbk, "d\\\x90\x5C\\x", "/d/怽/x"},
    {TCodePage::Gbk, "\x90\x5C", "/怽"},
    {TCodePage::Gbk, "\x81\x5C.txt", "/乗.txt"},
    {TCodePage::Gbk, "\xD6\\a", "/謀a"},
    {TCodePage::Gbk, "\x80", "/€"},
    // Other code pages.
    {TCodePage::ShiftJis, "\x95\x5C\\\xE0\x5C", "/表/濬"},
    {TCodePage::ShiftJis, "\xB1\\a", "/ｱ/a"},  // half-width kana: one byte
    {TCodePage::Big5, "\xA5\x5C\\a", "/功/a"},
    {TCodePage::Cp1252, "caf\xE9\\a", "/café/a"},
    {TCodePage::Utf8, "D:\\中文\\a.txt", "/D/中文/a.txt"},
};

struct TRefusalCase {
  TCodePage CodePage;
  std::string_view Client;
};

const TRefusalCase kRefusals[] = {
    // UNC and device paths.
    {TCodePage::Gbk, "\\\\server\\share\\a"},
    {TCodePage::Gbk, "//server/share"},
    {TCodePage::Gbk, "\\/server"},
    {TCodePage::Gbk, "\\\\?\\C:\\a"},
    {TCodePage::Gbk, "\\\\.\\COM1"},
    // No drive other than an ASCII letter as the first part.
    {TCodePage::Gbk, "x\\D:\\a"},
    {TCodePage::Gbk, "D:a.txt"},
    {TCodePage::Gbk, "D:..\\a"},
    {TCodePage::Gbk, "1:\\a"},
    {TCodePage::Gbk, "\xD6\xD0:\\a"},
    // Control bytes and NUL.
    {TCodePage::Gbk,
     "a\x01"
     "b"},
    {TCodePage::Gbk, "dir\\a\x1F"},
    {TCodePage::Gbk, "a\0b"sv},
    {TCodePage::Gbk, "\0"sv},
    // Reserved characters.
    {TCodePage::Gbk, "a<b"},
    {TCodePage::Gbk, "a>b"},
    {TCodePage::Gbk, "a:b"},
    {TCodePage::Gbk, "a\"b"},
    {TCodePage::Gbk, "a|b"},
    {TCodePage::Gbk, "a?b"},
    {TCodePage::Gbk, "dir\\a*\\b"},
    // Not valid in the code page.
    {TCodePage::Gbk, "\xFF"},
    {TCodePage::Gbk,
     "\x81\x20"
     "a"},
    {TCodePage::Gbk, "a\\\xD6"},  // a lead byte without its second byte
    {TCodePage::ShiftJis, "\xA0"},
    {TCodePage::Cp1252, "\x81"},
    {TCodePage::Utf8, "\xC3"},
    {TCodePage::Utf8, "\xC0\xAF"},  // an overlong "/"
    {TCodePage::Utf8, "\xE4\xB8\\a"},
};

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      text += c;
    } else {
      text += "\\x";
      text += kDigits[byte >> 4];
      text += kDigits[byte & 15];
    }
  }
  return text;
}

TEST(MapClientPath, MapsBelowTheRoot) {
  for (const auto& c : kMapCases) {
    const TUploadRoot root{"/srv/up", c.CodePage};
    TNameConverter converter(c.CodePage);
    std::string out = "left over";
    EXPECT_TRUE(MapClientPath(root, c.Client, converter, out)) << Hex(c.Client);
    EXPECT_EQ(out, "/srv/up" + std::string(c.Host)) << Hex(c.Client);
  }
}

TEST(MapClientPath, Refuses) {
  for (const auto& c : kRefusals) {
    const TUploadRoot root{"/srv/up", c.CodePage};
    TNameConverter converter(c.CodePage);
    std::string out;
    EXPECT_FALSE(MapClientPath(root, c.Client, converter, out)) << Hex(c.Client) << " -> " << out;
  }
}

// A part is measured once in UTF-8: a Chinese character takes two bytes in GBK
// and three in UTF-8.
TEST(MapClientPath, PartLengthCountsInUtf8) {
  const std::string zhong = "\xD6\xD0";  // 中
  const auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const struct {
    std::string Part;
    std::size_t Utf8Length;  // 0: refused
  } cases[] = {
      {std::string(255, 'a'), 255},
      {std::string(256, 'a'), 0},
      {std::string(255, 'a') + "...  ", 255},           // trailing dots count for nothing
      {repeat(zhong, 5) + std::string(240, 'a'), 255},  // 250 GBK bytes
      {repeat(zhong, 6) + std::string(238, 'a'), 0},    // 250 GBK bytes, 256 in UTF-8
      {repeat(zhong, 125), 0},                          // 250 GBK bytes, 375 in UTF-8
      {repeat(zhong, 85), 255},
  };
  const TUploadRoot root{"/r", TCodePage::Gbk};
  TNameConverter converter(TCodePage::Gbk);
  for (const auto& c : cases) {
    std::string out;
    const bool mapped = MapClientPath(root, "D:\\" + c.Part + "\\x", converter, out);
    EXPECT_EQ(mapped, c.Utf8Length != 0) << c.Part.size() << " bytes";
    if (mapped) {
      EXPECT_EQ(out.size(), std::string("/r/D//x").size() + c.Utf8Length);
    }
  }
}

// A connection's path buffers are sized to HostPathCapacity: the longest
// client path, in each code page's character that grows most in UTF-8, in a
// client's folder of the longest name, fits without the buffer growing.
TEST(MapClientPath, TheLongestPathFitsHostPathCapacity) {
  const struct {
    TCodePage CodePage;
    std::string_view Character;
  } cases[] = {
      {TCodePage::Cp1252, "\x80"},     // U+20AC, 3 bytes
      {TCodePage::Gbk, "\x80"},        // U+20AC
      {TCodePage::Gbk, "\xD6\xD0"},    // U+4E2D
      {TCodePage::ShiftJis, "\xA1"},   // U+FF61, 3 bytes
      {TCodePage::Cp949, "\xB0\xA1"},  // U+AC00
      {TCodePage::Big5, "\xA4\x40"},   // U+4E00
      {TCodePage::Utf8, "\xE4\xB8\xAD"},
  };
  const std::string rootPath = "/srv/" + std::string(40, 'r');
  std::size_t longest = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.Character));
    // Parts of 85 characters, 255 bytes in UTF-8, as many as fit.
    std::string part;
    for (int i = 0; i < 85; ++i) part += c.Character;
    std::string client;
    while (client.size() + part.size() + 1 <= kMaxClientPathBytes) client += part + "\\";
    while (client.size() + c.Character.size() <= kMaxClientPathBytes) client += c.Character;
    const TUploadRoot root{rootPath, c.CodePage};
    TUploadTree files(root);
    ASSERT_TRUE(files.EnterFolder(std::string(kMaxHostName, 'n')));
    std::string out;
    out.reserve(HostPathCapacity(root));
    const std::size_t capacity = out.capacity();
    ASSERT_NE(files.MapFile(client, out), nullptr);
    EXPECT_EQ(out.capacity(), capacity);
    longest = std::max(longest, out.size());
  }
  // The worst case is in the table: the bound is no looser than it needs.
  EXPECT_GE(longest + 16, HostPathCapacity(TUploadRoot{rootPath}));
}

TEST(MapClientPathTest, TheStagingFolderOfHiddenPartialsIsNoClients) {
  TUploadRoot root{"/r", TCodePage::Gbk};
  root.Partials = TPartialUploads::Hidden;
  root.PartialFolder = "/r/.partial";
  TNameConverter converter(TCodePage::Gbk);
  const std::pair<const char*, const char*> cases[] = {
      {"\\.partial\\x", nullptr},
      {".partial", nullptr},
      {"a\\..\\.partial\\b\\c", nullptr},
      {".partial. \\x", nullptr},  // trailing dots and blanks dropped first
      {"\\.PARTIAL\\x", nullptr},  // Windows ignores case, and so may the file system
      {"\\.Partial.\\x", nullptr},
      {".partial2\\x", "/r/.partial2/x"},
      {"D:\\.partial\\x", "/r/D/.partial/x"},  // below a drive: another folder
  };
  for (const auto& [client, host] : cases) {
    std::string out;
    const bool mapped = MapClientPath(root, client, converter, out);
    EXPECT_EQ(mapped, host != nullptr) << client;
    if (mapped && host) {
      EXPECT_EQ(out, host) << client;
    }
  }
  // In place, the folder is an ordinary one.
  root.Partials = TPartialUploads::InPlace;
  std::string out;
  EXPECT_TRUE(MapClientPath(root, "\\.partial\\x", converter, out));
}

// ---------------------------------------------------------------------------
// TUploadTree on a real root

ino_t Inode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// path, made as a folder.
fs::path MadeFolder(const fs::path& path) {
  fs::create_directory(path);
  return path;
}

// A temporary folder holding the upload root, "root", and room beside it.
class UploadTreeTest : public testing::Test {
 protected:
  fs::path Host(const char* relative) const { return FDir / relative; }

  TTempDir FTemp;
  const fs::path FDir = MadeFolder(FTemp.Path() / "root");
  const TUploadRoot FRoot{FDir.string(), TCodePage::Gbk};
  // Two connections of one server.
  TUploadTree FFiles{FRoot};
  TUploadTree FOther{FRoot};
};

TEST_F(UploadTreeTest, FileAndDirectoryExist) {
  fs::create_directories(Host("D/dir"));
  WriteFile(Host("D/dir/a.txt"), "x");
  fs::create_symlink(Host("D/dir/a.txt"), Host("D/link"));

  EXPECT_TRUE(FFiles.FileExists("d:\\dir\\a.txt"));
  EXPECT_TRUE(FFiles.FileExists("D:/dir/a.txt"));
  EXPECT_TRUE(FFiles.FileExists("D:\\link"));
  EXPECT_FALSE(FFiles.FileExists("D:\\dir"));
  EXPECT_FALSE(FFiles.FileExists("D:\\dir\\b.txt"));
  EXPECT_FALSE(FFiles.FileExists("D:\\dir\\a.txt\\"));
  EXPECT_FALSE(FFiles.FileExists("D:\\dir\\a|txt"));

  EXPECT_TRUE(FFiles.DirectoryExists("D:\\dir"));
  EXPECT_TRUE(FFiles.DirectoryExists("D:\\dir\\"));
  EXPECT_TRUE(FFiles.DirectoryExists("D:"));
  EXPECT_FALSE(FFiles.DirectoryExists("D:\\dir\\a.txt"));
  EXPECT_FALSE(FFiles.DirectoryExists("E:"));
}

TEST_F(UploadTreeTest, CreateFileCreatesOrEmptiesAndHoldsTheFile) {
  TFile created = FFiles.CreateFile("new.txt");
  created.Write("abc", 3);
  EXPECT_EQ(ReadFile(Host("new.txt")), "abc");
  EXPECT_THROW(FOther.OpenFile("new.txt"), TError);
  EXPECT_THROW(FOther.CreateFile("new.txt"), TError);
  created.Close();

  TFile again = FOther.CreateFile("new.txt");
  EXPECT_EQ(ReadFile(Host("new.txt")), "");
  EXPECT_EQ(again.SeekEnd(), 0u);
}

// Cutting before the lock is held would destroy the bytes another connection
// is writing.
TEST_F(UploadTreeTest, CreateFileCutsOnlyOnceItHoldsTheLock) {
  WriteFile(Host("held.txt"), "being written");
  TFile holder = FFiles.OpenFile("held.txt");

  EXPECT_THROW(FOther.CreateFile("held.txt"), TError);
  EXPECT_EQ(ReadFile(Host("held.txt")), "being written");
}

TEST_F(UploadTreeTest, OpenFileHoldsAnExistingFile) {
  WriteFile(Host("a.txt"), "12345");
  TFile file = FFiles.OpenFile("a.txt");
  EXPECT_EQ(file.SeekEnd(), 5u);
  EXPECT_EQ(ReadFile(Host("a.txt")), "12345");

  EXPECT_THROW(FOther.OpenFile("a.txt"), TError);
  EXPECT_THROW(FFiles.OpenFile("a.txt"), TError);  // a second open on one connection too
  file.Close();
  EXPECT_NO_THROW(FOther.OpenFile("a.txt"));

  EXPECT_THROW(FFiles.OpenFile("missing.txt"), TError);
  EXPECT_FALSE(fs::exists(Host("missing.txt")));
}

TEST_F(UploadTreeTest, RefusedAndFolderNamesCannotBeFiles) {
  fs::create_directories(Host("dir"));
  WriteFile(Host("a.txt"), "keep");
  for (const std::string_view path :
       {"a|b.txt"sv, "a\\"sv, "a.txt\\"sv, "a.txt/"sv, "dir"sv, "dir\\"sv, ""sv, "\\\\srv\\a"sv,
        "nodir\\a.txt"sv, "C:"sv, "D:\\sub\\.."sv}) {
    EXPECT_THROW(FFiles.CreateFile(path), TError) << path;
    EXPECT_THROW(FFiles.OpenFile(path), TError) << path;
    EXPECT_THROW(FFiles.CreateNewFile(path), TError) << path;
  }
  EXPECT_EQ(ReadFile(Host("a.txt")), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(FDir), fs::directory_iterator()), 2);
}

// The GBK character 0x905C ends in the byte of "\" but is no separator.
TEST_F(UploadTreeTest, SecondByteOfACharacterIsNoSeparator) {
  TFile file = FFiles.CreateFile("\x90\x5C");
  EXPECT_TRUE(fs::is_regular_file(Host("怽")));
  EXPECT_TRUE(FOther.FileExists("\x90\x5C"));
}

TEST_F(UploadTreeTest, CreateNewFileOnlyWhenNoFileHasTheName) {
  WriteFile(Host("old.txt"), "old");
  fs::create_directories(Host("folder"));

  EXPECT_FALSE(FFiles.CreateNewFile("old.txt").has_value());
  EXPECT_EQ(ReadFile(Host("old.txt")), "old");
  EXPECT_THROW(FFiles.CreateNewFile("folder"), TError);
  EXPECT_TRUE(fs::is_directory(Host("folder")));

  std::optional<TFile> created = FFiles.CreateNewFile("new.txt");
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(fs::is_regular_file(Host("new.txt")));
  EXPECT_THROW(FOther.OpenFile("new.txt"), TError);
  EXPECT_FALSE(FOther.CreateNewFile("new.txt").has_value());
}

TEST_F(UploadTreeTest, CreateDirectoriesMakesEveryLevel) {
  EXPECT_TRUE(FFiles.CreateDirectories("d:\\a\\b\\c"));
  EXPECT_TRUE(fs::is_directory(Host("D/a/b/c")));
  EXPECT_TRUE(FFiles.CreateDirectories("D:\\a\\b\\c\\"));  // already there

  EXPECT_TRUE(FFiles.CreateDirectories("C:"));
  EXPECT_TRUE(fs::is_directory(Host("C")));
  EXPECT_TRUE(FFiles.CreateDirectories("E:\\"));
  EXPECT_TRUE(fs::is_directory(Host("E")));
  EXPECT_TRUE(FFiles.CreateDirectories("\\"));

  // Long paths: many levels of long names.
  std::string deep = "F:";
  for (int i = 0; i < 12; ++i) deep += "\\" + std::string(200, static_cast<char>('a' + i));
  EXPECT_TRUE(FFiles.CreateDirectories(deep));
  EXPECT_TRUE(FFiles.DirectoryExists(deep));
}

TEST_F(UploadTreeTest, CreateDirectoriesFailsWhenAFileIsInTheWay) {
  fs::create_directories(Host("D"));
  WriteFile(Host("D/file"), "x");

  EXPECT_FALSE(FFiles.CreateDirectories("D:\\file"));
  EXPECT_FALSE(FFiles.CreateDirectories("D:\\file\\sub"));
  EXPECT_THROW((void)FFiles.CreateDirectories("D:\\a|b"), TRefusedName);
  EXPECT_THROW((void)FFiles.CreateDirectories("\\\\server\\share"), TRefusedName);
  EXPECT_EQ(ReadFile(Host("D/file")), "x");
}

// An operator can point a drive at another disk with a link.
TEST_F(UploadTreeTest, FollowsLinksTheOperatorPlaced) {
  const fs::path disk = FTemp.Path() / "disk";
  fs::create_directory(disk);
  fs::create_directory_symlink(disk, Host("E"));

  EXPECT_TRUE(FFiles.CreateDirectories("E:\\big\\data"));
  FFiles.CreateFile("e:\\big\\data\\a.bin").Write("xyz", 3);
  EXPECT_EQ(ReadFile(disk / "big/data/a.bin"), "xyz");
  EXPECT_TRUE(FFiles.FileExists("E:\\big\\data\\a.bin"));
}

TEST_F(UploadTreeTest, ReplaceWithTemporaryMovesTheTemporaryIntoPlace) {
  WriteFile(Host("a.bin"), "compressed bytes");
  WriteFile(Host("a.bin.tmp"), "inflated");
  const ino_t temporary = Inode(Host("a.bin.tmp"));

  EXPECT_TRUE(FFiles.ReplaceWithTemporary("a.bin", "a.bin.tmp"));
  EXPECT_EQ(ReadFile(Host("a.bin")), "inflated");
  EXPECT_EQ(Inode(Host("a.bin")), temporary);  // moved, not copied
  EXPECT_FALSE(fs::exists(Host("a.bin.tmp")));

  // No target: the temporary simply takes its name.
  WriteFile(Host("b.bin.tmp"), "b");
  EXPECT_TRUE(FFiles.ReplaceWithTemporary("b.bin", "b.bin.tmp"));
  EXPECT_EQ(ReadFile(Host("b.bin")), "b");
}

TEST_F(UploadTreeTest, ReplaceWithTemporaryLeavesBothWhenTheTargetIsHeld) {
  WriteFile(Host("a.bin"), "held");
  WriteFile(Host("a.bin.tmp"), "inflated");
  TFile holder = FOther.OpenFile("a.bin");

  EXPECT_FALSE(FFiles.ReplaceWithTemporary("a.bin", "a.bin.tmp"));
  EXPECT_EQ(ReadFile(Host("a.bin")), "held");
  EXPECT_EQ(ReadFile(Host("a.bin.tmp")), "inflated");

  holder.Close();
  EXPECT_TRUE(FFiles.ReplaceWithTemporary("a.bin", "a.bin.tmp"));
  EXPECT_EQ(ReadFile(Host("a.bin")), "inflated");
}

TEST_F(UploadTreeTest, ReplaceWithTemporaryRefusesBadNames) {
  WriteFile(Host("a.bin.tmp"), "inflated");
  EXPECT_THROW((void)FFiles.ReplaceWithTemporary("a|bin", "a.bin.tmp"), TRefusedName);
  EXPECT_THROW((void)FFiles.ReplaceWithTemporary("a.bin\\", "a.bin.tmp"), TRefusedName);
  EXPECT_THROW((void)FFiles.ReplaceWithTemporary("a.bin", "\\\\x\\a.bin.tmp"), TRefusedName);
  EXPECT_EQ(ReadFile(Host("a.bin.tmp")), "inflated");
  EXPECT_FALSE(fs::exists(Host("a.bin")));
}

TEST(IsClientFolderName, TakesNamesAsTheyStandOrNotAtAll) {
  const std::string longest(kMaxHostName, 'a');
  const struct {
    std::string Name;
    bool Folder;
  } cases[] = {
      {"alice", true},
      {"Alice", true},  // the case is kept: never merged with "alice"
      {"alice.example.com", true},
      {"bob@example.com", true},
      {"a-b_c+d", true},
      {"7", true},
      {longest, true},
      {longest + "a", false},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"-option", false},
      {"a/b", false},
      {"a\\b", false},
      {"Alice Smith", false},
      {"a:b", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"\xC3\xA9tienne", false},  // UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(IsClientFolderName(c.Name), c.Folder) << c.Name;
}

TEST_F(UploadTreeTest, AClientFolderHoldsEveryPathAndIsMadeOnFirstUse) {
  WriteFile(Host("x.txt"), "root's");
  ASSERT_FALSE(FFiles.EnterFolder("../up"));
  EXPECT_EQ(FFiles.Base(), FDir.string());
  ASSERT_TRUE(FFiles.EnterFolder("alice"));
  EXPECT_EQ(FFiles.Base(), (FDir / "alice").string());
  EXPECT_FALSE(FFiles.FileExists("..\\x.txt"));
  EXPECT_FALSE(FFiles.DirectoryExists(""));  // not made yet
  std::string out;
  EXPECT_STREQ(FFiles.MapFile("..\\..\\x.txt", out), Host("alice/x.txt").c_str());
  EXPECT_STREQ(FFiles.MapFile("C:\\..\\x.txt", out), Host("alice/C/x.txt").c_str());
  ASSERT_TRUE(FFiles.MakeBase(true));
  EXPECT_TRUE(fs::is_directory(Host("alice")));
  ASSERT_TRUE(FFiles.CreateDirectories("..\\sub\\deeper", true));
  EXPECT_TRUE(fs::is_directory(Host("alice/sub/deeper")));
  // Another connection's tree is not held, and this one returns to the root.
  EXPECT_TRUE(FOther.FileExists("x.txt"));
  FFiles.LeaveFolder();
  EXPECT_TRUE(FFiles.FileExists("x.txt"));
  // A file where the folder would be: it cannot be made.
  WriteFile(Host("bob"), "a file");
  ASSERT_TRUE(FFiles.EnterFolder("bob"));
  EXPECT_FALSE(FFiles.MakeBase(false));
  EXPECT_FALSE(FFiles.CreateDirectories("sub"));
}

// With hidden partials, no path reaches the staging folder, whether it lies
// in the root or beside it, by its name or through a link the operator
// placed; links elsewhere are followed as ever.
TEST_F(UploadTreeTest, NoLinkLeadsIntoTheStagingFolder) {
  const fs::path top = ResolvedPath(FTemp.Path().string());
  fs::create_directories(top / "disk");
  fs::create_directories(top / "beside");
  for (const fs::path& staging : {top / "root/.partial", top / "beside/staging"}) {
    SCOPED_TRACE(staging.string());
    fs::create_directories(staging);
    TUploadRoot root{(top / "root").string(), TCodePage::Gbk};
    root.Partials = TPartialUploads::Hidden;
    root.PartialFolder = staging.string();
    const fs::path links[] = {top / "root/S", top / "root/up", top / "root/dangling.txt",
                              top / "root/E", top / "root/D/st"};
    fs::create_directories(top / "root/D");
    fs::create_directory_symlink(staging, links[0]);
    fs::create_directory_symlink("..", links[1]);
    fs::create_symlink(staging / "0123.part", links[2]);
    fs::create_directory_symlink(top / "disk", links[3]);
    fs::create_directory_symlink(fs::relative(staging, top / "root/D"), links[4]);
    const std::string up = "up\\" + fs::relative(staging, top).string();
    TUploadTree files(root);

    for (const std::string& path : {"S\\0123.part"s, "S:\\x.part"s, "S\\sub\\x"s, "dangling.txt"s,
                                    up + "\\x.part", "D:\\st\\x.info"s, "D:\\st\\..\\st\\x"s}) {
      SCOPED_TRACE(path);
      EXPECT_FALSE(files.FileExists(path));
      EXPECT_THROW(files.CreateFile(path), TRefusedName);
      EXPECT_THROW(files.CreateNewFile(path), TRefusedName);
      EXPECT_THROW((void)files.CreateDirectories(path + "\\"), TRefusedName);
      std::string out;
      EXPECT_EQ(files.MapFile(path, out), nullptr);
    }
    EXPECT_FALSE(files.DirectoryExists("S"));
    EXPECT_FALSE(files.DirectoryExists("D:\\st"));
    EXPECT_TRUE(fs::is_empty(staging));

    // The drive's link to another disk, and a link's folder itself, still lead on.
    ASSERT_TRUE(files.CreateDirectories("E:\\in"));
    files.CreateFile("E:\\in\\a.bin").Write("xyz", 3);
    EXPECT_EQ(ReadFile(top / "disk/in/a.bin"), "xyz");
    EXPECT_TRUE(files.DirectoryExists("D:\\"));
    for (const auto& link : links) fs::remove(link);
    fs::remove_all(top / "disk/in");
  }
}

}  // namespace
}  // namespace upload
