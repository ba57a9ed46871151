// bench-syncfiles: the machine's limit for durable small files. WRITERS
// threads share COUNT new files of SIZE bytes in one folder DIR; each writer
// creates its file, writes it, fdatasyncs it, closes it and fsyncs the folder
// (so that the new name is on the disk too), one file after the other, as a
// server that answers each file only once it is safe must at the least.
//
//   bench-syncfiles --dir DIR [--count N] [--size BYTES] [--writers W]
//
// DIR must exist; the files are named f<N> and left for the caller to check
// and remove. Prints "files=N seconds=S sync_ms_median=M sync_ms_max=X", the
// sync of a file and its folder timed together.
#include <fcntl.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/BenchSupport.h"

namespace {

struct TSettings {
  std::string Dir;
  int Count = 2000;
  std::size_t Size = 4096;
  int Writers = 16;
};

// One writer: takes file numbers from next until count are taken; the seconds
// each file's two syncs took go to its own list.
void Write(const TSettings& settings, const std::vector<char>& bytes, std::atomic<int>& next,
           std::vector<double>& syncSeconds) {
  const bench::TFd folder(open(settings.Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw bench::TSystemError("open " + settings.Dir, errno);
  for (int number = next++; number < settings.Count; number = next++) {
    const std::string name = "f" + std::to_string(number);
    const bench::TFd file(
        openat(folder.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file) throw bench::TSystemError("create " + settings.Dir + "/" + name, errno);
    bench::WriteAll(file.Get(), bytes.data(), bytes.size(), "write");
    const auto start = std::chrono::steady_clock::now();
    if (fdatasync(file.Get()) != 0) throw bench::TSystemError("fdatasync " + name, errno);
    if (fsync(folder.Get()) != 0) throw bench::TSystemError("fsync " + settings.Dir, errno);
    syncSeconds.push_back(bench::SecondsSince(start));
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The limit for durable small files: writers that sync each file and its folder."};
  app.name("bench-syncfiles");
  TSettings settings;
  app.add_option("--dir", settings.Dir, "existing folder for the files")->required();
  app.add_option("--count", settings.Count, "files in all")->check(CLI::PositiveNumber);
  app.add_option("--size", settings.Size, "bytes of each file");
  app.add_option("--writers", settings.Writers, "threads writing at once")
      ->check(CLI::Range(1, 256));
  return bench::RunProgram(app, argc, argv, [&] {
    std::vector<char> bytes(settings.Size);
    std::mt19937 random(42);
    std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<char>(random()); });
    std::atomic<int> next{0};
    std::vector<std::vector<double>> syncSeconds(static_cast<std::size_t>(settings.Writers));
    std::mutex failureLock;
    std::string failure;
    const auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> writers;
      for (auto& own : syncSeconds) {
        writers.emplace_back([&, own = &own] {
          try {
            Write(settings, bytes, next, *own);
          } catch (const std::exception& e) {
            const std::lock_guard lock(failureLock);
            if (failure.empty()) failure = e.what();
            next = settings.Count;  // the others stop after their file
          }
        });
      }
    }
    const double seconds = bench::SecondsSince(start);
    if (!failure.empty()) throw bench::TError(failure);
    std::vector<double> all;
    for (const auto& own : syncSeconds) all.insert(all.end(), own.begin(), own.end());
    std::sort(all.begin(), all.end());
    bench::TResultLine()
        .Add("files", all.size())
        .Add("seconds", seconds)
        .Add("sync_ms_median", all[all.size() / 2] * 1e3)
        .Add("sync_ms_max", all.back() * 1e3)
        .Print();
  });
}
