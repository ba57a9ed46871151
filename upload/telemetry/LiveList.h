// The live list of uploads (GET /uploads, upload-serverd --uploads): every
// connection a server serves now, sorted by when it connected, as JSON for
// programs and as a table for a terminal. Plain functions; any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "upload/metrics/LiveUpload.h"
#include "upload/server/TcpServer.h"

namespace upload {

// A copy of every served connection's live state, oldest first.
std::vector<TLiveView> CollectLive(const TTcpServer& server);

// [{"client":"192.0.2.7","connected_since":"2026-12-14T08:05:07Z",
//   "path":"/D/in/a.txt","compressed":false,"bytes_received":1048576,
//   "file_size":1048576,"rate_bytes_per_second":52428800}, ...]
// path and compressed are null when no upload is under way.
std::string LiveListJson(const std::vector<TLiveView>& list);
// One line per connection under a heading, the rate in MB/s, the time
// connected as h:mm:ss from now.
std::string LiveListTable(const std::vector<TLiveView>& list,
                          std::chrono::system_clock::time_point now);

}  // namespace upload
