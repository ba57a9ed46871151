/*
 * Turns the end dates of certificates and revocation lists into plain values and judges them
 * against a clock that the caller passes in. CertificateLifetime and ListLifetime take what they
 * need from the OpenSSL object, LifetimeStateAt sorts the result by the time left, and
 * LifetimeText asks it again with the same now and warning to pick its wording. An End of 0 means
 * that no date could be read, and such a lifetime counts as Valid at any time.
 */
#include "upload/net/TlsLifetime.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>
#include <utility>

#include "upload/net/TlsContext.h"

namespace upload {

namespace {
// An ASN.1 time as seconds since 1970; 0 when there is none.
std::int64_t Seconds(const ASN1_TIME* time) {
  // ASN1_TIME_to_tm fills in the current time for a null pointer, so the null test has to come
  // first: a list without a next update would otherwise seem to end right now. timegm reads the
  // fields as UTC, whatever the process's time zone.
  std::tm parts{};
  if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&parts));
}

std::string Plural(std::int64_t n, const char* unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}
}  // namespace

std::string_view TlsLifetimeLabel(TTlsLifetimeKind kind) {
  // Indexed by the enumerator's value, so the labels must stay in the order of TTlsLifetimeKind.
  static constexpr std::string_view kLabels[] = {"server_certificate", "client_ca", "crl"};
  return kLabels[static_cast<std::size_t>(kind)];
}

TTlsLifetime CertificateLifetime(TTlsLifetimeKind kind, std::string key, std::string path,
                                 const x509_st* certificate) {
  return {kind, std::move(key), std::move(path),
          CertificateNameText(X509_get_subject_name(certificate)),
          Seconds(X509_get0_notAfter(certificate))};
}

TTlsLifetime ListLifetime(std::string key, std::string path, const X509_crl_st* list) {
  return {TTlsLifetimeKind::RevocationList, std::move(key), std::move(path),
          CertificateNameText(X509_CRL_get_issuer(list)), Seconds(X509_CRL_get0_nextUpdate(list))};
}

TLifetimeState LifetimeStateAt(const TTlsLifetime& lifetime, std::int64_t now,
                               std::int64_t warning) {
  // Tested before the comparisons, which would take 0 for a date in 1970 and call it expired.
  if (lifetime.End == 0) return TLifetimeState::Valid;
  // OpenSSL takes a certificate up to and including its notAfter second.
  if (lifetime.End < now) return TLifetimeState::Expired;
  // With End 1000 and a warning of 100, now 899 is Valid, 900 to 1000 is Ending and 1001 is
  // Expired.
  if (lifetime.End - now <= warning) return TLifetimeState::Ending;
  return TLifetimeState::Valid;
}

std::string LifetimeText(const TTlsLifetime& lifetime, std::int64_t now, std::int64_t warning) {
  const std::string start = lifetime.Key + " '" + lifetime.Path + "': ";
  const std::string date = UtcTimeText(lifetime.End);
  const bool list = lifetime.Kind == TTlsLifetimeKind::RevocationList;
  const std::string what =
      list ? "the revocation list of " + lifetime.Subject
           : (lifetime.Kind == TTlsLifetimeKind::ServerCertificate ? "the certificate "
                                                                   : "the authority ") +
                 lifetime.Subject;
  const char* consequence = list ? "every client certificate is refused"
                                 : (lifetime.Kind == TTlsLifetimeKind::ServerCertificate
                                        ? "TLS clients refuse the server"
                                        : "no client certificate it signed is taken");
  // Only Expired has a wording of its own; a Valid lifetime gets the same "ends on" text as an
  // Ending one.
  if (LifetimeStateAt(lifetime, now, warning) == TLifetimeState::Expired)
    return start + what +
           (list ? " is out of date since " + date + " (its next update): "
                 : " expired on " + date + ": ") +
           consequence + " until " + (list ? "a new list" : "a new one") +
           " is in place and the settings are reloaded";
  return start + what + (list ? " is due for its next update on " : " ends on ") + date + ", in " +
         SpanText(lifetime.End - now) + " (TlsExpiryWarning " + SpanText(warning, true) +
         "): " + (list ? "issue a new one" : "renew it") +
         " and reload the settings before then, or " + consequence;
}

std::string UtcTimeText(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32];
  if (!gmtime_r(&time, &parts) ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
    return "?";
  return text;
}

std::string SpanText(std::int64_t seconds, bool settingStyle) {
  static constexpr std::pair<std::int64_t, const char*> kUnits[] = {
      {86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
  // Takes the largest unit that divides the span exactly, so nothing is rounded: 1209600 gives
  // "14d", but 90000 gives "25h". The last unit, 1, divides everything, so a positive span always
  // returns from this loop.
  if (settingStyle && seconds > 0) {
    static constexpr char kLetters[] = {'d', 'h', 'm', 's'};
    for (std::size_t i = 0; i < std::size(kUnits); ++i)
      if (seconds % kUnits[i].first == 0)
        return std::to_string(seconds / kUnits[i].first) + kLetters[i];
  }
  if (settingStyle) return "0";
  // In words the span is rounded down to its largest whole unit: 172799 seconds, one short of two
  // days, is "1 day".
  for (const auto& [length, unit] : kUnits)
    if (seconds >= length) return Plural(seconds / length, unit);
  return Plural(seconds < 0 ? 0 : seconds, "second");
}

}  // namespace upload
