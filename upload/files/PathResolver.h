// TPathResolver: where a host path leads, walked as the kernel walks it. Each
// part that exists is looked at (lstat) and a symbolic link there is followed,
// at most kMaxLinks of them, as the kernel allows; empty parts and "." are
// dropped, and ".." drops the part before it once the links before it are
// followed (so "link/.." is the folder that holds the link's target, as the
// kernel has it). From the first part that is missing, or cannot be looked at,
// the rest is taken as it stands: that is where a file made at the path lands,
// through a dangling link too.
//
//   /srv/up/./D//x        -> /srv/up/D/x
//   /srv/up/E/x  (E -> /mnt/big)  -> /mnt/big/x
//   /srv/up/a.txt (a.txt -> ../st/f, dangling) -> /srv/st/f
//
// The upload tree resolves each client path it maps, so that no link the
// operator placed below the root leads a client into the staging folder of
// hidden partials; the settings make the upload root and the staging folder
// canonical with ResolvedPath, once, at the start.
//
// A TPathResolver belongs to one user (a connection's upload tree) and is used
// by its thread; with reserve, its buffers are fixed when it is made, and a
// path of ordinary length allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace upload {

// A file as the file system knows it, whatever its name: its device and inode.
struct TFileId {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  bool operator==(const TFileId&) const = default;
};

// The folder at path, after following links; nothing when there is none.
[[nodiscard]] std::optional<TFileId> FolderId(const char* path);

class TPathResolver {
 public:
  // As many links as the kernel follows in one path (Linux: 40).
  static constexpr int kMaxLinks = 40;

  explicit TPathResolver(bool reserve = true);

  // path resolved, valid until the next call. path is absolute; its first
  // trusted bytes name a folder resolved already (the canonical upload root),
  // taken as they stand without a look. watch: a folder to look out for
  // (Met).
  std::string_view Resolve(std::string_view path, std::size_t trusted = 0,
                           const TFileId* watch = nullptr);
  // Whether the last Resolve went through watch: a part of the path, once its
  // links were followed, was that folder. Unlike the resolved path's text,
  // this sees a folder under another name too (a bind mount, a file system
  // that ignores case).
  bool Met() const { return FMet; }

 private:
  std::string FOut;      // the resolved part; empty for "/"
  std::string FPending;  // what is left to walk
  std::string FLink;     // a link's target, then the new pending text
  bool FMet = false;
};

// path resolved (TPathResolver), a relative one taken from the working folder:
// absolute, without "." or ".." parts, empty parts, a trailing '/' or a link in
// the part that exists.
[[nodiscard]] std::string ResolvedPath(const std::string& path);

}  // namespace upload
