// The command line of upload-client:
//
//   upload-client [--host H] [--port P] [--dir DIR] [--as NAME] [--restart] [--keep]
//                 [--compress] [--window N] [--jobs N] [--code-page CP] [--quiet] FILE...
//
// A plain value, filled once by ParseClientOptions and then read by every job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "upload/CodePage.h"
#include "upload/Packet.h"

namespace upload::client {

// Chunks in flight by default. A 512 MiB upload to upload-serverd on
// loopback, medians of two series of ten runs: 593 and 576 ms with 1 chunk in
// flight, 374 and 418 ms with 2, 363 and 435 ms with 4, 399 and 421 ms with 8.
// One chunk at a time leaves both ends waiting for each other; from 2 on the
// differences are noise on loopback, and 4 keeps a longer link busy as well.
inline constexpr unsigned kDefaultWindow = 4;

struct TClientOptions {
  std::string Host = "127.0.0.1";
  std::uint16_t Port = kDefaultPort;
  std::optional<std::string> Dir;  // as the user typed it, UTF-8
  std::optional<std::string> As;   // UTF-8
  bool Restart = false;
  bool Keep = false;
  bool Compress = false;
  unsigned Window = kDefaultWindow;
  unsigned Jobs = 1;
  TCodePage CodePage = TCodePage::Gbk;
  bool Quiet = false;
  std::vector<std::string> Files;
};

// Parses the command line into options. Returns the exit code when the program
// is to stop at once: 0 after --help, 2 after bad usage (with the message on
// standard error); nothing when it is to go on.
std::optional<int> ParseClientOptions(int argc, char** argv, TClientOptions& options);

}  // namespace upload::client
