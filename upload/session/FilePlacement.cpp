// BeginFile: an upload begins. The request is read here; where its bytes go
// (a new file, the continuation of a shorter one, a rewrite from the start,
// or a numbered name beside a file that the client asks to keep) is its
// store's decision (InPlaceStore.h, StagedStore.h).
#include <cstring>

#include "upload/metrics/LiveUpload.h"
#include "upload/metrics/Metrics.h"
#include "upload/report/UploadReport.h"
#include "upload/session/SocketProcess.h"

namespace upload {

void TSocketProcesser::BeginFile() {
  // An upload still open on this connection ends here (complete when it is
  // whole at its name already).
  EndUpload(FStore && FStore->Final() ? TUploadEnd::Complete : TUploadEnd::Replaced,
            "a new cmdBeginFile replaced it");
  Release();
  // A refused upload's requests end here: this one begins another.
  FDropping = false;
  FResend.reset();
  if (!ShortStringFits()) throw TError("file name longer than its field");
  // With large files agreed the length has 64 bits; otherwise 32, and a
  // file of 4 GiB or more is never continued (it is at least as long).
  const bool large = Agreed(kExtLargeFiles);
  const std::uint64_t length =
      large ? JoinWords(FRequest.Param1, FRequest.Param5) : FRequest.Param1;
  // Over the size limit, or no room left: the connection ends before any file
  // is created, cut or renamed.
  FDisk.CheckBegin(length);
  CopyShortString(FFileName);
  const TCompression compression = CompressionOf(FRequest.Compressed);
  FTarget.Set(ShortStringText(FDir), ShortStringText(FFileName), length, compression);
  if (FReport && !FTarget.Refused()) CheckUpload();
  // Past the client's quota: refused before anything is created or cut.
  QuotaBegin();
  FStore = &StoreFor(compression);
  StartUpload();
  const TPlacement placed = FStore->Begin(FFile, FTarget,
                                          {.Restart = FRequest.Param2 != 0,
                                           .Keep = FRequest.Param3 != 0,
                                           .FolderError = FDirError,
                                           .Client = FThread->PeerAddress(),
                                           .ClientName = ClientName(),
                                           .DigestFollows = Agreed(kExtFileChecks),
                                           .KindChecked = Agreed(kExtZstd)});
  if (placed.RenameNumber != 0) {
    // The upload now goes to the numbered name.
    EncodeShortString(FFileName, FTarget.Name());
    ShowUpload();
  }
  // The offset is below the announced length: 32 bits, unless agreed larger.
  FReply.Param1 = LowWord(placed.Offset);
  FReply.Param3 = placed.RenameNumber;
  if (large) FReply.Param5 = HighWord(placed.Offset);
  FPosition = FFinalSize = placed.Offset;
  QuotaPlaced(placed);
  // What this connection sends is checked from here; what lies before it is
  // read back at the completion.
  FChunkStart = FCheckedFrom = FVerified = placed.Offset;
  FCheckedCrc = 0;
  FResend.reset();
  FDigest.reset();
  if (placed.Offset > 0) Metrics().UploadsResumed.Add();
  if (FLive) FLive->Progress(FBytesReceived, FPosition);
  SendReply(rpFileReady);
}

void TSocketProcesser::CheckUpload() {
  TUploadEvent upload;
  upload.Client = FThread->PeerAddress();
  upload.ClientName = ClientName();
  upload.Root = FFiles.Root().Path;
  upload.HostPath = FTarget.HostPath();
  upload.ClientPath = FTarget.ClientPath();
  upload.Compressed = FTarget.Compressed();
  const TCheckOutcome outcome = FReport->CheckUpload(upload,
                                                     {.Length = FTarget.Announced(),
                                                      .Restart = FRequest.Param2 != 0,
                                                      .Keep = FRequest.Param3 != 0},
                                                     FThread->StopDescriptor());
  // The program's words as it wrote them: the event log escapes what is
  // unsafe in a line, and keeps UTF-8 readable.
  switch (outcome.Verdict) {
    case TCheckVerdict::Admitted: return;
    case TCheckVerdict::Refused:
      throw TError("the upload check refused " + ClientPathText(FTarget.ClientPath()) + ": " +
                       outcome.Reason,
                   TErrorKind::CheckRefused);
    case TCheckVerdict::Busy:
      throw TError("the upload check could not decide on " + ClientPathText(FTarget.ClientPath()) +
                       ": " + outcome.Reason,
                   TErrorKind::Busy);
    case TCheckVerdict::Stopping: break;
  }
  throw TReceiveError(TErrorKind::Stopping, "the server is stopping");
}

}  // namespace upload
