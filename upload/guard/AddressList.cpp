/*
 * Turns an operator's list text into inclusive ranges of 128-bit values, then sorts and merges
 * them so that one search decides membership. Contains relies on the ranges being ordered and
 * disjoint, so a change to Parse must still end with the sort and the merge. An entry that fails
 * to parse throws before anything is returned, so no partial list gets out.
 */
#include "upload/guard/AddressList.h"

#include <algorithm>
#include <string>

#include "upload/base/Error.h"
#include "upload/base/Text.h"

namespace upload {

namespace {

// A prefix length of 1 to 3 decimal digits, at most max.
bool ParsePrefixLength(std::string_view text, int max, int& out) {
  // Three digits at most keep value at 999 or below, so the sum cannot overflow.
  if (text.empty() || text.size() > 3) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > max) return false;
  out = value;
  return true;
}

}  // namespace

TAddressList TAddressList::Parse(std::string_view text) {
  TAddressList list;
  text = Trim(text);
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = Trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty()) throw TError("an empty entry between commas");
    const std::size_t slash = entry.find('/');
    const auto address = TNetAddress::Parse(entry.substr(0, slash));
    if (!address) throw TError("'" + std::string(entry) + "' is not an address or prefix");
    int length = 128;
    if (slash != std::string_view::npos) {
      const int max = address->IsIpv4() && entry.find(':') == std::string_view::npos ? 32 : 128;
      if (!ParsePrefixLength(entry.substr(slash + 1), max, length))
        throw TError("'" + std::string(entry) + "' has no valid prefix length");
      if (max == 32) length += 96;  // within the IPv4-mapped range
    }
    // Length 0 needs its own case because shifting a 128-bit value by 128 is undefined. Length 104
    // gives a mask of the low 24 bits.
    const TNetAddress::TValue hostBits = length == 128 ? 0
                                         : length == 0
                                             ? ~TNetAddress::TValue{0}
                                             : (TNetAddress::TValue{1} << (128 - length)) - 1;
    list.FRanges.push_back({address->Value() & ~hostBits, address->Value() | hostBits});
  }
  auto& ranges = list.FRanges;
  std::sort(ranges.begin(), ranges.end(),
            [](const TRange& a, const TRange& b) { return a.First < b.First; });
  // Merge overlapping and adjacent ranges, so that one search finds the answer.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The all-ones test comes first because Last + 1 would wrap to 0 there.
    if (kept > 0 && (ranges[kept - 1].Last == ~TNetAddress::TValue{0} ||
                     ranges[i].First <= ranges[kept - 1].Last + 1)) {
      ranges[kept - 1].Last = std::max(ranges[kept - 1].Last, ranges[i].Last);
    } else {
      ranges[kept++] = ranges[i];
    }
  }
  ranges.resize(kept);
  ranges.shrink_to_fit();
  return list;
}

bool TAddressList::Contains(TNetAddress address) const {
  const TNetAddress::TValue value = address.Value();
  // The last range that starts at or before the address.
  auto after = std::upper_bound(FRanges.begin(), FRanges.end(), value,
                                [](TNetAddress::TValue v, const TRange& r) { return v < r.First; });
  return after != FRanges.begin() && value <= std::prev(after)->Last;
}

}  // namespace upload
