// The limits of each client by its name: ClientQuota for every client, the
// lines of ClientQuotaFile over it for the clients they name, and whether
// clients without a name (the one client "anonymous") are held to them
// (AnonymousLimits). A client is named by its certificate; the name "" and
// the name kAnonymousClient both look up the clients without one.
//
//   ClientQuota=20G, 100000 files     every client's folder: 20 GiB, 100,000 files
//   alice 100G                        a line of ClientQuotaFile: alice's quota
//   bob 1G, 1000 files, rate 2M       bob's quota, files and rate (bytes per second)
//   anonymous 10G                     the clients without a name
//   carol unlimited                   no quota nor file limit for carol
//
// A field a line does not set is ClientQuota's; a rate that no line sets is
// nothing here (the pacing then applies ClientMaxRate to every client). The
// file is parsed by config/QuotaFile.h; a name there is a client folder's
// name (IsClientFolderName) or "anonymous", so a name from a certificate that
// is no folder name finds no line, and nothing a client is named can reach
// another line.
//
// TClientPolicies is built by the thread that reads the settings and shared
// read-only (any thread). TClientPolicySource holds the ones in force,
// replaced by a reload (SIGHUP); thread-safe: Current() takes a snapshot that
// stays whole while its holder uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace upload {

inline constexpr std::string_view kAnonymousClient = "anonymous";

// One client's limits; an empty field is no limit.
struct TClientPolicy {
  std::optional<std::uint64_t> Quota;  // bytes its folder may hold
  std::optional<std::uint64_t> Files;  // files its folder may hold (folders do not count)
  std::optional<std::uint64_t> Rate;   // bytes per second over all its connections
  // No limit of a client applies to it at all (the anonymous client with
  // AnonymousLimits=no): neither these nor ClientMaxRate nor
  // MaxConnectionsPerClient.
  bool Exempt = false;
  bool operator==(const TClientPolicy&) const = default;
};

// A hash of names that looks up a std::string_view without making a string.
struct TNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>()(name);
  }
};

class TClientPolicies {
 public:
  using TLines = std::unordered_map<std::string, TClientPolicy, TNameHash, std::equal_to<>>;

  TClientPolicies() = default;
  // defaults: ClientQuota's (no rate); lines: by client name, "anonymous" for
  // the clients without one; anonymousLimited: AnonymousLimits.
  TClientPolicies(TClientPolicy defaults, TLines lines, bool anonymousLimited = true)
      : FDefaults(defaults), FLines(std::move(lines)), FAnonymousLimited(anonymousLimited) {}

  // The limits of the client named name ("" or "anonymous": the clients
  // without a name): its line's fields over ClientQuota's.
  TClientPolicy For(std::string_view name) const {
    const bool anonymous = name.empty() || name == kAnonymousClient;
    if (anonymous && !FAnonymousLimited) {
      TClientPolicy exempt;
      exempt.Exempt = true;
      return exempt;
    }
    TClientPolicy policy = FDefaults;
    const auto line = FLines.find(anonymous ? kAnonymousClient : name);
    if (line == FLines.end()) return policy;
    if (line->second.Quota) policy.Quota = line->second.Quota;
    if (line->second.Files) policy.Files = line->second.Files;
    if (line->second.Rate) policy.Rate = line->second.Rate;
    return policy;
  }
  const TClientPolicy& Defaults() const { return FDefaults; }
  const TLines& Lines() const { return FLines; }
  bool AnonymousLimited() const { return FAnonymousLimited; }
  // Whether any client may have a quota or a file limit: without, usage is
  // not counted.
  bool AnyQuota() const {
    if (FDefaults.Quota || FDefaults.Files) return true;
    for (const auto& [name, line] : FLines)
      if (line.Quota || line.Files) return true;
    return false;
  }

 private:
  TClientPolicy FDefaults;
  TLines FLines;
  bool FAnonymousLimited = true;
};

// "unlimited" in a line: its quota and file limit are none, whatever
// ClientQuota says. Kept as the largest value, so that For() reads it as set.
inline constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};

class TClientPolicySource {
 public:
  TClientPolicySource() : FCurrent(std::make_shared<const TClientPolicies>()) {}
  std::shared_ptr<const TClientPolicies> Current() const {
    std::lock_guard lock(FMutex);
    return FCurrent;
  }
  void Replace(std::shared_ptr<const TClientPolicies> policies) {
    if (!policies) policies = std::make_shared<const TClientPolicies>();
    std::lock_guard lock(FMutex);
    FCurrent = std::move(policies);
  }

 private:
  mutable std::mutex FMutex;
  std::shared_ptr<const TClientPolicies> FCurrent;  // guarded by FMutex; never null
};

}  // namespace upload
