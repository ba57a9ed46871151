// The staging folder of hidden partials against the real server: however the
// operator spells the upload root and the staging folder, in every code page,
// no client path reaches a staged file, and a link the operator placed below
// the root into the staging folder does not open it either. A client's
// interrupted upload is staged first; every attack then ends without a reply,
// the staging folder stays byte for byte as it was, and the victim continues
// its own upload to the end. And what stands in the staging folder in a
// record's place (a FIFO) holds none of the server's readers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>

#include "support/Files.h"
#include "support/LoopbackClient.h"
#include "support/Process.h"
#include "support/Requests.h"
#include "upload/files/PartialStore.h"

namespace upload {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr int kReplyWaitMs = 3000;

// Every entry of folder by name: a file's length and the hash of its bytes,
// or "folder".
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string bytes = ReadFile(entry.path());
    entries[entry.path().filename().string()] =
        entry.is_regular_file() ? std::to_string(bytes.size()) + " bytes, hash " +
                                      std::to_string(std::hash<std::string>{}(bytes))
                                : std::string("folder");
  }
  return entries;
}

// How the operator writes where the root is. The layout below top: srv/ holds
// the settings file, real/ is a folder that a link may name.
struct TSpelling {
  const char* Label;
  const char* Settings;    // below [ServerConfig]; TOP stands for the folder top
  bool RelativeConfig;     // --config config.ini from srv/, rather than its absolute path
  const char* RootOption;  // --root, or null
  const char* Root;        // where the root really is, below top
};

const TSpelling kSpellings[] = {
    {"--config config.ini with the default UploadRoot", "", true, nullptr, "srv/uploads"},
    {"UploadRoot=./root", "UploadRoot=./root\n", false, nullptr, "srv/root"},
    {"--root ./x", "", false, "./x", "srv/x"},
    {"a // in UploadRoot", "UploadRoot=TOP/srv//root\n", false, nullptr, "srv/root"},
    {"a .. in UploadRoot", "UploadRoot=TOP/srv/none/../root/\n", false, nullptr, "srv/root"},
    {"a linked root, PartialFolder by its real path",
     "UploadRoot=TOP/srv/link\nPartialFolder=TOP/real/.partial\n", false, nullptr, "real"},
    {"PartialFolder through a link", "UploadRoot=TOP/real\nPartialFolder=TOP/srv/link/.partial\n",
     false, nullptr, "real"},
};

// A code page and a character of it (its bytes on the wire) for a folder name.
const std::pair<const char*, const char*> kCodePages[] = {
    {"GBK", "\xD6\xD0"},   {"BIG5", "\xA4\xA4"}, {"SHIFT_JIS", "\x92\x86"},
    {"CP949", "\xB0\xA1"}, {"CP1252", "\xE9"},   {"UTF-8", "\xE4\xB8\xAD"},
};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
    text.replace(at, from.size(), to), at += to.size();
  return text;
}

TEST(StagingFolderTest, NoClientPathReachesAStagedPartialHoweverTheRootIsSpelled) {
  for (const auto& spelling : kSpellings) {
    for (const auto& [codePage, character] : kCodePages) {
      SCOPED_TRACE(std::string(spelling.Label) + ", " + codePage);
      TTempDir top;
      const fs::path srv = top.Path() / "srv";
      fs::create_directories(srv);
      fs::create_directories(top.Path() / "real");
      fs::create_directory_symlink("../real", srv / "link");
      const fs::path config = srv / "config.ini";
      WriteFile(config, "[ServerConfig]\nPartialUploads=hidden\nCodePage=" + std::string(codePage) +
                            "\n" + Replaced(spelling.Settings, "TOP", top.Path().string()));
      std::vector<std::string> args = {
          "--config", spelling.RelativeConfig ? "config.ini" : config.string(), "--port", "0"};
      if (spelling.RootOption) args.insert(args.end(), {"--root", spelling.RootOption});

      const fs::path root = top.Path() / spelling.Root;
      const fs::path staging = root / ".partial";
      // The operator's link, made before the start so that the root exists.
      fs::create_directories(staging);
      fs::create_directory_symlink(staging, root / "E");

      TServerd server(args, {.WorkingDirectory = srv.string()});
      ASSERT_GT(server.Port(), 0) << server.Process().Err();
      // The start line names the root as it is, once resolved.
      EXPECT_NE(server.ListeningLine().find("(upload root " + root.string() + ")"),
                std::string::npos)
          << server.ListeningLine();

      // The victim's interrupted upload: 1000 of 3000 bytes staged.
      const std::string data = Pattern(3000, 5);
      {
        TClient victim(server.Port());
        ASSERT_EQ(victim.Expect(MakeDir("D:\\in\\")).Header.Command, rpDirReady);
        ASSERT_EQ(victim.Expect(BeginFile("a.txt", 3000)).Header.Command, rpFileReady);
        ASSERT_EQ(victim.Expect(Chunk(1, 3, data.substr(0, 1000))).Header.Command, rpSendChunk);
        victim.Send(EndFile());
        ASSERT_EQ(victim.AwaitEnd(), TClient::TEnd::Reset);
      }
      std::string staged;
      partials::StagedPath(staging.string(), "D/in/a.txt", staged);
      ASSERT_TRUE(fs::is_regular_file(staged));
      const std::string hash = fs::path(staged).stem().string();
      const auto before = Snapshot(staging);

      const std::string folder = character;
      const std::pair<const char*, std::string> attacks[] = {
          {"", "\\.partial\\" + hash + ".part"},
          {"", ".partial\\" + hash + ".info"},
          {"", "\\.PARTIAL\\" + hash + ".part"},
          {"", "\\.partial.\\" + hash + ".part"},
          {"", "\\.partial .\\" + hash + ".part"},
          {"", folder + "\\..\\.partial\\" + hash + ".part"},
          {"", "E:\\" + hash + ".part"},
          {"", "e:\\sub\\..\\" + hash + ".info"},
          {"\\.partial\\", hash + ".part"},
          {"\\.Partial\\", hash + ".part"},
          {"E:\\", hash + ".part"},
          {"E:\\new\\", "x"},
      };
      for (const auto& [dir, name] : attacks) {
        SCOPED_TRACE("folder '" + std::string(dir) + "', name '" + name + "'");
        TClient attacker(server.Port());
        if (*dir) {
          // A folder in the staging folder, or the folder itself, cannot be made.
          EXPECT_EQ(Code(attacker.Ask(MakeDir(dir), kReplyWaitMs)), rpDirFailed);
        }
        EXPECT_EQ(Code(attacker.Ask(BeginFile(name, 3000), kReplyWaitMs)), kNoReply);
        EXPECT_TRUE(attacker.ClosedByServer(kReplyWaitMs));
      }
      EXPECT_EQ(Snapshot(staging), before);

      // The victim continues from its own bytes.
      TClient victim(server.Port());
      ASSERT_EQ(victim.Expect(MakeDir("D:\\in\\")).Header.Command, rpDirReady);
      const TReply ready = victim.Expect(BeginFile("a.txt", 3000));
      ASSERT_EQ(ready.Header.Command, rpFileReady);
      EXPECT_EQ(ready.Header.Param1, 1000u);
      EXPECT_EQ(victim.Expect(Chunk(2, 3, data.substr(1000, 1000))).Header.Command, rpSendChunk);
      EXPECT_EQ(victim.Expect(Chunk(3, 3, data.substr(2000))).Header.Command, rpAllReceived);
      victim.Send(EndFile());
      EXPECT_EQ(victim.AwaitEnd(), TClient::TEnd::Orderly);
      EXPECT_EQ(ReadFile(root / "D/in/a.txt"), data);
      EXPECT_EQ(server.Stop(), 0);
    }
  }
}

// A staged file as an interrupted upload leaves it, last written idle seconds
// ago, with a FIFO where its record would be.
void StageWithFifoRecord(const fs::path& staging, const std::string& target, std::size_t bytes,
                         std::int64_t idle) {
  std::string staged, record;
  partials::StagedPath(staging.string(), target, staged);
  partials::RecordPath(staged, record);
  WriteFile(staged, std::string(bytes, 's'));
  ASSERT_EQ(mkfifo(record.c_str(), 0644), 0);
  const std::int64_t then = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() -
                            idle;
  const timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
}

// A FIFO in a record's place holds none of the server's readers: the lister
// ends, the sweep at the start expires the idle partial beside it, a client's
// upload of the other name starts over and ends whole, and SIGTERM stops the
// server.
TEST(StagingFolderTest, AFifoAsARecordHoldsNoReader) {
  TTempDir top;
  const fs::path root = top.Path() / "root", staging = root / ".partial";
  fs::create_directories(staging);
  const fs::path config = top.Path() / "config.ini";
  WriteFile(config, "[ServerConfig]\nUploadRoot=root\nPartialUploads=hidden\nPartialExpiry=1h\n");
  StageWithFifoRecord(staging, "idle.bin", 4096, 2 * 3600);
  StageWithFifoRecord(staging, "a.txt", 1000, 60);

  TProcess lister(ServerdProgram(), {"--partials", "--config", config.string()});
  EXPECT_EQ(lister.Wait(5000ms), 0) << lister.Err();
  EXPECT_NE(lister.Out().find("2 partials in "), std::string::npos) << lister.Out();

  TServerd server({"--config", config.string(), "--port", "0"});
  ASSERT_GT(server.Port(), 0) << server.ListeningLine();
  std::string idle;
  partials::StagedPath(staging.string(), "idle.bin", idle);
  EXPECT_TRUE(server.Process().WaitForErr("expired: " + idle + ", 4096 bytes", 5000ms))
      << server.Process().Err();

  const std::string data = Pattern(3000, 9);
  TClient client(server.Port());
  const auto ready = client.Ask(BeginFile("a.txt", 3000), kReplyWaitMs);
  ASSERT_EQ(Code(ready), rpFileReady);
  EXPECT_EQ(ready->Header.Param1, 0u);  // no record: not known to be this upload's
  EXPECT_EQ(client.Expect(Chunk(1, 1, data)).Header.Command, rpAllReceived);
  client.Send(EndFile());
  EXPECT_EQ(client.AwaitEnd(), TClient::TEnd::Orderly);
  EXPECT_EQ(ReadFile(root / "a.txt"), data);
  EXPECT_TRUE(fs::is_empty(staging));
  EXPECT_EQ(server.Stop(5000ms), 0) << server.Process().Err();
}

}  // namespace
}  // namespace upload
