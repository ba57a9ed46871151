// The chunk exchange, the completion of an upload, and target folders.
#include <cerrno>
#include <limits>
#include <string>

#include "upload/session/SocketProcess.h"

namespace upload {

void TSocketProcesser::NextChunk() {
  FReply.Param1 = FRequest.Param1 + 1;  // wraps at 2^32
  FReply.Param2 = FRequest.Param2;
  SendReply(rpSendChunk);
}

void TSocketProcesser::WriteChunk() {
  if (FRequest.DataSize > 0) {
    if (!FFile.IsOpen()) throw TError("a chunk arrived with no upload file open");
    // A payload that went straight to the file is there, counted and checked
    // against the disk guards already.
    if (!FToFile) {
      // Refused before a byte of it is written: what is on disk stays resumable.
      FDisk.CheckWrite(FPosition + FRequest.DataSize, FRequest.DataSize);
      FFile.Write(Payload(), FRequest.DataSize);
      CountWritten(FRequest.DataSize);
    }
    if (FCompressed && FPayloadPath == TPayloadPath::Direct)
      InflateArrived(FRequest.DataSize + kInflateCatchUp);
  }
  if (FRequest.Param1 < FRequest.Param2)
    NextChunk();
  else
    SendReply(rpAllReceived);
}

void TSocketProcesser::FinishFile() {
  // Complete only when the file reached the length cmdBeginFile announced.
  const bool reached = FPosition >= FAnnounced;
  const auto shortReason = [this] {
    return "cmdEndFile arrived at byte " + std::to_string(FPosition) + " of " +
           std::to_string(FAnnounced);
  };
  if (!FCompressed || !FFile.IsOpen()) {
    FFile.CloseChecked();
    if (reached)
      EndUpload(true, {});
    else
      EndUpload(false, shortReason());
    return;
  }
  const std::string_view name = ShortStringText(FFileName);
  // The upload's lock is held from its last chunk through the final replace,
  // so that no other connection can take the file in between.
  TFile compressed = std::move(FFile);
  const std::string_view temporary = JoinPath(FTemporary, name, kTemporarySuffix);
  TFile inflated;
  // The receive area is idle until the connection closes: it holds the input.
  if (FInflated.IsOpen()) {
    // Inflated while the bytes arrived: what came after the last step is left.
    inflated = std::move(FInflated);
    const bool ended =
        FInflater.Advance(compressed, std::numeric_limits<std::uint64_t>::max(), inflated,
                          FRecvPacket, kPacketSize, FInflateOut, kInflateBlock, &FDisk);
    FInflater.End();
    if (!ended) throw TError("the compressed data ends before its stream");
  } else {
    inflated = FFiles.CreateFile(temporary);
    FInflater.Run(compressed, inflated, FRecvPacket, kPacketSize, FInflateOut, kInflateBlock,
                  &FDisk);
  }
  const std::uint64_t inflatedSize = inflated.SeekEnd();
  // A write of the inflated file that failed late keeps the compressed
  // upload in place.
  inflated.CloseChecked();
  FFiles.ReplaceHeldWithTemporary(compressed, JoinPath(FTarget, name), temporary);
  FFinalSize = inflatedSize;
  compressed.Close();
  if (reached)
    EndUpload(true, {});
  else
    EndUpload(false, shortReason());
}

void TSocketProcesser::MakeDir() {
  if (!ShortStringFits()) {
    SendReply(rpDirFailed);
    return;
  }
  if (FInflated.IsOpen()) {
    // The early inflation's ".tmp" lies in the folder it began in; the
    // completion starts over in the new one, as it names the file there.
    StopInflation();
    FInflateStopped = true;
  }
  CopyShortString(FDir);
  const std::string_view dir = ShortStringText(FDir);
  if (dir.empty()) throw TError("empty folder path");
  bool ready = false;
  FDirError = 0;
  try {
    ready = FFiles.DirectoryExists(dir) || FFiles.CreateDirectories(dir);
    if (!ready) FDirError = errno;
  } catch (const TRefusedName&) {
    // A refused folder is answered as one that cannot be created.
  }
  SendReply(ready ? rpDirReady : rpDirFailed);
}

}  // namespace upload
