// TSwarm: many uploads at once from one process, for the server's load tests.
// Each upload runs the client's exchange over its own non-blocking socket
// (Ping, MakeDir, BeginFile, NextChunk, the chunks with a window, EndFile, the
// server's close), all driven by one epoll loop:
//
//   1. connect every connection and run Ping and MakeDir on it, at most
//      Connecting of them in that opening exchange at once;
//   2. once all are open at the same time, upload one file over each, at most
//      Uploading of them between cmdBeginFile and the server's close at once;
//      with Together, all first chunks are answered before any upload goes on.
//
// A connection that waits for its turn, or for the others' first chunks, sends
// cmdPing every 0.8 s, as the server ends a connection silent for 2 s.
//
// With TlsCa every connection speaks TLS (TLS 1.2 or 1.3, the server's
// certificate verified), to measure what the server's TLS port holds per
// connection.
//
// A file's bytes are a slice of a shared pool of random bytes, so a thousand
// uploads of a megabyte need no buffer of their own. Every reply is checked
// against its request. Single-threaded; the pool must outlive the swarm.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "upload/base/Fd.h"

struct ssl_ctx_st;

namespace bench {

struct TSwarmOptions {
  std::uint16_t Port = 0;
  std::string Dir;  // the client's folder, ending with a backslash
  unsigned Window = 4;
  std::uint32_t Connecting = 256;
  std::uint32_t Uploading = 0;  // 0: all at once
  // Every upload sends its first chunk, and none goes on before all first
  // chunks are answered: the server then holds a full chunk per connection.
  bool Together = false;
  double TimeoutSeconds = 300;
  // Not empty: every connection speaks TLS, trusting the authorities of this
  // PEM file for the server's certificate (which must name 127.0.0.1).
  std::string TlsCa;
};

// One file: its name in the folder, and the slice of the pool it holds.
struct TSwarmFile {
  std::string Name;
  std::uint64_t Start = 0;
  std::uint32_t Size = 0;
};

struct TSwarmResult {
  double HeldSeconds = 0;   // until every connection was open at once
  double TotalSeconds = 0;  // until the server had closed every upload
  std::uint32_t MostOpen = 0;
  std::uint32_t Completed = 0;
  std::uint32_t Failed = 0;
  std::uint64_t Bytes = 0;  // bytes of the completed files
  std::string FirstError;
};

class TSwarm {
 public:
  TSwarm(const TSwarmOptions& options, const std::vector<std::uint8_t>& pool,
         const std::vector<TSwarmFile>& files);
  ~TSwarm();  // TPeer is complete only in Swarm.cpp
  TSwarm(const TSwarm&) = delete;
  TSwarm& operator=(const TSwarm&) = delete;

  TSwarmResult Run();

 private:
  struct TPeer;

  void KeepAlive();
  bool WaitsForOthers(const TPeer& peer) const;
  void StartConnect(std::uint32_t index);
  void StartUpload(TPeer& peer);
  void Pump(TPeer& peer);
  bool PrepareRequest(TPeer& peer);
  void HandleReply(TPeer& peer, const std::uint8_t* bytes);
  void Fail(TPeer& peer, const std::string& why);
  void Finish(TPeer& peer, bool completed);
  void SetRequest(TPeer& peer, std::uint16_t command, std::uint32_t param1, std::uint32_t param2,
                  const std::uint8_t* payload, std::uint32_t size);

  struct TContextFree {
    void operator()(ssl_ctx_st* context) const;
  };
  std::unique_ptr<ssl_ctx_st, TContextFree> FTls;  // with TlsCa; outlives the sockets
  const TSwarmOptions& FOptions;
  const std::vector<std::uint8_t>& FPool;
  const std::vector<TSwarmFile>& FFiles;
  std::vector<TPeer> FPeers;
  std::vector<std::uint8_t> FDirString;  // the folder as a short string
  upload::TFd FEpoll;
  std::chrono::steady_clock::time_point FStarted;
  std::chrono::steady_clock::time_point FLastKeepAlive;

  std::uint32_t FNextConnect = 0;
  std::uint32_t FOpening = 0;  // in the opening exchange
  std::uint32_t FOpen = 0;
  std::uint32_t FNextUpload = 0;
  std::uint32_t FUploading = 0;
  std::uint32_t FAwaitingFirst = 0;  // uploads whose first chunk is not answered yet
  bool FFirstDone = false;
  bool FReleased = false;
  TSwarmResult FResult;
};

}  // namespace bench
