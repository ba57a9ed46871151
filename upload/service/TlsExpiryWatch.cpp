#include "upload/service/TlsExpiryWatch.h"

#include <ctime>
#include <string>

#include "upload/metrics/Metrics.h"

namespace upload {

TTlsExpiryWatch::~TTlsExpiryWatch() {
  Clear();
}

std::int64_t TTlsExpiryWatch::Now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

void TTlsExpiryWatch::Watch(const std::shared_ptr<const TTlsContext>& context, std::int64_t warning,
                            std::int64_t now) {
  FWatched.clear();
  FWarning = warning;
  std::vector<TTlsExpiryGauges::TGauge> gauges;
  if (context)
    for (const TTlsLifetime& lifetime : context->Lifetimes()) {
      if (lifetime.End == 0) continue;  // a list that is never out of date
      FWatched.push_back({lifetime});
      gauges.push_back(
          {std::string(TlsLifetimeLabel(lifetime.Kind)), lifetime.Subject, lifetime.End});
    }
  Metrics().TlsExpiry.Set(gauges, FWarning);
  // Each one near its end or past it is told now, the loaded files' first word.
  for (TWatched& watched : FWatched) {
    watched.State = LifetimeStateAt(watched.Lifetime, now, FWarning);
    if (watched.State != TLifetimeState::Valid) Tell(watched, now);
  }
}

void TTlsExpiryWatch::Tick(std::int64_t now) {
  for (TWatched& watched : FWatched) {
    const TLifetimeState state = LifetimeStateAt(watched.Lifetime, now, FWarning);
    const std::int64_t repeat = state == TLifetimeState::Expired ? kExpiredRepeat : kEndingRepeat;
    if (state != watched.State) {
      watched.State = state;
      if (state != TLifetimeState::Valid) Tell(watched, now);
    } else if (state != TLifetimeState::Valid && now - watched.ToldAt >= repeat) {
      Tell(watched, now);
    }
  }
}

void TTlsExpiryWatch::Clear() {
  FWatched.clear();
  Metrics().TlsExpiry.Set({});
}

void TTlsExpiryWatch::Tell(TWatched& watched, std::int64_t now) {
  watched.ToldAt = now;
  // Never held back by the flood rule: a few lines, each about another file,
  // and an expired one once a minute.
  FEvents.Log(watched.State == TLifetimeState::Expired ? TLogLevel::Error : TLogLevel::Warning, "",
              LifetimeText(watched.Lifetime, now, FWarning));
}

}  // namespace upload
