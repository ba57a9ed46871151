/*
 * Turns the listening, connection, address, disk and client-folder settings into one
 * TGuardSettings. ForKey trims a value, hands it to a parser that knows no key, and puts the key
 * and the raw value in front of any TError. Counts and sizes share ParseSize for their digits.
 * Parsing ends at the first value that throws, so a caller who wants to hear of several bad keys
 * has to pass them one at a time, as CheckSettings does.
 */
#include "upload/config/GuardConfig.h"

#include <cctype>

#include "upload/base/Error.h"
#include "upload/base/Text.h"
#include "upload/config/TlsConfig.h"

namespace upload {

namespace {

// Runs parse, and names the key and the value in what it throws.
template <class TParse>
auto ForKey(const char* key, const std::string& value, TParse parse) {
  try {
    return parse(Trim(value));
  } catch (const TError& error) {
    throw TError(std::string(key) + " '" + value + "': " + error.what());
  }
}

std::uint32_t ParseCount(std::string_view text) {
  if (text.empty()) return 0;
  // ParseSize checks the digits, and the test of the last character then refuses a unit: "2K"
  // comes back as 2048 but ends in K. The text must arrive trimmed, as ForKey passes it, for that
  // test to see the right character.
  const TSize size = ParseSize(text, false);
  if (size.Bytes > 1000000000 || text.back() < '0' || text.back() > '9')
    throw TError("not a count from 0 to 1000000000");
  return static_cast<std::uint32_t>(size.Bytes);
}

}  // namespace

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
  // A unit alone, such as "K", is empty by now. At most 15 digits keep value below 10^15, so the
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
  // Dividing the limit avoids overflowing the product: with T the factor is 2^40, so 16777215T
  // passes and 16777216T is too large.
  if (value > (~std::uint64_t{0}) / factor) throw TError("too large");
  return {value * factor, 0};
}

TGuardSettings ParseGuardSettings(const TSettings& settings) {
  TGuardSettings guards;
  guards.ListenAddress = ForKey("ListenAddress", settings.ListenAddress, [](std::string_view text) {
    const auto address = TNetAddress::Parse(text.empty() ? "0.0.0.0" : text);
    if (!address) throw TError("not an IPv4 or IPv6 address of this host");
    return *address;
  });
  guards.MaxConnections = ForKey("MaxConnections", settings.MaxConnections, ParseCount);
  guards.MaxConnectionsPerAddress =
      ForKey("MaxConnectionsPerAddress", settings.MaxConnectionsPerAddress, ParseCount);
  guards.AllowFrom = ForKey("AllowFrom", settings.AllowFrom, TAddressList::Parse);
  guards.DenyFrom = ForKey("DenyFrom", settings.DenyFrom, TAddressList::Parse);
  guards.ProxyProtocolFrom =
      ForKey("ProxyProtocolFrom", settings.ProxyProtocolFrom, TAddressList::Parse);
  // At most one of the two fields is above zero: "5%" gives 0 bytes and 5 percent, "2G" gives
  // 2147483648 bytes and 0 percent.
  const TSize floor = ForKey("MinFreeSpace", settings.MinFreeSpace,
                             [](std::string_view text) { return ParseSize(text, true); });
  guards.Disk.MinFreeBytes = floor.Bytes;
  guards.Disk.MinFreePercent = floor.Percent;
  guards.Disk.MaxFileSize = ForKey("MaxFileSize", settings.MaxFileSize, [](std::string_view text) {
    return ParseSize(text, false).Bytes;
  });
  guards.Disk.Durability = ForKey("Durability", settings.Durability, [](std::string_view text) {
    if (text.empty() || text == "sync") return TDurability::Sync;
    if (text == "none") return TDurability::None;
    throw TError("not sync or none");
  });
  guards.ClientFolders = ParseYesNo("ClientFolders", settings.ClientFolders, false);
  // ListenPlain is parsed here only when client folders are on, because && stops at a false left
  // side.
  guards.NamedOnly = guards.ClientFolders && !ParseYesNo("ListenPlain", settings.ListenPlain, true);
  return guards;
}

}  // namespace upload
