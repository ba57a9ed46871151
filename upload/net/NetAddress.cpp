/*
 * Converts addresses between text, raw bytes, socket structures and one 128-bit number. Parse and
 * FromSockaddr end in FromIpv4 or FromIpv6, which build the number most significant byte first;
 * Format and ToSockaddr take it apart again through Bytes. IPv4 sits in the low 32 bits, so those
 * two use the last four of the 16 bytes for it.
 */
#include "upload/net/NetAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace upload {

TNetAddress TNetAddress::FromIpv4(const std::uint8_t bytes[4]) {
  std::uint32_t v4 = 0;
  for (int i = 0; i < 4; ++i) v4 = (v4 << 8) | bytes[i];
  return FromValue((kIpv4Mapped << 32) | v4);
}

TNetAddress TNetAddress::FromIpv6(const std::uint8_t bytes[16]) {
  TValue value = 0;
  for (int i = 0; i < 16; ++i) value = (value << 8) | bytes[i];
  return FromValue(value);
}

void TNetAddress::Bytes(std::uint8_t out[16]) const {
  TValue value = FValue;
  for (int i = 15; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
}

std::optional<TNetAddress> TNetAddress::Parse(std::string_view text) {
  char buffer[kMaxText + 1];
  if (text.empty() || text.size() > kMaxText) return std::nullopt;
  // A string_view need not end in a zero byte, which inet_pton requires, hence the copy.
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  std::uint8_t bytes[16];
  if (text.find(':') == std::string_view::npos) {
    // inet_pton takes only the dotted quad with four decimal parts.
    if (inet_pton(AF_INET, buffer, bytes) != 1) return std::nullopt;
    return FromIpv4(bytes);
  }
  if (inet_pton(AF_INET6, buffer, bytes) != 1) return std::nullopt;
  return FromIpv6(bytes);
}

std::optional<TNetAddress> TNetAddress::FromSockaddr(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    return FromIpv4(reinterpret_cast<const std::uint8_t*>(&v4.sin_addr));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    return FromIpv6(v6.sin6_addr.s6_addr);
  }
  return std::nullopt;
}

socklen_t TNetAddress::ToSockaddr(int port, sockaddr_storage& out) const {
  out = {};
  std::uint8_t bytes[16];
  Bytes(bytes);
  if (IsIpv4()) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, bytes + 12, 4);
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    return sizeof v4;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
  v6.sin6_family = AF_INET6;
  std::memcpy(&v6.sin6_addr, bytes, 16);
  v6.sin6_port = htons(static_cast<std::uint16_t>(port));
  return sizeof v6;
}

int TNetAddress::PortOf(const sockaddr_storage& address) {
  // Any family but AF_INET is read as IPv6, so the caller must pass one of the two.
  return ntohs(address.ss_family == AF_INET
                   ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                   : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

std::size_t TNetAddress::Format(char* out) const {
  std::uint8_t bytes[16];
  Bytes(bytes);
  char text[INET6_ADDRSTRLEN];
  const bool ok = IsIpv4() ? inet_ntop(AF_INET, bytes + 12, text, sizeof text) != nullptr
                           : inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr;
  if (!ok) return 0;
  const std::size_t length = std::strlen(text);
  std::memcpy(out, text, length);
  return length;
}

TNetAddress::TValue TNetAddress::CountingKey() const {
  if (IsIpv4()) return FValue;
  // Clears the low 64 bits, so 2001:db8:0:1::5 and 2001:db8:0:1::9 share one key. IPv4 must return
  // earlier: its upper 64 bits are zero, and all IPv4 clients would otherwise be counted as one.
  return FValue & ~((TValue{1} << 64) - 1);
}

}  // namespace upload
