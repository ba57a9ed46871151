// upload-serverd --partials, and hidden partials in the real server: staged
// uploads listed largest first as a table and as JSON, and the sweep at start
// that expires the idle ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "support/Files.h"
#include "support/LoopbackClient.h"
#include "support/Process.h"
#include "support/Requests.h"
#include "upload/files/PartialStore.h"

namespace upload {
namespace {

using namespace testing_support;

class PartialsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(Config(), "[ServerConfig]\nUploadRoot=up\nPartialUploads=hidden\n");
    fs::create_directories(Staging());
  }
  std::string Config() const { return (FDir.Path() / "config.ini").string(); }
  fs::path Root() const { return FDir.Path() / "up"; }
  fs::path Staging() const { return Root() / ".partial"; }

  // A staged partial of target as the server leaves one, idle seconds ago;
  // with no record when client is null.
  void Stage(const std::string& target, std::size_t bytes, std::uint64_t announced, bool compressed,
             const char* client, std::int64_t idle, std::string_view name = {}) {
    std::string staged, record;
    partials::StagedPath(Staging().string(), target, staged);
    partials::RecordPath(staged, record);
    WriteFile(staged, std::string(bytes, 's'));
    const std::int64_t then = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count() -
                              idle;
    if (client) {
      char text[kMaxPartialRecord];
      partials::WriteRecord(
          record.c_str(),
          {text, FormatPartialRecord(target, announced,
                                     compressed ? TCompression::Zlib : TCompression::None, client,
                                     name, then, then, text)});
    }
    const timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
  }

  TTempDir FDir;
};

TEST_F(PartialsCommandTest, ListsTheStagedPartialsLargestFirst) {
  Stage("D/small \"q\".txt", 10, 100, false, "192.0.2.7", 90);
  Stage("D/big.bin", 5000, 9000, true, "2001:db8::1", 3 * 86400 + 7200, "branch-07");
  Stage("lost.bin", 700, 0, false, nullptr, 30);

  TProcess table(ServerdProgram(), {"--partials", "--config", Config()});
  ASSERT_EQ(table.Wait(), 0) << table.Err();
  const std::string& out = table.Out();
  const auto big = out.find("D/big.bin"), lost = out.find(".part"),
             small = out.find("D/small \"q\".txt");
  ASSERT_NE(big, std::string::npos) << out;
  ASSERT_NE(lost, std::string::npos) << out;
  ASSERT_NE(small, std::string::npos) << out;
  EXPECT_LT(big, lost);
  EXPECT_LT(lost, small);
  EXPECT_EQ(out.find("target"), 0u) << out;
  EXPECT_NE(out.find("2001:db8::1  branch-07  3d 2h"), std::string::npos) << out;
  EXPECT_NE(out.find("192.0.2.7    -          1m"), std::string::npos) << out;
  EXPECT_NE(out.find("3d 2h"), std::string::npos) << out;
  // Staged 90 s before the listing runs, which may be a second later.
  EXPECT_TRUE(out.find("1m 30s") != std::string::npos || out.find("1m 31s") != std::string::npos)
      << out;
  EXPECT_NE(out.find("3 partials in " + Staging().string()), std::string::npos) << out;

  TProcess json(ServerdProgram(), {"--partials", "--json", "--config", Config()});
  ASSERT_EQ(json.Wait(), 0) << json.Err();
  const std::string& text = json.Out();
  const auto bigEntry = text.find(
      "{\"target\": \"D/big.bin\", \"bytes\": 5000, \"announced\": 9000, "
      "\"compressed\": true, \"client\": \"2001:db8::1\", \"client_name\": \"branch-07\"");
  const auto smallEntry = text.find("{\"target\": \"D/small \\\"q\\\".txt\", \"bytes\": 10");
  EXPECT_NE(text.find("\"client\": \"192.0.2.7\", \"client_name\": null"), std::string::npos)
      << text;
  const auto lostEntry = text.find("{\"target\": null, \"bytes\": 700, \"announced\": null");
  EXPECT_NE(bigEntry, std::string::npos) << text;
  EXPECT_NE(smallEntry, std::string::npos) << text;
  EXPECT_LT(bigEntry, lostEntry);
  EXPECT_LT(lostEntry, smallEntry);
  EXPECT_EQ(text.rfind("]}\n"), text.size() - 3) << text;
}

// A record's target, client and name are the client's bytes: the table shows their
// control and direction characters escaped as the event log writes them, the
// JSON carries them exactly with JSON's escapes.
TEST_F(PartialsCommandTest, ClientBytesAreEscapedInTheTableAndExactInJson) {
  const std::string target =
      "D/report\xe2\x80\xae"
      "fdp.exe\xc2\x85\xc2\x9b"
      "1m\x7f\xb1";
  const std::string client = "\x1b]0;owned\x07\x1b[2J";
  Stage(target, 10, 100, false, client.c_str(), 90, "cn\xe2\x80\xae\x1b[2J");

  TProcess table(ServerdProgram(), {"--partials", "--config", Config()});
  ASSERT_EQ(table.Wait(), 0) << table.Err();
  const std::string& out = table.Out();
  EXPECT_NE(out.find("D/report\\u{202e}fdp.exe\\u{85}\\u{9b}1m\\x7f\xb1  "), std::string::npos)
      << out;
  EXPECT_NE(out.find("\\x1b]0;owned\\x07\\x1b[2J  cn\\u{202e}\\x1b[2J"), std::string::npos) << out;
  for (const char* raw : {"\x1b", "\x07", "\x7f", "\xe2\x80\xae", "\xc2\x85", "\xc2\x9b"})
    EXPECT_EQ(out.find(raw), std::string::npos) << out;

  TProcess json(ServerdProgram(), {"--partials", "--json", "--config", Config()});
  ASSERT_EQ(json.Wait(), 0) << json.Err();
  EXPECT_NE(json.Out().find("{\"target\": \"D/report\xe2\x80\xae"
                            "fdp.exe\xc2\x85\xc2\x9b"
                            "1m\\u007f\\ufffd\", \"bytes\": 10, \"announced\": 100, "
                            "\"compressed\": false, "
                            "\"client\": \"\\u001b]0;owned\\u0007\\u001b[2J\", "
                            "\"client_name\": \"cn\xe2\x80\xae\\u001b[2J\", "),
            std::string::npos)
      << json.Out();
}

TEST_F(PartialsCommandTest, InPlaceHasNoneToList) {
  // Without the PartialUploads key the server works in place. The command then exits with 0,
  // explains itself on standard error and leaves standard output empty for whoever reads the list.
  WriteFile(Config(), "[ServerConfig]\nUploadRoot=up\n");
  TProcess table(ServerdProgram(), {"--partials", "--config", Config()});
  EXPECT_EQ(table.Wait(), 0);
  EXPECT_NE(table.Err().find("PartialUploads=in-place"), std::string::npos) << table.Err();
  EXPECT_EQ(table.Out(), "");
}

TEST_F(PartialsCommandTest, TheServerExpiresIdlePartialsAtStartAndServesTheRest) {
  // With a limit of 1h, the partial idle for 2 hours is expired and the one idle for 60 seconds is
  // kept.
  WriteFile(Config(), "[ServerConfig]\nUploadRoot=up\nPartialUploads=hidden\nPartialExpiry=1h\n");
  Stage("old.bin", 4096, 10000, false, "127.0.0.1", 2 * 3600);
  Stage("new.bin", 2000, 5000, false, "127.0.0.1", 60);
  TServerd server({"--config", Config(), "--port", "0"});
  ASSERT_GT(server.Port(), 0) << server.ListeningLine();
  EXPECT_TRUE(server.Process().WaitForErr("expired: " + (Root() / "old.bin").string() +
                                          ", 4096 bytes, idle 2h"))
      << server.Process().Err();

  // The fresh partial is continued, and moves into place whole.
  TClient client(server.Port());
  const TReply ready = client.Expect(BeginFile("new.bin", 5000));
  // Param1 is the offset to continue from, here the 2000 bytes already staged.
  EXPECT_EQ(ready.Header.Param1, 2000u);
  EXPECT_FALSE(fs::exists(Root() / "new.bin"));
  // 2000 staged and 3000 sent make the announced 5000, so this single chunk completes the file. It
  // must be in place as soon as this reply arrives, which is why it is read before EndFile is
  // sent.
  ASSERT_EQ(client.Expect(Chunk(1, 1, std::string(3000, 't'))).Header.Command, rpAllReceived);
  EXPECT_EQ(ReadFile(Root() / "new.bin"), std::string(2000, 's') + std::string(3000, 't'));
  client.Send(EndFile());
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace upload
