// upload-serverd --uploads: the live list of a running server as a table for
// a terminal, read from its telemetry listener (MetricsListen in the
// settings, or --metrics-address). Main thread.
#pragma once

#include <string>

namespace upload {

// Prints the table on standard output (exit 0), or why it cannot on standard
// error (exit 1: no MetricsListen, nothing listening, an answer other than 200).
int PrintUploads(const std::string& configPath, const std::string& metricsAddress);

}  // namespace upload
