// The service manager's notification socket, through libsystemd.
#include "serverd/ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>

#include "upload/base/Error.h"
#include "upload/metrics/Metrics.h"

namespace upload {

void NotifyServiceManager(const std::string& state) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  // The variable stays set: STOPPING=1 needs it later, and NotifyAccess=main
  // makes systemd ignore whatever a child (an upload hook) might send.
  const int result = sd_notify(0, state.c_str());
  if (result < 0) throw TSystemError("sd_notify " + state.substr(0, state.find('\n')), -result);
}

std::string FormatServiceStatus(std::uint64_t connections, std::uint64_t uploads,
                                double bytesPerSecond) {
  char text[128];
  std::snprintf(text, sizeof text, "%llu connection%s, %llu upload%s, %.1f MB/s",
                static_cast<unsigned long long>(connections), connections == 1 ? "" : "s",
                static_cast<unsigned long long>(uploads), uploads == 1 ? "" : "s",
                bytesPerSecond / 1e6);
  return text;
}

void TServiceStatus::Tick() {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  const TMetrics& metrics = Metrics();
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t bytes = metrics.BytesReceived.Value();
  const double seconds = std::chrono::duration<double>(now - FLastAt).count();
  if (seconds < 0.5) return;  // a signal woke the loop early: the rate needs a span
  const double rate = static_cast<double>(bytes - FLastBytes) / seconds;
  FLastAt = now;
  FLastBytes = bytes;
  std::string text =
      FormatServiceStatus(metrics.ConnectionsOpen.Value(), metrics.UploadsActive.Value(), rate);
  if (text == FLastText) return;
  FLastText = text;
  NotifyServiceManager("STATUS=" + text);
}

}  // namespace upload
