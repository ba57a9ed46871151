// TLiveUpload: what one connection is doing now, for the live list of
// uploads (GET /uploads). Its connection's thread writes it as the upload
// goes; another thread (the telemetry listener) reads it at any time without
// stopping the upload.
//
// The numbers are relaxed atomics, stored once per chunk (no lock, nothing
// allocated). The texts (the client, its name, the path) change only when a connection
// or an upload begins; they are copied under FTextMutex, which the connection
// thread takes then and never per chunk. The rate samples are the reader's:
// one sampler (the listener, about once a second) keeps the last few, under
// the lock of the registry that holds the slot (TTcpServer's).
//
// Fixed size: it lives in the connection's own record and allocates nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace upload {

// One connection as the live list shows it: a copy, the reader's own.
struct TLiveView {
  std::string Client;
  // Its name: its verified certificate's, or the one a trusted balancer
  // vouches for; empty: none.
  std::string Name;
  std::chrono::system_clock::time_point ConnectedSince;
  bool Uploading = false;
  std::string Path;  // below the upload root, from '/', UTF-8 (or as the client named it)
  bool Compressed = false;
  std::uint64_t BytesReceived = 0;  // on this connection
  std::uint64_t FileSize = 0;       // the upload file's length now
  double Rate = 0;                  // bytes a second over the last few seconds
};

class TLiveUpload {
 public:
  static constexpr std::size_t kMaxClient = 64;
  static constexpr std::size_t kMaxName = 253;   // a client name's most (kMaxClientName)
  static constexpr std::size_t kMaxPath = 1024;  // longer paths are cut at a character
  static constexpr std::size_t kSamples = 4;     // the rate spans up to this many samples

  // The connection thread.
  // client: its address; name: its name, empty when it has none.
  void Open(std::string_view client, std::string_view name = {});
  void Close();
  void BeginUpload(std::string_view path, bool compressed);
  void EndUpload();
  void Progress(std::uint64_t bytesReceived, std::uint64_t fileSize) {
    FBytes.store(bytesReceived, std::memory_order_relaxed);
    FFileSize.store(fileSize, std::memory_order_relaxed);
  }

  // The reader, under the registry's lock.
  bool IsOpen() const { return FOpen.load(std::memory_order_acquire); }
  // Takes a sample of the bytes received at now.
  void Sample(std::chrono::steady_clock::time_point now);
  TLiveView View() const;

 private:
  std::atomic<bool> FOpen{false};
  std::atomic<std::uint32_t> FGeneration{0};  // one more for each connection
  std::atomic<bool> FUploading{false};
  std::atomic<std::uint64_t> FBytes{0};
  std::atomic<std::uint64_t> FFileSize{0};

  mutable std::mutex FTextMutex;
  std::chrono::system_clock::time_point FConnectedSince;  // guarded by FTextMutex
  char FClient[kMaxClient] = {};                          // guarded by FTextMutex
  std::size_t FClientLength = 0;                          // guarded by FTextMutex
  char FName[kMaxName] = {};                              // guarded by FTextMutex
  std::size_t FNameLength = 0;                            // guarded by FTextMutex
  char FPath[kMaxPath];                                   // guarded by FTextMutex
  std::size_t FPathLength = 0;                            // guarded by FTextMutex
  bool FCompressed = false;                               // guarded by FTextMutex

  // The sampler's: under the registry's lock.
  struct TSample {
    std::chrono::steady_clock::time_point At;
    std::uint64_t Bytes = 0;
  };
  TSample FSamples[kSamples];
  std::size_t FSampleCount = 0;
  std::size_t FSampleNext = 0;
  std::uint32_t FSampledGeneration = 0;  // the connection the samples are of
};

}  // namespace upload
