#include "upload/session/StagedStore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "upload/report/UploadReport.h"
#include "upload/session/NumberedName.h"

namespace upload {

namespace {
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

TStagedStore::TStagedStore(TUploadTree& files, TDiskGuard& disk, char* record)
    : TFileStore(files, disk), FRecord(record) {
  // Only a root with hidden partials uses this store: a connection to another
  // root reserves nothing for it.
  const TUploadRoot& root = files.Root();
  if (!root.Hidden()) return;
  const std::size_t staged = partials::StagedPathCapacity(root.PartialFolder);
  FStagedPath.reserve(staged);
  // It also holds the target's folder as Begin looks at it.
  FRecordPath.reserve(std::max(staged, HostPathCapacity(root)));
}

TPlacement TStagedStore::Begin(TFile& file, TUploadTarget& target, const TUploadStart& start) {
  FRecordOnDisk = FRecordDue = FPublished = false;
  FClient = start.Client;
  FClientName = start.ClientName;
  FDigestFollows = start.DigestFollows;
  const std::string& host = target.HostPath();
  if (target.Refused()) throw TRefusedName("refused file name");
  // A client held to its own folder finds it made by its first upload.
  if (!FFiles.MakeBase(FDisk.Durable()))
    throw TSystemError("create the client's folder " + std::string(FFiles.Base()), errno);
  // The target's folder is looked at now rather than at the end: a missing
  // folder, or a folder at the target's name, fails the upload before it runs.
  FRecordPath.assign(target.HostFolder());
  if (!posixfs::IsDirectory(FRecordPath.c_str())) {
    if (start.FolderError != 0)
      throw TSystemError("create the folder " + ClientPathText(target.ClientFolder()),
                         start.FolderError);
    throw TSystemError("create " + host, ENOENT);
  }
  if (posixfs::IsDirectory(host.c_str())) throw TSystemError("create " + host, EISDIR);

  partials::StagedPath(FFiles.Root().PartialFolder, target.RelativePath(), FStagedPath);
  partials::RecordPath(FStagedPath, FRecordPath);
  TPlacement placed;
  std::optional<TFile> staged = posixfs::OpenExclusiveExisting(FStagedPath.c_str());
  if (staged) {
    const std::uint64_t length = staged->SeekEnd();
    TPartialRecordView record;
    // Only the same file's partial is continued: a record that announced
    // another length or compression, or none, was another upload's.
    const bool same = partials::ReadRecord(FRecordPath.c_str(), FRecord, record) &&
                      record.Target == target.RelativePath() &&
                      record.Announced == target.Announced() &&
                      record.Compressed == target.Compression();
    if (same && target.Announced() > length) {
      if (start.Restart) staged->Truncate();
      FStarted = start.Restart ? Now() : record.Started;
      file = std::move(*staged);
      placed.Offset = start.Restart ? 0 : length;
      placed.Cut = start.Restart ? length : 0;
      placed.AtName = posixfs::FileLength(host.c_str());
      FRecordOnDisk = FRecordDue = true;
      Opened(file, target);
      return placed;
    }
  }

  const auto existing = posixfs::FileLength(host.c_str());
  if (start.Keep && existing && *existing >= target.Announced()) {
    if (staged) {
      // Removed while it is held: it was no partial of this upload.
      placed.Cut = staged->SeekEnd();
      posixfs::RemoveFile(FRecordPath.c_str());
      posixfs::RemoveFile(FStagedPath.c_str());
      staged.reset();
    }
    placed.Created = true;
    placed.RenameNumber = CreateNumbered(file, target);
    Opened(file, target);
    return placed;
  }
  // A new staged file; one that another connection makes meanwhile is taken
  // over once it is let go, or refused as in use while it is held. An older
  // upload's staged file is cut, and its record replaced with this one's; a
  // new one has none.
  FRecordOnDisk = staged.has_value();
  for (int attempt = 0; !staged && attempt < 8; ++attempt) {
    staged = posixfs::CreateNewExclusive(FStagedPath.c_str());
    if (!staged) {
      staged = posixfs::OpenExclusiveExisting(FStagedPath.c_str());
      FRecordOnDisk = staged.has_value();
    }
  }
  if (!staged) throw TError("the file is in use: " + FStagedPath, TErrorKind::InUse);
  placed.Created = !FRecordOnDisk;
  placed.AtName = existing;
  if (FRecordOnDisk) {
    placed.Cut = staged->SeekEnd();
    if (placed.Cut > 0) staged->Truncate();
  }
  file = std::move(*staged);
  FStarted = Now();
  FRecordDue = true;
  Opened(file, target);
  return placed;
}

std::uint32_t TStagedStore::CreateNumbered(TFile& file, TUploadTarget& target) {
  const TNumberedName name =
      TNumberedName::Of(FFiles.CodePage(), target.ClientPath(), target.Name());
  // On the stack: only the keep case needs them.
  char buffer[kShortStringField];
  TUploadTarget::TClientPathBuffer sibling;
  return TakeNumberedName(name, buffer, [&](std::string_view candidate) {
    if (FFiles.FileExists(target.Sibling(candidate, sibling))) return false;
    // The upload now goes to the numbered name.
    target.Rename(candidate);
    const std::string& host = target.HostPath();
    if (target.Refused()) throw TRefusedName("refused file name");
    // A folder of that name ends the search, as it does in place.
    if (posixfs::IsDirectory(host.c_str())) throw TSystemError("create " + host, EISDIR);
    partials::StagedPath(FFiles.Root().PartialFolder, target.RelativePath(), FStagedPath);
    // The staged file reserves the name: another upload's, running or
    // abandoned, holds it already.
    auto created = posixfs::CreateNewExclusive(FStagedPath.c_str());
    if (!created) return false;
    // A completion may have moved that name's staged file into place between
    // the two looks: the name is taken after all.
    if (posixfs::IsFile(host.c_str())) {
      posixfs::RemoveFile(FStagedPath.c_str());
      return false;
    }
    file = std::move(*created);
    partials::RecordPath(FStagedPath, FRecordPath);
    FRecordOnDisk = false;
    FStarted = Now();
    FRecordDue = true;
    return true;
  });
}

void TStagedStore::Continues() {
  if (FRecordDue && FFile->IsOpen()) WriteRecord();
}

void TStagedStore::Received() {
  if (!FFile->IsOpen()) return;
  if (FFile->Position() >= FTarget->Announced() && !FDigestFollows) {
    Publish();
    return;
  }
  Continues();
  MakeDurable();
}

std::uint64_t TStagedStore::Complete(const TFileCheck* check) {
  // A file that does not match its digest stays staged, to be sent again.
  if (!FPublished) Verify(check);
  // A client that ends without waiting for rpAllReceived still gets the
  // orderly close only once the file is durable and in place.
  if (!FPublished) Publish();
  return FLength;
}

void TStagedStore::Abandon() {
  // A staged upload that stops here keeps, in its record, when it was let go.
  if (FFile && FFile->IsOpen() && !FPublished) WriteRecord();
}

void TStagedStore::Close() {
  FClient = FClientName = {};
  TFileStore::Close();
}

void TStagedStore::WriteRecord() {
  const std::size_t length =
      FormatPartialRecord(FTarget->RelativePath(), FTarget->Announced(), FTarget->Compression(),
                          FClient, FClientName, FStarted, Now(), FRecord);
  if (length == 0) throw TError("the record of " + FTarget->HostPath() + " does not fit");
  partials::WriteRecord(FRecordPath.c_str(), {FRecord, length});
  FRecordOnDisk = true;
  FRecordDue = false;
}

void TStagedStore::RemoveRecord() {
  if (FRecordOnDisk) posixfs::RemoveFile(FRecordPath.c_str());
  FRecordOnDisk = false;
}

void TStagedStore::Publish() {
  if (FDisk.Durable()) FFile->DataSync();
  // The record goes first, while the lock is held: only the holder writes it,
  // so no later upload's record is ever removed in its place.
  RemoveRecord();
  try {
    posixfs::MoveIntoPlace(FStagedPath.c_str(), FTarget->HostPath().c_str());
  } catch (const TError&) {
    WriteRecord();  // still a partial, to be continued
    throw;
  }
  FPublished = true;
  FLength = FFile->Position();
  SyncTargetFolder();
  FFile->CloseChecked();
}

void TStagedStore::ReplaceWith(TTemporaryFile& temporary) {
  temporary.Publish(FTarget->HostPath().c_str(), FDisk.Durable());
  SyncTargetFolder();
  // The staged stream and its record go while the lock is still held.
  RemoveRecord();
  posixfs::RemoveFile(FStagedPath.c_str());
  FPublished = true;
}

}  // namespace upload
