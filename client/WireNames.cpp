/*
 * Converts the UTF-8 name and folder of an upload to the server's code page, and a numbered name
 * back to UTF-8. Both outgoing conversions share one helper, which throws TError on empty,
 * unconvertible or overlong input. The numbered name is built from their results, joined with
 * nothing between, so the folder must already end with its separator.
 */
#include "client/WireNames.h"

#include "upload/base/Error.h"
#include "upload/session/NumberedName.h"
#include "upload/session/Packet.h"

namespace upload::client {

namespace {
std::string Convert(TCodePage codePage, std::string_view utf8, const char* what) {
  const std::string quoted = std::string(what) + " \"" + std::string(utf8) + "\"";
  if (utf8.empty()) throw TError(std::string(what) + " is empty");
  TNameConverter converter(codePage);
  std::optional<std::string> wire = converter.FromUtf8(utf8);
  if (!wire)
    throw TError(quoted + " cannot be written in the server's code page " + CodePageName(codePage) +
                 " (see --code-page)");
  // The limit counts converted bytes, so UTF-8 input longer than it can still fit.
  if (wire->size() > kMaxShortString)
    throw TError(quoted + " takes " + std::to_string(wire->size()) + " bytes in " +
                 CodePageName(codePage) + "; at most " + std::to_string(kMaxShortString) + " fit");
  return *wire;
}

bool EndsWithSeparator(TCodePage codePage, std::string_view text) {
  std::size_t last = 0;
  for (std::size_t i = 0; i < text.size(); i = NextChar(codePage, text, i)) last = i;
  // A final double-byte character with trail byte 0x5C, alone in the text, gives last 0 and size
  // 2: 0 + 1 != 2, so no separator. Empty text fails the same test before text[last] is read.
  return last + 1 == text.size() && (text[last] == '\\' || text[last] == '/');
}
}  // namespace

std::string ToWireName(TCodePage codePage, std::string_view utf8) {
  return Convert(codePage, utf8, "the name");
}

std::string ToWireDir(TCodePage codePage, std::string_view utf8) {
  std::string wire = Convert(codePage, utf8, "the folder");
  if (!EndsWithSeparator(codePage, wire)) {
    // Convert accepts a folder of exactly the limit, which the added byte would exceed.
    if (wire.size() == kMaxShortString)
      throw TError("the folder \"" + std::string(utf8) + "\" leaves no room for its trailing \\");
    wire += '\\';
  }
  return wire;
}

std::string NumberedName(TCodePage codePage, std::string_view wireDir, std::string_view wireName,
                         std::uint32_t renameNumber) {
  const std::string target = std::string(wireDir) + std::string(wireName);
  const TNumberedName numbered = TNumberedName::Of(codePage, target, wireName);
  char candidate[kMaxShortString];
  const std::size_t length = numbered.Candidate(renameNumber, candidate);
  // Room for the longest UTF-8 form of 250 code-page bytes.
  char utf8[kMaxShortString * 4];
  TNameConverter converter(codePage);
  // On failure the caller gets raw code-page bytes, so the result is not guaranteed to be UTF-8.
  const std::optional<std::size_t> converted =
      converter.ToUtf8({candidate, length}, utf8, sizeof utf8);
  // A name cut inside a double-byte character does not convert: show its bytes.
  return converted ? std::string(utf8, *converted) : std::string(candidate, length);
}

}  // namespace upload::client
