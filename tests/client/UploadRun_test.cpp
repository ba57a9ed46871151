// A whole run of the client (RunUploads, what upload-client's main does)
// against a fake server on loopback that answers every request as the server
// does and then ends each connection after cmdEndFile in the way a case asks:
// the close is what tells the client whether the upload completed. The same
// fake speaks the protocol's extensions where a case asks, and refuses with
// a reason.
#include "client/UploadRun.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "FakeServer.h"
#include "support/Files.h"
#include "support/Requests.h"
#include "upload/base/Crc32c.h"
#include "upload/base/Fd.h"

namespace upload::client {
namespace {

using testing_support::Pattern;
using testing_support::ReadFile;
using testing_support::TFakeEnd;
using testing_support::TFakeScript;
using testing_support::TFakeServer;
using testing_support::TTempDir;
using testing_support::WriteFile;

// Runs the same two files against each kind of ending, with compression, parallel jobs and classic
// pacing varied between the cases. The outcome must depend on the ending alone, and each failure
// must read the same in the report, the progress lines and the JSON.
TEST(UploadRunTest, TheServersCloseAfterEndFileDecidesTheOutcome) {
  struct TCase {
    TFakeEnd End;
    bool Compress;
    unsigned Jobs;
    bool ClassicPacing;
    // Looked for as a part of the file's result, so a row may give just the telling piece of a
    // longer message.
    const char* Failure;  // nullptr: every file ok
  } cases[] = {
      {TFakeEnd::Orderly, false, 1, false, nullptr},
      {TFakeEnd::Orderly, true, 2, false, nullptr},
      {TFakeEnd::Orderly, false, 1, true, nullptr},
      {TFakeEnd::Reset, false, 1, false,
       "the server could not complete the upload: it reset the connection after cmdEndFile"},
      {TFakeEnd::Reset, true, 2, false, "it reset the connection after cmdEndFile"},
      {TFakeEnd::Reset, true, 1, true, "it reset the connection after cmdEndFile"},
      {TFakeEnd::Byte, false, 2, false,
       "the server sent bytes after cmdEndFile, which has no reply"},
      {TFakeEnd::Never, false, 2, false,
       "the server did not close the connection within 0.3 s of cmdEndFile"},
      {TFakeEnd::Never, true, 1, true, "did not close the connection within 0.3 s"},
  };
  TTempDir dir;
  // Several chunks and a small file, so that replies are still on their way
  // when cmdEndFile leaves.
  const std::string files[] = {(dir.Path() / "big.bin").string(),
                               (dir.Path() / "small.txt").string()};
  // This makes 585123 bytes. A request carries at most kMaxDataSize bytes of data, so uncompressed
  // the file needs at least four chunks.
  WriteFile(files[0], Pattern(3 * kMaxDataSize + 123, 4));
  WriteFile(files[1], "small");
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "end " << static_cast<int>(c.End) << (c.Compress ? ", compressed" : "")
                 << ", jobs " << c.Jobs << (c.ClassicPacing ? ", classic pacing" : ""));
    // A fresh server for each case starts its count of cmdEndFile at 0 and leaves no records from
    // the case before.
    TFakeServer server(c.End);
    ASSERT_NE(server.Port(), 0);
    TClientOptions options;
    options.Port = server.Port();
    options.Compress = c.Compress ? TCompress::Auto : TCompress::None;
    options.Jobs = c.Jobs;
    options.ClassicPacing = c.ClassicPacing;
    options.Files = {files[0], files[1]};
    // Appears in the expected messages as 0.3 s. It must stay well below the 10 s after which the
    // fake server stops waiting and closes by itself, or TFakeEnd::Never would look like an
    // orderly close.
    options.CloseTimeoutMs = 300;
    const auto lines = dir.Path() / "lines";
    // O_TRUNC empties the file for each case, so a line left by an earlier case cannot satisfy the
    // search below.
    const TFd linesFd(open(lines.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    TProgress progress(TProgressMode::Lines, linesFd.Get());

    const TRunReport run = RunUploads(options, progress);
    // Both files must get as far as cmdEndFile in the failing cases too: one file's failure does
    // not keep the other from being sent.
    EXPECT_EQ(server.EndFiles(), 2);
    EXPECT_EQ(run.AllOk(), c.Failure == nullptr);
    const std::string json = FormatJson(run.Files, run.Seconds);
    const std::string shown = ReadFile(lines);
    for (std::size_t i = 0; i < 2; ++i) {
      const TFileReport& file = run.Files.at(i);
      EXPECT_EQ(file.Ok, c.Failure == nullptr);
      if (c.Failure == nullptr) continue;
      EXPECT_NE(file.Result.find(c.Failure), std::string::npos) << file.Result;
      // What the user reads: the file's line, and its result in the JSON.
      EXPECT_NE(shown.find("upload-client: " + files[i] + ": " + file.Result), std::string::npos)
          << shown;
      // The result can be searched for as it stands because these messages hold no character that
      // JSON escapes.
      EXPECT_NE(json.find("\"result\": \"" + file.Result + "\""), std::string::npos) << json;
    }
  }
}

// What a run showed: the report, the lines on standard error, the JSON.
struct TSeen {
  TRunReport Run;
  std::string Shown, Json;
};

// Runs the client once against server and gathers the places where a user could read the outcome.
// Port and CloseTimeoutMs in options are overwritten here, so setting them in a test has no
// effect. The server is left running, and the caller can still ask it for its Connections().
TSeen RunAgainst(const TFakeServer& server, TClientOptions options, const TTempDir& dir) {
  options.Port = server.Port();
  options.CloseTimeoutMs = 2000;
  const auto lines = dir.Path() / "lines";
  const TFd linesFd(open(lines.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // Declared after linesFd so that it is destroyed first, while the descriptor it was given is
  // still open.
  TProgress progress(TProgressMode::Lines, linesFd.Get());
  TSeen seen;
  seen.Run = RunUploads(options, progress);
  seen.Shown = ReadFile(lines);
  seen.Json = FormatJson(seen.Run.Files, seen.Run.Seconds);
  return seen;
}

// Checks what was agreed from both ends: the codes and the mask the server recorded, and what the
// client reports. An upload must succeed whether the server knows all the extensions, some or
// none.
TEST(UploadRunTest, AutoOffersTheExtensionsAndFallsBackClassicSendsNoHello) {
  const std::string kAll = R"(["large-files", "chunk-checks", "file-checks", "reasons"])";
  struct TCase {
    const char* Name;
    TProtocol Protocol;
    // nullopt and 0 differ on the wire: with nullopt cmdHello gets no reply at all, with 0 it gets
    // an rpHello that agrees to nothing. The client must end up in the plain exchange either way.
    std::optional<std::uint32_t> Speaks;
    bool Compress;
    std::uint32_t Agreed;
    // The names come in a fixed order, whatever the order in which a row combines the flags.
    std::string Json;
  } cases[] = {
      {"auto, an older server", TProtocol::Auto, std::nullopt, false, 0, "[]"},
      {"auto, a server without them", TProtocol::Auto, 0u, false, 0, "[]"},
      {"auto, a server that speaks them", TProtocol::Auto, kExtAll, false, kExtAll, kAll},
      {"auto, compressed", TProtocol::Auto, kExtAll, true, kExtAll, kAll},
      {"auto, a server with two of them", TProtocol::Auto, kExtReasons | kExtFileChecks, false,
       kExtReasons | kExtFileChecks, R"(["file-checks", "reasons"])"},
      {"classic, a server that speaks them", TProtocol::Classic, kExtAll, false, 0, "[]"},
      {"classic, compressed", TProtocol::Classic, kExtAll, true, 0, "[]"},
  };
  TTempDir dir;
  const std::string big = Pattern(3 * kMaxDataSize + 123, 4);
  const std::string files[] = {(dir.Path() / "big.bin").string(),
                               (dir.Path() / "small.txt").string()};
  WriteFile(files[0], big);
  WriteFile(files[1], "small");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeServer server(TFakeScript{.Speaks = c.Speaks});
    ASSERT_NE(server.Port(), 0);
    TClientOptions options;
    options.Protocol = c.Protocol;
    options.Compress = c.Compress ? TCompress::Auto : TCompress::None;
    options.Files = {files[0], files[1]};
    const TSeen seen = RunAgainst(server, options, dir);
    ASSERT_TRUE(seen.Run.AllOk()) << seen.Shown;
    const std::vector<testing_support::TFakeConnection> connections = server.Connections();
    // One connection for each file: falling back after an unanswered cmdHello must go on in the
    // same connection and not open another.
    ASSERT_EQ(connections.size(), 2u);
    // Connection i is compared with file i, so the check relies on the files being uploaded in the
    // order given. Where file checks were not agreed the expected check is 0, and as an empty
    // optional does not equal 0, this also proves that cmdEndFile arrived.
    const std::string sent[] = {big, "small"};
    for (std::size_t i = 0; i < 2; ++i) {
      const testing_support::TFakeConnection& connection = connections[i];
      // cmdHello first, in auto only; never a code of the extensions in classic.
      ASSERT_FALSE(connection.Codes.empty());
      EXPECT_EQ(connection.Codes[0] == cmdHello, c.Protocol == TProtocol::Auto);
      EXPECT_EQ(std::count(connection.Codes.begin(), connection.Codes.end(), cmdHello),
                c.Protocol == TProtocol::Auto ? 1 : 0);
      EXPECT_EQ(connection.Agreed, c.Agreed);
      // With compression Received holds the compressed stream, which cannot be compared with the
      // file's own bytes.
      if (!c.Compress) {
        EXPECT_EQ(connection.Received, sent[i]);
      }
      // The file check is the original's, also when the stream is compressed.
      EXPECT_EQ(connection.FileCheck,
                (c.Agreed & kExtFileChecks) ? Crc32c(sent[i].data(), sent[i].size()) : 0u);
      EXPECT_EQ(seen.Run.Files[i].Negotiated, c.Agreed);
    }
    // The closing part of the pattern needs another entry behind this one, so it matches the first
    // file's entry, big.bin, and says nothing about the compression of small.txt.
    EXPECT_NE(seen.Json.find("\"negotiated\": " + c.Json + ", \"compression\": " +
                             (c.Compress ? "\"zlib\"" : "null") + "}, {\"name\""),
              std::string::npos)
        << seen.Json;
  }
}

// Scripts one refusal for each case and compares the whole message. The rows cover a refusal
// before any data, at the first chunk and after cmdEndFile, since the wording depends on how far
// the upload had come as well as on the reason.
TEST(UploadRunTest, EachRefusalIsToldInWordsInTheLineAndTheJson) {
  // Expected where data may have reached the server and running again can continue it. Refusals of
  // cmdBeginFile come without it, and damaged data after cmdEndFile advises --restart instead.
  const std::string kContinue =
      " (what arrived stays on the server; run the same command again to continue)";
  struct TCase {
    // The request code, the reason and the limit, which is 0 when left out. The limit shows in two
    // messages: 1048576 as MaxFileSize and 5000 as the bytes the disk still takes.
    testing_support::TRefusal Refusal;
    std::string Result;
  } cases[] = {
      {{cmdBeginFile, kReasonTooLarge, 1048576},
       "refused by the server: too large (MaxFileSize 1048576 bytes)"},
      {{cmdBeginFile, kReasonDiskFloor, 5000},
       "refused by the server: its disk is down to MinFreeSpace (it takes 5000 more bytes)"},
      {{cmdBeginFile, kReasonNameRefused}, "refused by the server: it does not take the name"},
      {{cmdBeginFile, kReasonInUse}, "refused by the server: another upload holds the file"},
      {{cmdBeginFile, kReasonDamaged},
       "refused by the server: damaged data, a compressed stream that does not inflate or a "
       "file check that failed"},
      {{cmdBeginFile, kReasonDiskFull},
       "refused by the server: its disk, or a quota on it, is full"},
      {{cmdBeginFile, kReasonFailed}, "refused by the server: it failed; its log says why"},
      {{cmdBeginFile, kReasonChecked},
       "refused by the server: its check before an upload refused it; its log says why"},
      {{cmdBeginFile, kReasonBusy},
       "refused by the server: it could not check the upload now (its checks busy or slow); try "
       "again later"},
      {{cmdBeginFile, 99}, "refused by the server: reason 99, which this client does not know"},
      {{cmdChunk, kReasonDiskFull},
       "refused by the server after 0 of 585123 bytes: its disk, or a quota on it, is full" +
           kContinue},
      {{cmdEndFile, kReasonDamaged},
       "the server could not complete the upload: damaged data, a compressed stream that does "
       "not inflate or a file check that failed (what arrived stays on the server as it came; "
       "--restart sends the whole file again)"},
      {{cmdEndFile, kReasonInUse},
       "the server could not complete the upload: another upload holds the file" + kContinue},
  };
  TTempDir dir;
  const std::string file = (dir.Path() / "big.bin").string();
  WriteFile(file, Pattern(3 * kMaxDataSize + 123, 4));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Result);
    // The fake server refuses only when kExtReasons was agreed. Without it in Speaks, or if the
    // client's default protocol did not offer it, the upload would succeed and the case would
    // fail.
    TFakeServer server(TFakeScript{.Speaks = kExtAll, .Refuse = c.Refusal});
    ASSERT_NE(server.Port(), 0);
    TClientOptions options;
    options.Files = {file};
    const TSeen seen = RunAgainst(server, options, dir);
    ASSERT_EQ(seen.Run.Files.size(), 1u);
    EXPECT_FALSE(seen.Run.Files[0].Ok);
    EXPECT_EQ(seen.Run.Files[0].Result, c.Result);
    // The newline at the end makes sure that nothing follows the message on its line.
    EXPECT_NE(seen.Shown.find("upload-client: " + file + ": " + c.Result + "\n"), std::string::npos)
        << seen.Shown;
    EXPECT_NE(seen.Json.find("\"result\": \"" + c.Result + "\""), std::string::npos) << seen.Json;
  }
}

// The size alone must stop the upload: in classic before a connection is made, in auto as soon as
// it is clear that large files were not agreed.
TEST(UploadRunTest, AFileOf4GiBFailsBeforeAnythingIsSentForItUnlessTheServerAgreed) {
  TTempDir dir;
  const std::string huge = (dir.Path() / "huge.bin").string();
  WriteFile(huge, "");
  // 1 << 32 is 4294967296, one more than 32 bits can hold, so this is the smallest size that must
  // fail. The file has to exist before it can be resized, and growing it this way writes no data.
  // The shift needs the 64-bit type, as it would overflow an int.
  std::filesystem::resize_file(huge, std::uint64_t{1} << 32);
  struct TCase {
    const char* Name;
    TProtocol Protocol;
    std::optional<std::uint32_t> Speaks;
    // Compared exactly, so a further request of any kind fails the case. An older server leaves
    // cmdHello unanswered, so the first reply the client sees there is the one to cmdPing.
    std::vector<std::uint16_t> Codes;  // of the file's connection; none: no connection
    std::string Result;
  } cases[] = {
      {"an older server",
       TProtocol::Auto,
       std::nullopt,
       {cmdHello, cmdPing},
       "the server cannot take files of 4 GiB or more: this one has 4294967296 bytes, and the "
       "server did not agree on large files"},
      {"a server without large files",
       TProtocol::Auto,
       kExtAll & ~kExtLargeFiles,
       {cmdHello, cmdPing},
       "the server cannot take files of 4 GiB or more"},
      {"classic",
       TProtocol::Classic,
       kExtAll,
       {},
       "the file has 4294967296 bytes; the classic exchange (--protocol classic) carries at "
       "most 4,294,967,295 bytes"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeServer server(TFakeScript{.Speaks = c.Speaks});
    ASSERT_NE(server.Port(), 0);
    TClientOptions options;
    options.Protocol = c.Protocol;
    // Gives the client a folder it would otherwise have to ask for, so that the absence of
    // cmdMakeDir from the recorded codes means something.
    options.Dir = "D:\\in\\";
    options.Files = {huge};
    const TSeen seen = RunAgainst(server, options, dir);
    ASSERT_EQ(seen.Run.Files.size(), 1u);
    EXPECT_FALSE(seen.Run.Files[0].Ok);
    EXPECT_NE(seen.Run.Files[0].Result.find(c.Result), std::string::npos)
        << seen.Run.Files[0].Result;
    EXPECT_EQ(seen.Run.Files[0].BytesSent, 0u);
    const auto connections = server.Connections();
    // In classic the server would speak every extension, yet it must not even be contacted: the
    // limit follows from the client's own choice of protocol.
    if (c.Codes.empty()) {
      EXPECT_TRUE(connections.empty());
    } else {
      // Neither the folder nor the file was named to the server.
      ASSERT_EQ(connections.size(), 1u);
      EXPECT_EQ(connections[0].Codes, c.Codes);
    }
  }
}

}  // namespace
}  // namespace upload::client
