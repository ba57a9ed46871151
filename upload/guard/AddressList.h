// TAddressList: a list of IPv4 and IPv6 addresses and CIDR prefixes
// ("10.0.0.0/8, 2001:db8::/32, 192.0.2.7"), as the operator writes it in
// AllowFrom, DenyFrom and ProxyProtocolFrom. Parsed once into sorted, merged
// ranges of 128-bit values (IPv4 in its IPv4-mapped form), so a lookup is a
// binary search: a few comparisons for hundreds of entries.
//
// Built on the thread that reads the settings, then shared read-only: any
// number of threads may call Contains at once.
#pragma once

#include <string_view>
#include <vector>

#include "upload/net/NetAddress.h"

namespace upload {

class TAddressList {
 public:
  // Entries separated by commas, blanks around them ignored; an empty text is
  // an empty list. Throws TError naming the entry that does not parse.
  static TAddressList Parse(std::string_view text);

  bool Empty() const { return FRanges.empty(); }
  bool Contains(TNetAddress address) const;

 private:
  struct TRange {
    TNetAddress::TValue First;
    TNetAddress::TValue Last;
  };
  std::vector<TRange> FRanges;  // sorted by First, disjoint, not adjacent
};

}  // namespace upload
