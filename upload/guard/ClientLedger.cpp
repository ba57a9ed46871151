/*
 * Keeps, for each folder below the upload root, the bytes and files it holds and the bytes
 * reserved for uploads under way, and checks growth against its owner's quota. A folder not yet
 * known as a client's counts towards the anonymous client, whose sums stand beside the folders'
 * own. Growth is reserved first, then settled into bytes held; a walk of the root replaces the
 * counts from time to time. Counters are atomics changed under the shared FMutex, while the
 * exclusive lock guards policies, ownership and the walk's start and end. Connections and refusals
 * have their own mutex, never held here together with FMutex.
 */
#include "upload/guard/ClientLedger.h"

#include <algorithm>

#include "upload/base/Error.h"
#include "upload/files/UploadTree.h"

namespace upload {

namespace {

// Stops at zero instead of wrapping to a huge count: 5 with a delta of -8 gives 0.
std::uint64_t Plus(std::uint64_t value, std::int64_t delta) {
  if (delta >= 0) return value + static_cast<std::uint64_t>(delta);
  const auto less = static_cast<std::uint64_t>(-delta);
  return value > less ? value - less : 0;
}

// value += delta, never below zero.
void AtomicPlus(std::atomic<std::uint64_t>& value, std::int64_t delta) {
  if (delta == 0) return;
  std::uint64_t old = value.load(std::memory_order_relaxed);
  // A failed exchange reloads old, so the sum is worked out again from the value another thread
  // left.
  while (!value.compare_exchange_weak(old, Plus(old, delta), std::memory_order_relaxed)) {
  }
}

// Adds n to value when limit allows it (total + n <= limit, where total is
// value with extra added): one compare-and-swap, so that two cannot both take
// the last room. False, and nothing added, when it does not.
bool TakeWithin(std::atomic<std::uint64_t>& value, std::uint64_t extra, std::uint64_t n,
                std::optional<std::uint64_t> limit) {
  std::uint64_t old = value.load(std::memory_order_relaxed);
  for (;;) {
    if (limit) {
      const std::uint64_t taken = old + extra;
      // Compares with the room left, so that a large n cannot wrap a sum. With a limit of 100 and
      // 90 taken, 10 passes and 20 does not. Once more than the limit is taken, as after a quota
      // was lowered, even n = 0 is refused.
      if (taken > *limit || n > *limit - taken) return false;
    }
    if (value.compare_exchange_weak(old, old + n, std::memory_order_relaxed)) return true;
  }
}

std::string Named(std::string_view owner) {
  return owner.empty() ? std::string(kAnonymousClient) : std::string(owner);
}

}  // namespace

std::string_view ClientRefusalLabel(TClientRefusal refusal) {
  static constexpr std::string_view kLabels[] = {"quota", "files", "connections"};
  // The enumerator's value is the index, so the labels must stay in the order of TClientRefusal.
  return kLabels[static_cast<std::size_t>(refusal)];
}

// Gives up the seat held so far, then leaves other without a ledger, so that one connection is
// never released twice.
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

// The entry stays when its last connection goes, since it also carries the client's refusals.
void TClientLedger::ReleaseSeat(const std::string& client) {
  std::lock_guard lock(FClientsMutex);
  const auto found = FClients.find(client);
  if (found != FClients.end() && found->second.Connections > 0) --found->second.Connections;
}

// The caller holds FMutex, shared or exclusive.
TClientLedger::TTally* TClientLedger::Find(std::string_view folder) const {
  const auto found = FFolders.find(folder);
  return found == FFolders.end() ? nullptr : found->second.get();
}

// Finds or adds the folder's tally and returns with lock held shared. The caller keeps that lock
// while it uses the tally, so that neither the owner nor the policy changes between its steps.
TClientLedger::TTally& TClientLedger::Hold(std::shared_lock<std::shared_mutex>& lock,
                                           std::string_view folder) {
  lock = std::shared_lock(FMutex);
  if (TTally* tally = Find(folder)) return *tally;
  // A shared lock cannot be turned into an exclusive one, so it is dropped first. Another thread
  // may add the folder in the gap, hence the second look.
  lock.unlock();
  {
    std::unique_lock exclusive(FMutex);
    if (!Find(folder)) FFolders.emplace(std::string(folder), std::make_unique<TTally>());
  }
  lock.lock();
  // Tallies are never removed while the ledger lives.
  return *Find(folder);
}

// Null stands for no policies at all. The exclusive lock lets a check under way finish with the
// policy it began with.
void TClientLedger::SetPolicies(std::shared_ptr<const TClientPolicies> policies) {
  if (!policies) policies = std::make_shared<const TClientPolicies>();
  FPolicies.Replace(policies);
  std::unique_lock lock(FMutex);
  FPolicy = policies;
  FCounting.store(policies->AnyQuota());
  // Clients with a line of their own own their folders from now on, even before they first
  // connect. The anonymous client has no such folder.
  for (const auto& [name, line] : policies->Lines())
    if (name != kAnonymousClient) MakeKnown(name);
}

bool TClientLedger::Counting() const {
  return FCounting.load(std::memory_order_relaxed);
}

// Makes the folder the client's own and moves its counts out of the anonymous sums: with 100 bytes
// there, 30 of them in this folder, 70 remain. The caller holds FMutex exclusively, as a check
// meanwhile could charge the wrong owner.
void TClientLedger::MakeKnown(std::string_view name) {
  // A name that cannot be a folder's has none (ClientFolders refuses it).
  if (name.empty() || !IsClientFolderName(name)) return;
  TTally* tally = Find(name);
  if (!tally)
    tally = FFolders.emplace(std::string(name), std::make_unique<TTally>()).first->second.get();
  // Moving the counts a second time would take other folders' bytes from the anonymous sums.
  if (tally->Known) return;
  // What it holds was the anonymous client's until now.
  AtomicPlus(FAnonymous.Bytes, -static_cast<std::int64_t>(tally->Counts.Bytes.load()));
  AtomicPlus(FAnonymous.Files, -static_cast<std::int64_t>(tally->Counts.Files.load()));
  AtomicPlus(FAnonymous.Reserved, -static_cast<std::int64_t>(tally->Counts.Reserved.load()));
  tally->Known = true;
}

// Counts a connection in, or counts a refusal and returns nothing. A max of 0 sets no limit, and
// an exempt client passes any.
std::optional<TClientSeat> TClientLedger::Seat(std::string_view client, std::uint32_t max) {
  bool exempt = false;
  {
    std::shared_lock lock(FMutex);
    const TTally* tally = Find(client);
    exempt = FPolicy->For(client).Exempt;
    if (!client.empty() && IsClientFolderName(client) && !(tally && tally->Known)) {
      // The shared lock must go before this thread asks for the exclusive one, or it would wait
      // for itself. MakeKnown looks again at what changed in between.
      lock.unlock();
      std::unique_lock exclusive(FMutex);
      MakeKnown(client);
    }
  }
  std::lock_guard lock(FClientsMutex);
  auto found = FClients.find(client);
  if (found == FClients.end()) found = FClients.emplace(std::string(client), TClient{}).first;
  // Check and increment share one hold of the mutex, so two connections cannot both take the last
  // seat.
  if (max > 0 && !exempt && found->second.Connections >= max) {
    ++found->second.Refusals[static_cast<std::size_t>(TClientRefusal::Connections)];
    return std::nullopt;
  }
  ++found->second.Connections;
  TClientSeat seat;
  seat.FLedger = this;
  seat.FClient = std::string(client);
  return seat;
}

void TClientLedger::CountRefusal(std::string_view owner, TClientRefusal refusal) {
  std::lock_guard lock(FClientsMutex);
  auto found = FClients.find(owner);
  if (found == FClients.end()) found = FClients.emplace(std::string(owner), TClient{}).first;
  ++found->second.Refusals[static_cast<std::size_t>(refusal)];
}

bool TClientLedger::WaitCounted() {
  std::unique_lock lock(FCountedMutex);
  // Returns at once when a count has finished already, and false when none does within
  // kFirstCountWait.
  return FCountedCv.wait_for(lock, kFirstCountWait, [this] { return FCounts > 0; });
}

// Reserves growth and, for a new file, one file, against the owner's limits; returns the refusal,
// or nothing once all is taken. With a quota of 100, 60 bytes held and 30 reserved, a growth of 20
// is refused.
std::optional<TClientLedger::TRefused> TClientLedger::Take(std::string_view folder,
                                                           std::uint64_t growth, bool newFile) {
  std::shared_lock<std::shared_mutex> lock;
  TTally& tally = Hold(lock, folder);
  const std::string_view owner = tally.Known ? folder : std::string_view{};
  const TClientPolicy policy = FPolicy->For(owner);
  TCounts& counts = OwnerCounts(tally);
  const auto limit = [&](const std::optional<std::uint64_t>& set) {
    // An exempt owner has no limit but is counted all the same.
    return policy.Exempt ? std::nullopt : set;
  };
  // A refusal comes only from a limit that is set, so policy.Quota has a value in the result.
  if (!TakeWithin(counts.Reserved, counts.Bytes.load(std::memory_order_relaxed), growth,
                  limit(policy.Quota)))
    return TRefused{TClientRefusal::Quota, std::string(owner), *policy.Quota,
                    counts.Bytes.load() + counts.Reserved.load()};
  if (newFile && !TakeWithin(counts.Files, 0, 1, limit(policy.Files))) {
    // The growth was reserved just above; kept, it would use up quota for an upload that never
    // starts.
    AtomicPlus(counts.Reserved, -static_cast<std::int64_t>(growth));
    return TRefused{TClientRefusal::Files, std::string(owner), *policy.Files, counts.Files.load()};
  }
  // The owner's counts are taken; the folder's own follow (they are the
  // same for a client's folder).
  if (!tally.Known) {
    // The folder's own share is kept too, so that MakeKnown can move it if the folder becomes a
    // client's.
    tally.Counts.Reserved.fetch_add(growth, std::memory_order_relaxed);
    if (newFile) tally.Counts.Files.fetch_add(1, std::memory_order_relaxed);
  }
  // EndCount overwrites Files with what the walk saw plus this delta, so a file taken during the
  // walk must be in it.
  if (newFile && FWalking.load(std::memory_order_relaxed))
    tally.WalkFiles.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

// The way that never waits for the first count or throws over a quota. Nothing means that no room
// was taken, and the refusal is not counted; CheckBegin waits, counts it and gives the reason.
// Otherwise the result is the reservation made, 0 while nothing is counted.
std::optional<std::uint64_t> TClientLedger::TryBegin(std::string_view folder, std::uint64_t growth,
                                                     bool newFile) {
  if (!Counting()) return 0;
  if (!FCountedOnce.load(std::memory_order_acquire)) return std::nullopt;
  if (Take(folder, growth, newFile)) return std::nullopt;
  return growth;
}

std::uint64_t TClientLedger::CheckBegin(std::string_view folder, std::uint64_t growth,
                                        bool newFile) {
  if (!Counting()) return 0;
  if (!WaitCounted())
    throw TError("the upload root's usage is still being counted: the quotas cannot be checked");
  const auto refused = Take(folder, growth, newFile);
  if (!refused) return growth;
  // Take has let go of FMutex by now, so the clients' mutex is taken alone.
  CountRefusal(refused->Owner, refused->Reason);
  if (refused->Reason == TClientRefusal::Files)
    throw TError("a new file would take " + Named(refused->Owner) + " past its quota of " +
                     std::to_string(refused->Limit) + " files",
                 TErrorKind::OverQuota, refused->Limit);
  throw TError("the upload of " + std::to_string(growth) + " more bytes would take " +
                   Named(refused->Owner) + " past its quota (" + std::to_string(refused->Limit) +
                   " bytes, " + std::to_string(refused->Taken) + " taken)",
               TErrorKind::OverQuota, refused->Limit);
}

// Adds n bytes to the reservation of an upload, or throws with nothing added.
void TClientLedger::Reserve(std::string_view folder, std::uint64_t n) {
  if (!Counting() || n == 0) return;
  std::shared_lock<std::shared_mutex> lock;
  TTally& tally = Hold(lock, folder);
  const std::string_view owner = tally.Known ? folder : std::string_view{};
  const TClientPolicy policy = FPolicy->For(owner);
  TCounts& counts = OwnerCounts(tally);
  if (!TakeWithin(counts.Reserved, counts.Bytes.load(std::memory_order_relaxed), n,
                  policy.Exempt ? std::nullopt : policy.Quota)) {
    const std::uint64_t quota = *policy.Quota;
    // The quota is copied out and owner refers to the caller's folder name, so both outlive the
    // lock.
    lock.unlock();
    CountRefusal(owner, TClientRefusal::Quota);
    throw TError("writing " + std::to_string(n) + " bytes would take " + Named(owner) +
                     " past its quota (" + std::to_string(quota) + " bytes)",
                 TErrorKind::OverQuota, quota);
  }
  if (!tally.Known) tally.Counts.Reserved.fetch_add(n, std::memory_order_relaxed);
}

void TClientLedger::Settle(std::string_view folder, std::int64_t bytes, std::int64_t files,
                           std::uint64_t reserved) {
  // With counting switched off the changes are dropped, but a reservation made while it was on is
  // still given back.
  if (!Counting()) bytes = files = 0;
  if (bytes == 0 && files == 0 && reserved == 0) return;
  std::shared_lock<std::shared_mutex> lock;
  Apply(Hold(lock, folder), bytes, files, reserved);
}

void TClientLedger::Apply(TTally& tally, std::int64_t bytes, std::int64_t files,
                          std::uint64_t reserved) {
  // Bytes first, then the reservation given back: a check meanwhile sees
  // more taken, never less.
  const auto move = [&](TCounts& counts) {
    // With 60 bytes held and 20 reserved, settling 20 shows totals of 80, 100 and 80. The other
    // order would show 60 in between.
    AtomicPlus(counts.Bytes, bytes);
    AtomicPlus(counts.Files, files);
    AtomicPlus(counts.Reserved, -static_cast<std::int64_t>(reserved));
  };
  move(tally.Counts);
  if (!tally.Known) move(FAnonymous);
  if (FWalking.load(std::memory_order_relaxed)) {
    // The delta is signed, as a folder may lose bytes or files during the walk.
    tally.WalkBytes.fetch_add(bytes, std::memory_order_relaxed);
    tally.WalkFiles.fetch_add(files, std::memory_order_relaxed);
  }
}

// Comes before the walk reads anything. Under the exclusive lock no change is half applied when
// the deltas start from zero.
void TClientLedger::BeginCount() {
  std::unique_lock lock(FMutex);
  for (auto& [name, tally] : FFolders) {
    tally->WalkBytes.store(0);
    tally->WalkFiles.store(0);
  }
  FWalking.store(true);
}

// Takes the walk's result as the new counts: 500 bytes seen and 40 added meanwhile give 540. The
// anonymous sums are built anew from the folders that are no client's.
void TClientLedger::EndCount(const TRootUsage& usage) {
  {
    std::unique_lock lock(FMutex);
    for (const auto& [name, used] : usage.Top)
      if (!Find(name)) FFolders.emplace(name, std::make_unique<TTally>());
    std::uint64_t bytes = 0, files = 0, reserved = 0;
    for (auto& [name, tally] : FFolders) {
      const auto walked = usage.Top.find(name);
      // A folder the walk did not find keeps its tally, with only the changes made meanwhile.
      const TUsage used = walked == usage.Top.end() ? TUsage{} : walked->second;
      // What uploads changed while the walk ran is added to what it saw;
      // reservations belong to the chunks under way, which it knows nothing of.
      tally->Counts.Bytes.store(Plus(used.Bytes, tally->WalkBytes.load()));
      tally->Counts.Files.store(Plus(used.Files, tally->WalkFiles.load()));
      tally->WalkBytes.store(0);
      tally->WalkFiles.store(0);
      if (tally->Known) continue;
      bytes += tally->Counts.Bytes.load();
      files += tally->Counts.Files.load();
      reserved += tally->Counts.Reserved.load();
    }
    FAnonymous.Bytes.store(bytes);
    FAnonymous.Files.store(files);
    FAnonymous.Reserved.store(reserved);
    // Cleared under the same lock that stored the counts, so a change lands either in the delta or
    // on the new counts.
    FWalking.store(false);
  }
  std::lock_guard counted(FCountedMutex);
  ++FCounts;
  // Pairs with the acquire in TryBegin, which thereby sees the finished counts without taking a
  // mutex.
  FCountedOnce.store(true, std::memory_order_release);
  FCountedCv.notify_all();
}

bool TClientLedger::Counted() const {
  std::lock_guard lock(FCountedMutex);
  return FCounts > 0;
}

std::uint64_t TClientLedger::Counts() const {
  std::lock_guard lock(FCountedMutex);
  return FCounts;
}

// The caller holds FMutex. An owner without a known folder gets zeros, and reserved is left
// untouched.
TUsage TClientLedger::UsageOfOwner(std::string_view owner, std::uint64_t* reserved) const {
  const TTally* tally = owner.empty() ? nullptr : Find(owner);
  const TCounts* counts = owner.empty()           ? &FAnonymous
                          : tally && tally->Known ? &tally->Counts
                                                  : nullptr;
  if (!counts) return {};
  if (reserved) *reserved = counts->Reserved.load();
  return {counts->Bytes.load(), counts->Files.load()};
}

TUsage TClientLedger::UsageOf(std::string_view client) const {
  std::shared_lock lock(FMutex);
  const bool anonymous = client.empty() || client == kAnonymousClient;
  return UsageOfOwner(anonymous ? std::string_view{} : client);
}

// Gathers names under each mutex in turn, so the rows may mix moments a little apart.
std::vector<TClientRow> TClientLedger::Rows() const {
  std::vector<std::string> names;
  std::vector<TClientRow> rows;
  {
    std::shared_lock lock(FMutex);
    for (const auto& [name, tally] : FFolders)
      if (tally->Known) names.push_back(name);
  }
  std::unordered_map<std::string, TClient> clients;
  {
    std::lock_guard lock(FClientsMutex);
    for (const auto& [name, client] : FClients) clients.emplace(name, client);
  }
  // Adds clients that have connected or been refused but have no known folder.
  for (const auto& [name, client] : clients)
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  std::sort(names.begin(), names.end());
  // Put in after the sort, so that the anonymous client's row comes first.
  names.insert(names.begin(), std::string());
  std::shared_lock lock(FMutex);
  rows.reserve(names.size());
  for (const std::string& name : names) {
    TClientRow row;
    row.Name = Named(name);
    const TTally* tally = name.empty() ? nullptr : Find(name);
    // The folder is set for the anonymous client, as the empty name, and for known clients; others
    // keep the row's default.
    if (name.empty() || (tally && tally->Known)) row.Folder = name;
    row.Used = UsageOfOwner(name, &row.Reserved);
    row.Policy = FPolicy->For(name);
    if (const auto found = clients.find(name); found != clients.end()) {
      row.Connections = found->second.Connections;
      std::copy(std::begin(found->second.Refusals), std::end(found->second.Refusals), row.Refusals);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace upload
