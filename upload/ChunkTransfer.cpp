// The chunk exchange, the completion of an upload, and target folders.
#include <limits>

#include "upload/SocketProcess.h"

namespace upload {

void TSocketProcesser::NextChunk() {
  FReply.Param1 = FRequest.Param1 + 1;  // wraps at 2^32
  FReply.Param2 = FRequest.Param2;
  SendReply(rpSendChunk);
}

void TSocketProcesser::WriteChunk() {
  if (FRequest.DataSize > 0) {
    if (!FFile.IsOpen()) throw TError("a chunk arrived with no upload file open");
    // A payload that went straight to the file is there already.
    if (!FToFile) FFile.Write(Payload(), FRequest.DataSize);
    if (FCompressed && FPayloadPath == TPayloadPath::Direct)
      InflateArrived(FRequest.DataSize + kInflateCatchUp);
  }
  if (FRequest.Param1 < FRequest.Param2)
    NextChunk();
  else
    SendReply(rpAllReceived);
}

void TSocketProcesser::FinishFile() {
  if (!FCompressed || !FFile.IsOpen()) {
    FFile.Close();
    return;
  }
  const std::string_view name = ShortStringText(FFileName);
  TFile compressed = std::move(FFile);
  const std::string_view temporary = JoinPath(FTemporary, name, kTemporarySuffix);
  TFile inflated;
  // The receive area is idle until the connection closes: it holds the input.
  if (FInflated.IsOpen()) {
    // Inflated while the bytes arrived: what came after the last step is left.
    inflated = std::move(FInflated);
    const bool ended =
        FInflater.Advance(compressed, std::numeric_limits<std::uint64_t>::max(), inflated,
                          FRecvPacket, kPacketSize, FInflateOut, kInflateBlock);
    FInflater.End();
    if (!ended) throw TError("the compressed data ends before its stream");
  } else {
    inflated = FFiles.CreateFile(temporary);
    FInflater.Run(compressed, inflated, FRecvPacket, kPacketSize, FInflateOut, kInflateBlock);
  }
  compressed.Close();
  inflated.Close();
  // A target that another holder has keeps its content, and the inflated one
  // stays beside it in the temporary file.
  if (!FFiles.ReplaceWithTemporary(JoinPath(FTarget, name), temporary))
    throw TError("the inflated upload stays in its .tmp: the target is in use");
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
  try {
    ready = FFiles.DirectoryExists(dir) || FFiles.CreateDirectories(dir);
  } catch (const TRefusedName&) {
    // A refused folder is answered as one that cannot be created.
  }
  SendReply(ready ? rpDirReady : rpDirFailed);
}

}  // namespace upload
