// An upload's part in its client's quota (ClientLedger.h): checked before its
// store places it, its chunks reserved before they are written, and what it
// does to the folder's usage told as it goes.
#include <cstring>

#include "upload/files/FolderUsage.h"
#include "upload/files/PartialStore.h"
#include "upload/session/SocketProcess.h"

namespace upload {

void TSocketProcesser::QuotaBegin() {
  FQuotaOn = false;
  FQuotaNewFile = false;
  FQuotaCounted = FQuotaReserved = FQuotaReplaced = 0;
  if (!FLedger || FTarget.Refused() || !FLedger->Counting()) return;
  const std::string_view folder = TopEntryOf(FTarget.RelativePath());
  FQuotaFolderLength = folder.copy(FQuotaFolder, sizeof FQuotaFolder);
  // The file the upload will grow: the one at the target's name, or with
  // hidden partials its staged file (the one at the name is replaced whole at
  // the completion).
  const std::optional<std::uint64_t> atName = posixfs::FileLength(FTarget.HostPath().c_str());
  std::optional<std::uint64_t> prior = atName;
  if (Root().Hidden()) {
    partials::StagedPath(Root().PartialFolder, FTarget.RelativePath(), FStagedPath);
    prior = posixfs::FileLength(FStagedPath.c_str());
    FQuotaReplaced = atName.value_or(0);
  }
  const std::uint64_t announced = FTarget.Announced();
  const bool keep = FRequest.Param3 != 0 && atName && *atName >= announced;
  if (keep) FQuotaReplaced = 0;
  // Kept beside a file at least as long: a new numbered file takes it all.
  const std::uint64_t growth = keep                            ? announced
                               : announced > prior.value_or(0) ? announced - prior.value_or(0)
                                                               : 0;
  const bool newFile = keep || (!prior && !atName);
  FLedger->CheckBegin(QuotaFolder(), growth, newFile);
  FQuotaOn = true;
  // What the placement leaves in place of the prior file, told by QuotaPlaced.
  FQuotaCounted = keep ? 0 : prior.value_or(0);
  FQuotaNewFile = newFile;
}

void TSocketProcesser::QuotaPlaced(std::uint64_t offset) {
  if (!FQuotaOn) return;
  const auto delta = static_cast<std::int64_t>(offset) - static_cast<std::int64_t>(FQuotaCounted);
  FLedger->Settle(QuotaFolder(), delta, FQuotaNewFile ? 1 : 0);
  FQuotaCounted = offset;
}

void TSocketProcesser::QuotaSettle(std::uint64_t length) {
  if (!FQuotaOn) return;
  const auto delta = static_cast<std::int64_t>(length) - static_cast<std::int64_t>(FQuotaCounted);
  if (delta != 0 || FQuotaReserved != 0) FLedger->Settle(QuotaFolder(), delta, 0, FQuotaReserved);
  FQuotaCounted = length;
  FQuotaReserved = 0;
}

}  // namespace upload
