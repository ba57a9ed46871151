// upload-client: uploads files to an upload server, one connection per file.
//
//   upload-client [--host H] [--port P] [--dir DIR] [--as NAME] [--restart] [--keep]
//                 [--compress] [--window auto|N] [--classic-pacing]
//                 [--protocol auto|classic] [--jobs N]
//                 [--recursive [--follow-links]] [--code-page CP] [--quiet] [--json]
//                 [--tls [--ca FILE] [--cert FILE --key FILE] [--server-name NAME]]
//                 FILE...
//   upload-client --version
//
// Uploads the files (and with --recursive the folder trees) that the command
// line names; UploadRun.h says how. Exit 0 when every folder was made, every
// file was sent and the server closed each file's connection in order (the
// upload complete), 1 when any failed (each with its message on standard
// error), 2 on bad usage.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "client/ClientOptions.h"
#include "client/Progress.h"
#include "client/Report.h"
#include "client/UploadRun.h"

int main(int argc, char** argv) {
  using namespace upload::client;
  TClientOptions options;
  if (const std::optional<int> exitCode = ParseClientOptions(argc, argv, options)) return *exitCode;

  if (options.Tls) {
    try {
      options.TlsSession = std::make_shared<TClientTls>(options.TlsFiles);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "upload-client: %s\n", e.what());
      return 1;
    }
  }
  TProgress progress(ChooseProgressMode(options.Quiet, STDERR_FILENO), STDERR_FILENO);
  const TRunReport run = RunUploads(options, progress);
  const TTlsReport* tls = run.Tls ? &*run.Tls : nullptr;
  if ((run.Files.size() > 1 || !run.Folders.empty() || tls) && !options.Quiet)
    std::fprintf(stderr, "%s\n", FormatSummary(run.Files, run.Seconds, run.Folders, tls).c_str());
  if (options.Json)
    std::printf("%s\n", FormatJson(run.Files, run.Seconds, run.Folders, tls).c_str());
  return run.AllOk() ? 0 : 1;
}
