/*
 * Decides under one hold of FMutex whether a connection gets in and counts it in the same step, so
 * two threads cannot both take the last free place. A counted admission carries its key and a
 * pointer to the guard, and hands the count back when it is released, overwritten or destroyed.
 * The guard must therefore outlive the admissions it has counted. Refused connections and those
 * awaiting a PROXY header carry no guard pointer and give nothing back.
 */
#include "upload/guard/ConnectionGuard.h"

#include <string>

#include "upload/metrics/Metrics.h"

namespace upload {

TAdmission& TAdmission::operator=(TAdmission&& other) noexcept {
  if (this != &other) {
    // This object's own count goes back first, since FGuard and FKey are about to be overwritten.
    Release();
    FGuard = other.FGuard;
    FKey = other.FKey;
    FRefused = other.FRefused;
    FAwaitsProxyHeader = other.FAwaitsProxyHeader;
    FSettings = std::move(other.FSettings);
    // Only one of the two may keep the pointer, or the same count would be given back twice.
    other.FGuard = nullptr;
  }
  return *this;
}

void TAdmission::Release() {
  if (FGuard) FGuard->Release(FKey);
  // Makes a second call do nothing, so an early release and the destructor can both run.
  FGuard = nullptr;
}

TConnectionGuard::TConnectionGuard(TEventLog* log)
    : FLog(log), FSettings(std::make_shared<const TGuardSettings>()) {}

void TConnectionGuard::Update(TGuardSettings settings) {
  // Built before the lock is taken, to keep this allocation out of the time other threads wait.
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
  const TGuardSettings& settings = *FSettings;
  // On the second check proxied is true, so a client address that is itself in ProxyProtocolFrom
  // is judged by the lists and limits instead of waiting for another header.
  if (!proxied && settings.ProxyProtocolFrom.Contains(address)) {
    // The balancer itself is neither listed nor counted.
    admission.FAwaitsProxyHeader = true;
    return admission;
  }
  const char* kind = nullptr;
  const char* reason = nullptr;
  TRefusal refusal{};
  const auto key = address.CountingKey();
  // The first match decides, so an address in both lists is refused by DenyFrom.
  if (!settings.AllowFrom.Empty() && !settings.AllowFrom.Contains(address)) {
    kind = "refused-list";
    reason = "not in AllowFrom";
    refusal = TRefusal::NotAllowed;
  } else if (settings.DenyFrom.Contains(address)) {
    kind = "refused-list";
    reason = "in DenyFrom";
    refusal = TRefusal::Deny;
  } else if (settings.MaxConnections > 0 && FCount >= settings.MaxConnections) {
    kind = "refused-limit";
    reason = "MaxConnections reached";
    refusal = TRefusal::MaxConnections;
  } else if (settings.MaxConnectionsPerAddress > 0) {
    const auto found = FPerKey.find(key);
    // This connection is not counted yet, hence >=: with a limit of 2, the third is refused.
    if (found != FPerKey.end() && found->second >= settings.MaxConnectionsPerAddress) {
      kind = "refused-address-limit";
      reason = "MaxConnectionsPerAddress reached";
      refusal = TRefusal::PerAddress;
    }
  }
  if (kind) {
    // The metrics and the event log are reached without the lock, so reporting does not hold up
    // other admissions.
    lock.unlock();
    admission.FRefused = true;
    Metrics().Refused(refusal);
    Refuse(address, kind, reason);
    return admission;
  }
  ++FCount;
  ++FPerKey[key];
  admission.FGuard = this;
  admission.FKey = key;
  return admission;
}

void TConnectionGuard::Release(TNetAddress::TValue key) {
  std::lock_guard lock(FMutex);
  --FCount;
  const auto found = FPerKey.find(key);
  // Erasing at zero keeps the map to keys that have open connections.
  if (found != FPerKey.end() && --found->second == 0) FPerKey.erase(found);
}

void TConnectionGuard::Refuse(TNetAddress address, const char* kind, const char* reason) {
  Tell(address, kind, ": connection refused, ", reason);
}

void TConnectionGuard::ReportBadProxyHeader(TNetAddress balancer, const char* what) {
  Metrics().Refused(TRefusal::Proxy);
  Tell(balancer, "proxy-header", ": connection from the balancer ended, ", what);
}

void TConnectionGuard::ReportTls(TNetAddress client, const char* kind, const char* what) {
  Tell(client, kind, ": connection ended, ", what);
}

void TConnectionGuard::Tell(TNetAddress address, const char* kind, std::string_view middle,
                            std::string_view reason) {
  if (!FLog || !FLog->Enabled(TLogLevel::Warning)) return;
  char text[TNetAddress::kMaxText + 256];
  std::size_t length = address.Format(text);
  // copy stops at the space left, so a long text is cut instead of running past the buffer.
  length += middle.copy(text + length, sizeof text - length);
  length += reason.copy(text + length, sizeof text - length);
  FLog->Log(TLogLevel::Warning, kind, {text, length});
}

}  // namespace upload
