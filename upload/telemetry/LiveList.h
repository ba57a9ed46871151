// The live list of uploads (GET /uploads, upload-serverd --uploads): every
// connection a server serves now, sorted by when it connected, as JSON for
// programs and as a table for a terminal. Plain functions; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "upload/metrics/LiveUpload.h"
#include "upload/server/TcpServer.h"

namespace upload {

// A copy of every served connection's live state, oldest first.
std::vector<TLiveView> CollectLive(const TTcpServer& server);

enum class TLiveFormat { Json, Table };

// The text of a live list, made a few entries at a time as it is read, so
// that a list of ten thousand connections never sits in memory as text.
//
// Json: [{"client":"192.0.2.7","client_name":"branch-07",
//   "connected_since":"2026-12-14T08:05:07Z","path":"/D/in/a.txt",
//   "compressed":false,"bytes_received":1048576,"file_size":1048576,
//   "rate_bytes_per_second":52428800}, ...]
// client_name is null for a client without a name (no certificate named it);
// path and compressed are null when no upload is under way.
// Strings as JsonText.h writes them.
// Table: one line per connection under a heading, the rate in MB/s, the time
// connected as h:mm:ss from now, and a count at the end; "-" for no name; the
// client, its name and the path with their control and direction characters escaped as the event
// log escapes them (EscapeLogText), so that no name moves the terminal's cursor, sets its title or
// reverses the text that follows.
class TLiveListWriter {
 public:
  TLiveListWriter(std::vector<TLiveView> list, TLiveFormat format,
                  std::chrono::system_clock::time_point now);

  // Copies up to most bytes of the text that follow the last read into
  // into; 0 once it is all read.
  std::size_t Read(char* into, std::size_t most);

 private:
  static constexpr std::size_t kPieceBytes = 16 * 1024;

  void RenderNext();  // the heading, one entry, or the end, onto FPending
  void AppendJson(const TLiveView& view, bool first);
  void AppendLine(const TLiveView& view);

  std::vector<TLiveView> FList;
  TLiveFormat FFormat;
  std::chrono::system_clock::time_point FNow;
  std::size_t FNext = 0;  // the next entry of FList to render
  bool FStarted = false;
  bool FDone = false;
  std::string FPending;  // rendered, not read yet from FPendingAt
  std::size_t FPendingAt = 0;
};

// The whole text at once.
std::string LiveListText(std::vector<TLiveView> list, TLiveFormat format,
                         std::chrono::system_clock::time_point now);

}  // namespace upload
