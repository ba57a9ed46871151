/*
 * Plays a scripted peer to the upload processor and records what it answers. A wait moves the next
 * block from FBlocks to the end of FQueued, reads advance FTaken through that queue, and sent
 * bytes gather in FSent, which Replies cuts up afterwards. RunScript joins a connection and a
 * processor, and Serve drives them until the connection closes.
 */
#include "support/ScriptConnection.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testing_support {

// Returns all unread bytes, not just the new block: 10 left over and a block of 32 give 42. The
// time-out is not waited for; with no blocks left, silence is reported at once.
std::uint32_t TScriptConnection::WaitAndReceive(int) {
  if (!FConnected)
    throw upload::TReceiveError(upload::TErrorKind::Disconnected, "the connection is closed");
  while (FNext < FBlocks.size() && FBlocks[FNext].empty()) ++FNext;
  if (FNext == FBlocks.size())
    throw upload::TReceiveError(upload::TErrorKind::Silent, "no data from the peer in time");
  FQueued += FBlocks[FNext++];
  return static_cast<std::uint32_t>(FQueued.size() - FTaken);
}

// Aborts instead of throwing, because Serve catches exceptions and would take this one for an
// ordinary end of the connection.
void TScriptConnection::ReadExact(void* dst, std::size_t n) {
  if (n > FQueued.size() - FTaken) {
    std::fprintf(stderr, "read of %zu bytes with %zu counted\n", n, FQueued.size() - FTaken);
    std::abort();
  }
  std::memcpy(dst, FQueued.data() + FTaken, n);
  FTaken += n;
  if (FTaken == FQueued.size()) {  // keep the queue as small as a socket's
    FQueued.clear();
    FTaken = 0;
  }
}

// The first call passes n as its own upper limit, so going on is left to the loop. With n 10, upTo
// 100 and two further blocks of 60, the loop moves 60 and then 30, leaving 30 unread.
std::size_t TScriptConnection::ReceiveToFile(upload::TFile& file, std::size_t n, std::size_t upTo,
                                             std::uint8_t* bounce, std::size_t bounceSize) {
  std::size_t moved = TConnection::ReceiveToFile(file, n, n, bounce, bounceSize);
  while (FReadsOn && moved < upTo) {
    if (Unread() == 0) {
      while (FNext < FBlocks.size() && FBlocks[FNext].empty()) ++FNext;
      // Running out of blocks is no error here: the transfer returns what it moved, and the next
      // wait reports the silence.
      if (FNext == FBlocks.size()) break;
      FQueued += FBlocks[FNext++];
    }
    const std::size_t piece = std::min(Unread(), upTo - moved);
    moved += TConnection::ReceiveToFile(file, piece, piece, bounce, bounceSize);
  }
  return moved;
}

std::size_t TScriptConnection::Send(const void* data, std::size_t n) {
  if (!FConnected) throw upload::TError("send on a closed connection");
  FSent.append(static_cast<const char*>(data), n);
  return n;
}

std::vector<TReply> TScriptConnection::Replies() const {
  std::vector<TReply> replies;
  // An incomplete reply at the end is left out.
  for (std::size_t i = 0; i + upload::kHeaderSize <= FSent.size(); i += upload::kHeaderSize) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(FSent.data() + i);
    replies.push_back({upload::THeader::Decode(bytes), FSent.substr(i, upload::kHeaderSize)});
  }
  return replies;
}

bool Serve(upload::TSocketProcesser& processor, TScriptConnection& connection) {
  for (int step = 0; step < 100000 && connection.Connected(); ++step) {
    try {
      processor.RecvData();
    } catch (const std::exception& error) {
      const bool told = processor.EndConnection(error);
      if (processor.Ending() && !told)
        connection.Abort();
      else
        connection.Disconnect();
    }
  }
  // Taken before the closing calls, so that it tells whether the loop ended by itself or hit the
  // step bound.
  const bool ended = !connection.Connected();
  processor.ConnectionClosed();
  processor.Release();
  return ended;
}

std::vector<std::uint16_t> TScriptRun::Codes() const {
  std::vector<std::uint16_t> codes;
  for (const TReply& reply : Replies) codes.push_back(reply.Header.Command);
  return codes;
}

TScriptRun RunScript(const upload::TUploadRoot& root, std::vector<std::string> blocks,
                     const upload::TDiskLimits& limits, upload::TFreeSpace* space) {
  TScriptConnection connection(std::move(blocks));
  upload::TSocketProcesser processor(connection, root, nullptr, limits, space);
  TScriptRun run;
  run.Ended = Serve(processor, connection);
  run.Replies = connection.Replies();
  run.Aborted = connection.Aborted();
  return run;
}

}  // namespace testing_support
