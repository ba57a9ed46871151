// Tells the service manager what upload-serverd is doing (READY=1 once it
// listens, STOPPING=1 as it stops), through the socket that NOTIFY_SOCKET
// names. Without NOTIFY_SOCKET nothing is sent, so the server behaves the same
// outside systemd. Only upload-serverd links libsystemd; the window does not.
// Plain functions for the main thread.
#pragma once

#include <string>

namespace upload {

// Sends state lines such as "READY=1\nSTATUS=listening on 0.0.0.0:60606" when
// NOTIFY_SOCKET is set. Throws TSystemError naming the state when the message
// cannot be sent.
void NotifyServiceManager(const std::string& state);

}  // namespace upload
