#include "upload/session/SocketProcess.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "upload/metrics/LiveUpload.h"
#include "upload/metrics/Metrics.h"
#include "upload/report/UploadReport.h"
#include "upload/session/NumberedName.h"

namespace upload {

TSocketProcesser::TSocketProcesser(TConnection& AThread, const TUploadRoot& root,
                                   const TUploadReport* report, const TDiskLimits& limits,
                                   TFreeSpace* space, TPayloadPath path)
    : FThread(&AThread),
      FPayloadPath(path),
      FReport(report),
      FRootSpace(root.Path),
      FDisk(limits, space ? *space : FRootSpace),
      FFiles(root),
      FInflater(&FInflateArena[0]) {
  FCursor = FRecvPacket;
  std::memset(FRecvPacket, 0, kHeaderSize);
  FHostPath.reserve(kMaxHostPath);
  FStagedPath.reserve(kMaxHostPath);
  FRecordPath.reserve(kMaxHostPath);
}

void TSocketProcesser::Reattach(TConnection& AThread, const TUploadReport* report,
                                const TDiskLimits& limits) {
  Release();
  FThread = &AThread;
  FReport = report;
  FDisk.SetLimits(limits);
  static_cast<TConnectionState&>(*this) = TConnectionState{};
  FFiles.LeaveFolder();
  FCursor = FRecvPacket;
  FHostPath.clear();
  std::memset(FRecvPacket, 0, kHeaderSize);
}

bool TSocketProcesser::SetClient(std::string_view name, bool ownFolder) {
  FFiles.LeaveFolder();
  FClientNameLength = 0;
  if (name.size() > sizeof FClientName) return false;
  if (ownFolder && !name.empty() && !FFiles.EnterFolder(name)) return false;
  FClientNameLength = name.copy(FClientName, sizeof FClientName);
  return true;
}

void TSocketProcesser::Release() {
  StopInflation();
  FInflateStopped = false;
  FFile.Close();
}

void TSocketProcesser::RecvData() {
  if (FRemaining == 0) return;
  if (FAvail == 0) {
    try {
      FAvail = FThread->WaitAndReceive(kRecvTimeoutMs);
    } catch (const TReceiveError& error) {
      // Silence, or the peer went away: the file keeps what was written, so
      // the upload can be continued on a new connection.
      EndUpload(false, error.what());
      Release();
      FThread->Disconnect();
    }
    return;
  }

  const auto remaining = static_cast<std::uint32_t>(FRemaining);
  if (FToFile) {
    // Bytes that reach the file count as received even when the rest of the
    // chunk never comes: they stay, a prefix of the upload.
    const std::uint32_t counted = std::min(FAvail, remaining);
    const std::uint64_t before = FFile.Position();
    std::size_t moved = 0;
    try {
      moved = FThread->ReceiveToFile(FFile, counted, remaining, FRecvPacket + kHeaderSize,
                                     std::min(FThread->BounceSize(), kMaxBounceSize));
    } catch (...) {
      CountWritten(FFile.Position() - before);
      throw;
    }
    CountWritten(FFile.Position() - before);
    // Bytes of the chunk that came meanwhile and went with them (TLS) are
    // taken as if they had been counted.
    FAvail += static_cast<std::uint32_t>(moved - counted);
  }
  std::uint32_t n;
  if (FAvail < remaining) {
    n = FAvail;
    FRemaining -= static_cast<std::int32_t>(n);
    FAvail = 0;
  } else {
    n = remaining;
    FAvail -= n;
    if (FHeadDone) {
      FPacketDone = true;
    } else {
      FHeadDone = true;
      FWantPayload = true;
    }
  }
  if (!FToFile) {
    FThread->ReadExact(FCursor, n);
    FCursor += n;
  }

  if (FHeadDone && !FPacketDone && FWantPayload) {
    // A TLS client on the plain port: its first record is a handshake
    // (0x16, version 3.x). Said by name rather than as a bad packet.
    if (!FFirstHeaderSeen && FRecvPacket[0] == 0x16 && FRecvPacket[1] == 0x03 &&
        FRecvPacket[2] <= 0x04)
      throw TError("a TLS handshake on the plain port (TLS clients use the TLS port)");
    FFirstHeaderSeen = true;
    FRequest = THeader::Decode(FRecvPacket);
  }
  if (FHeadDone && FWantPayload && FRequest.DataSize == 0) {
    FHeadDone = false;
    FWantPayload = false;
    FCursor = FRecvPacket;
    FRemaining = kHeaderSize;
    DispatchCommand();
  } else if (FWantPayload) {
    FWantPayload = false;
    if (!DataSizeFits(FRequest.DataSize)) {
      // More than the receive area holds: end the connection before any of it
      // is read. The file goes first, so the upload can be continued at once.
      FRemaining = 0;
      EndConnection("a packet announces " + std::to_string(FRequest.DataSize) +
                    " payload bytes, more than " + std::to_string(kMaxDataSize));
      FThread->Disconnect();
      return;
    }
    FRemaining = static_cast<std::int32_t>(FRequest.DataSize);
    FToFile =
        FPayloadPath == TPayloadPath::Direct && FRequest.Command == cmdChunk && FFile.IsOpen();
    // Refused before a byte of it is written: what is on disk stays resumable.
    if (FToFile) FDisk.CheckWrite(FPosition + FRequest.DataSize, FRequest.DataSize);
  } else if (FPacketDone) {
    FCursor = FRecvPacket;
    FHeadDone = false;
    FPacketDone = false;
    FRemaining = kHeaderSize;
    if (FRequest.Command == cmdChunk) {
      // From the chunk's last byte to its reply: the write, the inflation
      // and, after the final one, the sync.
      const auto lastByte = std::chrono::steady_clock::now();
      DispatchCommand();
      Metrics().ChunkWrite.Observe(std::chrono::steady_clock::now() - lastByte);
    } else {
      DispatchCommand();
    }
    FToFile = false;
  }
}

void TSocketProcesser::DispatchCommand() {
  switch (FRequest.Command) {
    case cmdBeginFile: BeginFile(); break;
    case cmdNextChunk: NextChunk(); break;
    case cmdChunk: WriteChunk(); break;
    case cmdEndFile:
      // The orderly close says the upload is complete; a short one is told
      // by a reset. A completion that throws is reset where it is caught.
      FEnding = true;
      if (FinishFile())
        FThread->Disconnect();
      else
        FThread->Abort();
      break;
    case cmdPing: SendReply(rpPingAck); break;
    case cmdMakeDir: MakeDir(); break;
    default: break;  // consumed, no reply
  }
}

void TSocketProcesser::SendReply(std::uint16_t Code) {
  FReply.Command = Code;
  FReply.DataSize = 0;
  std::uint8_t bytes[kHeaderSize];
  FReply.Encode(bytes);
  FThread->Send(bytes, kHeaderSize);
}

void TSocketProcesser::CountWritten(std::uint64_t n) {
  FBytesReceived += n;
  FPosition += n;
  FFinalSize = FPosition;
  FDurable = false;
  Metrics().BytesReceived.Add(n);
  if (FLive) FLive->Progress(FBytesReceived, FPosition);
}

void TSocketProcesser::EndConnection(std::string_view reason) {
  if (FUploadOpen)
    EndUpload(false, reason);
  else if (FReport)
    FReport->ConnectionEnded(FThread->PeerAddress(), reason);
  Release();
}

void TSocketProcesser::ConnectionClosed() {
  EndUpload(false, "the connection closed");
}

void TSocketProcesser::StartUpload(std::string_view clientPath) {
  const bool wasOpen = FUploadOpen;
  FUploadOpen = true;
  FUploadStart = std::chrono::system_clock::now();
  FAnnounced = FRequest.Param1;
  FPosition = 0;
  FDurable = false;
  FBytesReceived = 0;
  FFinalSize = 0;
  FUploadPathLength = clientPath.copy(FUploadPath, sizeof FUploadPath);
  if (!FFiles.MapFile(clientPath, FHostPath)) FHostPath.clear();
  // The keep case names the upload a second time: it is still one upload.
  if (!wasOpen) Metrics().UploadsActive.Add();
  if (FLive) {
    const std::string_view root = FFiles.Root().Path;
    const std::string_view host = FHostPath;
    FLive->BeginUpload(host.size() > root.size() ? host.substr(root.size()) : std::string_view{},
                       FCompressed);
    FLive->Progress(0, 0);
  }
}

void TSocketProcesser::EndUpload(bool complete, std::string_view reason) {
  if (!FUploadOpen) return;
  FUploadOpen = false;
  TMetrics& metrics = Metrics();
  metrics.UploadsActive.Sub();
  if (complete)
    metrics.UploadsCompleted[FCompressed ? 1 : 0].Add();
  else
    metrics.UploadsIncomplete[static_cast<std::size_t>(ClassifyIncomplete(reason))].Add();
  if (FLive) FLive->EndUpload();
  // A staged upload that stops here keeps, in its record, when it was let go.
  if (!complete && Hidden() && FFile.IsOpen() && !FPublished) {
    try {
      WriteStagedRecord();
    } catch (const TError&) {
      // The staged file's own time still tells its last write.
    }
  }
  if (!FReport) return;
  TUploadEvent event;
  event.Start = FUploadStart;
  event.End = std::chrono::system_clock::now();
  event.Client = FThread->PeerAddress();
  event.ClientName = ClientName();
  event.Root = FFiles.Root().Path;
  event.HostPath = FHostPath;
  event.ClientPath = std::string_view(FUploadPath, FUploadPathLength);
  event.BytesReceived = FBytesReceived;
  event.FinalSize = FFinalSize;
  event.Compressed = FCompressed;
  event.Complete = complete;
  event.Reason = complete ? std::string_view{} : reason;
  FReport->UploadEnded(event);
}

bool TSocketProcesser::ShortStringFits() const {
  const std::uint32_t size = FRequest.DataSize;
  return size <= kShortStringField && (size == 0 || Payload()[0] <= kMaxShortString);
}

void TSocketProcesser::CopyShortString(std::uint8_t* field) const {
  std::memcpy(field, Payload(), FRequest.DataSize);
}

std::string_view TSocketProcesser::JoinPath(TPathBuffer& out, std::string_view name,
                                            std::string_view suffix) {
  const std::string_view dir = ShortStringText(FDir);
  std::size_t length = dir.copy(out, dir.size());
  length += name.copy(out + length, name.size());
  length += suffix.copy(out + length, suffix.size());
  return {out, length};
}

}  // namespace upload
