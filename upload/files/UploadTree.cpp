#include "upload/files/UploadTree.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "upload/base/Error.h"
#include "upload/files/FolderSync.h"

namespace upload {

namespace {
inline bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

// Bytes that Windows refuses in a name; checked on the UTF-8 form, in which no
// byte of a multi-byte character is ASCII.
bool IsRefusedName(const char* name, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || std::strchr("<>:\"|?*", c) != nullptr) return true;
  }
  return false;
}

bool IsDrive(std::string_view part) {
  return part.size() == 2 && part[1] == ':' && std::isalpha(static_cast<unsigned char>(part[0]));
}

// path is the staging folder or lies in it, ASCII case ignored: Windows takes
// "\.PARTIAL\" for "\.partial\", and so does a root on a file system that
// ignores case (CIFS, ext4 with casefold).
bool IsInStaging(const TUploadRoot& root, std::string_view path) {
  const std::string_view staging = root.PartialFolder;
  if (staging.empty() || path.size() < staging.size() ||
      (path.size() > staging.size() && path[staging.size()] != '/'))
    return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < staging.size(); ++i)
    if (lower(path[i]) != lower(staging[i])) return false;
  return true;
}

// Ends with a separator that is not the second byte of a double-byte character.
bool EndsWithSeparator(TCodePage codePage, std::string_view path) {
  bool last = false;
  for (std::size_t i = 0; i < path.size(); i = NextChar(codePage, path, i))
    last = IsSeparator(path[i]) && !IsLeadByte(codePage, static_cast<unsigned char>(path[i]));
  return last;
}

// MapClientPath below base, which also tells how many named parts the path
// keeps below base or the drive's folder: none means it names one of those
// folders.
std::optional<std::size_t> MapParts(const TUploadRoot& root, std::string_view base,
                                    std::string_view clientPath, TNameConverter& converter,
                                    std::string& out) {
  const TCodePage codePage = root.CodePage;
  out.assign(base);
  if (clientPath.size() >= 2 && IsSeparator(clientPath[0]) && IsSeparator(clientPath[1]))
    return std::nullopt;  // UNC and device paths

  // out's length before each part. Paths stay below kMaxHostPath, so two bytes
  // hold a length; a client's path is a folder and a name of at most 250
  // bytes each, so it keeps at most 251 parts of a character and a separator. The array takes half
  // a KiB of the connection thread's stack: the name conversion below it then stays in the thread's
  // second page, and every connection's third page untouched (about 4 KiB of RSS a connection). A
  // deeper path is refused.
  static_assert(kMaxHostPath <= 0xFFFF);
  std::array<std::uint16_t, 256> marks;
  std::size_t depth = 0;
  bool first = true;
  std::size_t start = 0;
  char name[kMaxHostName * 2 + 8];
  for (std::size_t i = 0; i <= clientPath.size();) {
    const bool atEnd = i == clientPath.size();
    if (!atEnd && !IsSeparator(clientPath[i])) {
      i = NextChar(codePage, clientPath, i);
      continue;
    }
    std::string_view part = clientPath.substr(start, i - start);
    start = ++i;
    const bool isFirst = first;
    first = false;
    if (isFirst && IsDrive(part)) {
      out += '/';
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
      continue;  // ".." stops at the drive's folder
    }
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (depth > 0) out.resize(marks[--depth]);
      continue;
    }
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
    if (part.empty()) continue;

    const auto length = converter.ToUtf8(part, name, sizeof name);
    if (!length || *length > kMaxHostName || IsRefusedName(name, *length)) return std::nullopt;
    if (out.size() + 1 + *length >= kMaxHostPath || depth == marks.size()) return std::nullopt;
    marks[depth++] = static_cast<std::uint16_t>(out.size());
    out += '/';
    out.append(name, *length);
  }
  // The staging folder of hidden partials, or anything in it, is no client's.
  if (root.Hidden() && IsInStaging(root, out)) return std::nullopt;
  return depth;
}
}  // namespace

bool MapClientPath(const TUploadRoot& root, std::string_view clientPath, TNameConverter& converter,
                   std::string& out) {
  return MapParts(root, root.Path, clientPath, converter, out).has_value();
}

bool IsClientFolderName(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostName) return false;
  if (!std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 ||
        (!std::isalnum(byte) && std::string_view("._-@+").find(c) == std::string_view::npos))
      return false;
  }
  return true;
}

std::size_t HostPathCapacity(const TUploadRoot& root) {
  const std::size_t base = root.Path.size() + 1 + kMaxHostName;
  return std::min(kMaxHostPath, base + 3 * kMaxClientPathBytes + 1);
}

TUploadTree::TUploadTree(const TUploadRoot& root)
    : FRoot(root), FConverter(root.CodePage), FResolver(root.Hidden()) {
  FBase.reserve(std::min(kMaxHostPath, root.Path.size() + 1 + kMaxHostName));
  FBase.assign(root.Path);
  const std::size_t capacity = HostPathCapacity(root);
  FPath.reserve(capacity);
  FOtherPath.reserve(capacity);
}

bool TUploadTree::EnterFolder(std::string_view name) {
  LeaveFolder();
  if (!IsClientFolderName(name) || FRoot.Path.size() + 1 + name.size() >= kMaxHostPath)
    return false;
  FBase += '/';
  FBase.append(name);
  FBaseReady = false;
  return true;
}

void TUploadTree::LeaveFolder() {
  FBase.assign(FRoot.Path);
  FBaseReady = true;
}

bool TUploadTree::MakeBase(bool durable) {
  if (FBaseReady) return true;
  if (!posixfs::IsDirectory(FBase.c_str())) {
    if (!posixfs::MakeDirectories(FBase, FRoot.Path.size())) return false;
    if (durable) posixfs::SyncDirectory(FRoot.Path.c_str());
  }
  FBaseReady = true;
  return true;
}

std::optional<std::size_t> TUploadTree::Map(std::string_view clientPath, std::string& out) {
  const auto named = MapParts(FRoot, FBase, clientPath, FConverter, out);
  if (named && FRoot.Hidden() && ReachesStaging(out)) return std::nullopt;
  return named;
}

bool TUploadTree::ReachesStaging(const std::string& path) {
  // Looked up each time: the operator may make the folder anew while the
  // server runs.
  const auto staging = FolderId(FRoot.PartialFolder.c_str());
  const std::string_view resolved =
      FResolver.Resolve(path, FRoot.Path.size(), staging ? &*staging : nullptr);
  return FResolver.Met() || IsInStaging(FRoot, resolved);
}

const char* TUploadTree::MapFile(std::string_view clientPath, std::string& out) {
  if (EndsWithSeparator(FRoot.CodePage, clientPath)) return nullptr;
  // "C:" or "C:\sub\.." names the drive's folder, never a file.
  const auto named = Map(clientPath, out);
  if (!named || *named == 0) return nullptr;
  return out.c_str();
}

const char* TUploadTree::MapFileOrThrow(std::string_view clientPath, std::string& out) {
  const char* path = MapFile(clientPath, out);
  if (!path) throw TRefusedName("refused file name");
  return path;
}

const char* TUploadTree::MapFolderOrThrow(std::string_view clientPath) {
  if (!Map(clientPath, FPath)) throw TRefusedName("refused folder name");
  return FPath.c_str();
}

bool TUploadTree::FileExists(std::string_view clientPath) {
  const char* path = MapFile(clientPath, FPath);
  return path && posixfs::IsFile(path);
}

bool TUploadTree::DirectoryExists(std::string_view clientPath) {
  return Map(clientPath, FPath) && posixfs::IsDirectory(FPath.c_str());
}

TFile TUploadTree::CreateFile(std::string_view clientPath) {
  return posixfs::CreateExclusive(MapFileOrThrow(clientPath, FPath));
}

TFile TUploadTree::OpenFile(std::string_view clientPath) {
  return posixfs::OpenExclusive(MapFileOrThrow(clientPath, FPath));
}

std::optional<TFile> TUploadTree::CreateNewFile(std::string_view clientPath) {
  return posixfs::CreateNewExclusive(MapFileOrThrow(clientPath, FPath));
}

void TUploadTree::RemoveFile(std::string_view clientPath) {
  if (const char* path = MapFile(clientPath, FPath)) posixfs::RemoveFile(path);
}

bool TUploadTree::CreateDirectories(std::string_view clientPath, bool durable) {
  MapFolderOrThrow(clientPath);
  if (!MakeBase(durable)) return false;
  while (FPath.size() > FBase.size() && FPath.back() == '/') FPath.pop_back();
  if (!posixfs::MakeDirectories(FPath, FBase.size())) return false;
  // Every level, not only those made here: one that another connection made
  // between the look and the mkdir is only as durable as that connection's
  // sync, which may not have run yet.
  if (durable) SyncLevels();
  return true;
}

void TUploadTree::SyncFolder(std::string_view clientPath) {
  MapFolderOrThrow(clientPath);
  while (FPath.size() > FBase.size() && FPath.back() == '/') FPath.pop_back();
  struct stat info;
  if (stat(FPath.c_str(), &info) == 0 && TFolderSync::KnownDurable(info.st_dev, info.st_ino))
    return;
  SyncLevels();
}

void TUploadTree::SyncLevels() {
  TFolderSync& folders = TFolderSync::Instance();
  FOtherPath = FPath;
  while (FOtherPath.size() > FRoot.Path.size()) {
    FOtherPath.resize(FOtherPath.rfind('/'));
    folders.Sync(FOtherPath, folders.Note(FOtherPath));
  }
  struct stat info;
  if (stat(FPath.c_str(), &info) == 0) TFolderSync::MarkDurable(info.st_dev, info.st_ino);
}

bool TUploadTree::ReplaceWithTemporary(std::string_view clientTarget,
                                       std::string_view clientTemporary) {
  const char* target = MapFileOrThrow(clientTarget, FPath);
  const char* temporary = MapFileOrThrow(clientTemporary, FOtherPath);
  return posixfs::ReplaceWithTemporary(target, temporary);
}

void TUploadTree::ReplaceHeldWithTemporary(TFile& held, std::string_view clientTarget,
                                           std::string_view clientTemporary) {
  const char* target = MapFileOrThrow(clientTarget, FPath);
  const char* temporary = MapFileOrThrow(clientTemporary, FOtherPath);
  posixfs::ReplaceHeldWithTemporary(held, target, temporary);
}

}  // namespace upload
