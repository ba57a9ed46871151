// TScriptConnection: a TConnection over a fixed list of byte blocks, for the
// processor's tests and the fuzz harness. Each wait delivers the next block
// that is not empty; once they are used up the peer is silent, which ends the
// connection as a time-out does. It keeps what the processor sends, and
// aborts when the processor reads bytes that no wait has counted (the receive
// queue of a real socket would block there). With SetReadsOn, a transfer to
// a file goes on past the counted bytes into the blocks after them, as a TLS
// connection's does with what it can decrypt without waiting. Used by one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/Requests.h"
#include "upload/net/Connection.h"
#include "upload/session/SocketProcess.h"

namespace testing_support {

class TScriptConnection final : public upload::TConnection {
 public:
  explicit TScriptConnection(std::vector<std::string> blocks) : FBlocks(std::move(blocks)) {}

  std::uint32_t WaitAndReceive(int timeoutMs) override;
  void ReadExact(void* dst, std::size_t n) override;
  std::size_t Send(const void* data, std::size_t n) override;
  void Disconnect() override { FConnected = false; }
  // A reset rather than an orderly close: told apart by Aborted.
  void Abort() override {
    FAborted = true;
    FConnected = false;
  }
  bool Aborted() const { return FAborted; }
  bool Connected() const override { return FConnected; }
  std::size_t BounceSize() const override { return FBounceSize; }
  // As a TLS connection's: the bounce area in pieces of this size.
  void SetBounceSize(std::size_t size) { FBounceSize = size; }
  std::size_t ReceiveToFile(upload::TFile& file, std::size_t n, std::size_t upTo,
                            std::uint8_t* bounce, std::size_t bounceSize) override;
  void SetReadsOn(bool on) { FReadsOn = on; }

  // Everything the processor sent, and the same cut into 32-byte replies.
  const std::string& Sent() const { return FSent; }
  std::vector<TReply> Replies() const;
  // Bytes delivered that the processor has not read.
  std::size_t Unread() const { return FQueued.size() - FTaken; }

 private:
  std::vector<std::string> FBlocks;
  std::size_t FNext = 0;
  std::string FQueued;
  std::size_t FTaken = 0;
  std::string FSent;
  bool FConnected = true;
  bool FAborted = false;
  std::size_t FBounceSize = TConnection::BounceSize();
  bool FReadsOn = false;
};

// Runs processor, attached to connection, as the server's connection step
// does, until the connection ends (a bounded number of steps): an error that
// leaves the processor ends the connection, with a reset when it came from
// the completion after cmdEndFile; then the connection's close is told and the
// processor lets go. False when the connection was still open at the bound.
bool Serve(upload::TSocketProcesser& processor, TScriptConnection& connection);

// One connection that sends blocks, served by a new processor over root with
// limits (and space, when given, for the free space): its replies, and how it
// ended.
struct TScriptRun {
  std::vector<TReply> Replies;
  bool Ended = false;    // the server ended the connection (not left waiting)
  bool Aborted = false;  // with a reset
  std::vector<std::uint16_t> Codes() const;
};
TScriptRun RunScript(const upload::TUploadRoot& root, std::vector<std::string> blocks,
                     const upload::TDiskLimits& limits = {}, upload::TFreeSpace* space = nullptr);

}  // namespace testing_support
