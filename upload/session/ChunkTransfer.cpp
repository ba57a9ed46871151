// The chunk exchange, the completion of an upload, and target folders.
#include <cerrno>
#include <string>

#include "upload/base/Crc32c.h"
#include "upload/metrics/LiveUpload.h"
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
  if (FResend) {
    // Sent behind the chunk that did not match: it comes again, and these
    // after it.
    if (FRequest.Param1 != FResend->Chunk) {
      ChunkBad();
      return;
    }
    FResend.reset();
  }
  // A payload is in the upload file already, counted and checked against the
  // disk guards: only a chunk with an upload file open is received into it.
  if (FRequest.DataSize > 0) {
    if (!FStore || !FFile.IsOpen()) throw TError("a chunk arrived with no upload file open");
    if (!CheckChunk()) return;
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
  if (Agreed(kExtFileChecks)) {
    // The stream's own, when compressed: its store checks the inflated bytes.
    const TFileCheck check{FRequest.Param4, FTarget.Compressed() ? 0 : ReceivedCrc()};
    FFinalSize = FStore->Complete(&check);
    FDigest = check.Expected;
  } else {
    FFinalSize = FStore->Complete(nullptr);
  }
  EndUpload(TUploadEnd::Complete, {});
  return true;
}

void TSocketProcesser::EndFile() {
  // Complete, or the reason it is not; the connection takes the next request
  // either way.
  std::uint32_t reason = 0;
  std::uint64_t limit = 0;
  if (!FStore) {
    reason = kReasonFailed;  // no upload under way: nothing is complete
  } else {
    try {
      if (!FinishFile()) reason = kReasonFailed;  // short of its length
    } catch (const TError& error) {
      reason = ReasonOf(error.Kind());
      if (reason == 0) throw;  // the peer is gone: the connection ends
      limit = error.Limit();
      // cmdEndFile was the upload's last request: nothing of it follows.
      AbandonFile(error);
    }
  }
  FReply.Param1 = reason;
  FReply.Param2 = LowWord(limit);
  FReply.Param3 = HighWord(limit);
  if (reason == 0) {
    FReply.Param4 = LowWord(FFinalSize);
    FReply.Param5 = HighWord(FFinalSize);
  }
  SendReply(rpFileDone);
}

bool TSocketProcesser::CheckChunk() {
  if (!Checked()) return true;
  const std::uint32_t n = FRequest.DataSize;
  const std::uint32_t crc = FFile.Crc32cOf(FChunkStart, n, FRecvPacket + kHeaderSize, kCheckArea);
  if (Agreed(kExtChunkChecks) && crc != FRequest.Param4) {
    // Nothing of it counts: the file goes back to the chunk's start, and
    // the client sends it again from there.
    FFile.TruncateTo(FChunkStart);
    FBytesReceived -= FPosition - FChunkStart;
    FPosition = FFinalSize = FChunkStart;
    if (FLive) FLive->Progress(FBytesReceived, FPosition);
    Metrics().ChunksRejected.Add();
    if (FReport)
      FReport->ChunkRejected(FThread->PeerAddress(), FTarget.HostPath(), FRequest.Param1,
                             FChunkStart);
    FResend = TResend{FRequest.Param1, FChunkStart};
    ChunkBad();
    return false;
  }
  FCheckedCrc = Crc32cCombine(FCheckedCrc, crc, n);
  FVerified = FPosition;
  Metrics().BytesReceived.Add(n);
  return true;
}

void TSocketProcesser::ChunkBad() {
  FReply.Param1 = FRequest.Param1;
  FReply.Param2 = FRequest.Param2;
  FReply.Param3 = LowWord(FResend->Offset);
  FReply.Param5 = HighWord(FResend->Offset);
  SendReply(rpChunkBad);
}

std::uint32_t TSocketProcesser::ReceivedCrc() {
  if (FCheckedFrom == 0) return FCheckedCrc;
  // The bytes before this connection's, as they are on the disk now: damage
  // there since they came shows here.
  const std::uint32_t before =
      FFile.Crc32cOf(0, FCheckedFrom, FRecvPacket + kHeaderSize, kCheckArea);
  return Crc32cCombine(before, FCheckedCrc, FVerified - FCheckedFrom);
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
      // Failed by the storage (EIO, ENOTCONN, EROFS, ENOSPC...): told and
      // counted; other reasons (no permission, a file in the way) are told
      // by the upload that follows, if any.
      if (!ready && StorageErrorKind(FDirError) != TErrorKind::Failed)
        throw TSystemError("create the folder " + std::string(FFiles.MappedPath()), FDirError);
    }
  } catch (const TRefusedName&) {
    // A refused folder is answered as one that cannot be created.
  } catch (const TError& error) {
    const int storage = StorageErrorOf(error);
    if (storage != 0) Metrics().StorageFailed(storage);
    if (FReport) FReport->FolderRefused(FThread->PeerAddress(), dir, error.what(), storage);
  }
  SendReply(ready ? rpDirReady : rpDirFailed);
}

}  // namespace upload
