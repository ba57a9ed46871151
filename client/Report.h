// What a run of upload-client reports at its end: one line for a person (files,
// bytes, time, average rate, failures) and, with --json, every file's record
// as JSON. Plain values and functions; the jobs fill their own TFileReport,
// and main writes the report once they have all ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/WindowControl.h"
#include "upload/files/Compression.h"

namespace upload::client {

struct TFileReport {
  std::string Name;        // the file as given on the command line
  std::string ServerName;  // its name on the server (UTF-8), after a rename under --keep
  std::uint64_t BytesSent = 0;
  std::uint64_t ResumedFrom = 0;                // the byte rpFileReady named
  std::optional<std::uint64_t> CompressedSize;  // with --compress
  std::optional<TCompression> Compression;      // with --compress: how it travelled
  double Seconds = 0;                           // connection to close
  std::optional<TWindowStats> Window;           // once chunks went out
  // The extensions agreed (kExt... bits; 0: the classic exchange), once the
  // server's first reply was read.
  std::optional<std::uint32_t> Negotiated;
  bool Ok = false;
  std::string Result;  // "ok", or why the upload failed
};

// "3 files, 12.0 KiB in 0:01 (9.4 KiB/s), 1 failed"; with folders (--recursive),
// "3 files in 2 folders, ...", and ", 1 folder not made" when any failed.
// What a run's TLS handshakes negotiated (the last one's version and cipher).
struct TTlsReport {
  std::string Version;  // "TLSv1.3"; empty: no handshake finished
  std::string Cipher;   // "TLS_AES_256_GCM_SHA384"
  unsigned Connections = 0;
  unsigned Resumed = 0;  // of Connections, those that resumed a session
};

std::string FormatSummary(const std::vector<TFileReport>& files, double seconds,
                          const std::vector<TFileReport>& folders = {},
                          const TTlsReport* tls = nullptr);

// {"files": N, "bytes": B, "seconds": S, "failed": F, "results": [{"name": ..., "server_name":
// ..., "bytes_sent": ..., "resumed_from": ..., "compressed_size": ... or null, "seconds": ...,
// "result": "ok" or the message, "window": {"rounds": ..., "mean": ..., "peak": ..., "last": ...,
// "queued_bytes": ...} or null, "negotiated": ["large-files", "chunk-checks", "file-checks",
// "reasons", "many-files", "zstd"], [] for the classic exchange, or null, "compression": "zstd",
// "zlib" or null}, ...]}, on one line. Strings as
// upload/base/JsonText.h writes them: text that is not UTF-8 is shown with \ufffd in place of each
// byte that does not fit. With folders (--recursive) a last
// member "folders": [{"name": ..., "server_name": ..., "result": ...}, ...]
// follows "results"; "failed" counts files only.
std::string FormatJson(const std::vector<TFileReport>& files, double seconds,
                       const std::vector<TFileReport>& folders = {},
                       const TTlsReport* tls = nullptr);

}  // namespace upload::client
