#include "client/UploadRun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>

#include "client/FileJob.h"
#include "client/FolderMaker.h"
#include "client/UploadList.h"
#include "client/UploadSession.h"

namespace upload::client {

bool TRunReport::AllOk() const {
  auto ok = [](const TFileReport& report) { return report.Ok; };
  return std::all_of(Folders.begin(), Folders.end(), ok) &&
         std::all_of(Files.begin(), Files.end(), ok);
}

TRunReport RunUploads(const TClientOptions& options, TProgress& progress) {
  const auto started = std::chrono::steady_clock::now();
  TRunReport run;
  const TUploadList list =
      ListUploads(options, [&](const std::string& path, const std::string& why) {
        progress.Note(path + ": skipped, " + why);
      });

  run.Folders = MakeFolders(options, list.Folders);
  for (const TFileReport& folder : run.Folders)
    if (!folder.Ok)
      progress.Failed(progress.Add(folder.Name),
                      "upload-client: " + folder.Name + ": " + folder.Result);

  std::atomic<std::size_t> next{0};
  run.Files.resize(list.Files.size());  // each written by the job of its file
  TServerAnswers answers(progress);

  auto take = [&] {
    TTakenFile taken;
    taken.Index = next++;
    if (taken.Index < list.Files.size())
      taken.Job = std::make_unique<TFileJob>(options, list.Files[taken.Index], progress, answers);
    return taken;
  };
  // A connection per file (a server without many files on one connection,
  // --connection-per-file, --protocol classic): the next file's connection
  // opens while the current one finishes.
  auto perFile = [&] {
    TTakenFile current = take();
    if (current.Job) current.Job->Start();
    while (current.Job) {
      TTakenFile ahead;
      bool aheadTaken = false, aheadStarted = false;
      try {
        current.Job->Send();
        ahead = take();
        aheadTaken = true;
        // A file of the same name waits: the server holds the current one
        // open until it has completed it.
        if (ahead.Job && (ahead.Job->Report().ServerName != current.Job->Report().ServerName ||
                          ahead.Job->ServerDir() != current.Job->ServerDir())) {
          ahead.Job->Start();
          aheadStarted = true;
        }
        current.Job->Finish([&] {
          if (aheadStarted) ahead.Job->KeepAlive();
        });
        current.Job->Done();
      } catch (const std::exception& e) {
        current.Job->Failed(e.what());
      }
      run.Files[current.Index] = current.Job->Report();
      if (!aheadTaken) ahead = take();
      if (ahead.Job && !aheadStarted) ahead.Job->Start();
      current = std::move(ahead);
    }
  };
  auto job = [&] {
    if (options.Protocol == TProtocol::Auto && !options.ConnectionPerFile) {
      TUploadSession session(options, answers);
      if (session.Run(take, [&](TTakenFile& file) { run.Files[file.Index] = file.Job->Report(); }))
        return;
    }
    perFile();
  };

  {
    std::vector<std::jthread> jobs;
    const std::size_t count = std::min<std::size_t>(options.Jobs, list.Files.size());
    for (std::size_t i = 1; i < count; ++i) jobs.emplace_back(job);
    job();
  }
  run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (options.TlsSession) run.Tls = options.TlsSession->Summary();
  return run;
}

}  // namespace upload::client
