/*
 * Takes a sorted copy of the connections' state and renders it as JSON or a table. TLiveListWriter
 * works as a pull source: Read hands out bytes from FPending and, when that is used up, has
 * RenderNext add the heading, the entries in order and the ending. LiveListText drives the same
 * writer to its end for callers that want one string.
 */
#include "upload/telemetry/LiveList.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "upload/base/EventLog.h"
#include "upload/base/JsonText.h"

namespace upload {

std::vector<TLiveView> CollectLive(const TTcpServer& server) {
  std::vector<TLiveView> list;
  // The 16 extra places are for connections that open between the count and the visit; if more do,
  // the vector grows as usual.
  list.reserve(server.ConnectionCount() + 16);
  server.VisitLive([&list](TLiveUpload& live) { list.push_back(live.View()); });
  // Stable, so connections with the same start time keep the order they were visited in.
  std::stable_sort(list.begin(), list.end(), [](const TLiveView& a, const TLiveView& b) {
    return a.ConnectedSince < b.ConnectedSince;
  });
  return list;
}

namespace {

std::string UtcText(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

TLiveListWriter::TLiveListWriter(std::vector<TLiveView> list, TLiveFormat format,
                                 std::chrono::system_clock::time_point now)
    : FList(std::move(list)), FFormat(format), FNow(now) {
  // Entries are added while the text is shorter than kPieceBytes, so the last one can pass that
  // mark; the extra 2048 bytes are for it, and a longer entry makes the string grow.
  FPending.reserve(kPieceBytes + 2048);
}

std::size_t TLiveListWriter::Read(char* into, std::size_t most) {
  std::size_t copied = 0;
  // Refills as often as needed, so a count below most means the text has ended, and the next call
  // returns 0. Call it with most above 0, since a request for nothing returns 0 as well.
  while (copied < most) {
    if (FPendingAt == FPending.size()) {
      FPending.clear();
      FPendingAt = 0;
      if (FDone) break;
      // Whole entries up to a piece's worth: the text is never all in memory.
      while (!FDone && FPending.size() < kPieceBytes) RenderNext();
    }
    const std::size_t n = std::min(most - copied, FPending.size() - FPendingAt);
    std::copy_n(FPending.data() + FPendingAt, n, into + copied);
    FPendingAt += n;
    copied += n;
  }
  return copied;
}

// A small state machine, one step per call: the heading first, then FList[FNext] until the list is
// used up, then the ending, which sets FDone. An empty list goes straight from heading to ending.
void TLiveListWriter::RenderNext() {
  const bool json = FFormat == TLiveFormat::Json;
  if (!FStarted) {
    FStarted = true;
    if (json) {
      FPending += '[';
    } else {
      char line[256];
      std::snprintf(line, sizeof line, "%-39s %-20s %9s %12s %12s %9s  %s\n", "CLIENT", "NAME",
                    "CONNECTED", "RECEIVED", "SIZE", "MB/S", "UPLOAD");
      FPending += line;
    }
    return;
  }
  if (FNext == FList.size()) {
    if (json) {
      FPending += FList.empty() ? "]\n" : "\n]\n";
    } else {
      char line[64];
      std::snprintf(line, sizeof line, "%zu connection%s\n", FList.size(),
                    FList.size() == 1 ? "" : "s");
      FPending += line;
    }
    FDone = true;
    return;
  }
  // FNext has already moved on when it is compared below, so 1 there means the first entry, which
  // takes no comma before it.
  const TLiveView& view = FList[FNext++];
  if (json)
    AppendJson(view, FNext == 1);
  else
    AppendLine(view);
}

void TLiveListWriter::AppendJson(const TLiveView& view, bool first) {
  std::string& out = FPending;
  out += first ? "\n{\"client\":" : ",\n{\"client\":";
  AppendJsonString(out, view.Client);
  out += ",\"client_name\":";
  if (view.Name.empty())
    out += "null";
  else
    AppendJsonString(out, view.Name);
  out += ",\"connected_since\":\"";
  out += UtcText(view.ConnectedSince);
  out += "\",\"path\":";
  if (view.Uploading)
    AppendJsonString(out, view.Path);
  else
    out += "null";
  out += ",\"compressed\":";
  out += view.Uploading ? (view.Compressed ? "true" : "false") : "null";
  char number[128];
  // Both byte counts and the rate are written without an upload too, unlike path and compressed,
  // which turn null.
  std::snprintf(number, sizeof number,
                ",\"bytes_received\":%llu,\"file_size\":%llu,\"rate_bytes_per_second\":%.0f}",
                static_cast<unsigned long long>(view.BytesReceived),
                static_cast<unsigned long long>(view.FileSize), view.Rate);
  out += number;
}

void TLiveListWriter::AppendLine(const TLiveView& view) {
  std::string& out = FPending;
  // Held at 0 because the system clock can be set back, which would put the connection's start
  // after FNow.
  const auto seconds = std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::seconds>(FNow - view.ConnectedSince).count());
  char since[32];
  // 3725 seconds print as 1:02:05; hours are not wrapped at 24, so two days read 48:00:00.
  std::snprintf(since, sizeof since, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  // The client's, its name's and the path's characters as the event log writes them: a
  // name that holds an ESC sequence or a change of direction reads as sent.
  const std::string client = EscapeLogText(view.Client);
  out += client;
  if (client.size() < 39) out.append(39 - client.size(), ' ');
  const std::string name = view.Name.empty() ? "-" : EscapeLogText(view.Name);
  out += ' ';
  out += name;
  if (name.size() < 20) out.append(20 - name.size(), ' ');
  char line[128];
  // MB here is a million bytes: 52428800 bytes a second print as 52.4.
  std::snprintf(line, sizeof line, " %9s %12llu %12llu %9.1f  ", since,
                static_cast<unsigned long long>(view.BytesReceived),
                static_cast<unsigned long long>(view.FileSize), view.Rate / 1e6);
  out += line;
  if (view.Uploading) {
    out += EscapeLogText(view.Path);
    if (view.Compressed) out += " (compressed)";
  } else {
    out += "-";
  }
  out += "\n";
}

std::string LiveListText(std::vector<TLiveView> list, TLiveFormat format,
                         std::chrono::system_clock::time_point now) {
  TLiveListWriter writer(std::move(list), format, now);
  std::string out;
  char piece[4096];
  while (const std::size_t n = writer.Read(piece, sizeof piece)) out.append(piece, n);
  return out;
}

}  // namespace upload
