// What a client does to upload one file over the protocol, and to run again
// after a failure: set the folder, announce the file, send the chunks from the
// offset the server names, end it. A test that cuts an upload short sends the
// requests itself and uses this for the run that must finish the file.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "../TestSupport.h"

namespace testing_support {

// How long a test waits for a reply, or for the server to close: far beyond
// what a loaded machine takes, since the wait ends as soon as either comes.
inline constexpr int kReplyWaitMs = 10000;

struct TUploadRun {
  bool Ready = false;        // the server answered rpFileReady
  std::uint32_t Offset = 0;  // the offset it named
  bool Completed = false;    // every chunk was answered, and the server closed after cmdEndFile
};

// Uploads stored (the compressed stream when compressed) as dir + name on a
// fresh connection, pausing between chunks when asked; an empty dir sends no
// cmdMakeDir.
inline TUploadRun UploadFile(int port, std::string_view dir, std::string_view name,
                             const std::string& stored, bool compressed = false,
                             std::size_t chunkSize = 64 * 1024,
                             std::chrono::milliseconds pause = {}) {
  TUploadRun run;
  TClient client(port);
  if (!dir.empty()) {
    const auto made = client.Ask(MakeDir(dir), kReplyWaitMs);
    if (!made || made->Header.Command != upload::rpDirReady) return run;
  }
  const auto ready = client.Ask(
      BeginFile(name, static_cast<std::uint32_t>(stored.size()), false, false, compressed),
      kReplyWaitMs);
  if (!ready || ready->Header.Command != upload::rpFileReady) return run;
  run.Ready = true;
  run.Offset = ready->Header.Param1;
  const std::size_t left = stored.size() - std::min<std::size_t>(run.Offset, stored.size());
  const auto chunks = static_cast<std::uint32_t>((left + chunkSize - 1) / chunkSize);
  std::size_t offset = run.Offset;
  for (std::uint32_t n = 1; n <= chunks; ++n) {
    const std::size_t size = std::min(chunkSize, stored.size() - offset);
    const auto reply = client.Ask(Chunk(n, chunks, stored.substr(offset, size)), kReplyWaitMs);
    const std::uint16_t expected = n < chunks ? upload::rpSendChunk : upload::rpAllReceived;
    if (!reply || reply->Header.Command != expected) return run;
    offset += size;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  client.Send(EndFile());
  run.Completed = client.ClosedByServer(kReplyWaitMs);
  return run;
}

// The code of a reply, or 0xFFFF when none came.
inline std::uint16_t Code(const std::optional<TReply>& reply) {
  return reply ? reply->Header.Command : 0xFFFF;
}

// The whole content of a file, read in one call: the test support's ReadFile
// goes byte by byte, which a ThreadSanitizer build makes slow for megabytes.
inline std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (!in || error) return {};
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Compares file contents without printing them: the sizes and the first
// offset at which they differ.
inline ::testing::AssertionResult SameBytes(const std::string& actual,
                                            const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected; the first difference is at " << at;
}

// True when file holds the first bytes of data and nothing else.
inline ::testing::AssertionResult IsPrefixOf(const std::string& file, const std::string& data) {
  if (file.size() <= data.size() && data.compare(0, file.size(), file) == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the file's " << file.size() << " bytes are no prefix of the " << data.size()
         << " bytes sent";
}

}  // namespace testing_support
