// Tells the service manager what upload-serverd is doing (READY=1 once it
// listens, STOPPING=1 as it stops), through the socket that NOTIFY_SOCKET
// names. Without NOTIFY_SOCKET nothing is sent, so the server behaves the same
// outside systemd. Only upload-serverd links libsystemd; the window does not.
// Plain functions for the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace upload {

// Sends state lines such as "READY=1\nSTATUS=listening on 0.0.0.0:60606" when
// NOTIFY_SOCKET is set. Throws TSystemError naming the state when the message
// cannot be sent.
void NotifyServiceManager(const std::string& state);

// "12 connections, 3 uploads, 85.2 MB/s": what systemctl status shows.
std::string FormatServiceStatus(std::uint64_t connections, std::uint64_t uploads,
                                double bytesPerSecond);

// The STATUS= line under systemd: Tick (about once a second, main thread)
// reads the metrics registry, works out the receive rate since the last
// tick, and sends the line when its text changed.
class TServiceStatus {
 public:
  void Tick();

 private:
  std::chrono::steady_clock::time_point FLastAt = std::chrono::steady_clock::now();
  std::uint64_t FLastBytes = 0;
  std::string FLastText;
};

}  // namespace upload
