#include "upload/files/PathResolver.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "upload/files/PosixFile.h"

namespace upload {

std::optional<TFileId> FolderId(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return TFileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

TPathResolver::TPathResolver(bool reserve) {
  if (!reserve) return;
  FOut.reserve(PATH_MAX);
  FPending.reserve(PATH_MAX);
  FLink.reserve(2 * PATH_MAX);
}

std::string_view TPathResolver::Resolve(std::string_view path, std::size_t trusted,
                                        const TFileId* watch) {
  FMet = false;
  FOut.assign(path.substr(0, trusted));
  while (!FOut.empty() && FOut.back() == '/') FOut.pop_back();
  FPending.assign(path.substr(trusted));
  std::size_t at = 0;
  bool missing = false;  // a part was missing: the rest is taken as it stands
  int links = 0;
  while (at < FPending.size()) {
    std::size_t end = FPending.find('/', at);
    if (end == std::string::npos) end = FPending.size();
    const std::string_view part(FPending.data() + at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      FOut.resize(FOut.rfind('/') == std::string::npos ? 0 : FOut.rfind('/'));
      continue;
    }
    const std::size_t before = FOut.size();
    FOut += '/';
    FOut += part;
    if (missing) continue;
    struct stat info;
    // Missing, or not to be looked at (a search permission, a file in the way):
    // nothing below it can be reached either.
    if (lstat(FOut.c_str(), &info) != 0) {
      missing = true;
      continue;
    }
    if (S_ISLNK(info.st_mode)) {
      // Beyond the kernel's count of links, the path leads nowhere.
      FLink.resize(PATH_MAX);
      const ssize_t length =
          ++links > kMaxLinks ? -1 : readlink(FOut.c_str(), FLink.data(), FLink.size());
      if (length <= 0 || static_cast<std::size_t>(length) >= FLink.size()) {
        missing = true;
        continue;
      }
      FLink.resize(static_cast<std::size_t>(length));
      if (at < FPending.size()) {
        FLink += '/';
        FLink.append(FPending, at);
      }
      FPending.swap(FLink);
      at = 0;
      // An absolute target starts again at "/", a relative one in the link's folder.
      FOut.resize(FPending[0] == '/' ? 0 : before);
      continue;
    }
    if (watch && S_ISDIR(info.st_mode) && info.st_dev == watch->Device &&
        info.st_ino == watch->Inode)
      FMet = true;
  }
  if (FOut.empty()) FOut = "/";
  return FOut;
}

std::string ResolvedPath(const std::string& path) {
  TPathResolver resolver(false);
  return std::string(resolver.Resolve(posixfs::AbsolutePath(path)));
}

}  // namespace upload
