// upload-client: uploads files to an upload server, one connection per file.
//
//   upload-client [--host H] [--port P] [--dir DIR] [--as NAME] [--restart] [--keep]
//                 [--compress] [--window N] [--jobs N] [--code-page CP] [--quiet] FILE...
//
// Exit 0 when every file was sent and the server closed normally, 1 when any
// file failed (each with its message on standard error), 2 on bad usage.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "client/ClientOptions.h"
#include "client/FileJob.h"
#include "client/Progress.h"

int main(int argc, char** argv) {
  using namespace upload::client;
  TClientOptions options;
  if (const std::optional<int> exitCode = ParseClientOptions(argc, argv, options)) return *exitCode;

  TProgress progress(ChooseProgressMode(options.Quiet, STDERR_FILENO), STDERR_FILENO);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> anyFailed{false};

  // Each job takes the next file until none is left; a failure ends that file
  // only.
  auto job = [&] {
    for (std::size_t i = next++; i < options.Files.size(); i = next++) {
      const std::string& path = options.Files[i];
      const int id = progress.Add(path);
      try {
        progress.Done(id, UploadFile(options, path, progress, id));
      } catch (const std::exception& e) {
        anyFailed = true;
        progress.Failed(id, "upload-client: " + path + ": " + e.what());
      }
    }
  };

  {
    std::vector<std::jthread> jobs;
    const std::size_t count = std::min<std::size_t>(options.Jobs, options.Files.size());
    for (std::size_t i = 1; i < count; ++i) jobs.emplace_back(job);
    job();
  }
  return anyFailed ? 1 : 0;
}
