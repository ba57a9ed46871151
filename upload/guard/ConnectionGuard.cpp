/*
 * Decides whether a connection may stay and keeps the counts that decision reads. Check tests the
 * lists and limits and takes a place under one hold of FMutex, so two connections cannot both take
 * the last one. The TAdmission it returns carries the counting key back to
 * TConnectionGuard::Release when it ends. A balancer's connection passes Check twice, first
 * uncounted, then with proxied set and the client's address.
 */
#include "upload/guard/ConnectionGuard.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <string>

#include "upload/metrics/Metrics.h"

namespace upload {

std::uint32_t MaxConnectionsFor(std::uint64_t softLimit) {
  if (softLimit == RLIM_INFINITY) return 0;
  // Up to 1,024 descriptors the fixed 128 is the larger reserve. A limit of 160 leaves 32, so its
  // quarter, 40, becomes the cap; a limit of 3 gives 0 and 0, so 1 is taken, as 0 would mean no
  // cap.
  const std::uint64_t reserve = std::max(kDescriptorReserve, softLimit / 8);
  const std::uint64_t afterReserve = softLimit > reserve ? softLimit - reserve : 0;
  const std::uint64_t cap = std::max<std::uint64_t>({afterReserve, softLimit / 4, 1});
  // Clamped before the cast, which could otherwise wrap a huge cap to a small one or to 0.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(cap, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t DefaultMaxConnections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return MaxConnectionsFor(limit.rlim_cur);
}

// Gives back the place held here before taking over the other's. Clearing other.FGuard leaves one
// owner, so the place is returned once.
TAdmission& TAdmission::operator=(TAdmission&& other) noexcept {
  if (this != &other) {
    Release();
    FGuard = other.FGuard;
    FKey = other.FKey;
    FRefused = other.FRefused;
    FAwaitsProxyHeader = other.FAwaitsProxyHeader;
    FSettings = std::move(other.FSettings);
    FRates = other.FRates;
    other.FGuard = nullptr;
  }
  return *this;
}

void TAdmission::Release() {
  if (FGuard) FGuard->Release(FKey);
  FGuard = nullptr;
}

TConnectionGuard::TConnectionGuard(TEventLog* log)
    : FLog(log), FSettings(std::make_shared<const TGuardSettings>()) {}

void TConnectionGuard::Update(TGuardSettings settings) {
  auto shared = std::make_shared<const TGuardSettings>(std::move(settings));
  std::lock_guard lock(FMutex);
  FSettings = std::move(shared);
}

std::shared_ptr<const TGuardSettings> TConnectionGuard::Settings() const {
  std::lock_guard lock(FMutex);
  return FSettings;
}

std::uint32_t TConnectionGuard::Count() const {
  std::lock_guard lock(FMutex);
  return FCount;
}

TAdmission TConnectionGuard::Check(TNetAddress address, bool proxied) {
  TAdmission admission;
  std::unique_lock lock(FMutex);
  admission.FSettings = FSettings;
  admission.FRates = &FRates;
  const TGuardSettings& settings = *FSettings;
  // The proxied test keeps a header that names a listed balancer from asking for yet another
  // header.
  if (!proxied && settings.ProxyProtocolFrom.Contains(address)) {
    // The balancer itself is neither listed nor counted.
    admission.FAwaitsProxyHeader = true;
    return admission;
  }
  const char* kind = nullptr;
  std::string_view reason;
  std::string derived;  // the reason when MaxConnections is derived
  TRefusal refusal{};
  const auto key = address.CountingKey();
  const std::uint32_t cap =
      settings.MaxConnections > 0 ? settings.MaxConnections : DefaultMaxConnections();
  // The first match decides: an address in both lists is refused by DenyFrom, and a listed refusal
  // is never reported as a limit.
  if (!settings.AllowFrom.Empty() && !settings.AllowFrom.Contains(address)) {
    kind = "refused-list";
    reason = "not in AllowFrom";
    refusal = TRefusal::NotAllowed;
  } else if (settings.DenyFrom.Contains(address)) {
    kind = "refused-list";
    reason = "in DenyFrom";
    refusal = TRefusal::Deny;
  } else if (cap > 0 && FCount >= cap) {
    kind = "refused-limit";
    if (settings.MaxConnections > 0) {
      reason = "MaxConnections reached";
    } else {
      derived =
          "MaxConnections reached (unset: " + std::to_string(cap) + ", from the descriptor limit)";
      reason = derived;
    }
    refusal = TRefusal::MaxConnections;
  } else if (settings.MaxConnectionsPerAddress > 0) {
    // Looked up with find, so that a refused address leaves no entry behind.
    const auto found = FPerKey.find(key);
    if (found != FPerKey.end() && found->second >= settings.MaxConnectionsPerAddress) {
      kind = "refused-address-limit";
      reason = "MaxConnectionsPerAddress reached";
      refusal = TRefusal::PerAddress;
    }
  }
  if (kind) {
    // Nothing was counted, so the lock can go before the metric and the log; FGuard stays null and
    // the admission gives nothing back.
    lock.unlock();
    admission.FRefused = true;
    Metrics().Refused(refusal);
    Refuse(address, kind, reason);
    return admission;
  }
  ++FCount;
  // Counted even without a per-address limit, so that one set later by Update meets true counts.
  ++FPerKey[key];
  admission.FGuard = this;
  admission.FKey = key;
  return admission;
}

bool TConnectionGuard::AdmitMetrics(TNetAddress address) {
  if (Settings()->MetricsAllowFrom.Contains(address)) return true;
  Tell(address, "refused-metrics", ": metrics connection refused, ", "not in MetricsAllowFrom");
  return false;
}

void TConnectionGuard::Release(TNetAddress::TValue key) {
  std::lock_guard lock(FMutex);
  --FCount;
  const auto found = FPerKey.find(key);
  // Erasing at zero keeps the map to addresses with open connections.
  if (found != FPerKey.end() && --found->second == 0) FPerKey.erase(found);
}

void TConnectionGuard::Refuse(TNetAddress address, const char* kind, std::string_view reason) {
  Tell(address, kind, ": connection refused, ", reason);
}

void TConnectionGuard::ReportBadProxyHeader(TNetAddress balancer, const char* what) {
  Metrics().Refused(TRefusal::Proxy);
  Tell(balancer, "proxy-header", ": connection from the balancer ended, ", what);
}

void TConnectionGuard::ReportTls(TNetAddress client, const char* kind, const char* what,
                                 std::string_view reason) {
  // The variable reason travels as the cause, apart from the message text.
  Tell(client, kind, ": connection ended, ", what, reason);
}

void TConnectionGuard::Tell(TNetAddress address, const char* kind, std::string_view middle,
                            std::string_view reason, std::string_view cause) {
  if (!FLog || !FLog->Enabled(TLogLevel::Warning)) return;
  // Room for a refused certificate's subject and issuer beside the reason.
  char text[TNetAddress::kMaxText + 1024];
  std::size_t length = address.Format(text);
  // copy stops at the room left, so long text is cut, not overrun.
  length += middle.copy(text + length, sizeof text - length);
  length += reason.copy(text + length, sizeof text - length);
  FLog->Log(TLogLevel::Warning, kind, {text, length}, cause);
}

}  // namespace upload
