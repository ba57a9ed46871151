#include "client/UploadRun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <thread>

#include "client/FileJob.h"
#include "client/FolderMaker.h"
#include "client/Retry.h"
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
  // opens while the current one finishes, where the run has room for it. A
  // file whose connection fails goes again after its wait (--retries), before
  // the next one; one closed before any reply while others of the run are
  // open waits for room instead. queued: files to go before new ones.
  auto perFile = [&](std::deque<TTakenFile> queued) {
    auto next = [&] {
      if (queued.empty()) return take();
      TTakenFile file = std::move(queued.front());
      queued.pop_front();
      return file;
    };
    TTakenFile current = next();
    if (current.Job) std::this_thread::sleep_until(current.Job->NotBefore());
    if (current.Job) current.Job->Start();
    while (current.Job) {
      TTakenFile ahead;
      bool aheadTaken = false, aheadStarted = false, again = false;
      try {
        current.Job->Send();
        ahead = next();
        aheadTaken = true;
        // A file of the same name waits: the server holds the current one
        // open until it has completed it.
        if (ahead.Job && (ahead.Job->Report().ServerName != current.Job->Report().ServerName ||
                          ahead.Job->ServerDir() != current.Job->ServerDir()))
          aheadStarted = ahead.Job->TryStart();
        current.Job->Finish([&] {
          if (aheadStarted) ahead.Job->KeepAlive();
        });
        current.Job->Done();
      } catch (const std::exception& e) {
        const auto* ended = dynamic_cast<const TConnectionEnded*>(&e);
        // A lasting end (the client's name refused) with others of the run
        // open, where the same name is served, is a cap too.
        const bool atOnce = ended && current.Job->NoReply();
        current.Job->DropConnection();
        if (atOnce && answers.ClosedAtOnce()) {
          current.Job->WaitForRoom();
          again = true;
        } else if (IsRetryable(e) && current.Job->Attempts() < options.Retries) {
          current.Job->Again(e.what());
          again = true;
        } else {
          current.Job->Failed(e.what());
        }
      }
      if (again) {
        // The file taken ahead goes after it, on a connection of its own;
        // the job holds none while it waits.
        if (aheadTaken && ahead.Job) {
          ahead.Job->DropConnection();
          queued.push_front(std::move(ahead));
        }
        std::this_thread::sleep_until(current.Job->NotBefore());
        current.Job->Start();
        continue;
      }
      run.Files[current.Index] = current.Job->Report();
      if (!aheadTaken) ahead = next();
      if (ahead.Job && !aheadStarted) ahead.Job->Start();
      current = std::move(ahead);
    }
  };
  auto job = [&] {
    if (options.Protocol == TProtocol::Auto && !options.ConnectionPerFile) {
      TUploadSession session(options, answers);
      if (session.Run(take, [&](TTakenFile& file) { run.Files[file.Index] = file.Job->Report(); }))
        return;
      std::deque<TTakenFile> leftover;
      if (TTakenFile file = session.TakeLeftover(); file.Job) leftover.push_back(std::move(file));
      perFile(std::move(leftover));
      return;
    }
    perFile({});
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
