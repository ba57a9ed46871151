// How a TLS handshake on the TLS port ended, and why a client certificate was
// refused, as values: the TLS layer classifies (net/TlsConnection), the
// server counts (metrics: upload_tls_handshakes_total and
// upload_tls_client_certificates_refused_total), and the labels below are
// the metrics' words. A small fixed set each, so that a metric has a bounded
// number of series whatever clients send. Constant data; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace upload {

// Why a handshake failed.
enum class TTlsFailure {
  Plain,              // plain protocol bytes where a TLS record must start
  Silent,             // nothing came in time
  Closed,             // the client closed, or vanished, before the handshake was done
  Timeout,            // the handshake stalled, or took too long in all
  Protocol,           // no version, suite or group in common, a damaged record, ...
  ClientCertificate,  // the client's certificate was refused (TCertificateRefusal says why)
};
inline constexpr std::size_t kTlsFailures = 6;

inline std::string_view TlsFailureLabel(TTlsFailure failure) {
  static constexpr std::string_view kLabels[kTlsFailures] = {
      "plain", "silent", "closed", "timeout", "protocol", "client_certificate"};
  return kLabels[static_cast<std::size_t>(failure)];
}

// Why a client certificate was refused.
enum class TCertificateRefusal {
  Missing,           // none was presented where one is required
  Expired,           // past its end (or an authority of its chain is)
  NotYetValid,       // before its start
  Revoked,           // on the revocation list
  CrlExpired,        // the server's revocation list is past its next update
  UnknownAuthority,  // it does not chain to TlsClientCA
  Purpose,           // not meant for client authentication
  Name,              // its name cannot be kept whole, or holds a control byte
  Other,             // a bad signature, a damaged certificate, ...
};
inline constexpr std::size_t kCertificateRefusals = 9;

inline std::string_view CertificateRefusalLabel(TCertificateRefusal refusal) {
  static constexpr std::string_view kLabels[kCertificateRefusals] = {
      "missing",           "expired", "not_yet_valid", "revoked", "crl_expired",
      "unknown_authority", "purpose", "name",          "other"};
  return kLabels[static_cast<std::size_t>(refusal)];
}

}  // namespace upload
