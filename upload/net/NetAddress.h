// TNetAddress: an IPv4 or IPv6 address as one 128-bit value, IPv4 held in its
// IPv4-mapped form (::ffff:a.b.c.d), so that one ordered table covers both
// families and a dual-stack listener sees an IPv4 client as the same address
// an IPv4 listener does. Plain value type: no ownership, any thread.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace upload {

class TNetAddress {
 public:
  using TValue = unsigned __int128;

  TNetAddress() = default;
  static TNetAddress FromValue(TValue value) {
    TNetAddress address;
    address.FValue = value;
    return address;
  }
  // "192.0.2.7", "2001:db8::1", "::ffff:192.0.2.7" (the same as 192.0.2.7);
  // nothing for anything else (no names, no brackets, no zone).
  static std::optional<TNetAddress> Parse(std::string_view text);
  // An AF_INET or AF_INET6 socket address; nothing for other families.
  static std::optional<TNetAddress> FromSockaddr(const sockaddr* address);
  // The reverse: this address and port as an AF_INET socket address for
  // IPv4, AF_INET6 otherwise, written into out; returns its length.
  socklen_t ToSockaddr(int port, sockaddr_storage& out) const;
  // The port of an AF_INET or AF_INET6 socket address (getsockname's).
  static int PortOf(const sockaddr_storage& address);
  static TNetAddress FromIpv4(const std::uint8_t bytes[4]);
  static TNetAddress FromIpv6(const std::uint8_t bytes[16]);

  TValue Value() const { return FValue; }
  bool IsIpv4() const { return (FValue >> 32) == kIpv4Mapped; }
  // 16 bytes, network order.
  void Bytes(std::uint8_t out[16]) const;

  // The text form: plain IPv4 for IPv4 (mapped or not), RFC 5952 for IPv6.
  // Writes at most kMaxText bytes to out (no terminator) and returns the length.
  static constexpr std::size_t kMaxText = 46;
  std::size_t Format(char* out) const;

  // The key under which connections are counted per address: the address
  // itself for IPv4, its /64 prefix for IPv6.
  TValue CountingKey() const;

  friend bool operator==(TNetAddress a, TNetAddress b) { return a.FValue == b.FValue; }

  static constexpr TValue kIpv4Mapped = 0xffff;

 private:
  TValue FValue = 0;
};

}  // namespace upload
