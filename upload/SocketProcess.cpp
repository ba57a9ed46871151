/*
 * Turns a connection's byte stream into packets and runs the handler of each complete one.
 * RecvData is called again and again: a call either waits for bytes or consumes some, and three
 * flags remember whether the header or the payload is being collected. The header is decoded as
 * soon as it is complete, and its DataSize decides whether a payload follows or DispatchCommand
 * runs at once. Handlers find the request in FRequest and the payload behind the header in
 * FRecvPacket.
 */
#include "upload/SocketProcess.h"

#include <cstring>

#include "upload/NumberedName.h"

namespace upload {

TSocketProcesser::TSocketProcesser(TConnection& AThread, const TUploadRoot& root, TPayloadPath path)
    : FThread(&AThread), FCursor(FRecvPacket), FPayloadPath(path), FFiles(root) {
  std::memset(FRecvPacket, 0, kHeaderSize);
}

// Releases the last connection's file before its state is cleared, then waits for a fresh header;
// FAvail must drop to 0 because that count belonged to the old connection.
void TSocketProcesser::Reattach(TConnection& AThread) {
  Release();
  FThread = &AThread;
  FHeadDone = FPacketDone = FWantPayload = false;
  FAvail = 0;
  FRemaining = kHeaderSize;
  FCursor = FRecvPacket;
  FToFile = false;
  FRequest = {};
  FReply = {};
  std::memset(FDir, 0, sizeof FDir);
  std::memset(FFileName, 0, sizeof FFileName);
  FCompressed = false;
  std::memset(FRecvPacket, 0, kHeaderSize);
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
    } catch (const TReceiveError&) {
      // Silence, or the peer went away: the file keeps what was written, so
      // the upload can be continued on a new connection.
      Release();
      FThread->Disconnect();
    }
    return;
  }

  std::uint32_t n;
  const auto remaining = static_cast<std::uint32_t>(FRemaining);
  // With 20 bytes available for a 32-byte header, all 20 are taken and 12 remain due. With 100
  // available, 32 complete the header and 68 stay for the next step.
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
  if (FToFile) {
    FThread->ReceiveToFile(FFile, n, FRecvPacket + kHeaderSize, kBounceSize);
  } else {
    FThread->ReadExact(FCursor, n);
    FCursor += n;
  }

  if (FHeadDone && !FPacketDone && FWantPayload) FRequest = THeader::Decode(FRecvPacket);
  if (FHeadDone && FWantPayload && FRequest.DataSize == 0) {
    // The state is reset before the dispatch, so the next step starts on a new header whatever the
    // handler does.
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
      Release();
      FThread->Disconnect();
      return;
    }
    FRemaining = static_cast<std::int32_t>(FRequest.DataSize);
    // Only chunk payloads for an open file bypass the receive area, whose payload part then serves
    // as the bounce buffer.
    FToFile =
        FPayloadPath == TPayloadPath::Direct && FRequest.Command == cmdChunk && FFile.IsOpen();
  } else if (FPacketDone) {
    FCursor = FRecvPacket;
    FHeadDone = false;
    FPacketDone = false;
    FRemaining = kHeaderSize;
    DispatchCommand();
    FToFile = false;
  }
}

void TSocketProcesser::DispatchCommand() {
  switch (FRequest.Command) {
    case cmdBeginFile: BeginFile(); break;
    case cmdNextChunk: NextChunk(); break;
    case cmdChunk: WriteChunk(); break;
    case cmdEndFile:
      FinishFile();
      FThread->Disconnect();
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

bool TSocketProcesser::ShortStringFits() const {
  const std::uint32_t size = FRequest.DataSize;
  // An empty payload passes without a look at its first byte, which would be left over from an
  // earlier packet.
  return size <= kShortStringField && (size == 0 || Payload()[0] <= kMaxShortString);
}

// Checks no bound itself, so ShortStringFits must hold first; bytes of the field beyond the
// payload keep their old values.
void TSocketProcesser::CopyShortString(std::uint8_t* field) const {
  std::memcpy(field, Payload(), FRequest.DataSize);
}

// Adds neither a separator nor a terminating zero; the result points into out and lives as long as
// it does.
std::string_view TSocketProcesser::JoinPath(TPathBuffer& out, std::string_view name,
                                           std::string_view suffix) {
  const std::string_view dir = ShortStringText(FDir);
  std::size_t length = dir.copy(out, dir.size());
  length += name.copy(out + length, name.size());
  length += suffix.copy(out + length, suffix.size());
  return {out, length};
}

}  // namespace upload
