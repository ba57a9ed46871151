// The numbered names of the keep case: an upload that must not replace an
// existing file goes to stem + "(" + n + ")" + extension, cut to 250 bytes:
//
//   report.txt -> report(1).txt, report(2).txt, ...
//   a.txt.txt  -> a(1).txt  (the stem ends where the extension's text first occurs)
//   README     -> (1), (2), ...  (no extension: an empty stem)
//
// A plain value over the caller's strings; works on client byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upload/base/Error.h"
#include "upload/files/CodePage.h"

namespace upload {

inline constexpr std::size_t kMaxExtension = 60;
// The most numbers the keep case tries for a free name.
inline constexpr std::uint32_t kMaxRenameNumber = 100000;

struct TNumberedName {
  std::string_view Stem;  // a view into the file name
  char ExtensionText[kMaxExtension];
  std::size_t ExtensionLength = 0;

  std::string_view Extension() const { return {ExtensionText, ExtensionLength}; }

  // targetPath is the directory followed by fileName; the extension is taken
  // from it, the stem from fileName.
  static TNumberedName Of(TCodePage codePage, std::string_view targetPath,
                          std::string_view fileName);

  // Writes the candidate for n to out, which holds at least 250 bytes, and
  // returns its length.
  std::size_t Candidate(std::uint32_t n, char* out) const;

  // False once the cut to 250 bytes removes digits of n: the candidate then
  // repeats one of a smaller number, and so do all that follow.
  bool Distinct(std::uint32_t n) const;
};

// Offers the candidates of name in turn, while they are distinct and up to
// kMaxRenameNumber, to take(candidate), which returns true once it has taken
// one; buffer holds at least 250 bytes. Returns the number taken; throws
// TError when none was.
template <class TTake>
std::uint32_t TakeNumberedName(const TNumberedName& name, char* buffer, TTake&& take) {
  for (std::uint32_t n = 1; n <= kMaxRenameNumber && name.Distinct(n); ++n)
    if (take(std::string_view(buffer, name.Candidate(n, buffer)))) return n;
  throw TError("no free numbered name");
}

}  // namespace upload
