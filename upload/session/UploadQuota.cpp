// An upload's part in its client's quota (ClientLedger.h): checked before its
// store places it, with its announced growth reserved; what its placement cut
// or made told; a chunk past the reservation reserved before it is written;
// and what it leaves on disk settled at its end (and every
// kQuotaSettleBytes of a long one).
#include <algorithm>
#include <cstring>

#include "upload/files/FolderUsage.h"
#include "upload/files/PartialStore.h"
#include "upload/session/SocketProcess.h"

namespace upload {

void TSocketProcesser::QuotaBegin() {
  FQuotaOn = FQuotaNewFile = false;
  FQuotaCounted = FQuotaReserved = FQuotaReplaced = FQuotaCovered = 0;
  if (!FLedger || FTarget.Refused() || !FLedger->Counting()) return;
  const std::string_view folder = TopEntryOf(FTarget.RelativePath());
  FQuotaFolderLength = folder.copy(FQuotaFolder, sizeof FQuotaFolder);
  const std::uint64_t announced = FTarget.Announced();
  // The most it can take first, a new file of its whole length, which looks
  // at no file; only an upload that does not fit so is looked at closely.
  if (const auto reserved = FLedger->TryBegin(QuotaFolder(), announced, true)) {
    FQuotaReserved = *reserved;
    FQuotaNewFile = true;
    FQuotaOn = true;
    return;
  }
  // The file it will grow: the one at the target's name, or with hidden
  // partials its staged file (the one at the name is replaced whole at the
  // completion). A continuation needs only what it adds; a file kept beside
  // a longer one all of its own.
  const std::optional<std::uint64_t> atName = posixfs::FileLength(FTarget.HostPath().c_str());
  std::optional<std::uint64_t> prior = atName;
  if (Root().Hidden()) {
    partials::StagedPath(Root().PartialFolder, FTarget.RelativePath(), FStagedPath);
    prior = posixfs::FileLength(FStagedPath.c_str());
  }
  const bool keep = FRequest.Param3 != 0 && atName && *atName >= announced;
  const std::uint64_t have = keep ? 0 : prior.value_or(0);
  const std::uint64_t growth = announced > have ? announced - have : 0;
  const bool newFile = keep || (!prior && !atName);
  FQuotaReserved = FLedger->CheckBegin(QuotaFolder(), growth, newFile);
  FQuotaNewFile = newFile;
  FQuotaOn = true;
}

void TSocketProcesser::QuotaPlaced(const TPlacement& placed) {
  if (!FQuotaOn) return;
  // What the upload file held is in the usage already: the placement kept
  // Offset bytes of it and cut the rest. A new file counts where the name
  // had none (with hidden partials, the file the staged one will become).
  const bool created = placed.Created && !(Root().Hidden() && placed.AtName);
  const std::int64_t files = (created ? 1 : 0) - (FQuotaNewFile ? 1 : 0);
  const std::uint64_t announced = FTarget.Announced();
  const std::uint64_t need = announced > placed.Offset ? announced - placed.Offset : 0;
  const std::uint64_t back = FQuotaReserved > need ? FQuotaReserved - need : 0;
  FQuotaReserved -= back;
  FQuotaCounted = placed.Offset;
  FQuotaCovered = placed.Offset + FQuotaReserved;
  FQuotaReplaced = Root().Hidden() ? placed.AtName.value_or(0) : 0;
  FQuotaNewFile = false;
  if (placed.Cut != 0 || files != 0 || back != 0)
    FLedger->Settle(QuotaFolder(), -static_cast<std::int64_t>(placed.Cut), files, back);
}

void TSocketProcesser::QuotaReserve(std::uint64_t n) {
  if (!FQuotaOn) return;
  // A long upload's bytes become usage every kQuotaSettleBytes, so that the
  // usage shown stays near what is on disk.
  if (FPosition > FQuotaCounted && FPosition - FQuotaCounted >= kQuotaSettleBytes) {
    const std::uint64_t written = FPosition - FQuotaCounted;
    const std::uint64_t back = std::min(written, FQuotaReserved);
    FLedger->Settle(QuotaFolder(), static_cast<std::int64_t>(written), 0, back);
    FQuotaReserved -= back;
    FQuotaCounted = FPosition;
  }
  // Within what the admission reserved: nothing to take.
  if (FPosition + n <= FQuotaCovered) return;
  const std::uint64_t more = FPosition + n - std::max(FPosition, FQuotaCovered);
  FLedger->Reserve(QuotaFolder(), more);
  FQuotaReserved += more;
  FQuotaCovered = FPosition + n;
}

void TSocketProcesser::QuotaSettle(std::uint64_t length, std::uint64_t replaced) {
  if (!FQuotaOn) return;
  const auto delta =
      static_cast<std::int64_t>(length) - static_cast<std::int64_t>(FQuotaCounted + replaced);
  // A new file that its placement never made is not there.
  const std::int64_t files = FQuotaNewFile ? -1 : 0;
  if (delta != 0 || FQuotaReserved != 0 || files != 0)
    FLedger->Settle(QuotaFolder(), delta, files, FQuotaReserved);
  FQuotaCounted = length;
  FQuotaReserved = 0;
  FQuotaNewFile = false;
}

}  // namespace upload
