// TSocketProcesser: serves one upload connection. It assembles packets from the
// byte stream however they are split, dispatches each complete request to its
// handler, and sends the 32-byte replies:
//
//   cmdMakeDir   -> MakeDir    (create the target folder)  -> rpDirReady / rpDirFailed
//   cmdBeginFile -> BeginFile  (place and open the file)   -> rpFileReady
//   cmdNextChunk -> NextChunk                              -> rpSendChunk
//   cmdChunk     -> WriteChunk (append at the position)    -> rpSendChunk / rpAllReceived
//   cmdEndFile   -> FinishFile (inflate if compressed), then the connection closes
//   cmdPing      ->                                        -> rpPingAck
//
// Every upload ends in one TUploadEvent handed to the TUploadReport: complete
// after cmdEndFile (and, when compressed, the inflation and the final
// replace), incomplete with its reason when a new cmdBeginFile replaces it or
// the connection ends first.
//
// Created when the connection opens and owned by the connection's data slot;
// used by the connection's thread only. All its memory is fixed at creation:
// the receive area, the inflation blocks, zlib's arena and the upload's host
// path are members, and nothing is allocated while packets flow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "upload/Connection.h"
#include "upload/DiskGuard.h"
#include "upload/Inflater.h"
#include "upload/Packet.h"
#include "upload/PosixFile.h"
#include "upload/UploadTree.h"

namespace upload {

class TUploadReport;

// A peer silent this long, between packets or inside one, is disconnected.
inline constexpr int kRecvTimeoutMs = 2000;
// Output block of an inflation.
inline constexpr std::size_t kInflateBlock = 256 * 1024;
// The most numbers the keep case tries for a free name.
inline constexpr std::uint32_t kMaxRenameNumber = 100000;

class TSocketProcesser {
 public:
  // report: where uploads that end are told; null: nowhere. limits: the disk
  // guards of this connection; space: where the free space comes from (null:
  // the upload root's file system).
  TSocketProcesser(TConnection& AThread, const TUploadRoot& root,
                   const TUploadReport* report = nullptr, const TDiskLimits& limits = {},
                   TFreeSpace* space = nullptr);
  // Closes an upload file that is still open, so that the upload can be
  // continued at once on another connection.
  ~TSocketProcesser() = default;
  TSocketProcesser(const TSocketProcesser&) = delete;
  TSocketProcesser& operator=(const TSocketProcesser&) = delete;

  // One receive step: at most one wait or one copy.
  void RecvData();

  // An error left RecvData and ends the connection: the upload under way ends
  // incomplete with reason, or, with none under way, the connection's end is
  // told as bad input. Closes the upload file.
  void EndConnection(std::string_view reason);
  // The connection closed: an upload still under way ends incomplete.
  void ConnectionClosed();

 private:
  void DispatchCommand();
  void SendReply(std::uint16_t Code);

  void BeginFile();
  void NextChunk();
  void WriteChunk();
  void FinishFile();
  void MakeDir();

  const std::uint8_t* Payload() const { return FRecvPacket + kHeaderSize; }
  // False when the payload cannot be a short string of the field's size.
  bool ShortStringFits() const;
  // Copies the payload over the start of a short-string field.
  void CopyShortString(std::uint8_t* field) const;
  // FDir followed directly by name and suffix, written to out.
  using TPathBuffer = char[2 * kShortStringField + 8];
  std::string_view JoinPath(TPathBuffer& out, std::string_view name, std::string_view suffix = {});
  // Finds and creates the keep case's numbered file; returns its number.
  std::uint32_t CreateNumberedFile();

  // An upload begins with the current cmdBeginFile, for the file at clientPath.
  void StartUpload(std::string_view clientPath);
  // The upload under way, if any, ends and is told.
  void EndUpload(bool complete, std::string_view reason);

  TConnection& FThread;
  bool FHeadDone = false;
  bool FPacketDone = false;
  bool FWantPayload = false;
  std::uint32_t FAvail = 0;
  std::int32_t FRemaining = kHeaderSize;
  std::uint8_t* FCursor;
  THeader FRequest;  // the current packet's header, decoded once it is complete
  THeader FReply;    // the reply fields; those a reply does not set keep their values

  std::uint8_t FDir[kShortStringField] = {};
  std::uint8_t FFileName[kShortStringField] = {};
  TFile FFile;
  bool FCompressed = false;

  // The upload under way, for its event.
  const TUploadReport* FReport;
  // Its disk guards.
  TRootFreeSpace FRootSpace;
  TDiskGuard FDisk;
  bool FUploadOpen = false;
  std::chrono::system_clock::time_point FUploadStart;
  std::uint32_t FAnnounced = 0;      // the length cmdBeginFile announced
  std::uint64_t FPosition = 0;       // where the next chunk goes in FFile
  std::uint64_t FBytesReceived = 0;  // chunk bytes written on this connection
  std::uint64_t FFinalSize = 0;      // the file's length, inflated when complete
  std::string FHostPath;             // reserved at creation; empty when refused
  TPathBuffer FUploadPath;           // FDir + FFileName as the client named them
  std::size_t FUploadPathLength = 0;

  TUploadTree FFiles;
  TPathBuffer FTarget;                 // FDir + a file name
  TPathBuffer FTemporary;              // FDir + FFileName + ".tmp"
  char FCandidate[kShortStringField];  // the numbered name being tried
  // The receive area: the header, then the payload right after it. Only the
  // bytes received are ever read, so it is not cleared. It follows the small
  // fields directly, so that they share its first page, and the areas that
  // only a compressed completion uses come last: a connection that never
  // inflates never touches them.
  std::uint8_t FRecvPacket[kPacketSize];
  std::uint8_t FInflateOut[kInflateBlock];
  TInflater FInflater;
};

}  // namespace upload
