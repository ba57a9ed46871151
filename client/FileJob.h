// One file's upload, start to end: its names in the server's code page, the
// file itself (compressed first with --compress), its own connection, the
// exchange, and the line that reports it. Runs on the thread of one job; the
// options and the progress display are shared, read-only and thread-safe.
#pragma once

#include <string>

#include "client/ClientOptions.h"
#include "client/Progress.h"

namespace upload::client {

// Uploads the file at path and returns the line that reports it, for example
// "report.txt: sent 1.2 MiB in 0:01 (1.1 MiB/s), saved as report(2).txt".
// Throws TError (or another std::exception) when the upload fails.
std::string UploadFile(const TClientOptions& options, const std::string& path, TProgress& progress,
                       int progressId);

}  // namespace upload::client
