#include "upload/session/UploadStore.h"

namespace upload {

void TFileStore::Opened(TFile& file, TUploadTarget& target) {
  FFile = &file;
  FTarget = &target;
  FSyncedAt = kNotSynced;
  if (FDisk.Durable()) FTicket = TFolderSync::Instance().Note(EntryFolder());
}

void TFileStore::Wrote(std::size_t) {
  if (FDisk.Durable()) FFile->WriteBehind();
}

void TFileStore::MakeDurable() {
  // Once is enough: the last chunk's reply synced what cmdEndFile closes,
  // unless bytes arrived since.
  if (!FDisk.Durable() || !FFile || !FFile->IsOpen() || FSyncedAt == FFile->Position()) return;
  FFile->DataSync();
  TFolderSync::Instance().Sync(EntryFolder(), FTicket);
  FSyncedAt = FFile->Position();
}

void TFileStore::SyncTargetFolder() {
  if (!FDisk.Durable()) return;
  // The new name is an entry of the target's folder.
  TFolderSync& folders = TFolderSync::Instance();
  const std::string_view folder = FTarget->HostFolder();
  folders.Sync(folder, folders.Note(folder));
}

void TFileStore::Close() {
  FFile = nullptr;
  FTarget = nullptr;
}

}  // namespace upload
