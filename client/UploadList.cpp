#include "client/UploadList.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

namespace upload::client {

namespace fs = std::filesystem;

namespace {

using TFolderId = std::pair<dev_t, ino_t>;

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "neither a file nor a folder";
}

std::optional<std::string> DirOrNone(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  return dir;
}

// The name a folder argument takes on the server: its own last name, also
// when given as "tree/", "." or "..". Empty for the file system's root.
std::string TopName(const std::string& argument) {
  fs::path path = fs::absolute(argument).lexically_normal();
  if (!path.has_filename()) path = path.parent_path();
  return path.filename().string();
}

class TWalk {
 public:
  TWalk(const TClientOptions& options, const TSkippedFn& skipped, TUploadList& list)
      : FOptions(options), FSkipped(skipped), FList(list) {}

  // Adds the folder at path (with info from stat) and everything below it.
  void Folder(const fs::path& path, const struct stat& info, const std::string& dir) {
    // The root of the file system as a tree without --dir is the server's
    // root: nothing to make.
    if (!dir.empty()) FList.Folders.push_back({path.string(), dir, "", ""});
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
      entries.push_back(it->path());
    if (error) {
      if (dir.empty()) FList.Folders.push_back({path.string(), std::nullopt, "", ""});
      FList.Folders.back().Error = "cannot read the folder " + path.string() + ": " +
                                   error.message() + " (its content is left out)";
      return;
    }
    std::sort(entries.begin(), entries.end());
    const TFolderId id{info.st_dev, info.st_ino};
    FAncestors.insert(id);
    for (const fs::path& entry : entries) Entry(entry, dir);
    FAncestors.erase(id);
  }

 private:
  void Entry(const fs::path& path, const std::string& dir) {
    const std::string name = path.filename().string();
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
      FSkipped(path.string(), std::string("cannot examine it: ") + std::strerror(errno));
      return;
    }
    if (S_ISLNK(info.st_mode)) {
      if (!FOptions.FollowLinks) {
        FSkipped(path.string(), "a symbolic link (--follow-links follows it)");
        return;
      }
      if (stat(path.c_str(), &info) != 0) {
        FSkipped(path.string(), "a symbolic link to nothing");
        return;
      }
      if (S_ISDIR(info.st_mode) && FAncestors.count({info.st_dev, info.st_ino}) > 0) {
        FSkipped(path.string(), "a symbolic link to a folder that contains it (a loop)");
        return;
      }
    }
    if (S_ISDIR(info.st_mode))
      Folder(path, info, dir + name + "\\");
    else if (S_ISREG(info.st_mode))
      FList.Files.push_back({path.string(), DirOrNone(dir), name, ""});
    else
      FSkipped(path.string(), std::string(KindOf(info.st_mode)) + ", not a regular file");
  }

  const TClientOptions& FOptions;
  const TSkippedFn& FSkipped;
  TUploadList& FList;
  std::set<TFolderId> FAncestors;  // the folders that hold the one being walked
};

}  // namespace

TUploadList ListUploads(const TClientOptions& options, const TSkippedFn& skipped) {
  TUploadList list;
  // The folders of a tree start at --dir, with the separator it may lack.
  std::string base = options.Dir.value_or("");
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  TWalk walk(options, skipped, list);
  for (const std::string& argument : options.Files) {
    struct stat info;
    if (options.Recursive && stat(argument.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      const std::string top = TopName(argument);
      walk.Folder(argument, info, top.empty() ? base : base + top + "\\");
      continue;
    }
    // A file, or anything that fails as one when it is opened.
    list.Files.push_back({argument, options.Dir,
                          options.As ? *options.As : fs::path(argument).filename().string(), ""});
  }
  return list;
}

}  // namespace upload::client
