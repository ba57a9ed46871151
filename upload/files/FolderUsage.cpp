#include "upload/files/FolderUsage.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "upload/base/Error.h"
#include "upload/files/PartialStore.h"
#include "upload/files/PosixFile.h"

namespace upload {

namespace {

struct TDirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
struct TFreer {
  void operator()(char* text) const { std::free(text); }
};

// nftw's callback has no argument of the caller's: the walk under way on this
// thread.
struct TWalk {
  TUsage* Usage = nullptr;
  TRootUsage* Root = nullptr;
  dev_t SkipDevice = 0;
  ino_t SkipInode = 0;
  bool Skip = false;
};
thread_local TWalk* tWalk = nullptr;

int Visit(const char*, const struct stat* info, int kind, FTW*) {
  TWalk& walk = *tWalk;
  ++walk.Root->Entries;
  switch (kind) {
    case FTW_F:
      if (S_ISREG(info->st_mode)) {
        walk.Usage->Bytes += static_cast<std::uint64_t>(info->st_size);
        ++walk.Usage->Files;
      }
      break;
    case FTW_D:
      // The staging folder below a linked drive folder, say: its partials
      // count for their targets.
      if (walk.Skip && info->st_dev == walk.SkipDevice && info->st_ino == walk.SkipInode)
        return FTW_SKIP_SUBTREE;
      break;
    case FTW_DNR: ++walk.Root->Unreadable; break;
    default: break;  // links, and entries that vanished or cannot be looked at
  }
  return FTW_CONTINUE;
}

}  // namespace

std::string_view TopEntryOf(std::string_view relativePath) {
  while (!relativePath.empty() && relativePath.front() == '/') relativePath.remove_prefix(1);
  const std::size_t slash = relativePath.find('/');
  return slash == std::string_view::npos ? std::string_view{} : relativePath.substr(0, slash);
}

TRootUsage CountRootUsage(const std::string& root, const std::string& stagingFolder) {
  TRootUsage usage;
  TWalk walk;
  walk.Root = &usage;
  struct stat staging;
  if (!stagingFolder.empty() && stat(stagingFolder.c_str(), &staging) == 0) {
    walk.Skip = true;
    walk.SkipDevice = staging.st_dev;
    walk.SkipInode = staging.st_ino;
  }
  std::unique_ptr<DIR, TDirCloser> dir(opendir(root.c_str()));
  if (!dir) throw TSystemError("read the folder " + root, errno);
  TWalk* const outer = tWalk;
  tWalk = &walk;
  std::string path;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    path.assign(root).append("/").append(name);
    struct stat info;
    // Followed at the top, as uploads follow the operator's links there.
    if (stat(path.c_str(), &info) != 0) continue;
    ++usage.Entries;
    if (S_ISREG(info.st_mode)) {
      TUsage& top = usage.Top[""];
      top.Bytes += static_cast<std::uint64_t>(info.st_size);
      ++top.Files;
      continue;
    }
    if (!S_ISDIR(info.st_mode)) continue;
    if (walk.Skip && info.st_dev == walk.SkipDevice && info.st_ino == walk.SkipInode) continue;
    walk.Usage = &usage.Top[std::string(name)];
    // A link at the top is walked where it leads; FTW_PHYS follows none below.
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      std::unique_ptr<char, TFreer> resolved(realpath(path.c_str(), nullptr));
      if (!resolved) continue;
      path.assign(resolved.get());
    }
    if (nftw(path.c_str(), Visit, kUsageWalkDescriptors, FTW_PHYS | FTW_ACTIONRETVAL) != 0)
      ++usage.Unreadable;
  }
  tWalk = outer;
  if (!walk.Skip) return usage;
  for (const partials::TStagedPartial& partial : partials::ListStaged(stagingFolder)) {
    if (!partial.HasRecord) continue;  // no target to count it for: the sweep's
    TUsage& top = usage.Top[std::string(TopEntryOf(partial.Record.Target))];
    top.Bytes += partial.Bytes;
    const std::string target = root + "/" + partial.Record.Target;
    if (!posixfs::FileLength(target.c_str())) ++top.Files;
  }
  return usage;
}

}  // namespace upload
