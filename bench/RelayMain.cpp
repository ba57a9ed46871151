// bench-relay: a link with a round trip and a byte rate between a client and a
// server on loopback, for measuring over long links without a kernel module
// (see Relay.h for what it does to the bytes).
//
//   bench-relay --to PORT [--to-address A] [--port N] [--listen-address A]
//               [--rtt-ms MS] [--mbit RATE] [--queue-bytes N]
//
// Prints "listening on ADDRESS:PORT" once it listens; ends on SIGINT or
// SIGTERM.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>

#include "bench/Relay.h"

namespace {

volatile int gStop = 0;

void OnStopSignal(int) {
  gStop = 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A link with a round trip and a byte rate, between two loopback ports."};
  app.name("bench-relay");
  std::uint16_t port = 0, targetPort = 0;
  std::string listenAddress = "127.0.0.1", targetAddress = "127.0.0.1";
  double rttMs = 0, mbit = 0;
  std::size_t queueBytes = 0;
  app.add_option("--to", targetPort, "port of the server the relay forwards to")->required();
  app.add_option("--to-address", targetAddress, "its address (default 127.0.0.1)");
  app.add_option("--port", port, "port to listen on (default: any free one)");
  app.add_option("--listen-address", listenAddress, "address to listen on (default 127.0.0.1)");
  app.add_option("--rtt-ms", rttMs, "round trip in milliseconds (default 0)")
      ->check(CLI::Range(0.0, 10000.0));
  app.add_option("--mbit", mbit, "rate in Mbit/s each way (default 0: no limit)")
      ->check(CLI::Range(0.0, 1000000.0));
  app.add_option("--queue-bytes", queueBytes,
                 "bytes held per direction at most (default: twice what the link carries in "
                 "half a round trip, and 4 MiB more)");
  CLI11_PARSE(app, argc, argv);

  bench::TLinkProfile link;
  link.RoundTrip = std::chrono::nanoseconds(static_cast<std::int64_t>(rttMs * 1e6));
  link.BytesPerSecond = static_cast<std::uint64_t>(mbit * 1e6 / 8);
  const double inFlight = mbit > 0 ? mbit * 1e6 / 8 * rttMs / 2000 : 16.0 * (1 << 20);
  link.QueueBytes =
      queueBytes > 0 ? queueBytes : static_cast<std::size_t>(2 * inFlight) + (std::size_t{4} << 20);

  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    bench::TRelay relay(link, listenAddress, port, targetAddress, targetPort);
    std::cout << "listening on " << listenAddress << ":" << relay.Port() << std::endl;
    relay.Run(gStop);
  } catch (const std::exception& e) {
    std::cerr << "bench-relay: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
