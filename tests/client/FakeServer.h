// TFakeServer: an upload server on a free loopback port for the client's
// tests, on a thread of its own, serving one connection after another until
// the object goes (at most 60 s in all). It answers every request as the
// server does, without a disk: a server of today's exchange that reads
// cmdHello as an unknown code, or (with Speaks) one that speaks the
// extensions given, checks each chunk's CRC32C and answers rpChunkBad as the
// server does, and refuses where a test asks with rpRefused. It ends each
// connection after cmdEndFile in the way a case asks, and keeps what the
// clients sent: the request codes and, per connection, the chunks' bytes and
// cmdEndFile's file check. What it keeps is read under its lock, from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "upload/base/Fd.h"
#include "upload/session/Packet.h"

namespace testing_support {

// How the fake server ends a connection once cmdEndFile has come.
enum class TFakeEnd {
  Orderly,  // close (FIN): the upload is complete
  Reset,    // SO_LINGER 0 and close (RST): its completion failed
  Byte,     // one byte where no reply is due, then close
  Never,    // keep it open until the client gives up
};

// rpRefused in place of the reply to the request with this code (cmdEndFile:
// after it, then an orderly close), with reasons agreed.
struct TRefusal {
  std::uint16_t At = upload::cmdBeginFile;
  std::uint32_t Reason = upload::kReasonFailed;
  std::uint64_t Limit = 0;
};

struct TFakeScript {
  TFakeEnd End = TFakeEnd::Orderly;
  // The extensions the server speaks; none: cmdHello is an unknown code.
  std::optional<std::uint32_t> Speaks{};
  std::optional<TRefusal> Refuse{};
};

// What one connection brought.
struct TFakeConnection {
  std::vector<std::uint16_t> Codes;  // every request's, in order
  std::uint32_t Agreed = 0;
  std::string Received;                    // the chunks' bytes that counted, in order
  std::optional<std::uint32_t> FileCheck;  // the last cmdEndFile's Param4
  unsigned BadChunks = 0;                  // chunks answered rpChunkBad
};

class TFakeServer {
 public:
  explicit TFakeServer(TFakeScript script);
  explicit TFakeServer(TFakeEnd end) : TFakeServer(TFakeScript{.End = end}) {}
  ~TFakeServer();
  TFakeServer(const TFakeServer&) = delete;
  TFakeServer& operator=(const TFakeServer&) = delete;

  std::uint16_t Port() const { return FPort; }
  int EndFiles() const { return FEndFiles; }
  std::vector<TFakeConnection> Connections() const;

 private:
  void Serve();
  bool Read(const upload::TFd& fd, std::uint8_t* into, std::size_t size);
  void Answer(upload::TFd& fd);
  void End(upload::TFd& fd, TFakeEnd end);

  const TFakeScript FScript;
  upload::TFd FListener;
  std::uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FEndFiles{0};
  mutable std::mutex FMutex;
  std::vector<TFakeConnection> FConnections;  // guarded by FMutex
  std::jthread FThread;
};

}  // namespace testing_support
