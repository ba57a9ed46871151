// TClientLedger: what each client holds and may hold, for the quotas and the
// per-client connection cap. It keeps:
// - the policies in force (TClientPolicySource, replaced by a reload);
// - the usage of the upload root by top-level entry (FolderUsage.h): a
//   client's usage is its folder's, <root>/NAME; the anonymous client's is
//   everything outside the client folders. A client folder is the folder of a
//   name that ClientQuotaFile lists or that a client connected with since
//   the start (until then a folder of a name no one uses is the anonymous
//   client's, which is where an unnamed client's path "\NAME\..." lands);
// - the bytes reserved by uploads under way, per top-level entry;
// - each client's connections open now, and its refusals by reason.
//
// Usage is counted by a walk (Recount: the server's TUsageCounter runs it at
// the start, on SIGHUP and every few minutes) and kept current between walks
// by the uploads (Settle) and the expiry of partials. Changes made while a
// walk runs are kept aside and added to its result, so that a walk never
// loses an upload's bytes. Until the first walk ends, a check waits for it
// (up to kFirstCountWait), so that no upload is admitted on a count of zero.
//
// Checks against the limits of the folder's owner: an upload into
// <root>/alice/ meets alice's quota whoever sends it, and one to the root or
// another folder meets the anonymous client's.
//
// An upload reserves the bytes it announced when it is admitted
// (CheckBegin), and a chunk that would take it past them reserves the rest
// before it is written (Reserve), under the ledger's lock: uploads under way
// together never take a folder past its quota, and a small file takes the
// lock twice, at its start and at its end, when the reservation becomes
// usage as far as bytes were written (Settle). A compressed upload reserves its bytes as they
// travel; its inflated length replaces them at the completion, which may take
// the folder past its quota by the inflation (the next upload is refused).
//
// Owned by the service, lent to the connections, the counter and the
// telemetry. Thread-safe: an upload's check, reservation and settling take
// FMutex's shared side and move atomics (a check and its reservation in one
// compare-and-swap, so that two cannot both take the last room), so that
// uploads at once never wait for each other; what changes which folder is
// whose, a walk's result, the policies and the rows take its exclusive side.
// The seats and refusals have a mutex of their own. No lock is held while a
// file is touched. Measured (2,000 files of 4 KiB, 16 jobs, 4 cores, on
// tmpfs): 0.81 of the rate without quotas when each upload looked at its
// file's length first (a stat of the path, which 16 threads contend on in
// one folder), 1.05 now that only an upload that does not fit as a new file
// of its whole length looks (TSocketProcesser::QuotaBegin).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "upload/files/FolderUsage.h"
#include "upload/guard/ClientPolicy.h"

namespace upload {

inline constexpr std::chrono::seconds kFirstCountWait{30};

class TClientLedger;

// A connection's place among its client's connections; given back when it
// goes.
class TClientSeat {
 public:
  TClientSeat() = default;
  ~TClientSeat() { Release(); }
  TClientSeat(TClientSeat&& other) noexcept { *this = std::move(other); }
  TClientSeat& operator=(TClientSeat&& other) noexcept;
  TClientSeat(const TClientSeat&) = delete;
  TClientSeat& operator=(const TClientSeat&) = delete;
  void Release();

 private:
  friend class TClientLedger;
  TClientLedger* FLedger = nullptr;
  std::string FClient;  // "" for anonymous
};

// Why a client was refused, for upload_client_refusals_total.
enum class TClientRefusal { Quota, Files, Connections };
std::string_view ClientRefusalLabel(TClientRefusal refusal);

// One client as --clients and the metrics show it.
struct TClientRow {
  std::string Name;  // "anonymous" for the clients without one
  // Relative to the root; "" for anonymous (the root); none for a name that
  // cannot be a folder's.
  std::optional<std::string> Folder;
  TUsage Used;
  std::uint64_t Reserved = 0;  // bytes of chunks under way
  TClientPolicy Policy;
  std::uint32_t Connections = 0;
  std::uint64_t Refusals[3] = {};  // by TClientRefusal
};

class TClientLedger {
 public:
  TClientLedger() = default;
  TClientLedger(const TClientLedger&) = delete;
  TClientLedger& operator=(const TClientLedger&) = delete;

  // The policies in force; the lines' names become client folders.
  void SetPolicies(std::shared_ptr<const TClientPolicies> policies);
  std::shared_ptr<const TClientPolicies> Policies() const { return FPolicies.Current(); }
  TClientPolicySource& PolicySource() { return FPolicies; }
  // Whether any client has a quota or a file limit now: without, uploads
  // neither check nor count.
  bool Counting() const;

  // A connection of client (its name; "" for none) opens: its name becomes a
  // client folder's, and it takes a seat. Nothing, and the refusal counted,
  // when the client holds max seats already (0: no limit; the anonymous
  // client with AnonymousLimits=no has none).
  [[nodiscard]] std::optional<TClientSeat> Seat(std::string_view client, std::uint32_t max);

  // An upload into the top-level entry folder ("" for the root's own files)
  // that will grow it by growth bytes, and make a new file when newFile.
  // Throws TError of the kind OverQuota, with the quota as its limit, when
  // that would pass the owner's quota of bytes or of files; waits for the
  // first count. The refusal is counted for the owner. Admitted, its growth
  // is reserved and its new file counted at once, under the same lock, so
  // that uploads at once cannot both take the last room; returns the bytes
  // reserved (0 when nothing is counted).
  std::uint64_t CheckBegin(std::string_view folder, std::uint64_t growth, bool newFile);
  // CheckBegin without a refusal: nothing (and nothing counted) when the
  // upload does not fit, its reservation when it does; does not wait for the
  // first count (nothing fits before it unless nothing is counted).
  std::optional<std::uint64_t> TryBegin(std::string_view folder, std::uint64_t growth,
                                        bool newFile);
  // A chunk of n bytes about to be written into folder past what its upload
  // reserved: reserved too, or TError of the kind OverQuota (the limit: the
  // quota) when the owner's usage and reservations leave no room for it.
  void Reserve(std::string_view folder, std::uint64_t n);
  // What an upload into folder did: bytes more (or fewer) on disk, files
  // more (or fewer), and reserved bytes given back.
  void Settle(std::string_view folder, std::int64_t bytes, std::int64_t files,
              std::uint64_t reserved = 0);

  // A walk of the root begins: changes from now on are kept for its result.
  void BeginCount();
  // Its result: the usage from now on, with the changes made while it ran.
  void EndCount(const TRootUsage& usage);
  bool Counted() const;
  // Walks ended (tests wait for one).
  std::uint64_t Counts() const;

  // Usage of the folder's owner (tests, the window).
  TUsage UsageOf(std::string_view client) const;
  // Every client the ledger knows: those the policies name, those seen, and
  // anonymous, by name.
  std::vector<TClientRow> Rows() const;

 private:
  friend class TClientSeat;
  // What a folder, or the anonymous client's folders together, hold and
  // have reserved: atomics, which uploads move under FMutex's shared side.
  struct TCounts {
    std::atomic<std::uint64_t> Bytes{0};
    std::atomic<std::uint64_t> Files{0};
    std::atomic<std::uint64_t> Reserved{0};
  };
  // One top-level folder.
  struct TTally {
    TCounts Counts;
    // What changed while a walk ran, for its result.
    std::atomic<std::int64_t> WalkBytes{0};
    std::atomic<std::int64_t> WalkFiles{0};
    bool Known = false;  // a client's folder; written under FMutex's exclusive side
  };
  struct TClient {
    std::uint32_t Connections = 0;
    std::uint64_t Refusals[3] = {};
  };
  using TFolders =
      std::unordered_map<std::string, std::unique_ptr<TTally>, TNameHash, std::equal_to<>>;
  using TClients = std::unordered_map<std::string, TClient, TNameHash, std::equal_to<>>;

  void ReleaseSeat(const std::string& client);
  // Requires FMutex (either side): the folder's tally, or null.
  TTally* Find(std::string_view folder) const;
  // Takes FMutex's shared side in lock, with folder's tally made first when
  // there is none (under the exclusive side, for a moment).
  TTally& Hold(std::shared_lock<std::shared_mutex>& lock, std::string_view folder);
  // Requires FMutex (either side): the counts a check of folder's owner reads.
  const TCounts& OwnerCounts(const TTally& tally) const {
    return tally.Known ? tally.Counts : FAnonymous;
  }
  TCounts& OwnerCounts(TTally& tally) { return tally.Known ? tally.Counts : FAnonymous; }
  // Requires FMutex's exclusive side.
  void MakeKnown(std::string_view name);
  // Requires FMutex (either side).
  void Apply(TTally& tally, std::int64_t bytes, std::int64_t files, std::uint64_t reserved);
  void CountRefusal(std::string_view owner, TClientRefusal refusal);
  // Requires FMutex (either side): the owner's usage and reservations.
  TUsage UsageOfOwner(std::string_view owner, std::uint64_t* reserved = nullptr) const;
  // Waits for the first count; false when it did not come in time.
  bool WaitCounted();
  // CheckBegin's and TryBegin's work: nothing when it fits (and is taken),
  // otherwise why not.
  struct TRefused {
    TClientRefusal Reason;
    std::string Owner;
    std::uint64_t Limit = 0;
    std::uint64_t Taken = 0;
  };
  std::optional<TRefused> Take(std::string_view folder, std::uint64_t growth, bool newFile);

  TClientPolicySource FPolicies;
  // The shared side: the checks and the changes of uploads (atomics); the
  // exclusive side: everything else.
  mutable std::shared_mutex FMutex;
  std::shared_ptr<const TClientPolicies> FPolicy =
      std::make_shared<const TClientPolicies>();  // guarded by FMutex
  std::atomic<bool> FCounting{false};             // a quota is set; written under FMutex
  TFolders FFolders;                              // guarded by FMutex
  TCounts FAnonymous;  // the folders that are no client's, together; guarded by FMutex
  std::atomic<bool> FWalking{false};  // written under FMutex's exclusive side

  mutable std::mutex FClientsMutex;
  TClients FClients;  // guarded by FClientsMutex; "" for anonymous

  mutable std::mutex FCountedMutex;
  std::condition_variable FCountedCv;
  std::uint64_t FCounts = 0;  // guarded by FCountedMutex
  std::atomic<bool> FCountedOnce{false};
};

}  // namespace upload
