/*
 * Parses and writes the PROXY header that a balancer sends ahead of a connection's own bytes, as a
 * text line (v1) or in binary (v2). ReadProxyHeader takes no more bytes than MaxTake allows, so
 * what follows the header stays in the connection, and passes them to Consume, which runs Step on
 * each until FinishV1 or FinishV2 fills FHeader. In a v2 body, TlvByte and SslByte follow the
 * nested TLVs as the bytes arrive. The parser's place is kept in FState and FTaken, so a header
 * may arrive in pieces of any size. The two writers produce the same formats.
 */
#include "upload/net/ProxyHeader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "upload/base/EventLog.h"

namespace upload {

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
// The shortest header of either version: "PROXY UNKNOWN\r\n".
constexpr std::size_t kShortestHeader = 15;

// 1 to 5 decimal digits, at most 65535.
bool ParsePort(std::string_view text, std::uint16_t& out) {
  // At most five digits keeps value within 99999, so it cannot overflow before the range check.
  // Leading zeros pass: "00080" gives 80.
  if (text.empty() || text.size() > 5) return false;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return false;
  out = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

// Stops at the byte that settles the result and does not say how many it used, so a caller must
// keep n within MaxTake.
TProxyHeaderParser::TResult TProxyHeaderParser::Consume(const std::uint8_t* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const TResult result = Step(data[i]);
    if (result != TResult::Indeterminate) return result;
  }
  return TResult::Indeterminate;
}

// The most bytes that can be read without passing the header's end. A v1 line has no length, so
// once 15 bytes are taken the rest goes one at a time. A v2 header states its body's length, so
// the remainder can be asked for at once.
std::size_t TProxyHeaderParser::MaxTake() const {
  switch (FState) {
    case TState::Start: return kShortestHeader;
    case TState::V1Line: return FTaken < kShortestHeader ? kShortestHeader - FTaken : 1;
    case TState::V1LineFeed: return 1;
    case TState::V2Header: return kProxyV2HeaderSize - FTaken;
    case TState::V2Body: return kProxyV2HeaderSize + FBodyLength - FTaken;
    case TState::Done:
    case TState::Failed: break;
  }
  return 0;
}

TProxyHeaderParser::TResult TProxyHeaderParser::Step(std::uint8_t byte) {
  // The offset of this byte in the header; FTaken already counts it.
  const std::size_t at = FTaken++;
  switch (FState) {
    case TState::Start:
      if (byte == kV1Prefix[0]) {
        FLine[0] = byte;
        FState = TState::V1Line;
      } else if (byte == kProxyV2Signature[0]) {
        FV2[0] = byte;
        FState = TState::V2Header;
      } else {
        FState = TState::Failed;
      }
      break;
    case TState::V1Line:
      // CR ends the line at any offset. A line cut early, such as "PRO", is refused by FinishV1's
      // check of the fields.
      if (byte == '\r') {
        FState = TState::V1LineFeed;
      } else if (byte < 0x20 || byte > 0x7e || at + 2 >= kMaxProxyV1Line ||
                 (at < kV1Prefix.size() && byte != kV1Prefix[at])) {
        FState = TState::Failed;  // not text, too long for CRLF to follow, or not "PROXY "
      } else {
        FLine[at] = byte;
      }
      break;
    case TState::V1LineFeed:
      if (byte != '\n') {
        FState = TState::Failed;
        break;
      }
      return FinishV1();
    case TState::V2Header:
      FV2[at] = byte;
      if (at < sizeof kProxyV2Signature && byte != kProxyV2Signature[at]) {
        FState = TState::Failed;
      } else if (at + 1 == kProxyV2HeaderSize) {
        // The length is big-endian and excludes the 16 fixed bytes: 0x01 0x02 means 258. An empty
        // body must finish here, as no later byte would trigger it.
        FBodyLength = static_cast<std::size_t>(FV2[14]) << 8 | FV2[15];
        if ((FV2[12] >> 4) != 2 || (FV2[12] & 0x0f) > 1 || FBodyLength > kMaxProxyV2Body)
          FState = TState::Failed;
        else if (FBodyLength == 0)
          return FinishV2();
        else
          FState = TState::V2Body;
      }
      break;
    case TState::V2Body: {
      // Bytes past the end of FV2 are not stored; TLVs are examined only as they pass through
      // TlvByte.
      if (at < sizeof FV2) FV2[at] = byte;
      const std::size_t tlvs = TlvStart();
      if (tlvs != 0 && at >= tlvs && !TlvByte(byte)) {
        FState = TState::Failed;
        break;
      }
      if (at + 1 == kProxyV2HeaderSize + FBodyLength) return FinishV2();
      break;
    }
    case TState::Done:
    case TState::Failed: break;
  }
  return FState == TState::Failed ? TResult::Bad : TResult::Indeterminate;
}

// Offset of the first TLV, or 0 when the body is skipped without parsing. IPv4 has two 4-byte
// addresses and two 2-byte ports, 12 bytes, so its TLVs start at 28; for IPv6 it is 36 bytes and
// 52.
std::size_t TProxyHeaderParser::TlvStart() const {
  if ((FV2[12] & 0x0f) != 1) return 0;  // LOCAL
  switch (FV2[13] >> 4) {
    case 1: return kProxyV2HeaderSize + 12;
    case 2: return kProxyV2HeaderSize + 36;
    default: return 0;
  }
}

// Takes one byte of a TLV: the type, two length bytes with the high one first, then the value.
// FTlvTaken returns to 0 when a TLV completes, so any other count at the header's end means one
// was cut off. False means malformed.
bool TProxyHeaderParser::TlvByte(std::uint8_t byte) {
  const std::size_t i = FTlvTaken++;
  if (i == 0) {
    FTlvType = byte;
    FTlvLength = 0;
    return true;
  }
  if (i < 3) {
    FTlvLength = FTlvLength << 8 | byte;
    if (i < 2) return true;
    if (FTlvType == kProxyTlvSsl) {
      // With a second SSL TLV refused, the fields that SslByte fills come from a single one and
      // need no reset.
      if (FSslSeen) return false;
      FSslSeen = true;
    }
  } else if (FTlvType == kProxyTlvSsl && !SslByte(byte)) {
    return false;
  }
  if (FTlvTaken < 3 + FTlvLength) return true;
  // The TLV is complete: the SSL TLV holds its fixed fields and whole sub-TLVs.
  FTlvTaken = 0;
  // The 5 bytes are the client flags and the four of the verify result. FSubTaken other than 0
  // means a sub-TLV runs past its SSL TLV.
  return FTlvType != kProxyTlvSsl || (FTlvLength >= 5 && FSubTaken == 0);
}

bool TProxyHeaderParser::SslByte(std::uint8_t byte) {
  // TlvByte has counted this byte already, and three bytes precede the value: at the first value
  // byte FTlvTaken is 4 and v is 0.
  const std::size_t v = FTlvTaken - 4;  // this byte's offset in the value
  if (v == 0) {
    FSslClient = byte;
    return true;
  }
  if (v < 5) {
    FSslVerify = FSslVerify << 8 | byte;
    return true;
  }
  const std::size_t j = FSubTaken++;
  if (j == 0) {
    FSubType = byte;
    FSubLength = 0;
    return true;
  }
  if (j < 3) {
    FSubLength = FSubLength << 8 | byte;
    if (j < 2) return true;
    if (FSubType == kProxySslSubTlvCn) {
      // These two checks bound the writes to FCn below: one CN at most, and no longer than the
      // array.
      if (FCnSeen || FSubLength > sizeof FCn) return false;
      FCnSeen = true;
    }
  } else if (FSubType == kProxySslSubTlvCn) {
    FCn[FCnLength++] = static_cast<char>(byte);
  }
  // A sub-TLV of length 0 completes here too, on its third byte.
  if (FSubTaken == 3 + FSubLength) FSubTaken = 0;
  return true;
}

TProxyHeaderParser::TResult TProxyHeaderParser::FinishV1() {
  // Failed until proven good, so each early return below leaves the parser in its final state.
  FState = TState::Failed;
  // FTaken counts the CRLF; the line holds what came before it.
  std::string_view line(reinterpret_cast<const char*>(FLine), FTaken - 2);
  std::string_view fields[6];
  std::size_t count = 0;
  // Splits at single spaces. Two spaces in a row give an empty field, which the address and port
  // parsers refuse.
  while (count < 6) {
    const std::size_t space = line.find(' ');
    fields[count++] = line.substr(0, space);
    if (space == std::string_view::npos) {
      // Emptied because the last field is still in line, and the check below takes leftover text
      // as a surplus.
      line = {};
      break;
    }
    line.remove_prefix(space + 1);
  }
  if (count < 2 || fields[0] != "PROXY") return TResult::Bad;
  if (fields[1] == "UNKNOWN") {
    FHeader = {};
    FState = TState::Done;
    return TResult::Good;
  }
  const bool v4 = fields[1] == "TCP4";
  if ((!v4 && fields[1] != "TCP6") || count != 6 || !line.empty()) return TResult::Bad;
  const auto source = TNetAddress::Parse(fields[2]);
  const auto destination = TNetAddress::Parse(fields[3]);
  std::uint16_t sourcePort = 0, destinationPort = 0;
  // Parse accepts either family, so the colon decides: TCP4 addresses must have none and TCP6 ones
  // must have one.
  const auto familyFits = [v4](std::string_view text) {
    return (text.find(':') == std::string_view::npos) == v4;
  };
  if (!source || !destination || !familyFits(fields[2]) || !familyFits(fields[3]) ||
      !ParsePort(fields[4], sourcePort) || !ParsePort(fields[5], destinationPort))
    return TResult::Bad;
  FHeader.Local = false;
  FHeader.Source = *source;
  FHeader.SourcePort = sourcePort;
  FState = TState::Done;
  return TResult::Good;
}

TProxyHeaderParser::TResult TProxyHeaderParser::FinishV2() {
  FState = TState::Failed;
  const int command = FV2[12] & 0x0f;
  const int family = FV2[13] >> 4;
  const int protocol = FV2[13] & 0x0f;
  FHeader = {};
  if (command == 0) {  // LOCAL: the balancer speaks for itself
    FState = TState::Done;
    return TResult::Good;
  }
  // Families 0 and 3 pass, but no address is read from them: the header keeps its default values.
  if (family > 3 || protocol > 2) return TResult::Bad;
  if (family == 1 || family == 2) {
    const std::size_t addressBytes = family == 1 ? 12 : 36;
    if (FBodyLength < addressBytes) return TResult::Bad;
    const std::size_t width = family == 1 ? 4 : 16;
    const std::uint8_t* source = FV2 + kProxyV2HeaderSize;
    FHeader.Local = false;
    FHeader.Source = family == 1 ? TNetAddress::FromIpv4(source) : TNetAddress::FromIpv6(source);
    // Both addresses come before the ports, the source port first: for IPv4 it is at offset 16 + 8
    // = 24.
    const std::uint8_t* port = source + 2 * width;
    FHeader.SourcePort = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
    // A TLV that runs past the header's end.
    if (FTlvTaken != 0) return TResult::Bad;
    // The name counts only if the client used TLS, presented a certificate on this connection or
    // in its session, and the verify result is 0. Otherwise the header is still good, but without
    // a name.
    const bool verified =
        (FSslClient & kProxySslClientTls) != 0 &&
        (FSslClient & (kProxySslClientCertConnection | kProxySslClientCertSession)) != 0 &&
        FSslVerify == 0;
    if (FSslSeen && verified) {
      if (!IsIdentityName({FCn, FCnLength})) {
        FNameRefused = true;
        FHeader = {};
        return TResult::Bad;
      }
      std::memcpy(FHeader.ClientName, FCn, FCnLength);
      FHeader.ClientNameLength = FCnLength;
    }
  }
  FState = TState::Done;
  return TResult::Good;
}

TProxyHeader ReadProxyHeader(TConnection& connection, int timeoutMs) {
  using TClock = std::chrono::steady_clock;
  // One deadline covers the whole header, so a peer that sends it byte by byte gains no extra
  // time.
  const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
  TProxyHeaderParser parser;
  std::uint8_t block[256];
  std::uint32_t avail = 0;
  for (;;) {
    if (avail == 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      if (left <= 0) throw TError("no complete PROXY header within the time allowed");
      try {
        avail = connection.WaitAndReceive(static_cast<int>(left));
      } catch (const TReceiveError& error) {
        // Thrown as a plain TError, which a handler for TReceiveError does not catch.
        throw TError(std::string("the PROXY header was cut short: ") + error.what());
      }
    }
    // Never 0: avail is not 0 here, and MaxTake is at least 1 while the result is open.
    const std::size_t n =
        std::min({static_cast<std::size_t>(avail), parser.MaxTake(), sizeof block});
    connection.ReadExact(block, n);
    avail -= static_cast<std::uint32_t>(n);
    switch (parser.Consume(block, n)) {
      case TProxyHeaderParser::TResult::Good: return parser.Header();
      case TProxyHeaderParser::TResult::Bad:
        if (parser.NameRefused())
          throw TError("the client name '" + EscapeLogText(parser.RefusedName()) +
                       "' of the PROXY header holds a control byte");
        throw TError("a malformed or oversized PROXY header");
      case TProxyHeaderParser::TResult::Indeterminate: break;
    }
  }
}

// The source alone picks TCP4 or TCP6, so destination must be of the same family, or FinishV1
// would refuse the line. No terminator is written; out needs room for kMaxProxyV1Line bytes.
std::size_t WriteProxyHeaderV1(const TProxyHeader& header, TNetAddress destination,
                               std::uint16_t destinationPort, char* out) {
  std::string line = "PROXY UNKNOWN\r\n";
  if (!header.Local) {
    char source[TNetAddress::kMaxText], target[TNetAddress::kMaxText];
    line = std::string("PROXY ") + (header.Source.IsIpv4() ? "TCP4 " : "TCP6 ") +
           std::string(source, header.Source.Format(source)) + " " +
           std::string(target, destination.Format(target)) + " " +
           std::to_string(header.SourcePort) + " " + std::to_string(destinationPort) + "\r\n";
  }
  return line.copy(out, kMaxProxyV1Line);
}

// out needs room for up to 316 bytes: 16 fixed, 36 of IPv6 addresses and ports, and 264 for the
// SSL TLV with a 253-byte name. A Local header is the 16 bytes alone.
std::size_t WriteProxyHeaderV2(const TProxyHeader& header, TNetAddress destination,
                               std::uint16_t destinationPort, std::uint8_t* out) {
  std::memcpy(out, kProxyV2Signature, sizeof kProxyV2Signature);
  out[12] = header.Local ? 0x20 : 0x21;
  if (header.Local) {
    out[13] = 0x00;
    out[14] = out[15] = 0;
    return kProxyV2HeaderSize;
  }
  const bool v4 = header.Source.IsIpv4();
  const std::size_t width = v4 ? 4 : 16;
  out[13] = v4 ? 0x11 : 0x21;
  std::uint8_t bytes[16];
  header.Source.Bytes(bytes);
  // Bytes gives 16 bytes with an IPv4 address in the last four, so the copy starts at 12 for IPv4
  // and at 0 for IPv6.
  std::memcpy(out + 16, bytes + 16 - width, width);
  destination.Bytes(bytes);
  std::memcpy(out + 16 + width, bytes + 16 - width, width);
  std::uint8_t* ports = out + 16 + 2 * width;
  ports[0] = static_cast<std::uint8_t>(header.SourcePort >> 8);
  ports[1] = static_cast<std::uint8_t>(header.SourcePort);
  ports[2] = static_cast<std::uint8_t>(destinationPort >> 8);
  ports[3] = static_cast<std::uint8_t>(destinationPort);
  std::size_t length = kProxyV2HeaderSize + 2 * width + 4;
  const std::string_view name = header.Name().substr(0, kMaxClientName);
  if (!name.empty()) {
    // The SSL TLV of a certificate verified on this connection, with its CN.
    const std::size_t cn = 3 + name.size();
    // For a 6-byte name, cn is 9, the TLV's length field 14, and 17 bytes are added in all.
    std::uint8_t* tlv = out + length;
    tlv[0] = kProxyTlvSsl;
    tlv[1] = static_cast<std::uint8_t>((5 + cn) >> 8);
    tlv[2] = static_cast<std::uint8_t>(5 + cn);
    tlv[3] = kProxySslClientTls | kProxySslClientCertConnection;
    tlv[4] = tlv[5] = tlv[6] = tlv[7] = 0;  // verified
    tlv[8] = kProxySslSubTlvCn;
    tlv[9] = static_cast<std::uint8_t>(name.size() >> 8);
    tlv[10] = static_cast<std::uint8_t>(name.size());
    std::memcpy(tlv + 11, name.data(), name.size());
    length += 3 + 5 + cn;
  }
  // Written last, since the name's TLV lengthens the body: 12 for IPv4 without a name.
  out[14] = static_cast<std::uint8_t>((length - kProxyV2HeaderSize) >> 8);
  out[15] = static_cast<std::uint8_t>(length - kProxyV2HeaderSize);
  return length;
}

}  // namespace upload
