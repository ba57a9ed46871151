/*
 * Formats the end-of-run report from finished file and folder records, as one line for a person or
 * one JSON object. Both forms take their byte and failure counts from the same totals, so they
 * agree with each other. Folders go through the same record type but are counted apart from files,
 * and the TLS part is added when the caller passes one. The functions keep no state and write
 * nothing themselves: they return the text.
 */
#include "client/Report.h"

#include <cstdio>

#include "client/Progress.h"
#include "upload/base/JsonText.h"
#include "upload/session/Packet.h"

namespace upload::client {

namespace {

// Rounds to milliseconds: 1.5 gives 1.500, written without quotes so that JSON reads it as a
// number.
std::string JsonSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

// Queued chunks in bytes: what the window kept waiting in the socket buffers
// and the server, a full chunk each.
std::string JsonWindow(const TWindowStats& window) {
  char text[160];
  // MeanQueued counts chunks, so 2.5 is shown as 2.5 times kMaxDataSize, without decimals.
  std::snprintf(text, sizeof text,
                "{\"rounds\": %u, \"mean\": %.2f, \"peak\": %u, \"last\": %u, "
                "\"queued_bytes\": %.0f}",
                window.Rounds, window.MeanWindow, window.PeakWindow, window.LastWindow,
                window.MeanQueued * kMaxDataSize);
  return text;
}

// The extensions agreed, by the names --json gives them.
std::string JsonExtensions(std::uint32_t agreed) {
  static constexpr struct {
    std::uint32_t Bit;
    const char* Name;
  } kNames[] = {{kExtLargeFiles, "large-files"}, {kExtChunkChecks, "chunk-checks"},
                {kExtFileChecks, "file-checks"}, {kExtReasons, "reasons"},
                {kExtManyFiles, "many-files"},   {kExtZstd, "zstd"}};
  // The table's order sets the order of the names, and a bit without a row is left out. With no
  // bit set the result is [], which differs from the null FormatJson writes when nothing was
  // negotiated.
  std::string out = "[";
  for (const auto& extension : kNames) {
    if ((agreed & extension.Bit) == 0) continue;
    // Longer than the opening bracket means a name is there already, so a comma is due.
    if (out.size() > 1) out += ", ";
    out += std::string("\"") + extension.Name + "\"";
  }
  return out + "]";
}

struct TTotals {
  std::size_t Failed = 0;
  std::uint64_t Bytes = 0;
};

TTotals Totals(const std::vector<TFileReport>& files) {
  TTotals totals;
  for (const TFileReport& file : files) {
    // A failed file's bytes count too: they were sent, and the rate is worked out from them.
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
  // Below a millisecond no rate is shown: dividing by 0 or nearly 0 could give a value that does
  // not fit the integer cast. 12288 bytes in 1.5 s give 8192 bytes per second.
  if (seconds >= 0.001)
    line += " (" +
            FormatBytes(static_cast<std::uint64_t>(static_cast<double>(totals.Bytes) / seconds)) +
            "/s)";
  line += ", " + std::to_string(totals.Failed) + " failed";
  // Of the folders' totals the failures alone are used; they are not added to the "failed" count
  // before.
  const std::size_t notMade = Totals(folders).Failed;
  if (notMade > 0)
    line += ", " + std::to_string(notMade) + (notMade == 1 ? " folder" : " folders") + " not made";
  // With no handshake finished there is no version to show, and the part is left out; FormatJson
  // writes its "tls" member even then.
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
    // An optional field that is unset becomes null, so a reader can tell "not known" from 0. Text
    // passes through JsonString, which adds the quotes; numbers and null go in bare. When Ok is
    // set, "ok" is written whatever Result holds.
    out +=
        "{\"name\": " + JsonString(file.Name) +
        ", \"server_name\": " + JsonString(file.ServerName) +
        ", \"bytes_sent\": " + std::to_string(file.BytesSent) +
        ", \"resumed_from\": " + std::to_string(file.ResumedFrom) + ", \"compressed_size\": " +
        (file.CompressedSize ? std::to_string(*file.CompressedSize) : std::string("null")) +
        ", \"seconds\": " + JsonSeconds(file.Seconds) +
        ", \"result\": " + JsonString(file.Ok ? "ok" : file.Result) +
        ", \"window\": " + (file.Window ? JsonWindow(*file.Window) : std::string("null")) +
        ", \"negotiated\": " +
        (file.Negotiated ? JsonExtensions(*file.Negotiated) : std::string("null")) +
        ", \"compression\": " +
        (file.Compression ? JsonString(CompressionName(*file.Compression)) : std::string("null")) +
        "}";
  }
  out += "]";
  // Without folders the member is missing altogether, not an empty list, so a reader has to allow
  // for both.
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
  if (tls)
    out += ", \"tls\": {\"version\": " + JsonString(tls->Version) +
           ", \"cipher\": " + JsonString(tls->Cipher) +
           ", \"connections\": " + std::to_string(tls->Connections) +
           ", \"resumed\": " + std::to_string(tls->Resumed) + "}";
  return out + "}";
}

}  // namespace upload::client
