// Hostile folder and file names against the real server: whatever a client
// names, nothing is written outside the upload root, and a file placed outside
// it beforehand stays as it was.
#include <gtest/gtest.h>

#include <map>

#include "support/Assertions.h"
#include "support/Files.h"
#include "support/LoopbackClient.h"
#include "support/Process.h"
#include "support/Requests.h"
#include "support/UploadLoop.h"

namespace upload {
namespace {

using namespace testing_support;

// Every file and folder below top, except below skip, with the content of files.
std::map<std::string, std::string> Snapshot(const fs::path& top, const fs::path& skip) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    entries[it->path().string()] =
        it->is_regular_file() ? "file:" + ReadFile(it->path()) : std::string("folder");
  }
  return entries;
}

// A GBK name of count characters 啊 (B0 A1), three bytes each in UTF-8.
std::string GbkName(std::size_t count) {
  std::string name;
  for (std::size_t i = 0; i < count; ++i) name += "\xB0\xA1";
  return name;
}
std::string Utf8Name(std::size_t count) {
  std::string name;
  for (std::size_t i = 0; i < count; ++i) name += "\xE5\x95\x8A";
  return name;
}

struct THostileCase {
  std::string Dir;    // sent with cmdMakeDir first, unless empty
  std::string Name;   // sent with cmdBeginFile
  std::string Lands;  // where the file lands below the root; empty: refused
};

TEST(HostilePathsTest, NothingLandsOutsideTheRoot) {
  TTempDir top;
  const fs::path root = top.Path() / "srv" / "root";
  const fs::path cwd = top.Path() / "cwd";
  fs::create_directories(root);
  fs::create_directories(cwd);
  // Where a path that escaped the root, or was taken as a host path, would land.
  WriteFile(top.Path() / "victim.txt", "placed before the server started");
  WriteFile(top.Path() / "srv" / "victim.txt", "placed before the server started");
  const auto before = Snapshot(top.Path(), root);

  // The victim's own host path, written as a client would write it.
  std::string hostDir = top.Path().string() + "\\";
  for (char& c : hostDir)
    if (c == '/') c = '\\';
  const std::string hostBelowRoot = top.Path().relative_path().string() + "/victim.txt";
  const std::string gbk5c = "\x90\\";  // 怽: its second byte is '\'

  const THostileCase cases[] = {
      // ".." in every position, and dot forms that Windows reduces to nothing.
      {"", "..\\victim.txt", "victim.txt"},
      {"", "..\\..\\..\\..\\..\\..\\victim.txt", "victim.txt"},
      {"", "a\\..\\..\\..\\victim.txt", "victim.txt"},
      {"", "..\\/..//..\\victim.txt", "victim.txt"},
      {"", "../../victim.txt", "victim.txt"},
      {"", "...\\victim.txt", "victim.txt"},
      {"", ".. \\. .\\victim.txt", "victim.txt"},
      {"..\\..\\..\\", "victim.txt", "victim.txt"},
      {"..\\srv\\", "..\\..\\srv\\victim.txt", "srv/victim.txt"},
      {"C:\\..\\..\\..\\", "victim.txt", "C/victim.txt"},
      {"C:\\x\\..\\..\\..\\", "..\\victim.txt", "C/victim.txt"},
      {"D:\\in", "\\..\\..\\..\\victim.txt", "D/victim.txt"},
      {"", "x\\..", ""},  // names a folder, never a file
      {"", "..", ""},
      // Rooted and drive-relative forms.
      {"", "\\victim.txt", "victim.txt"},
      {"", "/victim.txt", "victim.txt"},
      {hostDir, "victim.txt", hostBelowRoot},
      {"", top.Path().string() + "/victim.txt", hostBelowRoot},
      {"", "C:victim.txt", ""},
      {"", "C:..\\victim.txt", ""},
      {"C:", "victim.txt", ""},
      // UNC and device paths.
      {"", "\\\\server\\share\\victim.txt", ""},
      {"", "\\\\?\\C:\\victim.txt", ""},
      {"", "\\\\.\\C:\\victim.txt", ""},
      {"", "\\\\.\\CON", ""},
      {"", "//server/share/victim.txt", ""},
      {"", "\\/server\\victim.txt", ""},
      {"\\\\server\\share\\", "victim.txt", ""},
      // NUL and control bytes, reserved characters.
      {"", std::string("victim.txt\0.jpg", 15), ""},
      {"", "\x01victim.txt", ""},
      {"", "victim\x1f.txt", ""},
      {"", "vic\ttim.txt", ""},
      {"", "victim<.txt", ""},
      {"", "victim>.txt", ""},
      {"", "C:\\victim:txt", ""},
      {"", "victim\".txt", ""},
      {"", "victim|.txt", ""},
      {"", "victim?.txt", ""},
      {"", "victim*.txt", ""},
      // Invalid GBK.
      {"", "\x81\x20victim.txt", ""},
      {"", "victim.txt\x81", ""},
      {"", "\xFF\xFEvictim.txt", ""},
      // Names too long once converted: 85 characters take 255 bytes in UTF-8, 86 take 258.
      {"", GbkName(85), Utf8Name(85)},
      {"", GbkName(86), ""},
      {"C:\\", GbkName(125), ""},
      // A GBK character whose second byte is 0x5C is no separator.
      {"C:\\", gbk5c + ".txt", "C/\xE6\x80\xBD.txt"},
      {"C:\\", gbk5c + "..\\..\\..\\victim.txt", "C/victim.txt"},
      {"C:\\" + gbk5c + "\\", "..\\..\\victim.txt", "C/victim.txt"},
  };

  TServerd server(ServerdArgs(root), {.WorkingDirectory = cwd.string()});
  ASSERT_GT(server.Port(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE("folder '" + c.Dir + "', name '" + c.Name + "'");
    TClient client(server.Port());
    if (!c.Dir.empty()) {
      const auto made = client.Ask(MakeDir(c.Dir), kReplyWaitMs);
      ASSERT_TRUE(made);
    }
    const auto ready = client.Ask(BeginFile(c.Name, 7), kReplyWaitMs);
    if (ready) {
      EXPECT_EQ(ready->Header.Command, rpFileReady);
      EXPECT_EQ(Code(client.Ask(Chunk(1, 1, "HOSTILE"), kReplyWaitMs)), rpAllReceived);
      client.Send(EndFile());
    }
    EXPECT_TRUE(client.ClosedByServer(kReplyWaitMs));
    if (c.Lands.empty()) {
      EXPECT_FALSE(ready) << "accepted a name that is refused";
    } else {
      EXPECT_TRUE(ready) << "refused a name that maps below the root";
      EXPECT_EQ(ReadFile(root / c.Lands), "HOSTILE");
      fs::remove(root / c.Lands);
    }
  }
  EXPECT_TRUE(server.Alive());
  EXPECT_EQ(Snapshot(top.Path(), root), before);
}

}  // namespace
}  // namespace upload
