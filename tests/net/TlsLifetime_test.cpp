// The ends of the TLS files in words: when a certificate or a revocation list
// is near its end or past it, what follows, and what to do.
#include "upload/net/TlsLifetime.h"

#include <gtest/gtest.h>

namespace upload {
namespace {

// Runs one table of lifetimes through LifetimeStateAt and LifetimeText, then checks the label and
// span helpers by themselves. The current time is an argument taken from each row, so the results
// don't depend on the day the test runs.
TEST(TlsLifetimeTest, EachKindIsToldNearItsEndAndPastItWithWhatFollows) {
  constexpr std::int64_t kEnd = 1800000000;  // 2027-01-15 08:00:00 UTC
  // 1,209,600 seconds. The expected texts spell this span as "14d", so changing it means changing
  // them too.
  constexpr std::int64_t kWarning = 14 * 86400;
  const struct {
    TTlsLifetime Lifetime;
    // Set relative to kEnd to hit the edges: kEnd - kWarning - 1 leaves one second more than the
    // warning span and is still Valid, while kEnd + 1 is the first second that counts as Expired.
    std::int64_t Now;
    TLifetimeState State;
    const char* Text;  // empty: none is told
  } cases[] = {
      {{TTlsLifetimeKind::ServerCertificate, "TlsCertificate", "/tls/server.pem", "CN=up.example",
        kEnd},
       kEnd - kWarning - 1,
       TLifetimeState::Valid,
       ""},
      {{TTlsLifetimeKind::ServerCertificate, "TlsCertificate", "/tls/server.pem", "CN=up.example",
        kEnd},
       kEnd - 6 * 86400 - 5,
       TLifetimeState::Ending,
       "TlsCertificate '/tls/server.pem': the certificate CN=up.example ends on 2027-01-15 "
       "08:00:00 UTC, in 6 days (TlsExpiryWarning 14d): renew it and reload the settings before "
       "then, or TLS clients refuse the server"},
      // Its last second still counts (OpenSSL takes it).
      {{TTlsLifetimeKind::ClientAuthority, "TlsClientCA", "/tls/ca.pem", "CN=Example CA", kEnd},
       kEnd,
       TLifetimeState::Ending,
       "TlsClientCA '/tls/ca.pem': the authority CN=Example CA ends on 2027-01-15 08:00:00 UTC, "
       "in 0 seconds (TlsExpiryWarning 14d): renew it and reload the settings before then, or "
       "no client certificate it signed is taken"},
      {{TTlsLifetimeKind::ClientAuthority, "TlsClientCA", "/tls/ca.pem", "CN=Example CA", kEnd},
       kEnd + 1,
       TLifetimeState::Expired,
       "TlsClientCA '/tls/ca.pem': the authority CN=Example CA expired on 2027-01-15 08:00:00 "
       "UTC: no client certificate it signed is taken until a new one is in place and the "
       "settings are reloaded"},
      {{TTlsLifetimeKind::RevocationList, "TlsClientCRL", "/tls/crl.pem", "CN=Example CA", kEnd},
       kEnd - 3 * 3600,
       TLifetimeState::Ending,
       "TlsClientCRL '/tls/crl.pem': the revocation list of CN=Example CA is due for its next "
       "update on 2027-01-15 08:00:00 UTC, in 3 hours (TlsExpiryWarning 14d): issue a new one "
       "and reload the settings before then, or every client certificate is refused"},
      {{TTlsLifetimeKind::RevocationList, "TlsClientCRL", "/tls/crl.pem", "CN=Example CA", kEnd},
       kEnd + 86400,
       TLifetimeState::Expired,
       "TlsClientCRL '/tls/crl.pem': the revocation list of CN=Example CA is out of date since "
       "2027-01-15 08:00:00 UTC (its next update): every client certificate is refused until a "
       "new list is in place and the settings are reloaded"},
      // A list without a next update is never out of date.
      {{TTlsLifetimeKind::RevocationList, "TlsClientCRL", "/tls/crl.pem", "CN=Example CA", 0},
       kEnd,
       TLifetimeState::Valid,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // An End of 0 has to be handled before any subtraction: with Now at kEnd it would otherwise
    // look 1,800,000,000 seconds past its end, yet the last row expects Valid.
    EXPECT_EQ(LifetimeStateAt(c.Lifetime, c.Now, kWarning), c.State);
    // Valid rows carry no text, so for them only the state is checked.
    if (*c.Text) {
      EXPECT_EQ(LifetimeText(c.Lifetime, c.Now, kWarning), c.Text);
    }
  }
  EXPECT_EQ(TlsLifetimeLabel(TTlsLifetimeKind::RevocationList), "crl");
  // The short form keeps seconds here, as 90 is no whole number of minutes; 7200 divides evenly
  // into 2 hours.
  EXPECT_EQ(SpanText(90, true), "90s");
  EXPECT_EQ(SpanText(7200, true), "2h");
  // The worded form drops the remainder: 86,460 seconds is one day and a minute, told as "1 day",
  // in the singular.
  EXPECT_EQ(SpanText(86400 + 60), "1 day");
}

}  // namespace
}  // namespace upload
