// The service manager's notification socket, through libsystemd.
#include "serverd/ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "upload/base/Error.h"

namespace upload {

void NotifyServiceManager(const std::string& state) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  // The variable stays set: STOPPING=1 needs it later, and NotifyAccess=main
  // makes systemd ignore whatever a child (an upload hook) might send.
  const int result = sd_notify(0, state.c_str());
  if (result < 0) throw TSystemError("sd_notify " + state.substr(0, state.find('\n')), -result);
}

}  // namespace upload
