// The PROXY protocol header that a TCP load balancer puts in front of a
// client's bytes, naming the client. Two versions:
//
//   v1, one text line of at most 107 bytes, CRLF included:
//     "PROXY TCP4 192.0.2.7 198.51.100.1 56324 60606\r\n"
//     "PROXY TCP6 2001:db8::7 2001:db8::1 56324 60606\r\n"
//     "PROXY UNKNOWN ...\r\n"                       (keeps the balancer's address)
//   v2, binary, 16 bytes then Length bytes (big-endian):
//     offset width
//     0      12    signature 0D 0A 0D 0A 00 0D 0A 51 55 49 54 0A
//     12     1     version 2 (high nibble), command 0 LOCAL / 1 PROXY (low)
//     13     1     family 0 UNSPEC / 1 INET / 2 INET6 / 3 UNIX (high),
//                  protocol 0 UNSPEC / 1 STREAM / 2 DGRAM (low)
//     14     2     Length: the bytes that follow, at most kMaxProxyV2Body here
//     16     ...   INET: source 4, destination 4, source port 2, destination port 2
//                  INET6: source 16, destination 16, ports 2 and 2
//                  then TLVs: type 1, length 2 (big-endian), value
//   LOCAL, and PROXY with family UNSPEC or UNIX, keep the balancer's address
//   (and their TLVs are skipped).
//
//   The TLVs of PROXY over INET or INET6 are read; one matters, the SSL TLV
//   (type 0x20) of a balancer that ended the client's TLS:
//     value offset width
//     0            1     client: 0x01 TLS, 0x02 a certificate on this
//                        connection, 0x04 one in its resumed session
//     1            4     verify: 0 when the certificate was verified
//     5            ...   sub-TLVs, as above; 0x22 CN: the certificate's
//                        subject CN, at most kMaxClientName bytes here
//   Its CN is the client's name only when the client bits say TLS and a
//   certificate, and verify is 0. A TLV or sub-TLV that runs past what holds
//   it, an SSL TLV shorter than 5 bytes, a second SSL TLV or CN, a CN
//   longer than kMaxClientName, or a verified CN that is no identity (a
//   control byte: IsIdentityName) makes the header bad: a balancer that says
//   who a client is must say it plainly.
//
// TProxyHeaderParser reads the header byte by byte through explicit states,
// holds at most one v1 line, the v2 addresses and a CN, and never asks for more than
// the header can still hold (MaxTake), so the bytes after it stay for the
// packet reader. Hostile input: every length is bounded before it is used.
// Value types; one connection's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upload/net/Connection.h"
#include "upload/net/NetAddress.h"

namespace upload {

inline constexpr std::size_t kMaxProxyV1Line = 107;
inline constexpr std::size_t kProxyV2HeaderSize = 16;
inline constexpr std::size_t kMaxProxyV2Body = 4096;
inline constexpr std::uint8_t kProxyV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// The SSL TLV's type, its client bits, and its CN sub-TLV.
inline constexpr std::uint8_t kProxyTlvSsl = 0x20;
inline constexpr std::uint8_t kProxySslClientTls = 0x01;
inline constexpr std::uint8_t kProxySslClientCertConnection = 0x02;
inline constexpr std::uint8_t kProxySslClientCertSession = 0x04;
inline constexpr std::uint8_t kProxySslSubTlvCn = 0x22;
// The longest v2 header the writer makes: INET6 and an SSL TLV with a CN.
inline constexpr std::size_t kMaxProxyV2Written =
    kProxyV2HeaderSize + 36 + 3 + 5 + 3 + kMaxClientName;

struct TProxyHeader {
  bool Local = true;  // true: the connection keeps the balancer's address
  TNetAddress Source;
  std::uint16_t SourcePort = 0;
  // The CN of a client certificate the balancer verified (v2's SSL TLV);
  // empty: none, or not verified.
  char ClientName[kMaxClientName] = {};
  std::size_t ClientNameLength = 0;
  std::string_view Name() const { return {ClientName, ClientNameLength}; }
};

class TProxyHeaderParser {
 public:
  enum class TResult { Good, Bad, Indeterminate };

  // Takes n bytes, n at most MaxTake(). Good: the header is complete with the
  // last byte given; Bad: it can never be one; Indeterminate: more is needed.
  TResult Consume(const std::uint8_t* data, std::size_t n);
  // How many bytes may be given next without reading past the header's end.
  std::size_t MaxTake() const;
  const TProxyHeader& Header() const { return FHeader; }
  // After Bad: whether it was for a verified CN that is no identity.
  bool NameRefused() const { return FNameRefused; }
  // That CN, for the error.
  std::string_view RefusedName() const { return {FCn, FCnLength}; }

 private:
  enum class TState { Start, V1Line, V1LineFeed, V2Header, V2Body, Done, Failed };
  TResult Step(std::uint8_t byte);
  TResult FinishV1();
  TResult FinishV2();
  // One byte of the TLVs; false when they can never be good.
  bool TlvByte(std::uint8_t byte);
  bool SslByte(std::uint8_t byte);
  // Where the TLVs a header is read for start: past the addresses of PROXY
  // over INET or INET6; 0: none read.
  std::size_t TlvStart() const;

  TState FState = TState::Start;
  std::size_t FTaken = 0;  // bytes of the header so far
  std::uint8_t FLine[kMaxProxyV1Line] = {};
  std::uint8_t FV2[kProxyV2HeaderSize + 36] = {};  // the fixed part and the addresses
  std::size_t FBodyLength = 0;
  // The TLV being read: its type, length, and how many of its bytes came
  // (type and length included); the same for a sub-TLV of the SSL TLV.
  std::uint8_t FTlvType = 0;
  std::size_t FTlvLength = 0;
  std::size_t FTlvTaken = 0;
  std::uint8_t FSubType = 0;
  std::size_t FSubLength = 0;
  std::size_t FSubTaken = 0;
  // The SSL TLV's fields.
  bool FSslSeen = false;
  std::uint8_t FSslClient = 0;
  std::uint32_t FSslVerify = 0;
  bool FCnSeen = false;
  char FCn[kMaxClientName] = {};
  std::size_t FCnLength = 0;
  bool FNameRefused = false;
  TProxyHeader FHeader;
};

// Reads one header from the front of a connection, waiting at most timeoutMs
// in all. Throws TError naming what was wrong (bad, too long, cut short,
// silent, a client name with a control byte); TReceiveError when the peer
// went away or stayed silent.
TProxyHeader ReadProxyHeader(TConnection& connection, int timeoutMs);

// The writers, beside the reader: the header a balancer sends for a client at
// source:port (Local: a health check); v2 with an SSL TLV of a verified
// certificate when the header has a client name. out holds kMaxProxyV1Line
// bytes for v1, kMaxProxyV2Written for v2; the length written is returned.
std::size_t WriteProxyHeaderV1(const TProxyHeader& header, TNetAddress destination,
                               std::uint16_t destinationPort, char* out);
std::size_t WriteProxyHeaderV2(const TProxyHeader& header, TNetAddress destination,
                               std::uint16_t destinationPort, std::uint8_t* out);

}  // namespace upload
