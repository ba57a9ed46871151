// TUploadTarget: the file an upload goes to, as cmdBeginFile named it: the
// client's folder and file name (in the client's code page, as sent), the
// host path they map to, the length announced and how the bytes travel (as
// they are stored, one zlib stream or one zstd frame). Fixed by cmdBeginFile for the upload's whole
// life, so that a cmdMakeDir in between changes only where the next upload goes; the keep case
// moves it to a numbered name in the same folder (Rename).
//
// Belongs to one processor and is used by its thread; its buffers are fixed
// when it is made, and naming a target allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "upload/files/Compression.h"
#include "upload/files/UploadTree.h"
#include "upload/session/Packet.h"

namespace upload {

class TUploadTarget {
 public:
  // A folder and a name, each a short string's text, side by side.
  static constexpr std::size_t kMaxClientPath = 2 * kMaxShortString;
  static_assert(kMaxClientPath <= kMaxClientPathBytes);
  using TClientPathBuffer = char[kMaxClientPath];

  explicit TUploadTarget(TUploadTree& files);
  TUploadTarget(const TUploadTarget&) = delete;
  TUploadTarget& operator=(const TUploadTarget&) = delete;

  // Names the target: folder followed directly by name (no separator is put
  // in between), mapped to its host path.
  void Set(std::string_view folder, std::string_view name, std::uint64_t announced,
           TCompression compression);
  // Another name in the same folder, mapped anew.
  void Rename(std::string_view name);

  std::string_view ClientPath() const { return {FClientPath, FLength}; }
  std::string_view ClientFolder() const { return {FClientPath, FFolderLength}; }
  std::string_view Name() const { return ClientPath().substr(FFolderLength); }
  // The client path of another name in the target's folder, written to out.
  std::string_view Sibling(std::string_view name, TClientPathBuffer& out) const;

  // Absolute; empty when the client path is refused (TUploadTree).
  const std::string& HostPath() const { return FHostPath; }
  bool Refused() const { return FHostPath.empty(); }
  // The host path below the root, without its leading '/'; empty when refused.
  std::string_view RelativePath() const;
  // The host folder that holds it.
  std::string_view HostFolder() const;

  std::uint64_t Announced() const { return FAnnounced; }
  TCompression Compression() const { return FCompression; }
  bool Compressed() const { return FCompression != TCompression::None; }

 private:
  void Map();

  TUploadTree& FFiles;
  char FClientPath[kMaxClientPath];
  std::size_t FFolderLength = 0;
  std::size_t FLength = 0;
  std::string FHostPath;  // reserved at creation (HostPathCapacity)
  std::uint64_t FAnnounced = 0;
  TCompression FCompression = TCompression::None;
};

}  // namespace upload
