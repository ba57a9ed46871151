// What the upload root holds, by the entry at its top: every top-level folder
// with the bytes and the files below it, and the files directly in the root
// under the name "". The count the client quotas start from, and count again
// (ClientLedger.h).
//
//   <root>/alice/a/b.txt          -> "alice"
//   <root>/D/data/report.txt      -> "D"
//   <root>/top.txt                -> ""
//   <staging>/<hex>.part          -> the top-level entry of its record's target
//
// Bytes are the regular files' lengths (st_size); folders count as no file;
// symbolic links below the top are not followed and count nothing, while a
// link at the top to a folder is followed, as uploads follow it (a drive's
// folder pointed at another disk). The staging folder of hidden partials is
// not walked as a folder: each staged partial counts for its target's
// top-level entry, as a file only where its target's name holds none yet (the
// file it will become), its record not at all. A folder that cannot be read
// is passed over and counted in Unreadable.
//
// Plain function over host paths; any thread. It takes a descriptor for each
// level of nftw's walk, at most kUsageWalkDescriptors at once.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace upload {

inline constexpr int kUsageWalkDescriptors = 16;

struct TUsage {
  std::uint64_t Bytes = 0;
  std::uint64_t Files = 0;
  TUsage& operator+=(const TUsage& other) {
    Bytes += other.Bytes;
    Files += other.Files;
    return *this;
  }
  bool operator==(const TUsage&) const = default;
};

struct TRootUsage {
  std::unordered_map<std::string, TUsage> Top;  // by top-level entry; "": the root's own files
  std::uint64_t Entries = 0;                    // files and folders looked at
  std::uint64_t Unreadable = 0;                 // folders passed over
};

// root: canonical, without a trailing '/'; stagingFolder: the staging folder
// of hidden partials (empty: none). Throws TSystemError when the root itself
// cannot be read.
TRootUsage CountRootUsage(const std::string& root, const std::string& stagingFolder);

// The top-level entry of a path relative to the root ("alice/a/b.txt":
// "alice"; "top.txt": "").
std::string_view TopEntryOf(std::string_view relativePath);

}  // namespace upload
