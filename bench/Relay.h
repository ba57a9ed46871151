// TRelay: a link with a round trip and a byte rate, between a client and a
// server on loopback. Each accepted connection gets a connection to the
// target; every byte that arrives in either direction is held back and
// forwarded as a link would carry it:
//
//   leaves   = max(arrival, when the previous bytes have left) + bytes / rate
//   forwarded at  leaves + round trip / 2
//
// in order, never reordered. A direction holds at most QueueBytes that have
// arrived and not yet been forwarded; while it is full, the relay stops
// reading from that side, and TCP holds the sender back. A connection's first
// bytes towards the target wait one round trip more, the handshake a real
// link would take before they could leave. The end of a direction (FIN)
// follows its last byte; a reset or error on either side ends both at once.
//
// One thread runs every connection in one poll loop (Run); the buffers of a
// connection are reserved when it opens and fill as the link needs them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/BenchSupport.h"

namespace bench {

struct TLinkProfile {
  std::chrono::nanoseconds RoundTrip{0};
  std::uint64_t BytesPerSecond = 0;  // 0: no limit
  std::size_t QueueBytes = 0;        // per direction
};

class TRelay {
 public:
  // Listens on listenAddress:listenPort (0: any free port) and forwards to
  // targetAddress:targetPort; both addresses are IPv4, on loopback.
  TRelay(const TLinkProfile& link, const std::string& listenAddress, std::uint16_t listenPort,
         const std::string& targetAddress, std::uint16_t targetPort);
  ~TRelay();
  TRelay(const TRelay&) = delete;
  TRelay& operator=(const TRelay&) = delete;

  std::uint16_t Port() const { return FPort; }
  // Serves until stop becomes nonzero (checked at least every 100 ms).
  void Run(const volatile int& stop);

 private:
  struct TConnection;
  void Accept();

  TLinkProfile FLink;
  TFd FListener;
  std::uint16_t FPort = 0;
  sockaddr_in FTarget{};
  std::vector<std::unique_ptr<TConnection>> FConnections;
};

}  // namespace bench
