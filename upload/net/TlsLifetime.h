// When each file of the TLS settings stops working: the server's certificate
// and its chain (their notAfter), the authorities of client certificates
// (theirs) and each revocation list (its nextUpdate: past it, OpenSSL refuses
// every client certificate, "CRL has expired"). TTlsContext notes them as it
// loads (Lifetimes()); --check-config, the start, each reload and a daily
// look tell the ones near their end or past it, in the words below, and the
// metrics show each end as a gauge.
//
// Value types and plain functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct x509_st;
struct X509_crl_st;

namespace upload {

enum class TTlsLifetimeKind {
  ServerCertificate,  // TlsCertificate: the server's certificate or one of its chain
  ClientAuthority,    // TlsClientCA: an authority of client certificates
  RevocationList,     // TlsClientCRL (or TlsClientCA): a revocation list
};
// "server_certificate", "client_ca", "crl": the gauge's kind label.
std::string_view TlsLifetimeLabel(TTlsLifetimeKind kind);

struct TTlsLifetime {
  TTlsLifetimeKind Kind = TTlsLifetimeKind::ServerCertificate;
  std::string Key;       // the setting of its file: TlsCertificate, TlsClientCA, TlsClientCRL
  std::string Path;      // its file
  std::string Subject;   // a certificate's subject, a list's issuer (RFC 2253)
  std::int64_t End = 0;  // seconds since 1970 (UTC): notAfter, or nextUpdate
};

// The lifetime of a certificate, or of a revocation list; nothing (End 0)
// for a list without a next update, which never goes out of date.
TTlsLifetime CertificateLifetime(TTlsLifetimeKind kind, std::string key, std::string path,
                                 const x509_st* certificate);
TTlsLifetime ListLifetime(std::string key, std::string path, const X509_crl_st* list);

enum class TLifetimeState {
  Valid,    // more than the warning's time left
  Ending,   // within warning seconds of its end
  Expired,  // past its end
};
TLifetimeState LifetimeStateAt(const TTlsLifetime& lifetime, std::int64_t now,
                               std::int64_t warning);

// What an operator reads, starting as the file errors do, with the key and
// the path, and saying what follows and what to do:
//   Expired: "TlsClientCRL '/etc/upload-server/tls/crl.pem': the revocation
//     list of CN=Example CA is out of date since 2027-01-02 00:00:00 UTC (its
//     next update): every client certificate is refused until a new list is
//     in place and the settings are reloaded"
//   Ending: "TlsCertificate '...': the certificate CN=upload.example ends on
//     2027-01-10 12:00:00 UTC, in 6 days (TlsExpiryWarning 14d): renew it and
//     reload the settings before then"
std::string LifetimeText(const TTlsLifetime& lifetime, std::int64_t now, std::int64_t warning);

// "2027-01-02 00:00:00 UTC".
std::string UtcTimeText(std::int64_t seconds);
// A span of seconds in a few words: "6 days", "3 hours", "12 minutes",
// "40 seconds"; "14d" style as config.ini writes it with settingStyle.
std::string SpanText(std::int64_t seconds, bool settingStyle = false);

}  // namespace upload
