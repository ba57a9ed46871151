// TSocketProcesser: serves one upload connection. It assembles packets from the
// byte stream however they are split, dispatches each complete request to its
// handler, and sends the 32-byte replies:
//
//   cmdMakeDir   -> MakeDir    (create the target folder)  -> rpDirReady / rpDirFailed
//   cmdBeginFile -> BeginFile  (place and open the file)   -> rpFileReady
//   cmdNextChunk -> NextChunk                              -> rpSendChunk
//   cmdChunk     -> WriteChunk (write at the position)     -> rpSendChunk / rpAllReceived
//   cmdEndFile   -> FinishFile (inflate if compressed), then the connection closes
//   cmdPing      ->                                        -> rpPingAck
//
// A chunk's payload goes from the connection to the upload file as it arrives
// (TPayloadPath::Direct): the connection splices it, or copies it through a
// small bounce area at the start of the receive area. A connection that ends
// inside a chunk leaves the bytes that arrived, a prefix of the upload, and
// the client continues from the offset that the next cmdBeginFile answers.
// A compressed upload is inflated chunk by chunk, right after each is
// written, into a temporary file of its own (TTemporaryFile: no other name is
// touched), so that cmdEndFile finds only the last chunk left to inflate; a
// continued upload catches up on the part already on disk a bounded amount
// per chunk. Whatever goes wrong on the way (damaged data, a full disk) only
// stops that early work: the completion then inflates the whole upload as it
// always did, and meets the same fault with the same outcome.
//
// Durability (TDurability::Sync): rpAllReceived follows the sync of the
// upload file's bytes and of its folder's entry (TFolderSync, shared by the
// uploads that finish together); a compressed upload's inflated file is synced
// before it replaces the compressed one, and the folder after. The orderly
// close after cmdEndFile says the upload is complete; a completion that fails,
// or finds the upload short, ends the connection with a reset instead.
// Everything the completion does uses the host path fixed by cmdBeginFile: a
// cmdMakeDir in between changes only where the next upload goes.
// TPayloadPath::ReceiveArea keeps the earlier way, the whole payload in the
// receive area and then written, and inflation only at the end, for
// side-by-side measurements.
//
// With hidden partials (TUploadRoot::Hidden, PartialStore.h) the upload file
// is a staged file in the staging folder, never the target: BeginFile
// continues a staged partial of the target, or starts a new one, and a file
// at the target's name is always complete, so it is replaced only by the
// next complete upload (or kept, beside a numbered name reserved by its own
// staged file). A plain upload moves into place at its last chunk, after the
// sync, before rpAllReceived; a compressed one is inflated from the staged
// stream into a temporary file of the staging folder, which moves into place
// at the completion. The staged file's lock is the upload's throughout.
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

#include "upload/files/DiskGuard.h"
#include "upload/files/FolderSync.h"
#include "upload/files/Inflater.h"
#include "upload/files/PartialStore.h"
#include "upload/files/PosixFile.h"
#include "upload/files/UploadTree.h"
#include "upload/net/Connection.h"
#include "upload/session/Packet.h"

namespace upload {

class TUploadReport;
class TLiveUpload;

// A peer silent this long, between packets or inside one, is disconnected.
inline constexpr int kRecvTimeoutMs = 2000;
// Output block of an inflation.
inline constexpr std::size_t kInflateBlock = 256 * 1024;
// The bounce area of a payload that goes to the file without a pipe: the
// start of the receive area's data, so that a connection that never needs it
// never touches more of the receive area than its headers and names. Its
// size is the connection's (TConnection::BounceSize): a page for a plain
// socket, which needs it only when splice cannot be used, more for TLS,
// which always does. Every page it touches stays in the connection's memory.
inline constexpr std::size_t kMaxBounceSize = 16 * 1024;
static_assert(kMaxBounceSize <= kMaxDataSize);
// How far beyond a chunk's own bytes the early inflation of a continued
// upload catches up, per chunk.
inline constexpr std::uint64_t kInflateCatchUp = 1024 * 1024;
// The most numbers the keep case tries for a free name.
inline constexpr std::uint32_t kMaxRenameNumber = 100000;

enum class TPayloadPath { Direct, ReceiveArea };

// What one connection leaves in its processor: the packet being assembled,
// the fields its requests set and the upload under way. A processor that
// serves another connection resets it whole (Reattach), so nothing of one
// connection reaches the next; what outlives a connection (the memory, the
// root, the payload path) is the processor's own.
struct TConnectionState {
  bool FHeadDone = false;
  bool FPacketDone = false;
  bool FWantPayload = false;
  std::uint32_t FAvail = 0;
  std::int32_t FRemaining = kHeaderSize;
  std::uint8_t* FCursor = nullptr;  // into the receive area; set by the processor
  bool FToFile = false;             // the current payload goes straight to FFile
  THeader FRequest;                 // the current packet's header, decoded once it is complete
  THeader FReply;                 // the reply fields; those a reply does not set keep their values
  bool FFirstHeaderSeen = false;  // a TLS handshake is told by name only at the start
  // The client's name (its certificate's, or a balancer's word for it), for
  // its uploads' events; empty: none.
  char FClientName[kMaxClientName] = {};
  std::size_t FClientNameLength = 0;

  std::uint8_t FDir[kShortStringField] = {};
  // Why the last cmdMakeDir could not make FDir (errno; 0: it could): a file
  // then cannot be created there, and its upload is told this reason rather
  // than the missing folder's ENOENT.
  int FDirError = 0;
  std::uint8_t FFileName[kShortStringField] = {};
  bool FCompressed = false;

  // The upload under way, for its event.
  bool FUploadOpen = false;
  std::chrono::system_clock::time_point FUploadStart;
  std::uint32_t FAnnounced = 0;                      // the length cmdBeginFile announced
  std::uint64_t FPosition = 0;                       // where the next chunk goes in FFile
  std::uint64_t FBytesReceived = 0;                  // chunk bytes written on this connection
  std::uint64_t FFinalSize = 0;                      // the file's length, inflated when complete
  char FUploadPath[2 * kShortStringField + 8] = {};  // FDir + FFileName as the client named them
  std::size_t FUploadPathLength = 0;
  bool FInflateStopped = false;  // the early inflation met a fault: the completion starts over
  TFolderSync::TTicket FFolderTicket;  // the upload file's entry, for the folder's sync
  bool FDurable = false;  // the upload file's bytes and entry are durable as they stand
  bool FEnding = false;   // cmdEndFile is being served
  // Hidden partials: the staged upload's start (Unix seconds), and whether
  // the whole file is in place already.
  std::int64_t FStagedStart = 0;
  bool FPublished = false;
  // The staged upload's record: there on disk (this upload's or an older
  // one's), and due to be written. It is written once the upload outlasts
  // its first chunk, or ends unfinished: an upload whole in one chunk never
  // pays for it, and a crash before it loses at most that chunk's bytes.
  bool FRecordOnDisk = false;
  bool FRecordDue = false;
};

class TSocketProcesser : private TConnectionState {
 public:
  // report: where uploads that end are told; null: nowhere. limits: the disk
  // guards of this connection; space: where the free space comes from (null:
  // the upload root's file system). path: how chunk payloads reach the file.
  TSocketProcesser(TConnection& AThread, const TUploadRoot& root,
                   const TUploadReport* report = nullptr, const TDiskLimits& limits = {},
                   TFreeSpace* space = nullptr, TPayloadPath path = TPayloadPath::Direct);
  // Closes an upload file that is still open, so that the upload can be
  // continued at once on another connection, and removes the ".tmp" of an
  // inflation that did not finish.
  ~TSocketProcesser() { Release(); }
  TSocketProcesser(const TSocketProcesser&) = delete;
  TSocketProcesser& operator=(const TSocketProcesser&) = delete;

  // One receive step: at most one wait or one copy.
  void RecvData();

  // Lets go of what the connection held (the upload file), so that the
  // upload can be continued at once elsewhere; the memory stays. An upload
  // under way is not told: ConnectionClosed or EndConnection does that first.
  void Release();
  // Serves a new connection with this processor's memory, from the state of
  // a new processor (TConnectionState reset whole), telling its uploads to report and guarding them
  // with limits. The root and the source of free space stay the ones it was made with.
  void Reattach(TConnection& AThread, const TUploadReport* report, const TDiskLimits& limits);
  const TUploadRoot& Root() const { return FFiles.Root(); }
  // Who the connection's client is (empty: nobody named), told with its
  // uploads; ownFolder: its paths are held to <root>/name, made on first use.
  // False, and the connection to be refused, when ownFolder and the name
  // cannot be a folder's (IsClientFolderName). Called once the connection is
  // attached; Reattach forgets both.
  [[nodiscard]] bool SetClient(std::string_view name, bool ownFolder);
  std::string_view ClientName() const { return {FClientName, FClientNameLength}; }
  // Where the upload under way is shown while it runs (null: nowhere); set
  // for each connection, and outlives it.
  void Watch(TLiveUpload* live) { FLive = live; }
  TPayloadPath PayloadPath() const { return FPayloadPath; }

  // An error left RecvData and ends the connection: the upload under way ends
  // incomplete with reason, or, with none under way, the connection's end is
  // told as bad input. Closes the upload file.
  void EndConnection(std::string_view reason);
  // The error came from the completion after cmdEndFile: the connection ends
  // with a reset, not the orderly close that says the upload is complete.
  bool Ending() const { return FEnding; }
  // The connection closed: an upload still under way ends incomplete.
  void ConnectionClosed();

 private:
  void DispatchCommand();
  void SendReply(std::uint16_t Code);

  void BeginFile();
  // The upload file is open: answers rpFileReady.
  void FileReady();
  void NextChunk();
  void WriteChunk();
  // True when the upload is complete (or none was under way).
  bool FinishFile();
  void MakeDir();

  // The early inflation of a compressed upload (StreamInflation.cpp).
  void InflateArrived(std::uint64_t budget);
  // Stops it and removes its unfinished ".tmp".
  void StopInflation();

  const std::uint8_t* Payload() const { return FRecvPacket + kHeaderSize; }
  // False when the payload cannot be a short string of the field's size.
  bool ShortStringFits() const;
  // Copies the payload over the start of a short-string field.
  void CopyShortString(std::uint8_t* field) const;
  // FDir followed directly by name and suffix, written to out.
  using TPathBuffer = char[sizeof FUploadPath];
  std::string_view JoinPath(TPathBuffer& out, std::string_view name, std::string_view suffix = {});
  // Finds and creates the keep case's numbered file; returns its number.
  std::uint32_t CreateNumberedFile();
  // BeginFile with hidden partials (StagedPlacement.cpp), for the upload's host path.
  void BeginStagedFile(std::uint32_t uploadLength, bool restart, bool keep);
  // The keep case with hidden partials: reserves the first free numbered name
  // with a staged file of its own; returns its number.
  std::uint32_t CreateNumberedStaged();
  // Writes the staged upload's record, from FStagedStart to now.
  void WriteStagedRecord();
  // Removes it, when there is one.
  void RemoveStagedRecord();
  // Moves the complete staged file into place at the host path.
  void PublishStaged();
  bool Hidden() const { return FFiles.Root().Hidden(); }
  // The folder that holds the upload file's entry while it runs: the staging
  // folder with hidden partials, otherwise the upload's own.
  std::string_view EntryFolder() const;
  // The host path below the root, without its leading '/'.
  std::string_view RelativeTarget() const;
  // The folder of the upload's host path.
  std::string_view UploadFolder() const;
  // With TDurability::Sync: the upload file's bytes, and its name in its
  // folder, on stable storage.
  void MakeUploadDurable();

  // An upload begins with the current cmdBeginFile, for the file at clientPath.
  void StartUpload(std::string_view clientPath);
  // The upload under way, if any, ends and is told.
  void EndUpload(bool complete, std::string_view reason);
  // n more chunk bytes reached the upload file.
  void CountWritten(std::uint64_t n);

  TConnection* FThread;  // never null
  TLiveUpload* FLive = nullptr;
  TPayloadPath FPayloadPath;
  TFile FFile;

  // Where uploads are told.
  const TUploadReport* FReport;
  // Their disk guards.
  TRootFreeSpace FRootSpace;
  TDiskGuard FDisk;
  std::string FHostPath;  // the upload's; reserved at creation; empty when refused
  // With hidden partials: the upload's staged file and its record; reserved.
  std::string FStagedPath;
  std::string FRecordPath;

  TUploadTree FFiles;
  TPathBuffer FTarget;                 // FDir + a file name
  char FCandidate[kShortStringField];  // the numbered name being tried
  TInflater FInflater;                 // its state is in FInflateArena
  TTemporaryFile FInflated;            // the inflated upload until it replaces the compressed one
  // The receive area: the header, then the payload right after it. Only the
  // bytes received are ever read, so it is not cleared. It follows the small
  // fields (the connection's state first) directly, so that they share its first page, and the
  // areas that only an inflation uses come last and are not initialised: a connection that never
  // inflates never touches them, and they cost it no memory.
  std::uint8_t FRecvPacket[kPacketSize];
  std::uint8_t FInflateOut[kInflateBlock];
  alignas(std::max_align_t) unsigned char FInflateArena[kInflateArenaSize];
  char FRecord[kMaxPartialRecord];  // a staged upload's record as it is written
};

}  // namespace upload
