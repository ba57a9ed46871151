/*
 * Turns a size such as 10M into bytes, or 5% into a percent, by taking off one suffix character
 * and reading the rest as decimal digits.
 */
#include "upload/config/GuardConfig.h"

#include <cctype>

#include "upload/base/Error.h"
#include "upload/base/Text.h"

namespace upload {

TSize ParseSize(std::string_view text, bool percentAllowed) {
  text = Trim(text);
  if (text.empty()) return {};
  std::uint64_t factor = 1;
  bool percent = false;
  switch (std::toupper(static_cast<unsigned char>(text.back()))) {
    case 'K': factor = 1ull << 10; break;
    case 'M': factor = 1ull << 20; break;
    case 'G': factor = 1ull << 30; break;
    case 'T': factor = 1ull << 40; break;
    case '%': percent = true; break;
    default: break;
  }
  if (factor != 1 || percent) text.remove_suffix(1);
  if (percent && !percentAllowed) throw TError("a percentage is not allowed here");
  // A lone "K" is empty by now and ends here. Fifteen digits stay below 10^15, so the sum in the
  // loop cannot overflow 64 bits.
  if (text.empty() || text.size() > 15) throw TError("not a size");
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') throw TError("not a size (digits, then K, M, G or T)");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (percent) {
    if (value > 100) throw TError("a percentage above 100");
    return {0, static_cast<std::uint32_t>(value)};
  }
  // Dividing the maximum keeps the test itself from overflowing: 16777215T passes, 16777216T would
  // be 2^64 and throws.
  if (value > (~std::uint64_t{0}) / factor) throw TError("too large");
  return {value * factor, 0};
}

}  // namespace upload
