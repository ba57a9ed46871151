// upload-client: uploads files to an upload server, one connection per file.
//
//   upload-client [--host H] [--port P] [--dir DIR] [--as NAME] [--restart] [--keep]
//                 [--compress] [--window auto|N] [--classic-pacing] [--jobs N]
//                 [--code-page CP] [--quiet] [--json] FILE...
//
// Each of the --jobs jobs takes the next file until none is left, and opens
// that file's connection (and sends its opening requests) while its current
// file waits for its last replies and the server's close: a job holds at most
// two connections, one of them sending.
//
// Exit 0 when every file was sent and the server closed normally, 1 when any
// file failed (each with its message on standard error), 2 on bad usage.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "client/ClientOptions.h"
#include "client/FileJob.h"
#include "client/Progress.h"
#include "client/Report.h"

int main(int argc, char** argv) {
  using namespace upload::client;
  TClientOptions options;
  if (const std::optional<int> exitCode = ParseClientOptions(argc, argv, options)) return *exitCode;

  const auto started = std::chrono::steady_clock::now();
  TProgress progress(ChooseProgressMode(options.Quiet, STDERR_FILENO), STDERR_FILENO);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> anyFailed{false};
  std::vector<TFileReport> reports(options.Files.size());  // each written by the job of its file

  struct TTaken {
    std::size_t Index = 0;
    std::unique_ptr<TFileJob> Job;  // none: no file left
  };
  auto take = [&] {
    TTaken taken;
    taken.Index = next++;
    if (taken.Index < options.Files.size())
      taken.Job = std::make_unique<TFileJob>(options, options.Files[taken.Index], progress);
    return taken;
  };
  // A failure ends that file only.
  auto job = [&] {
    TTaken current = take();
    if (current.Job) current.Job->Start();
    while (current.Job) {
      TTaken ahead;
      bool aheadTaken = false, aheadStarted = false;
      try {
        current.Job->Send();
        ahead = take();
        aheadTaken = true;
        // A file of the same name waits: the server holds the current one
        // open until it has completed it.
        if (ahead.Job && ahead.Job->Report().ServerName != current.Job->Report().ServerName) {
          ahead.Job->Start();
          aheadStarted = true;
        }
        current.Job->Finish([&] {
          if (aheadStarted) ahead.Job->KeepAlive();
        });
        current.Job->Done();
      } catch (const std::exception& e) {
        anyFailed = true;
        current.Job->Failed(e.what());
      }
      reports[current.Index] = current.Job->Report();
      if (!aheadTaken) ahead = take();
      if (ahead.Job && !aheadStarted) ahead.Job->Start();
      current = std::move(ahead);
    }
  };

  {
    std::vector<std::jthread> jobs;
    const std::size_t count = std::min<std::size_t>(options.Jobs, options.Files.size());
    for (std::size_t i = 1; i < count; ++i) jobs.emplace_back(job);
    job();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (options.Files.size() > 1 && !options.Quiet)
    std::fprintf(stderr, "%s\n", FormatSummary(reports, seconds).c_str());
  if (options.Json) std::printf("%s\n", FormatJson(reports, seconds).c_str());
  return anyFailed ? 1 : 0;
}
