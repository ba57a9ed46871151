// TUpload: the client's half of one upload over one connection, step by step:
//
//   Ping -> MakeDir (optional) -> BeginFile -> SendChunks -> EndFile
//
// (Open sends the first three together and then reads their replies;
// SendOpen and ReadOpen do the same in two halves, so that a connection can be
// opened ahead while another upload finishes.)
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
#include "client/WindowControl.h"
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

struct TBeginFile {
  std::string_view Name;  // in the server's code page, at most kMaxShortString bytes
  std::uint32_t Length = 0;
  bool Restart = false;
  bool Keep = false;
  bool Compressed = false;
};

// What rpFileReady said.
struct TFileReady {
  std::uint32_t Offset = 0;        // send from this byte on
  std::uint32_t RenameNumber = 0;  // n >= 1: the server chose the name stem(n).ext
};

// Called with the bytes the server has acknowledged so far, counted from the
// offset that rpFileReady named.
using TProgressFn = std::function<void(std::uint64_t acknowledged)>;

// When the chunks and cmdEndFile leave; see the header comment.
enum class TPacing { Ahead, NextChunk };

// The clock that times the replies for the adaptive window.
using TClockFn = std::function<TWindowControl::TTime()>;

class TUpload {
 public:
  explicit TUpload(TClientConnection& connection, TClockFn clock = &std::chrono::steady_clock::now);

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
  // Open in two halves: the requests, then (later) their replies.
  void SendOpen(std::optional<std::string_view> dir, const TBeginFile& file);
  TFileReady ReadOpen();
  // A cmdPing whose reply is passed over later: keeps a connection opened
  // ahead from falling silent for the 2 s after which the server ends it.
  void KeepAlive();

  // Sends source's bytes [offset, length) in chunks of up to kMaxDataSize,
  // with up to window.Window() chunks sent ahead of their replies; the window
  // hears of every reply. With TPacing::Ahead cmdEndFile follows the last
  // chunk and the replies still due are left to EndFile; with
  // TPacing::NextChunk every reply has been read on return.
  void SendChunks(TFile& source, std::uint32_t offset, std::uint32_t length, TWindowControl& window,
                  TPacing pacing, const TProgressFn& progress);
  // Reads the replies still due, sends cmdEndFile unless it went already, and
  // waits up to closeTimeoutMs for the server to close. Returns once it closed
  // in order; throws TCompletionFailed when it reset the connection, sent
  // anything, or stayed open. While it waits for the close it calls keepAlive
  // about once a second.
  void EndFile(int closeTimeoutMs, const std::function<void()>& keepAlive = {});

  // Bytes the server has acknowledged so far, counted from the offset.
  std::uint64_t AcknowledgedBytes() const { return FAcknowledgedBytes; }

 private:
  void Send(std::uint16_t command, std::uint32_t param1 = 0, std::uint32_t param2 = 0,
            const void* payload = nullptr, std::uint32_t dataSize = 0);
  // Reads the reply to request; throws when its code is not expected.
  THeader Expect(const char* request, std::uint16_t expected);
  static void CheckShortString(std::string_view text, const char* what);
  void SendMakeDir(std::string_view dir);
  void ExpectDirReady();
  void SendBeginFile(const TBeginFile& file);
  TFileReady ExpectFileReady(std::uint32_t length);
  // The next reply, past the answers to KeepAlive's pings.
  THeader NextReply();
  std::uint32_t ChunkSize(std::uint32_t n) const;
  // Reads the reply to the oldest chunk in flight and checks it.
  void ReadChunkReply();
  [[noreturn]] void ThrowEndedEarly(const TConnectionEnded& e) const;

  TClientConnection& FConnection;
  TClockFn FClock;
  std::vector<std::uint8_t> FChunk;
  std::vector<std::uint8_t> FNextChunk;  // read while the chunks before it travel

  // What SendOpen sent, for ReadOpen.
  bool FOpenWithDir = false;
  std::uint32_t FOpenLength = 0;
  unsigned FPendingPings = 0;  // KeepAlive's replies not yet passed over

  // The chunk exchange, from SendChunks to EndFile. Chunk n (1-based) holds
  // the bytes from FOffset + (n - 1) * kMaxDataSize.
  std::uint32_t FOffset = 0;
  std::uint32_t FLength = 0;
  std::uint32_t FFinal = 0;         // number of the final chunk; 0: nothing to send
  std::uint32_t FSent = 0;          // chunks sent
  std::uint32_t FAcknowledged = 0;  // chunks answered
  std::uint64_t FAcknowledgedBytes = 0;
  bool FEndSent = false;
  TWindowControl* FWindow = nullptr;
  TProgressFn FProgress;
  std::array<TWindowControl::TTime, kMaxWindow> FSentAt{};  // by chunk number modulo kMaxWindow
};

}  // namespace upload::client
