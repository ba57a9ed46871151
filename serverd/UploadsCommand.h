// upload-serverd --uploads and --clients: the live list of a running server,
// and its clients, as a table for a terminal, read from its telemetry listener (MetricsListen in
// the settings, or --metrics-address) with one HTTP GET through libcurl. Main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "upload/telemetry/TelemetryListener.h"

namespace upload {

// How long the listener may stay silent: to connect, and between the pieces
// of its answer.
inline constexpr std::chrono::milliseconds kListenerSilence{5000};
// The most of an answer that is kept; a longer one is an error.
inline constexpr std::size_t kMaxListenerAnswer = 64 * 1024 * 1024;

// The body of one GET of path (HTTP/1.0, no proxy) from the listener at
// endpoint, which is asked on loopback when it listens on every address.
// Throws TError when there is none: "cannot connect to the metrics listener
// ADDRESS: ...", "ADDRESS did not answer in time" (silence is rounded up to
// whole seconds), "ADDRESS gave no HTTP answer", "ADDRESS answered 404 Not
// Found" (the status line escaped as the event log escapes text).
std::string FetchFromListener(const TEndpoint& endpoint, const std::string& path,
                              std::chrono::milliseconds silence = kListenerSilence);

// Prints the table on standard output (exit 0), or why it cannot on standard
// error (exit 1: no MetricsListen, nothing listening, an answer other than
// 200). Each line of the table is printed as the event log escapes text,
// whichever server wrote it, so that no name in it can move the terminal's
// cursor, set its title or reverse the text that follows.
// Beneath the table, the usage and limits of the clients connected now, where
// the server keeps them (GET /clients).
int PrintUploads(const std::string& configPath, const std::string& metricsAddress);

// upload-serverd --clients [--json]: each client's folder, usage, quota,
// rate and connections (GET /clients), as a table escaped as above, or as
// the listener's JSON. Exit codes as PrintUploads.
int PrintClients(const std::string& configPath, const std::string& metricsAddress, bool json);

}  // namespace upload
