// TUpload: the client's half of an upload over one connection, step by step:
//
//   [Hello] -> Ping -> MakeDir (optional) -> BeginFile -> SendChunks -> EndFile
//
// (Open sends them together and then reads their replies; SendOpen and
// ReadOpen do the same in two halves, so that a connection can be opened
// ahead while another upload finishes. SendHello and Negotiate send and read
// the first two alone, for a client that must know what was agreed before it
// names its file.) With many files agreed (kExtManyFiles) EndFile reads the
// server's rpFileDone instead of waiting for its close, and the connection
// takes the next upload: MakeDir (optional) -> BeginFile -> SendChunks ->
// EndFile again, with no Hello or Ping.
//
// With OfferExtensions, cmdHello goes first, in the same segment: a server
// that speaks the protocol's extensions answers rpHello before rpPingAck, an
// older one (or one with ProtocolExtensions=no) only rpPingAck, and the
// exchange goes on as it always did. What was agreed then decides the rest:
// 64-bit lengths and offsets (large files), each chunk's CRC32C in Param4 and
// the resend from a chunk answered rpChunkBad (chunk checks), the file's
// CRC32C in cmdEndFile's Param4 (file checks), and rpRefused read as the
// reason for an end (reasons). A file of 4 GiB or more waits for rpHello
// before its cmdMakeDir and cmdBeginFile leave, and fails before them when
// the server did not agree on large files.
//
// Every reply is checked against the request it answers; one that does not fit
// ends the upload with a TError that names both. The server answers strictly
// in order, so SendChunks may keep several chunks in flight before it reads
// their replies. By default (TPacing::Ahead) the chunks go out as soon as
// rpFileReady has named the offset, and cmdEndFile right behind the last one:
// a small file takes two round trips after the connection. TPacing::NextChunk
// keeps the original exchange: cmdNextChunk first, cmdEndFile after the last
// reply. Works through a TClientConnection it does not own; holds two chunk
// buffers, allocated once. Used by one thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/ClientConnection.h"
#include "client/Refusal.h"
#include "client/WindowControl.h"
#include "upload/files/Compression.h"
#include "upload/files/PosixFile.h"

namespace upload::client {

// The server could not create the folder that cmdMakeDir named.
class TDirFailed : public TError {
 public:
  using TError::TError;
};

// cmdEndFile did not end in the server's orderly close: the upload is not
// known to be complete.
class TCompletionFailed : public TError {
 public:
  using TError::TError;
};

// The wait for the server's close after cmdEndFile: the longer of
// kLeastCloseTimeoutMs and the time the completion takes at
// kCompletionBytesPerSecond, counted on the uncompressed length (inflating a
// compressed upload's rest, or syncing a plain one, runs well above it).
inline constexpr int kLeastCloseTimeoutMs = 10000;
inline constexpr std::uint64_t kCompletionBytesPerSecond = 20000000;
int CloseTimeoutMs(std::uint64_t uncompressedLength);

// A file of this length or more needs large files agreed.
inline constexpr std::uint64_t kLargeFile = std::uint64_t{1} << 32;
// How often one chunk is sent again after rpChunkBad before the upload fails.
inline constexpr unsigned kMaxChunkResends = 3;

struct TBeginFile {
  std::string_view Name;  // in the server's code page, at most kMaxShortString bytes
  std::uint64_t Length = 0;
  bool Restart = false;
  bool Keep = false;
  TCompression Compression = TCompression::None;  // zstd only where it was agreed
};

// cmdBeginFile's Compressed byte for kind.
std::uint8_t CompressedByte(TCompression kind);

// What rpFileReady said.
struct TFileReady {
  std::uint64_t Offset = 0;        // send from this byte on
  std::uint32_t RenameNumber = 0;  // n >= 1: the server chose the name stem(n).ext
};

// Called with the bytes the server has acknowledged so far, counted from the
// offset that rpFileReady named.
using TProgressFn = std::function<void(std::uint64_t acknowledged)>;

// When the chunks and cmdEndFile leave; see the header comment.
enum class TPacing { Ahead, NextChunk };

// The clock that times the replies for the adaptive window.
using TClockFn = std::function<TWindowControl::TTime()>;

// What cmdEndFile's file check is made of, when file checks were agreed.
struct TFileCheck {
  // The CRC32C of the file as the server is to store it, when the chunks do
  // not carry those bytes (a compressed upload sends the stream). None: the
  // chunks' bytes make it, and for a continued upload the bytes before the
  // offset, read from the source first.
  std::optional<std::uint32_t> Stored;
  // Called with the bytes read so far while the bytes before the offset are
  // read for the check.
  TProgressFn Reading;
};

class TUpload {
 public:
  explicit TUpload(TClientConnection& connection, TClockFn clock = &std::chrono::steady_clock::now);

  // The extensions (kExt... bits) that SendOpen and Open offer with cmdHello;
  // none (the default) sends no cmdHello.
  void OfferExtensions(std::uint32_t extensions) { FOffered = extensions; }
  // The extensions agreed, once the first reply to Open has been read: 0 for
  // the classic exchange (nothing offered, or a server that does not speak
  // them). None before.
  std::optional<std::uint32_t> Agreed() const { return FAgreed; }

  void Ping();
  // dir is in the server's code page and ends with a separator. Throws
  // TDirFailed on rpDirFailed.
  void MakeDir(std::string_view dir);
  // cmdMakeDir for each of dirs (as MakeDir takes them), with up to
  // kMaxWindow in flight. Element i is true when the server made dirs[i] or
  // had it (rpDirReady), false on rpDirFailed.
  std::vector<bool> MakeDirs(const std::vector<std::string>& dirs);
  TFileReady BeginFile(const TBeginFile& file);
  // Ping, MakeDir when dir is given, and BeginFile, sent together before
  // their replies are read; checked and reported as the three calls above.
  TFileReady Open(std::optional<std::string_view> dir, const TBeginFile& file);
  // Open in two halves: the requests, then (later) their replies. On a
  // connection that has opened an upload before (many files agreed) only
  // cmdMakeDir, when dir is given, and cmdBeginFile go.
  void SendOpen(std::optional<std::string_view> dir, const TBeginFile& file);
  TFileReady ReadOpen();
  // The connection's first requests alone: cmdHello (when extensions are
  // offered) and cmdPing; then their replies, and what was agreed (0: the
  // classic exchange). SendOpen after them sends no cmdHello or cmdPing.
  void SendHello();
  std::uint32_t Negotiate();
  // A cmdPing whose reply is passed over later: keeps a connection opened
  // ahead from falling silent for the IdleTimeout (2 s by default) after
  // which the server ends it.
  void KeepAlive();

  // Sends source's bytes [offset, length) in chunks of up to kMaxDataSize,
  // with up to window.Window() chunks sent ahead of their replies; the window
  // hears of every reply. With TPacing::Ahead cmdEndFile follows the last
  // chunk and the replies still due are left to EndFile; with
  // TPacing::NextChunk every reply has been read on return. A chunk answered
  // rpChunkBad is sent again, with those after it, up to kMaxChunkResends
  // times; the window does not count the pause. source must stay open until
  // EndFile has returned.
  void SendChunks(TFile& source, std::uint64_t offset, std::uint64_t length, TWindowControl& window,
                  TPacing pacing, const TProgressFn& progress, const TFileCheck& check = {});
  // Reads the replies still due (sending chunks again where one was bad),
  // sends cmdEndFile unless it went already, and waits up to closeTimeoutMs
  // for the server to close. Returns once it closed in order; throws
  // TCompletionFailed when it reset the connection, sent anything (with
  // reasons agreed: rpRefused, whose reason it names), or stayed open. While
  // it waits for the close it calls keepAlive about once a second. With many
  // files agreed it waits as long for rpFileDone instead, returns the length
  // stored that it tells when complete, and throws TCompletionFailed with its
  // reason otherwise; the connection stays, and keepAlive is not called.
  std::optional<std::uint64_t> EndFile(int closeTimeoutMs,
                                       const std::function<void()>& keepAlive = {});

  // Bytes the server has acknowledged so far, counted from the offset.
  std::uint64_t AcknowledgedBytes() const { return FAcknowledgedBytes; }

 private:
  bool Agrees(std::uint32_t extension) const { return (FAgreed.value_or(0) & extension) != 0; }
  void Send(std::uint16_t command, std::uint32_t param1 = 0, std::uint32_t param2 = 0,
            const void* payload = nullptr, std::uint32_t dataSize = 0, std::uint32_t param4 = 0);
  // Reads the reply to request; throws when its code is not expected.
  THeader Expect(const char* request, std::uint16_t expected);
  static void CheckShortString(std::string_view text, const char* what);
  void SendMakeDir(std::string_view dir);
  void ExpectDirReady();
  void SendBeginFile(const TBeginFile& file);
  TFileReady ExpectFileReady(std::uint64_t length);
  // The replies to cmdHello (when it went) and cmdPing: what was agreed.
  void ReadHello();
  // What came after cmdEndFile, with reasons agreed: throws TCompletionFailed
  // with the reason when it is rpRefused.
  void ReadCompletionRefusal();
  // rpFileDone, waited for up to closeTimeoutMs (many files).
  std::uint64_t ReadFileDone(int closeTimeoutMs);
  // cmdEndFile's Param4: the file check when agreed, 0 otherwise.
  std::uint32_t FileCheck() const;
  // The next reply, past the answers to KeepAlive's pings. With reasons
  // agreed, throws TRefused on rpRefused.
  THeader NextReply();

  // The chunk exchange (ChunkExchange.cpp).
  std::uint32_t ChunkSize(std::uint32_t n) const;
  std::uint64_t ChunkStart(std::uint32_t n) const;
  // Reads chunk n into into; false (and where it ended) when the file ends first.
  bool ReadChunk(std::uint32_t n, std::vector<std::uint8_t>& into, std::uint64_t& endsAt);
  // The file's bytes before the offset into the file check, keeping the
  // connection alive while they are read.
  void CheckStart(const TProgressFn& reading);
  // Sends the chunks not sent yet, keeping the window full, until the last
  // has gone; then cmdEndFile (TPacing::Ahead) or the last replies
  // (TPacing::NextChunk).
  void Pump();
  void SendChunk(std::uint32_t n);
  // Reads the reply to the oldest chunk in flight and checks it; after
  // rpChunkBad, drains the replies to the chunks behind it and rewinds, so
  // that Pump sends them again.
  void ReadChunkReply();
  void Rewind(std::uint32_t n, const THeader& reply);
  [[noreturn]] void ThrowEndedEarly(const TConnectionEnded& e) const;
  [[noreturn]] void ThrowRefusedEarly(const TRefused& e) const;

  TClientConnection& FConnection;
  TClockFn FClock;
  std::vector<std::uint8_t> FChunk;
  std::vector<std::uint8_t> FNextChunk;  // read while the chunks before it travel

  std::uint32_t FOffered = 0;
  std::optional<std::uint32_t> FAgreed;
  bool FHelloSent = false;
  bool FOpened = false;  // the connection's first requests (its cmdPing) went

  // What SendOpen sent, or (for a large file) holds back until rpHello, for
  // ReadOpen.
  bool FOpenWithDir = false;
  bool FOpenDeferred = false;  // cmdMakeDir and cmdBeginFile wait for rpHello
  std::string FOpenDir, FOpenName;
  TBeginFile FOpenFile;           // its Name is FOpenName
  unsigned FPendingPings = 0;     // KeepAlive's replies not yet passed over
  unsigned FPingsBeforeOpen = 0;  // of them, those sent before SendOpen's requests

  // The chunk exchange, from SendChunks to EndFile. Chunk n (1-based) holds
  // the bytes from FOffset + (n - 1) * kMaxDataSize.
  TFile* FSource = nullptr;
  std::uint64_t FOffset = 0;
  std::uint64_t FLength = 0;
  TPacing FPacing = TPacing::Ahead;
  std::uint32_t FFinal = 0;         // number of the final chunk; 0: nothing to send
  std::uint32_t FSent = 0;          // chunks sent
  std::uint32_t FAcknowledged = 0;  // chunks answered
  std::uint32_t FReadAhead = 0;     // the chunk in FNextChunk; 0: none
  std::uint64_t FAcknowledgedBytes = 0;
  bool FEndSent = false;
  TWindowControl* FWindow = nullptr;
  TProgressFn FProgress;
  // By chunk number modulo kMaxWindow, for the chunks in flight: when each
  // left, and the file check of the bytes before it (to go back to).
  std::array<TWindowControl::TTime, kMaxWindow> FSentAt{};
  std::array<std::uint32_t, kMaxWindow> FCrcBefore{};
  std::optional<std::uint32_t> FStoredCrc;  // TFileCheck::Stored
  std::uint32_t FFileCrc = 0;               // of the bytes up to the last chunk sent
  std::uint32_t FBadChunk = 0;              // the chunk last answered rpChunkBad
  unsigned FResends = 0;                    // of FBadChunk
};

}  // namespace upload::client
