// TTlsExpiryWatch: tells the operator, before it bites, that a certificate or
// a revocation list of the TLS files in use nears its end, and, loudly, that
// one is past it (LifetimeText's words):
// - Watch, at the start and at each reload that loads the files: a warning
//   for each within TlsExpiryWarning of its end, an error for each past it;
//   the expiry gauges replaced (upload_tls_certificate_expiry_timestamp_seconds).
// - Tick, about once a second: an error the moment one passes its end, and
//   again every minute while it stays past; a warning the moment one comes
//   within TlsExpiryWarning, and the warnings again once a day.
// A revocation list whose next update comes while the server runs makes
// OpenSSL refuse every client certificate ("CRL has expired"): that is the
// safe way, and the server keeps to it; this says why, at once and every
// minute, until a new list is loaded. An expired server certificate is
// served as it is (TLS clients refuse it): the start goes on, with its error.
//
// Owned by TUploadService and used on its thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "upload/base/EventLog.h"
#include "upload/net/TlsContext.h"

namespace upload {

class TTlsExpiryWatch {
 public:
  static constexpr std::int64_t kExpiredRepeat = 60;    // seconds between errors
  static constexpr std::int64_t kEndingRepeat = 86400;  // seconds between warnings

  explicit TTlsExpiryWatch(TEventLog& events) : FEvents(events) {}
  ~TTlsExpiryWatch();  // Clear

  // The files just loaded (null: no TLS port), with TlsExpiryWarning in
  // seconds; now: seconds since 1970.
  void Watch(const std::shared_ptr<const TTlsContext>& context, std::int64_t warning,
             std::int64_t now = Now());
  void Tick(std::int64_t now = Now());
  // At stop: nothing watched, and no gauges.
  void Clear();

  static std::int64_t Now();

 private:
  struct TWatched {
    TTlsLifetime Lifetime;
    TLifetimeState State = TLifetimeState::Valid;  // as last told
    std::int64_t ToldAt = 0;
  };
  void Tell(TWatched& watched, std::int64_t now);

  TEventLog& FEvents;
  std::vector<TWatched> FWatched;
  std::int64_t FWarning = 0;
};

}  // namespace upload
