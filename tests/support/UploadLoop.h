// What a client does to upload one file over the protocol, and to run again
// after a failure: set the folder, announce the file, send the chunks from the
// offset the server names, end it. A test that cuts an upload short sends the
// requests itself and uses this for the run that must finish the file. Plain
// functions; the client given is used by the calling thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/LoopbackClient.h"

namespace testing_support {

// How long a test waits for a reply, or for the server to close: far beyond
// what a loaded machine takes, since the wait ends as soon as either comes.
inline constexpr int kReplyWaitMs = 10000;

struct TUploadAsk {
  std::string_view Dir{};  // sent with cmdMakeDir first unless empty
  bool Restart = false;
  bool Keep = false;
  bool Compressed = false;  // the bytes given are the zlib stream
  std::size_t ChunkSize = 64 * 1024;
  std::chrono::milliseconds Pause{};  // between chunks
  int ReplyWaitMs = kReplyWaitMs;
};

struct TUploadRun {
  bool Ready = false;                  // the server answered rpFileReady
  std::optional<TReply> ReadyReply{};  // that answer
  std::uint32_t Offset = 0;            // the offset it named
  bool Completed = false;  // every chunk was answered, and the server closed after cmdEndFile
  std::string Failure{};   // what went wrong otherwise
};

// Uploads stored as name on client's connection as the ask says.
TUploadRun Upload(TClient& client, std::string_view name, const std::string& stored,
                  const TUploadAsk& ask = {});

// The same on a fresh connection to port.
TUploadRun UploadFile(int port, std::string_view dir, std::string_view name,
                      const std::string& stored, bool compressed = false,
                      std::size_t chunkSize = 64 * 1024, std::chrono::milliseconds pause = {});

}  // namespace testing_support
