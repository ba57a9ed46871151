// The command line of upload-client:
//
//   upload-client [--host H] [--port P] [--dir DIR] [--as NAME] [--restart] [--keep]
//                 [--compress[=zstd|zlib]] [--window auto|N] [--classic-pacing]
//                 [--protocol auto|classic] [--connection-per-file] [--jobs N] [--retries N]
//                 [--recursive [--follow-links]] [--code-page CP] [--quiet] [--json]
//                 FILE...
//   upload-client --version
//
// A plain value, filled once by ParseClientOptions and then read by every job.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/ClientTls.h"
#include "upload/files/CodePage.h"
#include "upload/session/Packet.h"

namespace upload::client {

// --protocol: auto offers the protocol's extensions with cmdHello and falls
// back to the classic exchange when the server does not speak them; classic
// sends no cmdHello.
enum class TProtocol { Auto, Classic };

// --compress: none; auto (plain --compress) zstd where the server speaks it,
// zlib otherwise; zstd the same, and said when the server does not; zlib
// always, as before zstd.
enum class TCompress { None, Auto, Zstd, Zlib };

struct TClientOptions {
  std::string Host = "127.0.0.1";
  std::uint16_t Port = kDefaultPort;
  std::optional<std::string> Dir;  // as the user typed it, UTF-8
  std::optional<std::string> As;   // UTF-8
  bool Restart = false;
  bool Keep = false;
  TCompress Compress = TCompress::None;
  unsigned Window = 0;  // chunks in flight; 0: adaptive (--window auto)
  bool ClassicPacing = false;
  TProtocol Protocol = TProtocol::Auto;
  // One connection per file, as before many files on one connection.
  bool ConnectionPerFile = false;
  unsigned Jobs = 1;
  // How often a file goes again after its connection failed (Retry.h).
  unsigned Retries = 3;
  bool Recursive = false;    // a folder argument is uploaded as a tree
  bool FollowLinks = false;  // inside a tree, symbolic links are followed
  TCodePage CodePage = TCodePage::Gbk;
  bool Quiet = false;
  bool Json = false;  // the report as JSON on standard output
  // --tls: to the TLS port; --ca, --cert, --key, --server-name (empty: the host).
  bool Tls = false;
  TClientTlsFiles TlsFiles;
  // The run's TLS, made from TlsFiles by the program (or a test) before the run.
  std::shared_ptr<TClientTls> TlsSession;
  std::vector<std::string> Files;
  // The wait for the server's close after cmdEndFile; none: CloseTimeoutMs()
  // of the file's length. Not on the command line: tests shorten it.
  std::optional<int> CloseTimeoutMs;
};

// Parses the command line into options. Returns the exit code when the program
// is to stop at once: 0 after --help or --version, 2 after bad usage (with the message on
// standard error); nothing when it is to go on.
std::optional<int> ParseClientOptions(int argc, char** argv, TClientOptions& options);

}  // namespace upload::client
