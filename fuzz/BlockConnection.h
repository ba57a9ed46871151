// TBlockConnection: a TConnection over a fixed list of blocks, as the fuzz
// harness feeds them. Each wait delivers the next block; once they are used up
// the peer is silent, which ends the connection as a time-out does. It keeps
// what the processor sends, and aborts when the processor reads bytes that no
// wait has counted (the receive queue of a real socket would block there).
// Used by one thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "upload/Connection.h"

namespace upload::fuzz {

class TBlockConnection final : public TConnection {
 public:
  explicit TBlockConnection(const std::vector<std::string_view>& blocks) : FBlocks(blocks) {}

  std::uint32_t WaitAndReceive(int) override {
    if (!FConnected) throw TReceiveError("the connection is closed");
    if (FNext == FBlocks.size()) throw TReceiveError("no data from the peer in time");
    FQueued += FBlocks[FNext++];
    return static_cast<std::uint32_t>(FQueued.size() - FTaken);
  }

  void ReadExact(void* dst, std::size_t n) override {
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

  std::size_t Send(const void* data, std::size_t n) override {
    if (!FConnected) throw TError("send on a closed connection");
    FSent.append(static_cast<const char*>(data), n);
    return n;
  }

  void Disconnect() override { FConnected = false; }
  bool Connected() const override { return FConnected; }

  const std::string& Sent() const { return FSent; }

 private:
  const std::vector<std::string_view>& FBlocks;
  std::size_t FNext = 0;
  std::string FQueued;
  std::size_t FTaken = 0;
  std::string FSent;
  bool FConnected = true;
};

}  // namespace upload::fuzz
