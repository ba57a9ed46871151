// TSocketProcesser: serves one upload connection. It assembles packets from the
// byte stream however they are split, dispatches each complete request to its
// handler, and sends the 32-byte replies:
//
//   cmdMakeDir   -> MakeDir    (create the target folder)  -> rpDirReady / rpDirFailed
//   cmdBeginFile -> BeginFile  (the store places the file) -> rpFileReady
//   cmdNextChunk -> NextChunk                              -> rpSendChunk
//   cmdChunk     -> WriteChunk (bytes at the position)     -> rpSendChunk / rpAllReceived
//   cmdEndFile   -> FinishFile (the store completes it), then the connection closes;
//                   with many files agreed: -> rpFileDone, and the next request
//   cmdPing      ->                                        -> rpPingAck
//   cmdHello     -> Hello      (the extensions agreed)     -> rpHello
//
// The processor keeps the wire; what happens to an upload's bytes is its
// store's (UploadStore.h): TInPlaceStore or TStagedStore, as the upload root
// keeps partial uploads, wrapped in a TInflatingStore for a compressed upload
// (one per kind: zlib, zstd). The store decides where the file is, how it is
// continued or kept, when its bytes are durable and how it reaches its name.
//
// A graceful stop (the server drains) ends the connection at its next wait
// between requests, so that the request under way is answered first; an
// upload it ends keeps its bytes on stable storage (Durability=sync).
//
// A chunk's payload goes from the connection to the upload file as it
// arrives: the connection splices it, or copies it through a small bounce
// area at the start of the receive area. A connection that ends inside a
// chunk leaves the bytes that arrived, a prefix of the upload, and the client
// continues from the offset that the next cmdBeginFile answers.
//
// The orderly close after cmdEndFile says the upload is complete; a
// completion that fails, or finds the upload short, ends the connection with
// a reset instead. With many files agreed (kExtManyFiles) rpFileDone says it
// instead and the connection stays: a request of an upload that cannot be
// served is answered rpRefused, the upload ends, and what the client sent of
// it behind that request (its chunks, its cmdEndFile) is read and dropped
// until its next cmdBeginFile. Everything the completion does uses the target
// fixed by cmdBeginFile: a cmdMakeDir in between changes only where the next
// upload goes.
//
// With a client ledger (UseLedger, ClientLedger.h), an upload meets the quota
// of the folder it lands in: one past it is refused before its store places
// it, and a chunk that would pass it before a byte of it is written, told as
// the disk floor's refusals are (UploadQuota.cpp).
//
// Every upload ends in one TUploadEvent handed to the TUploadReport, with its
// ending as a value (TUploadEnd) beside the reason's text: complete after
// cmdEndFile, or incomplete when a new cmdBeginFile replaces it, its request
// is refused or the connection ends first. Everything an upload holds (its
// file and lock, its store, its target, its checks, its live entry) is set by
// its cmdBeginFile and let go at its end, so that the next upload on the
// connection starts from nothing of it.
//
// Created when the connection opens and owned by the connection's data slot;
// used by the connection's thread only. All its memory is fixed at creation,
// and reused by every upload of the connection: the receive area, the stores,
// the inflation blocks, zlib's arena and the upload's host path are members,
// the zstd decoder's arena (2.6 MiB, too large for a member of an object that
// tests keep on their stack) a mapping reserved with it; nothing is allocated
// while packets flow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "upload/base/MappedArea.h"
#include "upload/files/Compression.h"
#include "upload/files/DiskGuard.h"
#include "upload/files/Inflater.h"
#include "upload/files/PartialStore.h"
#include "upload/files/PosixFile.h"
#include "upload/files/UploadTree.h"
#include "upload/files/ZstdDecoder.h"
#include "upload/guard/ClientLedger.h"
#include "upload/guard/RatePace.h"
#include "upload/metrics/Metrics.h"
#include "upload/net/Connection.h"
#include "upload/session/InPlaceStore.h"
#include "upload/session/InflatingStore.h"
#include "upload/session/Packet.h"
#include "upload/session/StagedStore.h"
#include "upload/session/UploadStore.h"
#include "upload/session/UploadTarget.h"

namespace upload {

class TUploadReport;
class TLiveUpload;

// rpRefused's (and rpFileDone's) reason for an error of kind; 0 for the kinds
// that end the connection with no one to tell (the peer gone or silent, the
// server stopping).
std::uint32_t ReasonOf(TErrorKind kind);

// A peer silent this long, between packets or inside one, is disconnected:
// the default of IdleTimeout (SetIdleTimeout).
inline constexpr int kRecvTimeoutMs = 2000;
// The part of the receive area through which the chunk and file checks read
// back what went to the upload file: its pages stay in the memory of a
// connection that checks, and a chunk takes a few reads.
inline constexpr std::size_t kCheckArea = 64 * 1024;
static_assert(kCheckArea <= kMaxDataSize);
// The bounce area of a payload that goes to the file without a pipe: the
// start of the receive area's data, so that a connection that never needs it
// never touches more of the receive area than its headers and names. Its
// size is the connection's (TConnection::BounceSize): a page for a plain
// socket, which needs it only when splice cannot be used, more for TLS,
// which always does. Every page it touches stays in the connection's memory.
inline constexpr std::size_t kMaxBounceSize = 16 * 1024;
// How many bytes of an upload that counts against its client's quota become
// usage at once (one lock of the ledger), between its start and its end.
inline constexpr std::uint64_t kQuotaSettleBytes = 16u << 20;
static_assert(kMaxBounceSize <= kMaxDataSize);

// Where the receiving of the current packet stands.
enum class TRecvState {
  Header,         // its 32 header bytes are arriving
  Payload,        // its payload is arriving into the receive area
  PayloadToFile,  // its payload (a chunk's) is going straight to the upload file
  Ended,          // nothing more is read: after cmdEndFile, or a packet too large
};

// What one connection leaves in its processor: the packet being assembled,
// the fields its requests set and the upload under way. A processor that
// serves another connection resets it whole (Reattach), so nothing of one
// connection reaches the next; what outlives a connection (the memory, the
// root) is the processor's own.
struct TConnectionState {
  TRecvState FState = TRecvState::Header;
  std::uint32_t FAvail = 0;
  std::int32_t FRemaining = kHeaderSize;
  std::uint8_t* FCursor = nullptr;  // into the receive area; set by the processor
  THeader FRequest;                 // the current packet's header, decoded once it is complete
  THeader FReply;              // the reply fields; those a reply does not set keep their values
  std::uint64_t FPackets = 0;  // packets read whole; a TLS handshake is told by name at the start
  // The client's name (its certificate's, or a balancer's word for it), for
  // its uploads' events; empty: none.
  char FClientName[kMaxClientName] = {};
  std::size_t FClientNameLength = 0;

  std::uint8_t FDir[kShortStringField] = {};
  // Why the last cmdMakeDir could not make FDir (errno; 0: it could).
  int FDirError = 0;
  std::uint8_t FFileName[kShortStringField] = {};

  // The protocol's extensions (Packet.h): those this connection's server
  // speaks (none with ProtocolExtensions=no), and those agreed by cmdHello.
  std::uint32_t FSpoken = kExtSpoken;
  std::uint32_t FExtensions = 0;
  // How long the peer may stay silent (IdleTimeout).
  int FIdleTimeoutMs = kRecvTimeoutMs;

  // The checks of the upload under way (chunk and file checks): where the
  // current chunk began, where this connection's bytes began, how far they
  // are checked and their CRC32C from there, and, after a chunk that did not
  // match, the chunk awaited again and the offset it goes to.
  std::uint64_t FChunkStart = 0;
  std::uint64_t FCheckedFrom = 0;
  std::uint64_t FVerified = 0;
  std::uint32_t FCheckedCrc = 0;
  struct TResend {
    std::uint32_t Chunk = 0;
    std::uint64_t Offset = 0;
  };
  std::optional<TResend> FResend;
  std::optional<std::uint32_t> FDigest;  // the complete upload's, checked
  // With many files: the upload the client is sending was refused (rpRefused
  // told it); its cmdNextChunk, cmdChunk and cmdEndFile are read and dropped
  // unanswered until the next cmdBeginFile.
  bool FDropping = false;

  // The upload under way, for its event.
  std::chrono::system_clock::time_point FUploadStart;
  std::uint64_t FPosition = 0;       // where the next chunk goes in FFile
  std::uint64_t FBytesReceived = 0;  // chunk bytes written on this connection
  std::uint64_t FFinalSize = 0;      // the file's length, inflated when complete

  // The upload's part in its client's quota (ClientLedger.h), while the
  // ledger counts: the top-level entry of the root it grows, the upload
  // file's length as the ledger has it, the bytes it reserved (its announced
  // growth, and what chunks past it took) and the length they cover, and,
  // with hidden partials, the length of the file at the target's name that
  // the completion replaces.
  bool FQuotaOn = false;
  bool FQuotaNewFile = false;
  char FQuotaFolder[kMaxHostName] = {};
  std::size_t FQuotaFolderLength = 0;
  std::uint64_t FQuotaCounted = 0;
  std::uint64_t FQuotaReserved = 0;
  std::uint64_t FQuotaCovered = 0;  // the file's length that the reservation covers
  std::uint64_t FQuotaReplaced = 0;
};

class TSocketProcesser : private TConnectionState {
 public:
  // report: where uploads that end are told; null: nowhere. limits: the disk
  // guards of this connection; space: where the free space comes from (null:
  // the upload root's file system).
  TSocketProcesser(TConnection& AThread, const TUploadRoot& root,
                   const TUploadReport* report = nullptr, const TDiskLimits& limits = {},
                   TFreeSpace* space = nullptr);
  // Closes an upload file that is still open, so that the upload can be
  // continued at once on another connection, and removes what an unfinished
  // inflation left.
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
  // a new processor (TConnectionState reset whole), telling its uploads to
  // report and guarding them with limits. The root and the source of free
  // space stay the ones it was made with.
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
  // Where the uploads of this connection count against their client's quota
  // (null: nowhere), and the connection's seat among its client's
  // connections, held until Reattach or LeaveClient; set for each
  // connection. The ledger outlives the connection.
  void UseLedger(TClientLedger* ledger, TClientSeat seat = {}) {
    FLedger = ledger;
    FSeat = std::move(seat);
  }
  void LeaveClient() {
    FSeat.Release();
    FLedger = nullptr;
  }
  // The pace of this connection's chunk payloads (MaxRate, ClientMaxRate);
  // set for each connection, and Reattach lets it go.
  void Pace(TRatePace pace) { FPace = std::move(pace); }
  // Uploads from now on go to store, which outlives them (a test's); null:
  // the stores of the upload root.
  void UseStore(TUploadStore* store) { FOwnStore = store; }
  // Whether this connection may agree on the protocol's extensions
  // (ProtocolExtensions); without, cmdHello is an unknown code, read and
  // ignored. Called once the connection is attached; Reattach allows them.
  void SpeakExtensions(bool on) { FSpoken = on ? kExtSpoken : 0; }
  // How long the peer may stay silent, between requests or inside one
  // (IdleTimeout). Called once the connection is attached; Reattach sets
  // kRecvTimeoutMs.
  void SetIdleTimeout(int ms) { FIdleTimeoutMs = ms; }

  // An error left RecvData and ends the connection: the upload under way ends
  // incomplete with the error's kind and text, or, with none under way, the
  // connection's end is told as bad input (as the storage's failure, and
  // counted by its error number, when the storage failed either). Closes the upload file. True when
  // the client was told why (rpRefused, with reasons agreed): the connection
  // then ends with an orderly close, so that the reply reaches it.
  bool EndConnection(const std::exception& error);
  // The error came from the completion after cmdEndFile: the connection ends
  // with a reset, not the orderly close that says the upload is complete.
  bool Ending() const { return FState == TRecvState::Ended; }
  // The connection closed: an upload still under way ends incomplete.
  void ConnectionClosed();

 private:
  void DispatchCommand();
  void SendReply(std::uint16_t Code);
  // The current packet's header is complete, or its payload is.
  void HeaderDone();
  void PacketDone();

  void Hello();
  void BeginFile();
  void NextChunk();
  void WriteChunk();
  // True when the upload is complete (or none was under way).
  bool FinishFile();
  // cmdEndFile with many files: the completion, told by rpFileDone.
  void EndFile();
  void MakeDir();
  // With many files, the request of an upload failed with error: rpRefused
  // tells the client, the upload ends incomplete, and the rest of it is
  // dropped. False, and the connection to end, for an error that ends it (the
  // peer gone or silent, the server stopping), and without many files.
  bool FailFile(const TError& error);
  // The upload under way, if any, ends incomplete for error (none under way:
  // the refusal is told to the report; either as the storage's failure, and
  // counted, when the storage failed), and lets go of what it held.
  void AbandonFile(const TError& error);

  const std::uint8_t* Payload() const { return FRecvPacket + kHeaderSize; }
  // False when the payload cannot be a short string of the field's size.
  bool ShortStringFits() const;
  // Copies the payload over the start of a short-string field.
  void CopyShortString(std::uint8_t* field) const;

  bool Agreed(std::uint32_t extensions) const { return (FExtensions & extensions) != 0; }
  // The chunk or file checks are agreed: a chunk's bytes count once checked.
  bool Checked() const { return Agreed(kExtChunkChecks | kExtFileChecks); }
  // The chunk's bytes, in the file from FChunkStart, checked; false, and the
  // client told to send it again (rpChunkBad), when they do not match.
  bool CheckChunk();
  // Answers a chunk that does not count with the offset to send from again.
  void ChunkBad();
  // The upload's CRC32C of the bytes received, with those before this
  // connection's read back (file checks).
  std::uint32_t ReceivedCrc();
  // rpRefused for error, with reasons (or many files) agreed; false when it
  // could not be sent.
  bool TellRefusal(const TError* error);
  // The kind of cmdBeginFile's upload: with zstd agreed, kCompressedZstd is zstd.
  TCompression CompressionOf(std::uint8_t compressed) const;

  // The store an upload of this connection goes to.
  TUploadStore& StoreFor(TCompression compression);
  // The operator's check of cmdBeginFile's upload at FTarget, before its
  // store places it: throws TError (CheckRefused, Busy) when it is not
  // admitted, TReceiveError when the server stops meanwhile.
  void CheckUpload();
  // An upload begins with the current cmdBeginFile, at FTarget.
  void StartUpload();
  // The live list shows FTarget.
  void ShowUpload();
  // The upload under way, if any, ends as end and is told; its store lets go.
  // storageError: the error number when the storage failed it (StorageErrorOf).
  void EndUpload(TUploadEnd end, std::string_view reason, int storageError = 0);
  // n more chunk bytes reached the upload file.
  void CountWritten(std::uint64_t n);
  // The quota's checks of cmdBeginFile's upload at FTarget, before its store
  // places it (throws TError of the kind OverQuota), and what the placement
  // did to the folder's usage (QuotaPlaced).
  void QuotaBegin();
  void QuotaPlaced(const TPlacement& placed);
  std::string_view QuotaFolder() const { return {FQuotaFolder, FQuotaFolderLength}; }
  // A chunk of n bytes at FPosition: what of it lies past the reservation is
  // reserved (throws TError of the kind OverQuota).
  void QuotaReserve(std::uint64_t n);
  // Tells the ledger that the upload file is length bytes long now, in place
  // of replaced bytes of the file at its name, and gives back the chunk's
  // reservation.
  void QuotaSettle(std::uint64_t length, std::uint64_t replaced = 0);

  TConnection* FThread;  // never null
  TLiveUpload* FLive = nullptr;
  TClientLedger* FLedger = nullptr;
  TClientSeat FSeat;
  std::string FStagedPath;  // with quotas and hidden partials: the upload's staged file
  TRatePace FPace;
  TFile FFile;  // the upload file while an upload runs

  // Where uploads are told.
  const TUploadReport* FReport;
  // Their disk guards.
  TRootFreeSpace FRootSpace;
  TDiskGuard FDisk;

  TUploadTree FFiles;
  TUploadTarget FTarget;  // the upload's, from cmdBeginFile on
  // The stores of the upload root's way of keeping partial uploads.
  TInPlaceStore FInPlace;
  TStagedStore FStaged;
  TFileStore& FFileStore;  // one of the two
  // A compressed upload's decoders, their state in the areas below, and the
  // store of each kind around the one above.
  TMappedArea FZstdArea;
  TInflater FInflater;
  TZstdDecoder FZstd;
  TInflatingStore FInflating;
  TInflatingStore FZstdInflating;
  TUploadStore* FOwnStore = nullptr;
  TUploadStore* FStore = nullptr;  // the upload's under way; null: none

  // The receive area: the header, then the payload right after it. Only the
  // bytes received are ever read, so it is not cleared. It follows the small
  // fields (the connection's state first) directly, so that they share its
  // first page, and the areas that only an inflation or a staged record uses
  // come last and are not initialised: a connection that never needs them
  // never touches them, and they cost it no memory.
  std::uint8_t FRecvPacket[kPacketSize];
  std::uint8_t FInflateOut[kInflateBlock];
  alignas(std::max_align_t) unsigned char FInflateArena[kInflateArenaSize];
  char FRecord[kMaxPartialRecord];  // a staged upload's record as it is read and written
};

}  // namespace upload
