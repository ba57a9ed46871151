#include "upload/base/Crc32c.h"

#include <isa-l/crc.h>

#include <climits>

namespace upload {

std::uint32_t Crc32c(const void* data, std::size_t n, std::uint32_t crc) {
  // ISA-L works on the register as it stands: the conditioning (all ones in,
  // all ones out) is the caller's.
  unsigned state = ~crc;
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
  while (n > 0) {
    const int piece = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    state = crc32_iscsi(bytes, piece, state);
    bytes += piece;
    n -= static_cast<std::size_t>(piece);
  }
  return ~state;
}

namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;  // reflected

// a times b modulo the polynomial, in the reflected bit order.
std::uint32_t MultiplyModulo(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// x to the power 8 * 2^k modulo the polynomial, for k = 0 to 63.
struct TPowers {
  std::uint32_t Of[64];
  TPowers() {
    std::uint32_t power = 1u << 23;  // x^8 in the reflected order (x^0 is bit 31)
    for (std::uint32_t& entry : Of) {
      entry = power;
      power = MultiplyModulo(power, power);
    }
  }
};

// x^(8 * length) modulo the polynomial.
std::uint32_t ShiftFor(std::uint64_t length) {
  static const TPowers kPowers;
  std::uint32_t result = 1u << 31;  // x^0
  for (int k = 0; length != 0; ++k, length >>= 1)
    if (length & 1) result = MultiplyModulo(result, kPowers.Of[k]);
  return result;
}

}  // namespace

std::uint32_t Crc32cCombine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB) {
  // The register after A, moved past B's length of zero bytes, then B's own.
  return MultiplyModulo(ShiftFor(lengthB), crcA) ^ crcB;
}

void FormatCrc32c(std::uint32_t crc, char (&out)[9]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 7; i >= 0; --i, crc >>= 4) out[i] = kDigits[crc & 0xF];
  out[8] = '\0';
}

}  // namespace upload
