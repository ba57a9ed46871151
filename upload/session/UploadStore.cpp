#include "upload/session/UploadStore.h"

#include <string>

#include "upload/base/Crc32c.h"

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

void TFileStore::Verify(const TFileCheck* check, TFile* file) {
  if (!check) return;
  if (check->Received != check->Expected) {
    char expected[9], received[9];
    FormatCrc32c(check->Expected, expected);
    FormatCrc32c(check->Received, received);
    throw TError(std::string("the file's CRC32C is ") + received + ", the client's " + expected,
                 TErrorKind::Damaged);
  }
  KeepDigest(file ? *file : *FFile, check->Expected);
}

void KeepDigest(TFile& file, std::uint32_t digest) {
  char text[9];
  FormatCrc32c(digest, text);
  (void)file.SetAttribute(kDigestAttribute, text);  // a file system without them keeps none
}

void TFileStore::Close() {
  FFile = nullptr;
  FTarget = nullptr;
}

}  // namespace upload
