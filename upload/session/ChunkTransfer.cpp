// The chunk exchange, the completion of an upload, and target folders.
#include <cerrno>
#include <limits>
#include <string>

#include "upload/files/PosixFile.h"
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
    if (FDisk.Durable()) FFile.WriteBehind();
    if (FCompressed && FPayloadPath == TPayloadPath::Direct)
      InflateArrived(FRequest.DataSize + kInflateCatchUp);
  }
  const bool last = FRequest.Param1 >= FRequest.Param2;
  // The reply that says every byte arrived: they are on disk first, and a
  // whole plain upload with hidden partials at its final name.
  const bool publish =
      last && Hidden() && !FCompressed && FFile.IsOpen() && FPosition >= FAnnounced;
  // A staged upload that goes on past this chunk gets its record.
  if (FRecordDue && !publish && FFile.IsOpen()) WriteStagedRecord();
  if (!last) {
    NextChunk();
    return;
  }
  if (publish)
    PublishStaged();
  else
    MakeUploadDurable();
  SendReply(rpAllReceived);
}

void TSocketProcesser::MakeUploadDurable() {
  // Once is enough: the last chunk's reply synced what cmdEndFile closes,
  // unless bytes arrived since.
  if (!FDisk.Durable() || !FFile.IsOpen() || FDurable) return;
  FFile.DataSync();
  TFolderSync::Instance().Sync(EntryFolder(), FFolderTicket);
  FDurable = true;
}

std::string_view TSocketProcesser::UploadFolder() const {
  const std::string_view path = FHostPath;
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

bool TSocketProcesser::FinishFile() {
  if (!FUploadOpen) {
    FFile.Close();
    return true;
  }
  // Complete only when the file reached the length cmdBeginFile announced.
  const bool reached = FPosition >= FAnnounced;
  const auto shortReason = [this] {
    return "cmdEndFile arrived at byte " + std::to_string(FPosition) + " of " +
           std::to_string(FAnnounced);
  };
  if (!FCompressed || !FFile.IsOpen()) {
    // A client that ends without waiting for rpAllReceived still gets the
    // orderly close only once the bytes are durable (and in place).
    if (reached && Hidden() && !FCompressed && FFile.IsOpen())
      PublishStaged();
    else if (reached)
      MakeUploadDurable();
    FFile.CloseChecked();
    if (reached)
      EndUpload(true, {});
    else
      EndUpload(false, shortReason());
    return reached;
  }
  if (!reached) {
    // A short compressed upload is not inflated: it stays to be continued.
    FFile.Close();
    StopInflation();
    EndUpload(false, shortReason());
    return false;
  }
  // The upload's lock is held from cmdBeginFile through the final replace, so
  // that no other connection can take the file in between; the inflated
  // file replaces it at the host path fixed then, whatever folder a later
  // cmdMakeDir named.
  TFile compressed = std::move(FFile);
  // The receive area is idle until the connection closes: it holds the input.
  if (FInflated.IsOpen() && !FInflateStopped) {
    // Inflated while the bytes arrived: what came after the last step is left.
    const bool ended =
        FInflater.Advance(compressed, std::numeric_limits<std::uint64_t>::max(), FInflated.File(),
                          FRecvPacket, kPacketSize, FInflateOut, kInflateBlock, &FDisk);
    FInflater.End();
    if (!ended) throw TError("the compressed data ends before its stream");
  } else {
    StopInflation();
    FInflated.Create(EntryFolder());
    FInflater.Run(compressed, FInflated.File(), FRecvPacket, kPacketSize, FInflateOut,
                  kInflateBlock, &FDisk);
  }
  const std::uint64_t inflatedSize = FInflated.File().SeekEnd();
  const bool durable = FDisk.Durable();
  FInflated.Publish(FHostPath.c_str(), durable);
  if (durable) {
    // The rename is an entry of the folder: its sync makes the new content
    // the file's for good.
    TFolderSync& folders = TFolderSync::Instance();
    folders.Sync(UploadFolder(), folders.Note(UploadFolder()));
  }
  if (Hidden()) {
    // The staged stream and its record go while the lock is still held.
    RemoveStagedRecord();
    posixfs::RemoveFile(FStagedPath.c_str());
    FPublished = true;
  }
  FFinalSize = inflatedSize;
  compressed.Close();
  EndUpload(true, {});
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
