// The chunk exchange, the completion of an upload, and target folders.
#include <cerrno>
#include <string>

#include "upload/metrics/Metrics.h"
#include "upload/report/UploadReport.h"
#include "upload/session/SocketProcess.h"

namespace upload {

void TSocketProcesser::NextChunk() {
  FReply.Param1 = FRequest.Param1 + 1;  // wraps at 2^32
  FReply.Param2 = FRequest.Param2;
  SendReply(rpSendChunk);
}

void TSocketProcesser::WriteChunk() {
  // A payload is in the upload file already, counted and checked against the
  // disk guards: only a chunk with an upload file open is received into it.
  if (FRequest.DataSize > 0) {
    if (!FStore || !FFile.IsOpen()) throw TError("a chunk arrived with no upload file open");
    FStore->Wrote(FRequest.DataSize);
  }
  if (FRequest.Param1 < FRequest.Param2) {
    if (FStore) FStore->Continues();
    NextChunk();
    return;
  }
  // The reply that says every byte arrived: what the store keeps of them is
  // on disk first.
  if (FStore) FStore->Received();
  SendReply(rpAllReceived);
}

bool TSocketProcesser::FinishFile() {
  if (!FStore) {
    FFile.Close();
    return true;
  }
  // Complete only when the file reached the length cmdBeginFile announced.
  if (FPosition < FTarget.Announced()) {
    EndUpload(TUploadEnd::Short, "cmdEndFile arrived at byte " + std::to_string(FPosition) +
                                     " of " + std::to_string(FTarget.Announced()));
    return false;
  }
  FFinalSize = FStore->Complete();
  EndUpload(TUploadEnd::Complete, {});
  return true;
}

void TSocketProcesser::MakeDir() {
  if (!ShortStringFits()) {
    SendReply(rpDirFailed);
    return;
  }
  // Sets the folder of the next upload; one under way keeps its own.
  CopyShortString(FDir);
  const std::string_view dir = ShortStringText(FDir);
  if (dir.empty()) throw TError("empty folder path");
  bool ready = false;
  FDirError = 0;
  try {
    if (FFiles.DirectoryExists(dir)) {
      // Perhaps made a moment ago by another connection whose sync has not
      // run yet: the reply waits for the folder to be durable all the same.
      if (FDisk.Durable()) FFiles.SyncFolder(dir);
      ready = true;
    } else {
      // A new folder takes an inode and a block: not below the floor.
      FDisk.CheckNewFolder();
      ready = FFiles.CreateDirectories(dir, FDisk.Durable());
      if (!ready) FDirError = errno;
      if (ready) Metrics().DirsCreated.Add();
    }
  } catch (const TRefusedName&) {
    // A refused folder is answered as one that cannot be created.
  } catch (const TError& error) {
    if (FReport) FReport->FolderRefused(FThread->PeerAddress(), dir, error.what());
  }
  SendReply(ready ? rpDirReady : rpDirFailed);
}

}  // namespace upload
