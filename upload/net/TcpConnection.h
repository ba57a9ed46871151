// One accepted TCP socket as a TConnection. Its input buffer is the socket's
// own receive queue: WaitAndReceive counts what is queued, ReadExact receives
// straight into the caller's memory, so no byte is copied twice.
//
// A reply that the socket cannot take within the send limit (a peer that
// stopped reading, its buffers and ours full; IdleTimeout, kSendTimeoutMs by
// default) ends the connection as silence does: Send throws TReceiveError,
// and the processor lets its file go.
//
// Disconnect only marks the connection ended: the server closes the socket
// after the connection's processor is gone, so that the peer never sees the
// end while the upload file is still held.
//
// Owned by the TTcpServer's registry; used by its connection thread. Shutdown
// and Close are called by the server under its registry lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>
#include <utility>

#include "upload/base/Fd.h"
#include "upload/net/Connection.h"
#include "upload/net/PipePool.h"

namespace upload {

// Room for the longest address text (an IPv6 address with an IPv4 tail).
inline constexpr std::size_t kMaxAddressText = 46;
// How long a reply may wait for room in the socket by default: the time a
// peer may stay silent.
inline constexpr int kSendTimeoutMs = 2000;

class TTcpConnection final : public TConnection {
 public:
  // Takes the peer's address from the socket. stopFd: a descriptor that
  // becomes readable when the server stops; a wait then ends as if the peer
  // had gone (-1: none). drainFd: one that becomes readable when the server
  // drains; a wait between requests then ends the same way (-1: none). Not
  // owned. pipes: where ReceiveToFile borrows a pipe to splice with (none:
  // it copies).
  TTcpConnection(TFd fd, int stopFd, TPipePool* pipes = nullptr, int drainFd = -1);
  ~TTcpConnection() override { Close(); }
  TTcpConnection(const TTcpConnection&) = delete;
  TTcpConnection& operator=(const TTcpConnection&) = delete;

  std::uint32_t WaitAndReceive(int timeoutMs) override;
  std::uint32_t WaitForRequest(int timeoutMs) override;
  void ReadExact(void* dst, std::size_t n) override;
  std::size_t ReceiveToFile(TFile& file, std::size_t n, std::size_t upTo, std::uint8_t* bounce,
                            std::size_t bounceSize) override;
  std::size_t Send(const void* data, std::size_t n) override;
  // A wait on the stop descriptor alone.
  void Pause(int timeoutMs) override;
  void Disconnect() override;
  // A zero linger time: the server's close of the socket sends a reset.
  void Abort() override;
  bool Connected() const override { return !FDisconnected.load(std::memory_order_acquire); }
  // IPv4 peers show as plain IPv4 ("192.0.2.7"), IPv6 ones without brackets.
  std::string_view PeerAddress() const override { return {FPeer, FPeerLength}; }
  // Set by the server as it accepts the connection, and again when a trusted
  // balancer's PROXY header names the real client; before the processor runs.
  void SetPeerAddress(std::string_view address);
  // How long a reply may wait for room (IdleTimeout); set by the server
  // before the processor runs. A TLS layer over the socket holds its sends
  // and the rest of a record it reads to it too.
  void SetIdleTimeout(int ms) { FIdleTimeoutMs = ms; }
  int IdleTimeout() const { return FIdleTimeoutMs; }

  // Ends the connection for both sides at once, waking a thread blocked in a
  // send; the descriptor stays open.
  void Shutdown();
  void Close();
  // Hands the open socket to the caller, who closes it; the connection is
  // closed from here on.
  [[nodiscard]] TFd TakeDescriptor() {
    FDisconnected.store(true, std::memory_order_release);
    return std::move(FFd);
  }

  // For a layer over this socket (TLS): the descriptor and the stop descriptor.
  int Descriptor() const { return FFd.Get(); }
  int StopDescriptor() const override { return FStopFd; }
  int DrainDescriptor() const { return FDrainFd; }

 private:
  TFd FFd;
  int FStopFd;
  int FDrainFd;
  TPipePool* FPipes;
  int FIdleTimeoutMs = kSendTimeoutMs;
  std::atomic<bool> FDisconnected{false};
  char FPeer[kMaxAddressText] = {};
  std::size_t FPeerLength = 0;

  // The wait of both; drain: the drain descriptor ends it too.
  std::uint32_t Wait(int timeoutMs, bool drain);
};

}  // namespace upload
