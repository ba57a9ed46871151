// BeginFile with hidden partials: the partial upload is the staged file, and
// a file at the target's name is always complete, so it is never continued:
//
//   staged partial shorter than announced, same  -> continued from its length
//   length and compression in its record            (or restarted: restart flag)
//   otherwise, keep flag and a complete file at  -> a staged file of the first free
//   least as long as the upload                     numbered name, reserved now
//   otherwise                                    -> a staged file from offset 0; the
//                                                   complete file, if any, is
//                                                   replaced when this one is whole
#include <cerrno>
#include <chrono>
#include <cstring>

#include "upload/files/PosixFile.h"
#include "upload/report/UploadReport.h"
#include "upload/session/NumberedName.h"
#include "upload/session/SocketProcess.h"

namespace upload {

namespace {
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void TSocketProcesser::BeginStagedFile(std::uint32_t uploadLength, bool restart, bool keep) {
  if (FHostPath.empty()) throw TRefusedName("refused file name");
  // A client held to its own folder finds it made by its first upload.
  if (!FFiles.MakeBase(FDisk.Durable()))
    throw TSystemError("create the client's folder " + std::string(FFiles.Base()), errno);
  // The target's folder is looked at now rather than at the end: a missing
  // folder, or a folder at the target's name, fails the upload before it runs.
  FRecordPath.assign(UploadFolder());
  if (!posixfs::IsDirectory(FRecordPath.c_str())) {
    if (FDirError != 0)
      throw TSystemError("create the folder " + ClientPathText(ShortStringText(FDir)), FDirError);
    throw TSystemError("create " + FHostPath, ENOENT);
  }
  if (posixfs::IsDirectory(FHostPath.c_str())) throw TSystemError("create " + FHostPath, EISDIR);

  partials::StagedPath(FFiles.Root().PartialFolder, RelativeTarget(), FStagedPath);
  partials::RecordPath(FStagedPath, FRecordPath);
  std::optional<TFile> staged = posixfs::OpenExclusiveExisting(FStagedPath.c_str());
  if (staged) {
    const std::uint64_t length = staged->SeekEnd();
    TPartialRecordView record;
    // Only the same file's partial is continued: a record that announced
    // another length or compression, or none, was another upload's.
    const bool same = partials::ReadRecord(FRecordPath.c_str(), FRecord, record) &&
                      record.Target == RelativeTarget() && record.Announced == uploadLength &&
                      record.Compressed == FCompressed;
    if (same && uploadLength > length) {
      if (restart) staged->Truncate();
      FStagedStart = restart ? Now() : record.Started;
      FFile = std::move(*staged);
      FReply.Param1 = restart ? 0 : static_cast<std::uint32_t>(length);
      FReply.Param3 = 0;
      FPosition = FFinalSize = FReply.Param1;
      FRecordOnDisk = FRecordDue = true;
      FileReady();
      return;
    }
  }

  const auto existing = posixfs::FileLength(FHostPath.c_str());
  if (keep && existing && *existing >= uploadLength) {
    if (staged) {
      // Removed while it is held: it was no partial of this upload.
      posixfs::RemoveFile(FRecordPath.c_str());
      posixfs::RemoveFile(FStagedPath.c_str());
      staged.reset();
    }
    FRecordOnDisk = false;
    FReply.Param3 = CreateNumberedStaged();
    FReply.Param1 = 0;
    FileReady();
    return;
  }
  // A new staged file; one that another connection makes meanwhile is taken
  // over once it is let go, or refused as in use while it is held.
  // An older upload's staged file is cut, and its record replaced with this
  // one's; a new one has none.
  FRecordOnDisk = staged.has_value();
  for (int attempt = 0; !staged && attempt < 8; ++attempt) {
    staged = posixfs::CreateNewExclusive(FStagedPath.c_str());
    if (!staged) {
      staged = posixfs::OpenExclusiveExisting(FStagedPath.c_str());
      FRecordOnDisk = staged.has_value();
    }
  }
  if (!staged) throw TError("the file is in use: " + FStagedPath);
  if (FRecordOnDisk && staged->SeekEnd() > 0) staged->Truncate();
  FFile = std::move(*staged);
  FStagedStart = Now();
  FReply.Param1 = 0;
  FReply.Param3 = 0;
  FPosition = FFinalSize = 0;
  FRecordDue = true;
  FileReady();
}

std::uint32_t TSocketProcesser::CreateNumberedStaged() {
  const TNumberedName name = TNumberedName::Of(
      FFiles.CodePage(), JoinPath(FTarget, ShortStringText(FFileName)), ShortStringText(FFileName));
  for (std::uint32_t n = 1; n <= kMaxRenameNumber && name.Distinct(n); ++n) {
    const std::size_t length = name.Candidate(n, FCandidate);
    const std::string_view candidate(FCandidate, length);
    const std::string_view path = JoinPath(FTarget, candidate);
    if (FFiles.FileExists(path)) continue;
    // The upload now goes to the numbered name.
    StartUpload(path);
    if (FHostPath.empty()) throw TRefusedName("refused file name");
    // A folder of that name ends the search, as it does in place.
    if (posixfs::IsDirectory(FHostPath.c_str())) throw TSystemError("create " + FHostPath, EISDIR);
    partials::StagedPath(FFiles.Root().PartialFolder, RelativeTarget(), FStagedPath);
    // The staged file reserves the name: another upload's, running or
    // abandoned, holds it already.
    auto created = posixfs::CreateNewExclusive(FStagedPath.c_str());
    if (!created) continue;
    // A completion may have moved that name's staged file into place between
    // the two looks: the name is taken after all.
    if (posixfs::IsFile(FHostPath.c_str())) {
      posixfs::RemoveFile(FStagedPath.c_str());
      continue;
    }
    FFile = std::move(*created);
    FFileName[0] = static_cast<std::uint8_t>(length);
    std::memcpy(FFileName + 1, FCandidate, length);
    partials::RecordPath(FStagedPath, FRecordPath);
    FStagedStart = Now();
    FRecordDue = true;
    return n;
  }
  throw TError("no free numbered name");
}

void TSocketProcesser::WriteStagedRecord() {
  const std::size_t length =
      FormatPartialRecord(RelativeTarget(), FAnnounced, FCompressed, FThread->PeerAddress(),
                          FStagedStart, Now(), FRecord);
  if (length == 0) throw TError("the record of " + FHostPath + " does not fit");
  partials::WriteRecord(FRecordPath.c_str(), {FRecord, length});
  FRecordOnDisk = true;
  FRecordDue = false;
}

void TSocketProcesser::RemoveStagedRecord() {
  if (FRecordOnDisk) posixfs::RemoveFile(FRecordPath.c_str());
  FRecordOnDisk = false;
}

void TSocketProcesser::PublishStaged() {
  const bool durable = FDisk.Durable();
  if (durable) FFile.DataSync();
  // The record goes first, while the lock is held: only the holder writes it,
  // so no later upload's record is ever removed in its place.
  RemoveStagedRecord();
  try {
    posixfs::MoveIntoPlace(FStagedPath.c_str(), FHostPath.c_str());
  } catch (const TError&) {
    WriteStagedRecord();  // still a partial, to be continued
    throw;
  }
  FPublished = true;
  if (durable) {
    // The new name is an entry of the target's folder.
    TFolderSync& folders = TFolderSync::Instance();
    folders.Sync(UploadFolder(), folders.Note(UploadFolder()));
  }
  FFile.CloseChecked();
}

std::string_view TSocketProcesser::EntryFolder() const {
  return Hidden() ? std::string_view(FFiles.Root().PartialFolder) : UploadFolder();
}

std::string_view TSocketProcesser::RelativeTarget() const {
  const std::string_view host = FHostPath;
  const std::size_t root = FFiles.Root().Path.size() + 1;
  return host.size() > root ? host.substr(root) : std::string_view{};
}

}  // namespace upload
