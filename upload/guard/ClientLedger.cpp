#include "upload/guard/ClientLedger.h"

#include <algorithm>

#include "upload/base/Error.h"
#include "upload/files/UploadTree.h"

namespace upload {

namespace {

std::uint64_t Plus(std::uint64_t value, std::int64_t delta) {
  if (delta >= 0) return value + static_cast<std::uint64_t>(delta);
  const auto less = static_cast<std::uint64_t>(-delta);
  return value > less ? value - less : 0;
}

std::string Named(std::string_view owner) {
  return owner.empty() ? std::string(kAnonymousClient) : std::string(owner);
}

}  // namespace

std::string_view ClientRefusalLabel(TClientRefusal refusal) {
  static constexpr std::string_view kLabels[] = {"quota", "files", "connections"};
  return kLabels[static_cast<std::size_t>(refusal)];
}

TClientSeat& TClientSeat::operator=(TClientSeat&& other) noexcept {
  if (this != &other) {
    Release();
    FLedger = other.FLedger;
    FClient = std::move(other.FClient);
    other.FLedger = nullptr;
  }
  return *this;
}

void TClientSeat::Release() {
  if (!FLedger) return;
  FLedger->ReleaseSeat(FClient);
  FLedger = nullptr;
}

void TClientLedger::ReleaseSeat(const std::string& client) {
  std::lock_guard lock(FMutex);
  const auto found = FClients.find(client);
  if (found != FClients.end() && found->second.Connections > 0) --found->second.Connections;
}

void TClientLedger::SetPolicies(std::shared_ptr<const TClientPolicies> policies) {
  if (!policies) policies = std::make_shared<const TClientPolicies>();
  FPolicies.Replace(policies);
  std::lock_guard lock(FMutex);
  FPolicy = policies;
  FCounting = policies->AnyQuota();
  for (const auto& [name, line] : policies->Lines())
    if (name != kAnonymousClient) MakeKnown(name);
}

bool TClientLedger::Counting() const {
  std::lock_guard lock(FMutex);
  return FCounting;
}

void TClientLedger::MakeKnown(std::string_view name) {
  // A name that cannot be a folder's has none (ClientFolders refuses it).
  if (name.empty() || !IsClientFolderName(name) || FKnown.contains(name)) return;
  FKnown.emplace(name);
  if (const auto found = FFolders.find(name); found != FFolders.end()) {
    FKnownTotal.Used += found->second.Used;
    FKnownTotal.Reserved += found->second.Reserved;
  }
}

std::optional<TClientSeat> TClientLedger::Seat(std::string_view client, std::uint32_t max) {
  std::lock_guard lock(FMutex);
  MakeKnown(client);
  auto found = FClients.find(client);
  if (found == FClients.end()) found = FClients.emplace(std::string(client), TClient{}).first;
  if (max > 0 && !FPolicy->For(client).Exempt && found->second.Connections >= max) {
    ++found->second.Refusals[static_cast<std::size_t>(TClientRefusal::Connections)];
    return std::nullopt;
  }
  ++found->second.Connections;
  TClientSeat seat;
  seat.FLedger = this;
  seat.FClient = std::string(client);
  return seat;
}

std::string_view TClientLedger::OwnerOf(std::string_view folder) const {
  const auto known = FKnown.find(folder);
  return known == FKnown.end() ? std::string_view{} : std::string_view(*known);
}

TClientLedger::TTally TClientLedger::OwnerTally(std::string_view owner) const {
  if (!owner.empty()) {
    const auto found = FFolders.find(owner);
    return found == FFolders.end() ? TTally{} : found->second;
  }
  TTally rest;
  rest.Used.Bytes = Plus(FTotal.Used.Bytes, -static_cast<std::int64_t>(FKnownTotal.Used.Bytes));
  rest.Used.Files = Plus(FTotal.Used.Files, -static_cast<std::int64_t>(FKnownTotal.Used.Files));
  rest.Reserved = Plus(FTotal.Reserved, -static_cast<std::int64_t>(FKnownTotal.Reserved));
  return rest;
}

void TClientLedger::CountRefusal(std::string_view owner, TClientRefusal refusal) {
  auto found = FClients.find(owner);
  if (found == FClients.end()) found = FClients.emplace(std::string(owner), TClient{}).first;
  ++found->second.Refusals[static_cast<std::size_t>(refusal)];
}

bool TClientLedger::WaitCounted(std::unique_lock<std::mutex>& lock) {
  return FCountedCv.wait_for(lock, kFirstCountWait, [this] { return FCounts > 0; });
}

void TClientLedger::CheckBegin(std::string_view folder, std::uint64_t growth, bool newFile) {
  std::unique_lock lock(FMutex);
  if (!FCounting) return;
  if (!WaitCounted(lock))
    throw TError("the upload root's usage is still being counted: the quotas cannot be checked");
  const std::string_view owner = OwnerOf(folder);
  const TClientPolicy policy = FPolicy->For(owner);
  if (policy.Exempt) return;
  const TTally tally = OwnerTally(owner);
  const std::uint64_t taken = tally.Used.Bytes + tally.Reserved;
  if (policy.Quota && (taken > *policy.Quota || growth > *policy.Quota - taken)) {
    CountRefusal(owner, TClientRefusal::Quota);
    throw TError("the upload of " + std::to_string(growth) + " more bytes would take " +
                     Named(owner) + " past its quota (" + std::to_string(*policy.Quota) +
                     " bytes, " + std::to_string(taken) + " taken)",
                 TErrorKind::OverQuota, *policy.Quota);
  }
  if (newFile && policy.Files && tally.Used.Files >= *policy.Files) {
    CountRefusal(owner, TClientRefusal::Files);
    throw TError("a new file would take " + Named(owner) + " past its quota of " +
                     std::to_string(*policy.Files) + " files",
                 TErrorKind::OverQuota, *policy.Files);
  }
}

void TClientLedger::Reserve(std::string_view folder, std::uint64_t n) {
  std::lock_guard lock(FMutex);
  if (!FCounting) return;
  const std::string_view owner = OwnerOf(folder);
  const TClientPolicy policy = FPolicy->For(owner);
  if (!policy.Exempt && policy.Quota) {
    const TTally tally = OwnerTally(owner);
    const std::uint64_t taken = tally.Used.Bytes + tally.Reserved;
    if (taken > *policy.Quota || n > *policy.Quota - taken) {
      CountRefusal(owner, TClientRefusal::Quota);
      throw TError("writing " + std::to_string(n) + " bytes would take " + Named(owner) +
                       " past its quota (" + std::to_string(*policy.Quota) + " bytes)",
                   TErrorKind::OverQuota, *policy.Quota);
    }
  }
  Apply(folder, 0, 0, 0);
  auto& tally = FFolders.find(folder)->second;
  tally.Reserved += n;
  FTotal.Reserved += n;
  if (FKnown.contains(folder)) FKnownTotal.Reserved += n;
}

void TClientLedger::Settle(std::string_view folder, std::int64_t bytes, std::int64_t files,
                           std::uint64_t reserved) {
  std::lock_guard lock(FMutex);
  if (!FCounting) {
    bytes = files = 0;
    if (reserved == 0) return;
  }
  Apply(folder, bytes, files, reserved);
}

void TClientLedger::Apply(std::string_view folder, std::int64_t bytes, std::int64_t files,
                          std::uint64_t reserved) {
  auto found = FFolders.find(folder);
  if (found == FFolders.end()) found = FFolders.emplace(std::string(folder), TTally{}).first;
  TTally& tally = found->second;
  const bool known = FKnown.contains(folder);
  // What the tallies can give back: never below zero.
  const std::uint64_t back = std::min(reserved, tally.Reserved);
  const auto move = [&](TTally& t) {
    t.Used.Bytes = Plus(t.Used.Bytes, bytes);
    t.Used.Files = Plus(t.Used.Files, files);
    t.Reserved = Plus(t.Reserved, -static_cast<std::int64_t>(back));
  };
  move(tally);
  move(FTotal);
  if (known) move(FKnownTotal);
  if (FWalking && (bytes != 0 || files != 0)) {
    auto& change = FDuringWalk[std::string(folder)];
    change.Bytes += bytes;
    change.Files += files;
  }
}

void TClientLedger::BeginCount() {
  std::lock_guard lock(FMutex);
  FWalking = true;
  FDuringWalk.clear();
}

void TClientLedger::EndCount(const TRootUsage& usage) {
  std::lock_guard lock(FMutex);
  TFolders folders;
  for (const auto& [name, used] : usage.Top) folders[name].Used = used;
  for (const auto& [name, change] : FDuringWalk) {
    TUsage& used = folders[name].Used;
    used.Bytes = Plus(used.Bytes, change.Bytes);
    used.Files = Plus(used.Files, change.Files);
  }
  // Reservations belong to the chunks under way, which the walk knows nothing of.
  for (const auto& [name, tally] : FFolders)
    if (tally.Reserved > 0) folders[name].Reserved = tally.Reserved;
  FFolders = std::move(folders);
  FTotal = {};
  FKnownTotal = {};
  for (const auto& [name, tally] : FFolders) {
    FTotal.Used += tally.Used;
    FTotal.Reserved += tally.Reserved;
    if (FKnown.contains(name)) {
      FKnownTotal.Used += tally.Used;
      FKnownTotal.Reserved += tally.Reserved;
    }
  }
  FWalking = false;
  FDuringWalk.clear();
  ++FCounts;
  FCountedCv.notify_all();
}

bool TClientLedger::Counted() const {
  std::lock_guard lock(FMutex);
  return FCounts > 0;
}

std::uint64_t TClientLedger::Counts() const {
  std::lock_guard lock(FMutex);
  return FCounts;
}

TUsage TClientLedger::UsageOf(std::string_view client) const {
  std::lock_guard lock(FMutex);
  const bool anonymous = client.empty() || client == kAnonymousClient;
  return OwnerTally(anonymous ? std::string_view{} : client).Used;
}

std::vector<TClientRow> TClientLedger::Rows() const {
  std::lock_guard lock(FMutex);
  std::vector<std::string> names(FKnown.begin(), FKnown.end());
  for (const auto& [name, client] : FClients)
    if (!name.empty() && !FKnown.contains(name)) names.push_back(name);
  std::sort(names.begin(), names.end());
  names.insert(names.begin(), std::string());
  std::vector<TClientRow> rows;
  rows.reserve(names.size());
  for (const std::string& name : names) {
    TClientRow row;
    row.Name = Named(name);
    if (name.empty() || FKnown.contains(name)) row.Folder = name;
    const TTally tally = OwnerTally(name);
    row.Used = tally.Used;
    row.Reserved = tally.Reserved;
    row.Policy = FPolicy->For(name);
    if (const auto found = FClients.find(name); found != FClients.end()) {
      row.Connections = found->second.Connections;
      std::copy(std::begin(found->second.Refusals), std::end(found->second.Refusals), row.Refusals);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace upload
