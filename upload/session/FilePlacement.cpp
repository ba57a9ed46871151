// BeginFile: where an upload's bytes go. A new file, the continuation of a
// shorter one, a rewrite from the start, or a numbered name beside a file that
// the client asks to keep.
#include <cerrno>
#include <cstring>

#include "upload/metrics/LiveUpload.h"
#include "upload/metrics/Metrics.h"
#include "upload/report/UploadReport.h"
#include "upload/session/NumberedName.h"
#include "upload/session/SocketProcess.h"

namespace upload {

void TSocketProcesser::BeginFile() {
  // An upload still open on this connection ends here (complete when hidden
  // partials moved it into place already).
  EndUpload(FPublished, "a new cmdBeginFile replaced it");
  Release();
  FPublished = FRecordOnDisk = FRecordDue = false;
  if (!ShortStringFits()) throw TError("file name longer than its field");
  // Over the size limit, or no room left: the connection ends before any file
  // is created, cut or renamed.
  FDisk.CheckBegin(FRequest.Param1);
  CopyShortString(FFileName);
  FCompressed = FRequest.Compressed != 0;
  const std::uint32_t uploadLength = FRequest.Param1;
  const bool restart = FRequest.Param2 != 0;
  const bool keep = FRequest.Param3 != 0;
  const std::string_view target = JoinPath(FTarget, ShortStringText(FFileName));
  StartUpload(target);
  if (Hidden()) {
    BeginStagedFile(uploadLength, restart, keep);
    return;
  }

  if (!FFiles.FileExists(target)) {
    // A client held to its own folder finds it made by its first upload.
    if (!FFiles.MakeBase(FDisk.Durable()))
      throw TSystemError("create the client's folder " + std::string(FFiles.Base()), errno);
    try {
      FFile = FFiles.CreateFile(target);
    } catch (const TSystemError& error) {
      // The folder is missing because cmdMakeDir could not make it: its
      // reason (say, no permission) is the upload's.
      if (error.ErrorNumber() != ENOENT || FDirError == 0) throw;
      throw TSystemError("create the folder " + ClientPathText(ShortStringText(FDir)), FDirError);
    }
    FReply.Param1 = 0;
    FReply.Param3 = 0;
    FileReady();
    return;
  }

  TFile file = FFiles.OpenFile(target);
  const std::uint64_t length = file.SeekEnd();
  if (uploadLength > length) {
    // A shorter file is continued at its end, or rewritten when asked to restart.
    if (restart) file.Truncate();
    FReply.Param1 = restart ? 0 : static_cast<std::uint32_t>(length);
    FReply.Param3 = 0;
  } else if (!keep) {
    file.Truncate();
    FReply.Param1 = 0;
    FReply.Param3 = 0;
  } else {
    file.Close();
    FReply.Param3 = CreateNumberedFile();
    FReply.Param1 = 0;
    FileReady();
    return;
  }
  FFile = std::move(file);
  FPosition = FFinalSize = FReply.Param1;
  FileReady();
}

void TSocketProcesser::FileReady() {
  // The file's entry is there now, made by this upload or found: a folder
  // sync that begins from here on covers it.
  if (FDisk.Durable()) FFolderTicket = TFolderSync::Instance().Note(EntryFolder());
  if (FReply.Param1 > 0) Metrics().UploadsResumed.Add();
  if (FLive) FLive->Progress(FBytesReceived, FPosition);
  SendReply(rpFileReady);
}

std::uint32_t TSocketProcesser::CreateNumberedFile() {
  const std::string_view target = JoinPath(FTarget, ShortStringText(FFileName));
  const TNumberedName name =
      TNumberedName::Of(FFiles.CodePage(), target, ShortStringText(FFileName));
  for (std::uint32_t n = 1; n <= kMaxRenameNumber && name.Distinct(n); ++n) {
    const std::size_t length = name.Candidate(n, FCandidate);
    const std::string_view candidate(FCandidate, length);
    // Created only when new: a name that another connection takes meanwhile is
    // passed over, so two uploads never share one numbered file.
    if (FFiles.FileExists(JoinPath(FTarget, candidate))) continue;
    if (auto created = FFiles.CreateNewFile(JoinPath(FTarget, candidate))) {
      FFile = std::move(*created);
      FFileName[0] = static_cast<std::uint8_t>(length);
      std::memcpy(FFileName + 1, FCandidate, length);
      // The upload now goes to the numbered name.
      StartUpload(JoinPath(FTarget, candidate));
      return n;
    }
  }
  throw TError("no free numbered name");
}

}  // namespace upload
