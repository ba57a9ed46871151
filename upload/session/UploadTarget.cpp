/*
 * Keeps the client path as folder and name side by side in one fixed buffer, with the host path
 * derived from it. Set and Rename write the buffer and then call Map, so both paths change
 * together. A path that cannot be mapped leaves the host path empty, which Refused reports.
 */
#include "upload/session/UploadTarget.h"

namespace upload {

TUploadTarget::TUploadTarget(TUploadTree& files) : FFiles(files) {
  FHostPath.reserve(HostPathCapacity(files.Root()));
}

void TUploadTarget::Set(std::string_view folder, std::string_view name, std::uint64_t announced,
                        TCompression compression) {
  FFolderLength = folder.copy(FClientPath, kMaxShortString);
  FLength = FFolderLength + name.copy(FClientPath + FFolderLength, kMaxShortString);
  FAnnounced = announced;
  FCompression = compression;
  Map();
}

void TUploadTarget::Rename(std::string_view name) {
  FLength = FFolderLength + name.copy(FClientPath + FFolderLength, kMaxShortString);
  Map();
}

std::string_view TUploadTarget::Sibling(std::string_view name, TClientPathBuffer& out) const {
  const std::size_t folder = ClientFolder().copy(out, kMaxShortString);
  return {out, folder + name.copy(out + folder, kMaxShortString)};
}

void TUploadTarget::Map() {
  if (!FFiles.MapFile(ClientPath(), FHostPath)) FHostPath.clear();
}

std::string_view TUploadTarget::RelativePath() const {
  const std::string_view host = FHostPath;
  // The 1 is the '/' after the root: with root "/srv/up", "/srv/up/a/b.txt" gives "a/b.txt". The
  // size test keeps substr in range.
  const std::size_t root = FFiles.Root().Path.size() + 1;
  return host.size() > root ? host.substr(root) : std::string_view{};
}

std::string_view TUploadTarget::HostFolder() const {
  const std::string_view path = FHostPath;
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

}  // namespace upload
