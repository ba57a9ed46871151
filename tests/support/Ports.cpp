/*
 * Draws random ports between 10000 and the start of the ephemeral range and tries to bind each
 * one, giving up after 200 attempts.
 */
#include "support/Ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include "upload/base/Fd.h"

namespace testing_support {

int FreePort() {
  int lowestEphemeral = 32768;
  // When the file cannot be opened, the extraction leaves 32768 in place.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lowestEphemeral;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(10000, lowestEphemeral - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(random);
    const upload::TFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Binding the wildcard address fails if the port is already taken on a local address.
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

}  // namespace testing_support
