// bench-usage-walk: what the count of the client quotas costs. Makes FILES
// small files in FOLDERS client folders below ROOT (once; a ROOT that holds
// them already is walked as it is), then walks it ROUNDS times as the server's
// usage counter does (CountRootUsage), the first walk after the page cache
// of the tree was dropped where that is allowed.
//
//   bench-usage-walk ROOT [--files 100000] [--folders 1000] [--rounds 5]
//
// Prints "entries=N first_ms=F best_ms=B median_ms=M".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bench/BenchMain.h"
#include "upload/files/FolderUsage.h"

namespace {

void MakeTree(const std::filesystem::path& root, int files, int folders) {
  if (std::filesystem::exists(root / "done")) return;
  const std::string bytes(512, 'x');
  for (int i = 0; i < files; ++i) {
    const std::filesystem::path folder = root / ("client" + std::to_string(i % folders)) /
                                         ("sub" + std::to_string(i / folders % 10));
    if (i < folders * 10) std::filesystem::create_directories(folder);
    std::ofstream(folder / ("f" + std::to_string(i) + ".bin")) << bytes;
  }
  std::ofstream(root / "done") << "";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Times the walk that counts the client quotas' usage."};
  std::string root;
  int files = 100000, folders = 1000, rounds = 5;
  app.add_option("ROOT", root, "the tree to make and walk")->required();
  app.add_option("--files", files, "small files in the tree");
  app.add_option("--folders", folders, "client folders they are spread over");
  app.add_option("--rounds", rounds, "walks to time");
  return bench::RunProgram(app, argc, argv, [&] {
    std::filesystem::create_directories(root);
    MakeTree(root, files, folders);
    // Cold where the caches can be dropped (as root); warm otherwise.
    sync();
    if (const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC); fd >= 0) {
      static_cast<void>(write(fd, "2\n", 2));
      close(fd);
    }
    std::vector<double> ms;
    std::uint64_t entries = 0;
    for (int i = 0; i < rounds; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const upload::TRootUsage usage = upload::CountRootUsage(root, "");
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      entries = usage.Entries;
    }
    const double first = ms.front();
    std::sort(ms.begin(), ms.end());
    bench::TResultLine()
        .Add("entries", entries)
        .Add("first_ms", first)
        .Add("best_ms", ms.front())
        .Add("median_ms", ms[ms.size() / 2])
        .Print();
  });
}
