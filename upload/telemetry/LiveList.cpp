#include "upload/telemetry/LiveList.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace upload {

std::vector<TLiveView> CollectLive(const TTcpServer& server) {
  std::vector<TLiveView> list;
  list.reserve(server.ConnectionCount() + 16);
  server.VisitLive([&list](TLiveUpload& live) { list.push_back(live.View()); });
  std::stable_sort(list.begin(), list.end(), [](const TLiveView& a, const TLiveView& b) {
    return a.ConnectedSince < b.ConnectedSince;
  });
  return list;
}

namespace {

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;  // the paths are UTF-8 (UploadTree maps them so)
    }
  }
  out += '"';
}

std::string UtcText(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

std::string LiveListJson(const std::vector<TLiveView>& list) {
  std::string out = "[";
  char number[64];
  for (const TLiveView& view : list) {
    if (out.size() > 1) out += ",";
    out += "\n{\"client\":";
    AppendJsonString(out, view.Client);
    out += ",\"connected_since\":\"" + UtcText(view.ConnectedSince) + "\",\"path\":";
    if (view.Uploading)
      AppendJsonString(out, view.Path);
    else
      out += "null";
    out += ",\"compressed\":";
    out += view.Uploading ? (view.Compressed ? "true" : "false") : "null";
    std::snprintf(number, sizeof number,
                  ",\"bytes_received\":%llu,\"file_size\":%llu,\"rate_bytes_per_second\":%.0f}",
                  static_cast<unsigned long long>(view.BytesReceived),
                  static_cast<unsigned long long>(view.FileSize), view.Rate);
    out += number;
  }
  out += list.empty() ? "]\n" : "\n]\n";
  return out;
}

std::string LiveListTable(const std::vector<TLiveView>& list,
                          std::chrono::system_clock::time_point now) {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "%-39s %9s %12s %12s %9s  %s\n", "CLIENT", "CONNECTED",
                "RECEIVED", "SIZE", "MB/S", "UPLOAD");
  out += line;
  for (const TLiveView& view : list) {
    const auto seconds = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::seconds>(now - view.ConnectedSince).count());
    char since[32];
    std::snprintf(since, sizeof since, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    std::snprintf(line, sizeof line, "%-39s %9s %12llu %12llu %9.1f  ", view.Client.c_str(), since,
                  static_cast<unsigned long long>(view.BytesReceived),
                  static_cast<unsigned long long>(view.FileSize), view.Rate / 1e6);
    out += line;
    if (view.Uploading) {
      out += view.Path;
      if (view.Compressed) out += " (compressed)";
    } else {
      out += "-";
    }
    out += "\n";
  }
  std::snprintf(line, sizeof line, "%zu connection%s\n", list.size(), list.size() == 1 ? "" : "s");
  out += line;
  return out;
}

}  // namespace upload
