#include "upload/session/SocketProcess.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "upload/metrics/LiveUpload.h"
#include "upload/report/UploadReport.h"

namespace upload {

TSocketProcesser::TSocketProcesser(TConnection& AThread, const TUploadRoot& root,
                                   const TUploadReport* report, const TDiskLimits& limits,
                                   TFreeSpace* space)
    : FThread(&AThread),
      FReport(report),
      FRootSpace(root.Path),
      FDisk(limits, space ? *space : FRootSpace),
      FFiles(root),
      FTarget(FFiles),
      FInPlace(FFiles, FDisk),
      FStaged(FFiles, FDisk, FRecord),
      FFileStore(root.Hidden() ? static_cast<TFileStore&>(FStaged) : FInPlace),
      FZstdArea(kZstdArenaSize),
      FInflater(FInflateArena),
      FZstd(FZstdArea.Data()),
      // Between packets the receive area's data part is free: it takes an
      // inflation's input.
      FInflating(FFileStore, FInflater, FRecvPacket + kHeaderSize, kMaxDataSize, FInflateOut),
      FZstdInflating(FFileStore, FZstd, FRecvPacket + kHeaderSize, kMaxDataSize, FInflateOut) {
  FCursor = FRecvPacket;
  std::memset(FRecvPacket, 0, kHeaderSize);
  // Only quotas over hidden partials look at the staged file: a root without
  // them reserves nothing for its path.
  if (root.Hidden()) FStagedPath.reserve(partials::StagedPathCapacity(root.PartialFolder));
}

void TSocketProcesser::Reattach(TConnection& AThread, const TUploadReport* report,
                                const TDiskLimits& limits) {
  Release();
  LeaveClient();
  FThread = &AThread;
  FReport = report;
  FDisk.SetLimits(limits);
  FPace = {};
  static_cast<TConnectionState&>(*this) = TConnectionState{};
  FFiles.LeaveFolder();
  FCursor = FRecvPacket;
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
  // What the file holds now is what the ledger keeps of it.
  if (FQuotaOn) QuotaSettle(FFile.IsOpen() ? FPosition : FQuotaCounted);
  FQuotaOn = false;
  if (FStore) FStore->Close();
  FStore = nullptr;
  FFile.Close();
}

void TSocketProcesser::RecvData() {
  if (FState == TRecvState::Ended) return;
  const auto remaining = static_cast<std::uint32_t>(FRemaining);
  // A chunk's payload is read at the connection's pace: no more than its
  // buckets grant, and, when they grant nothing, nothing until they do. The
  // bytes held back stay queued, so the wait is no silence of the peer's.
  std::uint32_t limit = remaining;
  int pauseMs = 0;
  if (FAvail > 0 && FState != TRecvState::Header && FRequest.Command == cmdChunk && FPace.Paced())
    limit = static_cast<std::uint32_t>(FPace.Grant(std::min(FAvail, remaining), pauseMs));
  if (FAvail == 0 || limit == 0) {
    try {
      if (FAvail == 0) {
        // Between requests a graceful stop ends the connection (the last
        // request answered); inside one it waits for the rest.
        const bool between = FState == TRecvState::Header && FRemaining == kHeaderSize;
        FAvail = between ? FThread->WaitForRequest(FIdleTimeoutMs)
                         : FThread->WaitAndReceive(FIdleTimeoutMs);
      } else {
        FThread->Pause(pauseMs);
      }
    } catch (const TReceiveError& error) {
      // Silence, or the peer went away: the file keeps what was written, so
      // the upload can be continued on a new connection.
      EndUpload(UploadEndOf(error.Kind()), error.what());
      Release();
      FThread->Disconnect();
    }
    return;
  }

  if (FState == TRecvState::PayloadToFile) {
    // Bytes that reach the file count as received even when the rest of the
    // chunk never comes: they stay, a prefix of the upload.
    const std::uint32_t counted = std::min(FAvail, limit);
    const std::uint64_t before = FFile.Position();
    std::size_t moved = 0;
    try {
      moved = FThread->ReceiveToFile(FFile, counted, limit, FRecvPacket + kHeaderSize,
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
  const std::uint32_t n = std::min(FAvail, limit);
  if (limit < remaining) FPace.Unused(limit - n);
  FAvail -= n;
  FRemaining -= static_cast<std::int32_t>(n);
  if (FState != TRecvState::PayloadToFile) {
    FThread->ReadExact(FCursor, n);
    FCursor += n;
  }
  if (FRemaining > 0) return;
  if (FState == TRecvState::Header)
    HeaderDone();
  else
    PacketDone();
}

void TSocketProcesser::HeaderDone() {
  // A TLS client on the plain port: its first record is a handshake
  // (0x16, version 3.x). Said by name rather than as a bad packet.
  if (FPackets == 0 && FRecvPacket[0] == 0x16 && FRecvPacket[1] == 0x03 && FRecvPacket[2] <= 0x04)
    throw TError("a TLS handshake on the plain port (TLS clients use the TLS port)");
  FRequest = THeader::Decode(FRecvPacket);
  if (FRequest.DataSize == 0) {
    PacketDone();
    return;
  }
  if (!DataSizeFits(FRequest.DataSize)) {
    // More than the receive area holds: end the connection before any of it
    // is read. The file goes first, so the upload can be continued at once.
    FState = TRecvState::Ended;
    EndConnection(TError("a packet announces " + std::to_string(FRequest.DataSize) +
                         " payload bytes, more than " + std::to_string(kMaxDataSize)));
    FThread->Disconnect();
    return;
  }
  FRemaining = static_cast<std::int32_t>(FRequest.DataSize);
  FState = TRecvState::Payload;
  // A chunk that comes while another is awaited again is dropped unread.
  const bool dropped = FResend && FRequest.Param1 != FResend->Chunk;
  if (FRequest.Command == cmdChunk && FFile.IsOpen() && !dropped) {
    // Refused before a byte of it is written: what is on disk stays
    // resumable. With many files the chunk's payload is then read and
    // dropped, and the connection goes on.
    try {
      FDisk.CheckWrite(FPosition + FRequest.DataSize, FRequest.DataSize);
      // Reserved before a byte is written: uploads of one client that run at
      // once never take it past its quota together.
      QuotaReserve(FRequest.DataSize);
    } catch (const TError& error) {
      if (FailFile(error)) return;
      throw;
    }
    FChunkStart = FPosition;
    FState = TRecvState::PayloadToFile;
  }
}

void TSocketProcesser::PacketDone() {
  ++FPackets;
  FState = TRecvState::Header;
  FCursor = FRecvPacket;
  FRemaining = kHeaderSize;
  if (FRequest.Command == cmdChunk && FRequest.DataSize > 0) {
    // From the chunk's last byte to its reply: the write, the inflation
    // and, after the final one, the sync.
    const auto lastByte = std::chrono::steady_clock::now();
    DispatchCommand();
    Metrics().ChunkWrite.Observe(std::chrono::steady_clock::now() - lastByte);
  } else {
    DispatchCommand();
  }
}

void TSocketProcesser::DispatchCommand() {
  // What the client sent of a refused upload behind the refused request.
  if (FDropping && (FRequest.Command == cmdNextChunk || FRequest.Command == cmdChunk ||
                    FRequest.Command == cmdEndFile))
    return;
  if (Agreed(kExtManyFiles) && (FRequest.Command == cmdBeginFile ||
                                FRequest.Command == cmdNextChunk || FRequest.Command == cmdChunk)) {
    // A request of an upload that cannot be served fails that upload only.
    try {
      if (FRequest.Command == cmdBeginFile)
        BeginFile();
      else if (FRequest.Command == cmdChunk)
        WriteChunk();
      else
        NextChunk();
    } catch (const TError& error) {
      if (!FailFile(error)) throw;
    }
    return;
  }
  switch (FRequest.Command) {
    case cmdBeginFile: BeginFile(); break;
    case cmdNextChunk: NextChunk(); break;
    case cmdChunk: WriteChunk(); break;
    case cmdEndFile:
      // Sent right behind chunks that are to come again: it comes again too.
      if (FResend) break;
      if (Agreed(kExtManyFiles)) {
        EndFile();
        break;
      }
      // The orderly close says the upload is complete; a short one is told
      // by a reset (or, with reasons agreed, by rpRefused and the close). A
      // completion that throws is ended where it is caught.
      FState = TRecvState::Ended;
      if (FinishFile())
        FThread->Disconnect();
      else if (TellRefusal(nullptr))
        FThread->Disconnect();
      else
        FThread->Abort();
      break;
    case cmdPing: SendReply(rpPingAck); break;
    case cmdMakeDir: MakeDir(); break;
    case cmdHello: Hello(); break;
    default: break;  // consumed, no reply
  }
}

void TSocketProcesser::SendReply(std::uint16_t Code) {
  FReply.Command = Code;
  FReply.DataSize = 0;
  std::uint8_t bytes[kHeaderSize];
  FReply.Encode(bytes);
  // The extensions' fields belong to the reply that sets them: the next one
  // carries none it does not set (and an old client never sees any).
  FReply.Param4 = FReply.Param5 = 0;
  FThread->Send(bytes, kHeaderSize);
}

void TSocketProcesser::Hello() {
  // Without them the code is an unknown one: read in full, no reply.
  if (FSpoken == 0) return;
  FExtensions = FRequest.Param1 & FSpoken;
  std::uint64_t room = kUnknownSpace;
  try {
    room = FDisk.Room();
  } catch (const TError&) {
    // The space cannot be had now: the client is told so, and any upload
    // meets the disk guards as always.
  }
  const std::uint64_t maxFileSize = FDisk.Limits().MaxFileSize;
  FReply.Param1 = FExtensions;
  FReply.Param2 = LowWord(maxFileSize);
  FReply.Param3 = HighWord(maxFileSize);
  FReply.Param4 = LowWord(room);
  FReply.Param5 = HighWord(room);
  SendReply(rpHello);
}

std::uint32_t ReasonOf(TErrorKind kind) {
  switch (kind) {
    case TErrorKind::TooLarge: return kReasonTooLarge;
    case TErrorKind::BelowFloor: return kReasonDiskFloor;
    case TErrorKind::NameRefused: return kReasonNameRefused;
    case TErrorKind::InUse: return kReasonInUse;
    case TErrorKind::Damaged: return kReasonDamaged;
    case TErrorKind::DiskFull:
    case TErrorKind::OverQuota: return kReasonDiskFull;
    case TErrorKind::CheckRefused: return kReasonChecked;
    case TErrorKind::Busy: return kReasonBusy;
    case TErrorKind::Silent:
    case TErrorKind::Disconnected:
    case TErrorKind::Stopping: return 0;
    case TErrorKind::Storage:
    case TErrorKind::Failed: break;
  }
  return kReasonFailed;
}

bool TSocketProcesser::TellRefusal(const TError* error) {
  if (!Agreed(kExtReasons | kExtManyFiles)) return false;
  const std::uint32_t reason = ReasonOf(error ? error->Kind() : TErrorKind::Failed);
  if (reason == 0) return false;
  const std::uint64_t limit = error ? error->Limit() : 0;
  FReply.Param1 = reason;
  FReply.Param2 = LowWord(limit);
  FReply.Param3 = HighWord(limit);
  try {
    SendReply(rpRefused);
  } catch (const TError&) {
    return false;  // the connection is gone already
  }
  return true;
}

void TSocketProcesser::CountWritten(std::uint64_t n) {
  FBytesReceived += n;
  FPosition += n;
  FFinalSize = FPosition;
  // Checked bytes count once their chunk is checked (CheckChunk).
  if (!Checked()) Metrics().BytesReceived.Add(n);
  if (FLive) FLive->Progress(FBytesReceived, FPosition);
}

bool TSocketProcesser::EndConnection(const std::exception& error) {
  const auto* ours = dynamic_cast<const TError*>(&error);
  // Told before anything is let go, as the request's answer.
  const bool told = TellRefusal(ours);
  const int storage = StorageErrorOf(error);
  if (storage != 0) Metrics().StorageFailed(storage);
  if (FStore)
    EndUpload(ours ? UploadEndOf(ours->Kind()) : TUploadEnd::Failed, error.what(), storage);
  else if (FReport)
    FReport->ConnectionEnded(FThread->PeerAddress(), error.what(), storage);
  Release();
  return told;
}

void TSocketProcesser::ConnectionClosed() {
  EndUpload(TUploadEnd::Disconnected, "the connection closed");
}

bool TSocketProcesser::FailFile(const TError& error) {
  if (!Agreed(kExtManyFiles) || ReasonOf(error.Kind()) == 0) return false;
  // Told first, as the request's answer; then the upload ends as the
  // connection's end would have ended it, and the connection goes on.
  TellRefusal(&error);
  AbandonFile(error);
  FDropping = true;
  return true;
}

void TSocketProcesser::AbandonFile(const TError& error) {
  const int storage = StorageErrorOf(error);
  if (storage != 0) Metrics().StorageFailed(storage);
  if (FStore)
    EndUpload(UploadEndOf(error.Kind()), error.what(), storage);
  else if (FReport)
    FReport->FileRefused(FThread->PeerAddress(), error.what(), storage);
  Release();
  FResend.reset();
}

TCompression TSocketProcesser::CompressionOf(std::uint8_t compressed) const {
  if (compressed == 0) return TCompression::None;
  if (compressed == kCompressedZstd && Agreed(kExtZstd)) return TCompression::Zstd;
  return TCompression::Zlib;
}

TUploadStore& TSocketProcesser::StoreFor(TCompression compression) {
  if (FOwnStore) return *FOwnStore;
  switch (compression) {
    case TCompression::Zlib: return FInflating;
    case TCompression::Zstd: return FZstdInflating;
    case TCompression::None: break;
  }
  return FFileStore;
}

void TSocketProcesser::StartUpload() {
  FUploadStart = std::chrono::system_clock::now();
  FPosition = 0;
  FBytesReceived = 0;
  FFinalSize = 0;
  Metrics().UploadsActive.Add();
  ShowUpload();
}

void TSocketProcesser::ShowUpload() {
  if (!FLive) return;
  const std::string_view root = FFiles.Root().Path;
  const std::string_view host = FTarget.HostPath();
  FLive->BeginUpload(host.size() > root.size() ? host.substr(root.size()) : std::string_view{},
                     FTarget.Compressed());
  FLive->Progress(FBytesReceived, FPosition);
}

void TSocketProcesser::EndUpload(TUploadEnd end, std::string_view reason, int storageError) {
  if (!FStore) return;
  TMetrics& metrics = Metrics();
  metrics.UploadsActive.Sub();
  const bool complete = end == TUploadEnd::Complete;
  if (complete)
    metrics.UploadsCompleted[FTarget.Compressed() ? 1 : 0].Add();
  else
    metrics.UploadsIncomplete[static_cast<std::size_t>(end)].Add();
  if (FLive) FLive->EndUpload();
  if (complete && FQuotaOn) {
    // The file at its name, inflated where it travelled compressed, in place
    // of the upload file and of what the name held before.
    QuotaSettle(FFinalSize, FQuotaReplaced);
    FQuotaOn = false;
  }
  if (!complete) {
    try {
      // Bytes that were not checked do not stay: a chunk cut short.
      if (Checked() && FFile.IsOpen() && FPosition > FVerified) {
        FFile.TruncateTo(FVerified);
        FPosition = FVerified;
        QuotaSettle(FVerified);
      }
      FStore->Abandon();
      // A stop keeps what was answered for the next start: on stable storage
      // as Durability keeps what a reply says arrived.
      if (end == TUploadEnd::Stopping && !FOwnStore) FFileStore.MakeDurable();
    } catch (const TError&) {
      // What is on disk stays as it was; a staged file's own time still
      // tells its last write.
    }
  }
  if (FReport) {
    TUploadEvent event;
    event.Start = FUploadStart;
    event.End = std::chrono::system_clock::now();
    event.Client = FThread->PeerAddress();
    event.ClientName = ClientName();
    event.Root = FFiles.Root().Path;
    event.HostPath = FTarget.HostPath();
    event.ClientPath = FTarget.ClientPath();
    event.BytesReceived = FBytesReceived;
    event.FinalSize = FFinalSize;
    event.Compressed = FTarget.Compressed();
    event.Ending = end;
    event.Reason = complete ? std::string_view{} : reason;
    event.StorageError = complete ? 0 : storageError;
    if (complete) event.Crc32c = FDigest;
    FReport->UploadEnded(event);
  }
  Release();
}

bool TSocketProcesser::ShortStringFits() const {
  const std::uint32_t size = FRequest.DataSize;
  return size <= kShortStringField && (size == 0 || Payload()[0] <= kMaxShortString);
}

void TSocketProcesser::CopyShortString(std::uint8_t* field) const {
  std::memcpy(field, Payload(), FRequest.DataSize);
}

}  // namespace upload
