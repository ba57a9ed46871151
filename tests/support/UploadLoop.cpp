/*
 * Drives one upload in lock step: a request goes out only after the reply to the one before, and
 * the first unexpected reply ends the run with Failure set and Completed still false. The reply to
 * the announcement decides where the data starts, so a fresh upload and a resumed one take the
 * same path.
 */
#include "support/UploadLoop.h"

#include <algorithm>
#include <thread>

namespace testing_support {

namespace {

std::string Describe(const char* step, std::uint16_t expected, const std::optional<TReply>& got) {
  return std::string(step) + ": reply " + std::to_string(Code(got)) + " where " +
         std::to_string(expected) + " was expected";
}

}  // namespace

TUploadRun Upload(TClient& client, std::string_view name, const std::string& stored,
                  const TUploadAsk& ask) {
  TUploadRun run;
  if (!ask.Dir.empty()) {
    const auto made = client.Ask(MakeDir(ask.Dir), ask.ReplyWaitMs);
    if (Code(made) != upload::rpDirReady) {
      run.Failure = Describe("cmdMakeDir", upload::rpDirReady, made);
      return run;
    }
  }
  // The size travels as 32 bits, so stored must be smaller than 4 GiB.
  run.ReadyReply = client.Ask(BeginFile(name, static_cast<std::uint32_t>(stored.size()),
                                        ask.Restart, ask.Keep, ask.Compressed),
                              ask.ReplyWaitMs);
  if (Code(run.ReadyReply) != upload::rpFileReady) {
    run.Failure = Describe("cmdBeginFile", upload::rpFileReady, run.ReadyReply);
    return run;
  }
  run.Ready = true;
  run.Offset = run.ReadyReply->Header.Param1;
  // The min keeps the subtraction from wrapping when the server names an offset past the end;
  // nothing is left then, and no chunk is sent.
  const std::size_t left = stored.size() - std::min<std::size_t>(run.Offset, stored.size());
  // Rounds up, so ChunkSize must not be zero: 150000 bytes left in chunks of 65536 make 3, the
  // last of 18928 bytes.
  const auto chunks = static_cast<std::uint32_t>((left + ask.ChunkSize - 1) / ask.ChunkSize);
  std::size_t offset = run.Offset;
  for (std::uint32_t n = 1; n <= chunks; ++n) {
    const std::size_t size = std::min(ask.ChunkSize, stored.size() - offset);
    const auto reply = client.Ask(Chunk(n, chunks, stored.substr(offset, size)), ask.ReplyWaitMs);
    const std::uint16_t expected = n < chunks ? upload::rpSendChunk : upload::rpAllReceived;
    if (Code(reply) != expected) {
      run.Failure = Describe(("cmdChunk " + std::to_string(n)).c_str(), expected, reply);
      return run;
    }
    offset += size;
    if (ask.Pause.count() > 0) std::this_thread::sleep_for(ask.Pause);
  }
  // No reply is awaited here; the server's close is what marks the upload as complete.
  client.Send(EndFile());
  run.Completed = client.ClosedByServer(ask.ReplyWaitMs);
  if (!run.Completed) run.Failure = "the server did not close after cmdEndFile";
  return run;
}

TUploadRun UploadFile(int port, std::string_view dir, std::string_view name,
                      const std::string& stored, bool compressed, std::size_t chunkSize,
                      std::chrono::milliseconds pause) {
  TClient client(port);
  return Upload(client, name, stored,
                {.Dir = dir, .Compressed = compressed, .ChunkSize = chunkSize, .Pause = pause});
}

}  // namespace testing_support
