// TConnectionGuard: who may open a connection, checked once per connection
// before its thread starts. The address lists (AllowFrom, DenyFrom) and the
// connection limits (MaxConnections, MaxConnectionsPerAddress; per address
// means one IPv4 address or one IPv6 /64) refuse it; a trusted load balancer
// (ProxyProtocolFrom) is let in uncounted, and its connection is checked again
// with the client's address once its PROXY header has named it.
//
// MaxConnections unset or 0 is no absence of a limit: the descriptors are one.
// The cap is then derived from the soft RLIMIT_NOFILE as it stands when the
// connection comes (DefaultMaxConnections), so that connections cannot take
// every descriptor (and a thread each) until service stops for all.
//
// Each admitted connection holds a TAdmission, which keeps its counts and a
// snapshot of the settings it was admitted under; the counts go when the
// admission does, at the end of the connection. Settings replaced by Update
// (SIGHUP) apply to connections admitted afterwards: open ones keep going.
//
// Owned by the server's owner (upload-serverd, the window) and lent to the
// TTcpServer. Thread-safe: the counts and the settings are guarded by FMutex.
// Refusals go to the event log, one kind per reason, so floods are summarised.
// The metrics listener asks it too (AdmitMetrics), of its own list only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "upload/base/EventLog.h"
#include "upload/guard/GuardSettings.h"
#include "upload/guard/RatePace.h"
#include "upload/net/NetAddress.h"

namespace upload {

class TConnectionGuard;

// Descriptors kept back from connections when MaxConnections is derived: an
// eighth of the limit, and at least kDescriptorReserve, for the listeners,
// the eventfds and the spare, the splice pipes (up to 32 pairs), the logs,
// the hooks' pipes, the metrics listener's connections, and the upload files
// of the connections that write at once.
inline constexpr std::uint64_t kDescriptorReserve = 128;

// The connection cap for a soft descriptor limit of softLimit: softLimit
// less max(128, softLimit / 8); at least softLimit / 4, for a limit too low to
// keep the reserve whole; at least 1. 0 (no cap) for an unlimited limit.
// 1,024 descriptors: 896 connections; 20,000: 17,500; 524,288 (the service's
// LimitNOFILE): 458,752. One descriptor a connection, not two: a connection
// that is no longer given a file fails that upload and ends, which a
// client can try again, where a cap of half the limit would turn away
// connections that the server can hold (10,000 idle or trickling ones at
// 20,000 descriptors).
[[nodiscard]] std::uint32_t MaxConnectionsFor(std::uint64_t softLimit);
// The cap for this process's soft RLIMIT_NOFILE now; 0 when it cannot be read.
[[nodiscard]] std::uint32_t DefaultMaxConnections();

class TAdmission {
 public:
  TAdmission() = default;
  ~TAdmission() { Release(); }
  TAdmission(TAdmission&& other) noexcept { *this = std::move(other); }
  TAdmission& operator=(TAdmission&& other) noexcept;
  TAdmission(const TAdmission&) = delete;
  TAdmission& operator=(const TAdmission&) = delete;

  bool Refused() const { return FRefused; }
  // From a trusted balancer: the PROXY header comes first.
  bool AwaitsProxyHeader() const { return FAwaitsProxyHeader; }
  // The settings the connection was admitted under; null without a guard.
  const TGuardSettings* Settings() const { return FSettings.get(); }
  // The guard's buckets of the clients' rates (ClientMaxRate); null without
  // a guard.
  TClientRates* ClientRates() const { return FRates; }
  // Gives the counts back now.
  void Release();

 private:
  friend class TConnectionGuard;
  TConnectionGuard* FGuard = nullptr;  // set while counted
  TNetAddress::TValue FKey = 0;
  bool FRefused = false;
  bool FAwaitsProxyHeader = false;
  std::shared_ptr<const TGuardSettings> FSettings;
  TClientRates* FRates = nullptr;
};

class TConnectionGuard {
 public:
  // log: where refusals are told (not owned; may be null).
  explicit TConnectionGuard(TEventLog* log = nullptr);
  TConnectionGuard(const TConnectionGuard&) = delete;
  TConnectionGuard& operator=(const TConnectionGuard&) = delete;

  void Update(TGuardSettings settings);
  std::shared_ptr<const TGuardSettings> Settings() const;

  // A connection from address, as the listener accepted it.
  TAdmission Admit(TNetAddress address) { return Check(address, false); }
  // A connection from a trusted balancer whose header names address.
  TAdmission AdmitProxied(TNetAddress address) { return Check(address, true); }
  // A connection to the metrics listener from address: whether
  // MetricsAllowFrom lists it (AllowFrom, DenyFrom and the limits are the
  // uploads'). A refusal is told on the event log ("refused-metrics"), a
  // flood of them summarised; nothing is counted.
  bool AdmitMetrics(TNetAddress address);

  // A balancer's connection whose PROXY header was missing or wrong: told on
  // the event log, and the connection ends.
  void ReportBadProxyHeader(TNetAddress balancer, const char* what);
  // A connection to the TLS port whose handshake failed (kind: a short word
  // per reason, so that a flood of one reason gives a line a second; reason:
  // the cause in a few words, which the flood's count tells apart); or a TLS
  // handshake that came to the plain port.
  void ReportTls(TNetAddress client, const char* kind, const char* what,
                 std::string_view reason = {});

  // Connections counted now (tests, the operator).
  std::uint32_t Count() const;
  // The log refusals are told on (may be null); the server tells its own
  // failures there when it is given no other.
  TEventLog* EventLog() const { return FLog; }
  // The buckets that the connections of one client share; thread-safe.
  TClientRates& ClientRates() { return FRates; }

 private:
  friend class TAdmission;
  TAdmission Check(TNetAddress address, bool proxied);
  void Refuse(TNetAddress address, const char* kind, std::string_view reason);
  void Release(TNetAddress::TValue key);
  void Tell(TNetAddress address, const char* kind, std::string_view middle, std::string_view reason,
            std::string_view cause = {});

  struct THash {
    std::size_t operator()(TNetAddress::TValue v) const {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(v ^ (v >> 64)));
    }
  };

  TEventLog* const FLog;
  TClientRates FRates;
  mutable std::mutex FMutex;
  std::shared_ptr<const TGuardSettings> FSettings;                        // guarded by FMutex
  std::uint32_t FCount = 0;                                               // guarded by FMutex
  std::unordered_map<TNetAddress::TValue, std::uint32_t, THash> FPerKey;  // guarded by FMutex
};

}  // namespace upload
