/*
 * Builds names for an upload that must not replace an existing file. The parts are split once from
 * the path, then each number is formatted into a caller's buffer, with no heap allocation. The
 * stem remains a view, so the file name's bytes must outlive the value.
 */
#include "upload/session/NumberedName.h"

#include <algorithm>
#include <cstring>

#include "upload/session/Packet.h"

namespace upload {

namespace {
std::size_t DecimalDigits(std::uint32_t n, char* out) {
  // Ten digits hold the largest 32-bit value, 4294967295.
  char reversed[10];
  std::size_t count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  for (std::size_t i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
  return count;
}
}  // namespace

TNumberedName TNumberedName::Of(TCodePage codePage, std::string_view targetPath,
                                std::string_view fileName) {
  std::size_t dot = std::string_view::npos;
  // Steps by character, since a double-byte trail byte can equal a backslash.
  for (std::size_t i = 0; i < targetPath.size(); i = NextChar(codePage, targetPath, i)) {
    const char c = targetPath[i];
    if (IsLeadByte(codePage, static_cast<unsigned char>(c))) continue;
    if (c == '.') dot = i;
    // A dot in a folder name doesn't count: `a.b\README` has no extension.
    if (c == '\\' || c == ':') dot = std::string_view::npos;
  }
  TNumberedName name;
  if (dot == std::string_view::npos) return name;
  const std::string_view extension = targetPath.substr(dot, kMaxExtension);
  name.ExtensionLength = extension.copy(name.ExtensionText, kMaxExtension);
  const std::size_t at = fileName.find(extension);
  if (at != std::string_view::npos) name.Stem = fileName.substr(0, at);
  return name;
}

std::size_t TNumberedName::Candidate(std::uint32_t n, char* out) const {
  // Room for a stem of up to 250 bytes, the extension, two parentheses and ten digits before the
  // cut.
  char text[kMaxShortString + kMaxExtension + 16];
  std::size_t length = 0;
  // An empty stem may have no data at all, which memcpy must not be given.
  length += Stem.copy(text, Stem.size());
  text[length++] = '(';
  length += DecimalDigits(n, text + length);
  text[length++] = ')';
  std::memcpy(text + length, ExtensionText, ExtensionLength);
  length += ExtensionLength;
  length = std::min(length, kMaxShortString);
  std::memcpy(out, text, length);
  return length;
}

bool TNumberedName::Distinct(std::uint32_t n) const {
  char digits[10];
  // With a 247-byte stem, 99 fits exactly, but 100 would be cut to "(10", the same as 10.
  return n == 1 || Stem.size() + 1 + DecimalDigits(n, digits) <= kMaxShortString;
}

}  // namespace upload
