// Where a client's path lands on this host. Clients name files and folders as
// Windows paths in their code page; TUploadTree maps such a byte string to a
// path below the upload root, or refuses it, and runs the file services on the
// result:
//
//   D:\data\a.txt  -> <root>/D/data/a.txt   (the drive letter, upper case)
//   \data\a.txt    -> <root>/data/a.txt     (rooted and relative alike)
//   \\server\share -> refused               (UNC and device paths)
//   ..\..\x        -> <root>/x              (".." stops at the top)
//   \.partial\x    -> refused               (the staging folder, with hidden partials)
//
// The staging folder of hidden partials is out of every client's reach: a
// mapped path in it is refused, ASCII case ignored, and so is one that leads
// into it once the links the operator placed below the root are followed
// (TPathResolver: the folder is known by its text and by its inode). The root
// and the staging folder are canonical (ResolvedPath), so that the two compare.
//
// A refused path names nothing: FileExists and DirectoryExists answer false,
// and every operation that acts on it throws TRefusedName. Other results are
// the file system's answers.
//
// A connection of a named client may be held to a folder of its own below the
// root (EnterFolder: <root>/NAME): its paths then start there, and ".." stops
// there, so that no path of it reaches the root or another client's folder.
//
// TUploadRoot is fixed when the listener starts and shared read-only. A
// TUploadTree belongs to one connection and is used by its thread only; it
// allocates nothing after construction for client paths of at most
// kMaxClientPathBytes (its buffers are sized to HostPathCapacity).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "upload/base/Error.h"
#include "upload/files/CodePage.h"
#include "upload/files/PathResolver.h"
#include "upload/files/PosixFile.h"

namespace upload {

// Where an upload's bytes go while it runs: at the file's own name (InPlace,
// the protocol's first way), or in a staging folder from which the whole file
// is moved into place once complete (Hidden: PartialStore.h).
enum class TPartialUploads { InPlace, Hidden };

struct TUploadRoot {
  // Absolute and canonical (ResolvedPath: no link, no "." or ".." part, no
  // empty part), without a trailing '/': the settings resolve it once.
  std::string Path;
  TCodePage CodePage = TCodePage::Gbk;
  // A converter held open while the root is in use keeps the code page's
  // conversion tables loaded, so that a connection opening its own converter
  // never loads them. The C library loads them once: a load that fails for
  // want of descriptors, in a burst of connections, would never be retried,
  // and no connection could be served again.
  std::shared_ptr<const TNameConverter> Resident = nullptr;
  TPartialUploads Partials = TPartialUploads::InPlace;
  // With Hidden: the staging folder, canonical as Path is, on the root's file
  // system. No client path reaches it: one that would is refused as any path
  // that leaves the root.
  std::string PartialFolder{};
  bool Hidden() const { return Partials == TPartialUploads::Hidden; }
};

inline constexpr std::size_t kMaxHostPath = 4096;
inline constexpr std::size_t kMaxHostName = 255;
// The longest client path the server maps: a folder and a name of a short
// string each (cmdBeginFile's), or a folder alone (cmdMakeDir's).
inline constexpr std::size_t kMaxClientPathBytes = 500;

// The longest host path that a client path of at most kMaxClientPathBytes
// maps to below root, the length of the buffers that take one. Below the base
// (the root, or a client's folder in it: a separator and a name) each part of
// n bytes becomes a separator and at most 3n bytes of UTF-8, as no code page
// takes more than three bytes for one of its bytes (CP1252's and CP936's 0x80
// is U+20AC, CP932's 0xA1 is U+FF61, a double-byte character is at most
// three): at most 3 * kMaxClientPathBytes + 1 bytes. Never more than
// kMaxHostPath, which no mapped path reaches. A root of 40 bytes takes 1,797
// bytes where kMaxHostPath would take 4,096 in each of a connection's path
// buffers, whose allocator headers then fall on a page each (at 1,000
// connections holding a chunk, 48.5 KiB of RSS a connection with six of them
// and the quotas' seventh, 25.5 with these four and the staged paths reserved
// only for hidden partials).
[[nodiscard]] std::size_t HostPathCapacity(const TUploadRoot& root);

// Whether a client's name can be its folder's name as it stands: 1 to 255
// bytes of ASCII letters, digits and ". _ - @ +", starting with a letter or a
// digit (so never "." or "..", never hidden, never a path). The name is not
// changed to fit: two names never share a folder.
[[nodiscard]] bool IsClientFolderName(std::string_view name);

// A client path that maps to no host path (see the table above).
class TRefusedName : public TError {
 public:
  explicit TRefusedName(const std::string& message) : TError(message, TErrorKind::NameRefused) {}
};

// Maps clientPath into out (which starts as the root). False when refused.
// It looks at no file: the staging folder is refused by its text alone
// (TUploadTree also follows the links).
[[nodiscard]] bool MapClientPath(const TUploadRoot& root, std::string_view clientPath,
                                 TNameConverter& converter, std::string& out);

class TUploadTree {
 public:
  explicit TUploadTree(const TUploadRoot& root);

  const TUploadRoot& Root() const { return FRoot; }
  TCodePage CodePage() const { return FRoot.CodePage; }

  // Holds the paths that follow to <root>/name (not made yet: MakeBase does
  // that). False, and the tree left at the root, when name is no client
  // folder name (IsClientFolderName).
  [[nodiscard]] bool EnterFolder(std::string_view name);
  // Back to the root, for the next connection.
  void LeaveFolder();
  // Where the paths start: the root, or the client's folder; absolute.
  std::string_view Base() const { return FBase; }
  // Makes the client's folder when it is not there yet (the root is there
  // always); durable: the root is synced after, so that the new folder
  // survives a power cut. False, with errno, when it cannot be made. Throws
  // TError when a sync fails.
  [[nodiscard]] bool MakeBase(bool durable);

  [[nodiscard]] bool FileExists(std::string_view clientPath);
  [[nodiscard]] bool DirectoryExists(std::string_view clientPath);

  // These throw TError when the file cannot be had.
  [[nodiscard]] TFile CreateFile(std::string_view clientPath);
  [[nodiscard]] TFile OpenFile(std::string_view clientPath);
  // Nothing when a file of that name exists already.
  [[nodiscard]] std::optional<TFile> CreateNewFile(std::string_view clientPath);

  // Removes the file; a refused path or a missing file is no error.
  void RemoveFile(std::string_view clientPath);

  // False when a level cannot be created or is no folder. durable: every
  // level's entry in its parent is durable before it returns true, so that the
  // levels survive a power cut (SyncFolder). Throws TError when a sync fails.
  [[nodiscard]] bool CreateDirectories(std::string_view clientPath, bool durable = false);
  // The host path that the last call mapped (the folder of CreateDirectories),
  // for the text of its error.
  std::string_view MappedPath() const { return FPath; }
  // Makes an existing folder's levels durable: each one's entry in its
  // parent, up to the root. A level found there may be another connection's,
  // made a moment ago and not synced yet. Syncs are shared with the other
  // connections that need the same folder synced (TFolderSync). Throws
  // TRefusedName for a refused path, TError when a sync fails.
  void SyncFolder(std::string_view clientPath);

  // False, and both files left as they are, when another holder has the
  // target or the move fails.
  [[nodiscard]] bool ReplaceWithTemporary(std::string_view clientTarget,
                                          std::string_view clientTemporary);
  // Replaces the target, whose lock held keeps, by its temporary. Throws
  // TError when the move fails, both files then left as they are.
  void ReplaceHeldWithTemporary(TFile& held, std::string_view clientTarget,
                                std::string_view clientTemporary);

  // The host path of a file into out (reserve HostPathCapacity to keep it
  // from allocating). A file's path must not end with a separator, nor name only
  // the root or a drive's folder: those name folders. Nothing when refused.
  const char* MapFile(std::string_view clientPath, std::string& out);

 private:
  // MapParts below the base, and with hidden partials the refusal of a path
  // that leads into the staging folder through links.
  std::optional<std::size_t> Map(std::string_view clientPath, std::string& out);
  bool ReachesStaging(const std::string& path);
  // MapFile, or MapClientPath for a folder, that throws TRefusedName.
  const char* MapFileOrThrow(std::string_view clientPath, std::string& out);
  const char* MapFolderOrThrow(std::string_view clientPath);
  // SyncFolder of the folder in FPath.
  void SyncLevels();

  const TUploadRoot& FRoot;
  TNameConverter FConverter;
  // Reserved at creation (the base: the root, a separator and a client's
  // folder name; the others HostPathCapacity): entering a folder and mapping a
  // path allocate nothing.
  std::string FBase;
  bool FBaseReady = true;  // the base is known to be there
  std::string FPath;
  std::string FOtherPath;
  TPathResolver FResolver;  // with hidden partials only: its buffers are reserved then
};

}  // namespace upload
