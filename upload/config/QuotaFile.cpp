/*
 * Parses client limits in layers: ParseQuotaLines cuts a file's text into lines and names,
 * ParseClientLimits cuts limits at commas, and Item reads one limit into the policy. The fileLine
 * flag is passed down to Item, where it decides whether rate and unlimited are accepted. An item's
 * error starts without a place, and ParseQuotaLines adds the path, line number and client name on
 * its way up. LoadClientPolicies joins the parsed lines with the defaults.
 */
#include "upload/config/QuotaFile.h"

#include <cctype>

#include "upload/base/Error.h"
#include "upload/base/Text.h"
#include "upload/config/GuardConfig.h"
#include "upload/files/PosixFile.h"
#include "upload/files/UploadTree.h"

namespace upload {

namespace {

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The first word of text, and text after it.
std::string_view TakeWord(std::string_view& text) {
  // The caller's view is moved past the word, so repeated calls walk through a line; blank text
  // gives an empty word.
  text = Trim(text);
  std::size_t end = 0;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  const std::string_view word = text.substr(0, end);
  text = Trim(text.substr(end));
  return word;
}

// A name or a word of a line as an error may show it: printable ASCII, at
// most 64 bytes, anything else as '?'.
std::string Shown(std::string_view text) {
  std::string shown;
  for (const char c : text.substr(0, 64)) {
    const auto byte = static_cast<unsigned char>(c);
    shown += byte >= 0x20 && byte < 0x7f ? c : '?';
  }
  if (text.size() > 64) shown += "...";
  return shown;
}

// Items are applied in order and a later one of the same kind replaces an earlier one: "unlimited,
// 10G" ends with a quota of 10G and files still unlimited.
void Item(std::string_view item, bool fileLine, TClientPolicy& policy) {
  std::string_view rest = item;
  const std::string_view first = TakeWord(rest);
  if (first.empty()) throw TError("an empty item between commas");
  // With a word after it, as in "unlimited files", this does not match; the text goes on to
  // ParseSize, which refuses it.
  if (SameWord(first, "unlimited") && rest.empty()) {
    if (!fileLine) throw TError("unlimited is for a line of ClientQuotaFile");
    // Rate is left alone, so "unlimited, rate 2M" still limits the speed.
    policy.Quota = policy.Files = kUnlimited;
    return;
  }
  if (SameWord(first, "rate")) {
    if (!fileLine) throw TError("a rate is ClientMaxRate's, not ClientQuota's");
    const std::string_view size = TakeWord(rest);
    if (size.empty() || !rest.empty()) throw TError("rate takes one size: rate 2M");
    const std::uint64_t rate = ParseSize(size, false).Bytes;
    if (rate == 0) throw TError("a rate of 0");
    policy.Rate = rate;
    return;
  }
  if (rest.empty()) {
    policy.Quota = ParseSize(first, false).Bytes;
    return;
  }
  const std::string_view unit = TakeWord(rest);
  if (SameWord(unit, "files") && rest.empty()) {
    // The count is read as a size, so "2K files" means 2048 files.
    const TSize count = ParseSize(first, false);
    policy.Files = count.Bytes;
    return;
  }
  throw TError("'" + Shown(item) + "' is no size, no 'N files' and no 'rate SIZE'");
}

}  // namespace

TClientPolicy ParseClientLimits(std::string_view text, bool fileLine) {
  TClientPolicy policy;
  text = Trim(text);
  if (text.empty()) return policy;
  // The loop ends on a missing comma rather than on empty text, so "10G," still hands Item the
  // empty rest and is refused.
  for (;;) {
    const std::size_t comma = text.find(',');
    Item(text.substr(0, comma), fileLine, policy);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return policy;
}

TClientPolicies::TLines ParseQuotaLines(std::string_view text, const std::string& path) {
  TClientPolicies::TLines lines;
  std::size_t number = 0;
  while (!text.empty()) {
    // Counted before anything can skip the line, so blank and comment lines keep the numbers in
    // step with the file.
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const auto fail = [&](const std::string& reason) {
      return TError(path + ":" + std::to_string(number) + ": " + reason);
    };
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Measured without the line end but with the comment, which is cut off further down.
    if (line.size() > kMaxQuotaLine)
      throw fail("longer than " + std::to_string(kMaxQuotaLine) + " bytes");
    for (const char c : line)
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
        throw fail("a control byte (" + std::to_string(static_cast<unsigned char>(c)) + ")");
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    std::string_view rest = line;
    const std::string_view name = TakeWord(rest);
    if (name.empty()) continue;
    if (name != kAnonymousClient && !IsClientFolderName(name))
      throw fail("'" + Shown(name) +
                 "' is no client name (a folder's: ASCII letters, digits and . _ - @ +, up to 255 "
                 "bytes, or anonymous)");
    if (rest.empty()) throw fail(Shown(name) + " has no limits (100G, 1000 files, rate 2M)");
    TClientPolicy policy;
    try {
      policy = ParseClientLimits(rest, true);
    } catch (const TError& error) {
      throw fail(Shown(name) + ": " + error.what());
    }
    // emplace keeps the first entry and reports false for a second one of the same name, so a
    // repeat is an error rather than a silent override.
    if (!lines.emplace(std::string(name), policy).second)
      throw fail(Shown(name) + " is given twice");
  }
  return lines;
}

TClientPolicies LoadClientPolicies(const TQuotaSettings& settings) {
  TClientPolicies::TLines lines;
  // Without a file lines stays empty, and the policies are built from the defaults alone.
  if (!settings.File.empty())
    lines = ParseQuotaLines(posixfs::ReadRegularFile(settings.File, kMaxQuotaFile), settings.File);
  return TClientPolicies(settings.Defaults, std::move(lines), settings.AnonymousLimited);
}

}  // namespace upload
