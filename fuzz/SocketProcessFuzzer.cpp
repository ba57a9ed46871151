// The fuzz entry point: one input is one connection. A TSocketProcesser serves
// the input's byte stream, cut into blocks as the input says, over a fresh
// upload root. After each input the harness aborts when
//   - the processor neither ended the connection nor waited for more bytes,
//   - an error other than a std::exception escaped it (the connection thread
//     ends a connection on any std::exception, as the server does),
//   - a reply is not a well-formed 32-byte reply header (before an rpHello,
//     one of the first protocol's codes with every byte that carries no field
//     0; after it, the extensions' replies and fields too),
//   - anything was created outside the upload root,
//   - a descriptor outlived the connection.
// The same entry point runs under libFuzzer (upload_fuzzer) and under the
// corpus replay of the default test run (upload_fuzz_replay).
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz/SessionInput.h"
#include "support/Files.h"
#include "support/ScriptConnection.h"
#include "upload/session/Packet.h"
#include "upload/session/SocketProcess.h"

namespace upload::fuzz {
namespace {

namespace fs = std::filesystem;

// A compressed upload can inflate a thousandfold; files stay below this size
// (a write past it fails as a full disk does).
constexpr rlim_t kMaxFileSize = 32 << 20;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "upload fuzz harness: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// base/up/over/root: each level above the root must hold nothing but the next
// level, so a path that climbs out of the root by up to three levels shows.
class TFuzzRoot {
 public:
  TFuzzRoot() : FBase(FTemp.Path()), FRoot(FBase / "up" / "over" / "root") {
    fs::create_directories(FRoot);
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = std::min(kMaxFileSize, limit.rlim_max);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  const fs::path& Root() const { return FRoot; }

  void Clear() {
    for (const auto& entry : fs::directory_iterator(FRoot)) fs::remove_all(entry.path());
  }

  void CheckNothingOutside() const {
    for (fs::path level = FRoot; level != FBase;) {
      const fs::path parent = level.parent_path();
      for (const auto& entry : fs::directory_iterator(parent))
        if (entry.path() != level)
          Fail("created outside the upload root: " + entry.path().string());
      level = parent;
    }
  }

 private:
  testing_support::TTempDir FTemp;
  const fs::path FBase;
  const fs::path FRoot;
};

int CountOpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

void CheckReplies(const std::string& sent) {
  if (sent.size() % kHeaderSize != 0) Fail("a reply is not 32 bytes long");
  bool extended = false;  // an rpHello came: the extensions' replies may follow
  for (std::size_t at = 0; at < sent.size(); at += kHeaderSize) {
    const auto* reply = reinterpret_cast<const std::uint8_t*>(sent.data() + at);
    const THeader header = THeader::Decode(reply);
    switch (header.Command) {
      case rpFileReady:
      case rpSendChunk:
      case rpAllReceived:
      case rpPingAck:
      case rpDirReady:
      case rpDirFailed: break;
      case rpHello: extended = true; break;
      case rpChunkBad:
      case rpRefused:
      case rpFileDone:
        if (extended) break;
        [[fallthrough]];
      default: Fail("a reply with the unknown code " + std::to_string(header.Command));
    }
    if (header.Command == rpRefused &&
        (header.Param1 < kReasonTooLarge || header.Param1 > kReasonFailed))
      Fail("rpRefused with the unknown reason " + std::to_string(header.Param1));
    if (header.Command == rpFileDone && header.Param1 > kReasonFailed)
      Fail("rpFileDone with the unknown reason " + std::to_string(header.Param1));
    for (std::size_t i : {0, 1, 12, 13, 14, 15, 20, 21, 22, 23})
      if (reply[i] != 0) Fail("reply byte " + std::to_string(i) + " is not 0");
    if (!extended)
      for (std::size_t i : {24, 25, 26, 27, 28, 29, 30, 31})
        if (reply[i] != 0) Fail("reply byte " + std::to_string(i) + " is not 0 before rpHello");
  }
}

void RunSession(TFuzzRoot& fuzzRoot, const std::uint8_t* data, std::size_t size) {
  const TSessionInput input = ParseSessionInput(data, size);
  const TUploadRoot root{fuzzRoot.Root().string(), input.CodePage};
  testing_support::TScriptConnection connection({input.Blocks.begin(), input.Blocks.end()});
  auto processor = std::make_unique<TSocketProcesser>(connection, root);
  // Every step waits once per block or takes at least one byte.
  const std::size_t bound = 2 * size + 8;
  for (std::size_t step = 0; step < bound && connection.Connected(); ++step) {
    try {
      processor->RecvData();
    } catch (const std::exception& error) {
      // As the connection thread: the error ends this connection, told to the
      // client when it agreed on reasons.
      processor->EndConnection(error);
      connection.Disconnect();
    }
  }
  if (connection.Connected()) Fail("the connection is still open after the input ended");
  processor.reset();
  CheckReplies(connection.Sent());
}

}  // namespace
}  // namespace upload::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace upload::fuzz;
  static TFuzzRoot fuzzRoot;
  fuzzRoot.Clear();
  const int descriptors = CountOpenDescriptors();
  RunSession(fuzzRoot, data, size);
  fuzzRoot.CheckNothingOutside();
  if (CountOpenDescriptors() != descriptors) Fail("a descriptor outlived its connection");
  return 0;
}
