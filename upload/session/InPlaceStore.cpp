#include "upload/session/InPlaceStore.h"

#include <cerrno>
#include <string>

#include "upload/report/UploadReport.h"
#include "upload/session/NumberedName.h"

namespace upload {

TPlacement TInPlaceStore::Begin(TFile& file, TUploadTarget& target, const TUploadStart& start) {
  const std::string_view path = target.ClientPath();
  TPlacement placed;
  if (!FFiles.FileExists(path)) {
    // A client held to its own folder finds it made by its first upload.
    if (!FFiles.MakeBase(FDisk.Durable()))
      throw TSystemError("create the client's folder " + std::string(FFiles.Base()), errno);
    try {
      file = FFiles.CreateFile(path);
    } catch (const TSystemError& error) {
      // The folder is missing because cmdMakeDir could not make it: its
      // reason (say, no permission) is the upload's.
      if (error.ErrorNumber() != ENOENT || start.FolderError == 0) throw;
      throw TSystemError("create the folder " + ClientPathText(target.ClientFolder()),
                         start.FolderError);
    }
    placed.Created = true;
    Opened(file, target);
    return placed;
  }

  TFile existing = FFiles.OpenFile(path);
  const std::uint64_t length = existing.SeekEnd();
  if (target.Announced() > length) {
    // A shorter file is continued at its end, or rewritten when asked to
    // restart, or when it cannot be the start of the upload's stream.
    const bool restart = start.Restart || (start.KindChecked && !BeginsStream(existing, target));
    if (restart) existing.Truncate();
    placed.Offset = restart ? 0 : length;
    placed.Cut = restart ? length : 0;
  } else if (!start.Keep) {
    existing.Truncate();
    placed.Cut = length;
  } else {
    existing.Close();
    placed.Created = true;
    placed.RenameNumber = CreateNumbered(file, target);
    Opened(file, target);
    return placed;
  }
  file = std::move(existing);
  Opened(file, target);
  return placed;
}

bool TInPlaceStore::BeginsStream(TFile& existing, const TUploadTarget& target) {
  if (!target.Compressed()) return true;
  char first[sizeof kZstdMagic];
  const std::size_t got = existing.ReadAt(first, sizeof first, 0);
  return MayBegin(target.Compression(), {first, got});
}

std::uint32_t TInPlaceStore::CreateNumbered(TFile& file, TUploadTarget& target) {
  const TNumberedName name =
      TNumberedName::Of(FFiles.CodePage(), target.ClientPath(), target.Name());
  // On the stack: only the keep case needs them.
  char buffer[kShortStringField];
  TUploadTarget::TClientPathBuffer sibling;
  return TakeNumberedName(name, buffer, [&](std::string_view candidate) {
    const std::string_view path = target.Sibling(candidate, sibling);
    // Created only when new: a name that another connection takes meanwhile
    // is passed over, so two uploads never share one numbered file.
    if (FFiles.FileExists(path)) return false;
    auto created = FFiles.CreateNewFile(path);
    if (!created) return false;
    file = std::move(*created);
    target.Rename(candidate);
    return true;
  });
}

std::uint64_t TInPlaceStore::Complete(const TFileCheck* check) {
  // A file that does not match its digest stays as it came, to be sent again.
  Verify(check);
  // A client that ends without waiting for rpAllReceived still gets the
  // orderly close only once the bytes are durable.
  MakeDurable();
  const std::uint64_t length = FFile->Position();
  FFile->CloseChecked();
  return length;
}

void TInPlaceStore::ReplaceWith(TTemporaryFile& temporary) {
  temporary.Publish(FTarget->HostPath().c_str(), FDisk.Durable());
  // The rename is an entry of the folder: its sync makes the new content the
  // file's for good.
  SyncTargetFolder();
}

}  // namespace upload
