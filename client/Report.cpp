/*
 * Turns the finished records of a run into text: one summary line for a person, or one JSON
 * object. Both public functions get their counts from Totals, so the two forms agree on bytes and
 * failures. In the JSON form every string of a record goes through JsonString, which relies on
 * Utf8Length to keep the output valid UTF-8 whatever bytes a file name holds. Nothing is kept
 * between calls.
 */
#include "client/Report.h"

#include <cstdio>

#include "client/Progress.h"
#include "upload/session/Packet.h"

namespace upload::client {

namespace {

// Length of the UTF-8 sequence at text[i], or 0 when the bytes there are not one.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII, and 0x80 to
  // 0xBF because they only continue a sequence.
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4;
  else
    return 0;
  // Must come before the loop, which would otherwise read past the end of a name cut off inside a
  // sequence.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  // Overlong forms, surrogates and code points past U+10FFFF.
  if (lead == 0xE0 && byte(i + 1) < 0xA0) return 0;
  if (lead == 0xED && byte(i + 1) > 0x9F) return 0;
  if (lead == 0xF0 && byte(i + 1) < 0x90) return 0;
  if (lead == 0xF4 && byte(i + 1) > 0x8F) return 0;
  return length;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const std::size_t length = Utf8Length(text, i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out + "\"";
}

std::string JsonSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

// Queued chunks in bytes: what the window kept waiting in the socket buffers
// and the server, a full chunk each.
std::string JsonWindow(const TWindowStats& window) {
  // MeanQueued counts chunks, so a mean of 1.5 comes out as one and a half times kMaxDataSize,
  // rounded to whole bytes.
  char text[160];
  std::snprintf(text, sizeof text,
                "{\"rounds\": %u, \"mean\": %.2f, \"peak\": %u, \"last\": %u, "
                "\"queued_bytes\": %.0f}",
                window.Rounds, window.MeanWindow, window.PeakWindow, window.LastWindow,
                window.MeanQueued * kMaxDataSize);
  return text;
}

struct TTotals {
  std::size_t Failed = 0;
  std::uint64_t Bytes = 0;
};

// Failed records still add their BytesSent, so the total is what went out and not what was
// completed. Serves files and folders alike; of the folders only Failed is used.
TTotals Totals(const std::vector<TFileReport>& files) {
  TTotals totals;
  for (const TFileReport& file : files) {
    totals.Bytes += file.BytesSent;
    if (!file.Ok) ++totals.Failed;
  }
  return totals;
}

}  // namespace

std::string FormatSummary(const std::vector<TFileReport>& files, double seconds,
                          const std::vector<TFileReport>& folders, const TTlsReport* tls) {
  const TTotals totals = Totals(files);
  std::string line = std::to_string(files.size()) + (files.size() == 1 ? " file" : " files");
  if (!folders.empty())
    line +=
        " in " + std::to_string(folders.size()) + (folders.size() == 1 ? " folder" : " folders");
  line += ", " + FormatBytes(totals.Bytes) + " in " + FormatDuration(seconds);
  // Under a millisecond the rate is left out: it would say nothing, and zero seconds would divide
  // by zero. 12288 bytes in 1.5 s give 8192 a second.
  if (seconds >= 0.001)
    line += " (" +
            FormatBytes(static_cast<std::uint64_t>(static_cast<double>(totals.Bytes) / seconds)) +
            "/s)";
  line += ", " + std::to_string(totals.Failed) + " failed";
  // Folders have their own count, so a folder that was not made does not raise the number before
  // "failed".
  const std::size_t notMade = Totals(folders).Failed;
  if (notMade > 0)
    line += ", " + std::to_string(notMade) + (notMade == 1 ? " folder" : " folders") + " not made";
  if (tls && !tls->Version.empty())
    line += "; " + tls->Version + " " + tls->Cipher + ", " + std::to_string(tls->Resumed) + " of " +
            std::to_string(tls->Connections) + " connections resumed";
  return line;
}

std::string FormatJson(const std::vector<TFileReport>& files, double seconds,
                       const std::vector<TFileReport>& folders, const TTlsReport* tls) {
  const TTotals totals = Totals(files);
  std::string out = "{\"files\": " + std::to_string(files.size()) +
                    ", \"bytes\": " + std::to_string(totals.Bytes) +
                    ", \"seconds\": " + JsonSeconds(seconds) +
                    ", \"failed\": " + std::to_string(totals.Failed) + ", \"results\": [";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const TFileReport& file = files[i];
    if (i > 0) out += ", ";
    out += "{\"name\": " + JsonString(file.Name) +
           ", \"server_name\": " + JsonString(file.ServerName) +
           ", \"bytes_sent\": " + std::to_string(file.BytesSent) +
           ", \"resumed_from\": " + std::to_string(file.ResumedFrom) + ", \"compressed_size\": " +
           (file.CompressedSize ? std::to_string(*file.CompressedSize) : std::string("null")) +
           ", \"seconds\": " + JsonSeconds(file.Seconds) +
           ", \"result\": " + JsonString(file.Ok ? "ok" : file.Result) +
           ", \"window\": " + (file.Window ? JsonWindow(*file.Window) : std::string("null")) + "}";
  }
  out += "]";
  if (!folders.empty()) {
    out += ", \"folders\": [";
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const TFileReport& folder = folders[i];
      if (i > 0) out += ", ";
      out += "{\"name\": " + JsonString(folder.Name) +
             ", \"server_name\": " + JsonString(folder.ServerName) +
             ", \"result\": " + JsonString(folder.Ok ? "ok" : folder.Result) + "}";
    }
    out += "]";
  }
  // Unlike the summary, this writes the member even when Version is empty; only a null tls leaves
  // it out.
  if (tls)
    out += ", \"tls\": {\"version\": " + JsonString(tls->Version) +
           ", \"cipher\": " + JsonString(tls->Cipher) +
           ", \"connections\": " + std::to_string(tls->Connections) +
           ", \"resumed\": " + std::to_string(tls->Resumed) + "}";
  return out + "}";
}

}  // namespace upload::client
