// The standard process_* metrics of a scrape, read from /proc/self when it
// is asked: CPU time, resident memory, open and allowed descriptors, start
// time. A value that cannot be read is left out. Any thread.
#pragma once

#include <string>

namespace upload {

// Appends process_cpu_seconds_total, process_resident_memory_bytes,
// process_open_fds, process_max_fds and process_start_time_seconds to out.
void FormatProcessMetrics(std::string& out);

}  // namespace upload
