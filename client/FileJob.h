// TFileJob: one file's upload, start to end: its names in the server's code
// page, the file itself (compressed first with --compress, as zstd or zlib),
// the exchange, and what reports it. The exchange runs either over a
// connection of the job's own (a server without many files on one
// connection, or --connection-per-file), in three steps, so that a job can
// open the next file's connection while the current one finishes:
//
//   Start   names, file, compression, connection, opening requests (no wait)
//   Send    opening replies, then the chunks (and cmdEndFile behind them)
//   Finish  the last replies and the server's close
//
// or over a connection that carries many files (TUploadSession), which asks
// for the steps one at a time: Prepare, then Opened, SendChunks and Complete
// for a file with an exchange of its own, or Piped and Complete for a small
// file of the pipeline (TPipeline).
//
// An object belongs to the thread of one job; the options, the progress
// display and the server's answers are shared, read-only or thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/ClientOptions.h"
#include "client/Compressor.h"
#include "client/Pipeline.h"
#include "client/Progress.h"
#include "client/Report.h"
#include "client/TcpClientConnection.h"
#include "client/Upload.h"
#include "client/UploadList.h"

namespace upload::client {

// What the run has learnt of the server, shared by its jobs: whether it
// takes zstd, so that a job compresses a file as the server will take it
// before its connection has asked. Thread-safe.
// And how many connections it may hold at once: a server that closes a new
// connection before any reply while others of the run are open is taken to
// have reached its cap per address (MaxConnectionsPerAddress, which clients
// behind one NAT share) or in all, so the run goes on with as many as it
// had open, and its jobs that have no connection wait for room.
class TServerAnswers {
 public:
  explicit TServerAnswers(TProgress& progress) : FProgress(progress) {}
  // The kind to compress as for the choice of --compress.
  TCompression KindFor(TCompress choice) const;
  // A connection's server agreed on these extensions; with --compress=zstd
  // a server without zstd is told of once.
  void Heard(std::uint32_t agreed, TCompress choice);

  // Waits while the run holds as many connections as the server lets it
  // have (none learnt: no wait), and counts the one about to be made, from
  // before its connect (and TLS handshake) on; Closed ends it, made or not.
  void TakeRoom();
  // The same without the wait: false, and nothing counted, when there is no
  // room.
  bool TryTakeRoom();
  void Closed();
  // A new connection was closed before any reply, and is Closed. True when
  // others of the run are open (or being made): the run holds no more than
  // those from now on (said once), and the file waits for room. False when
  // none is: a server going down or not there, for a retry.
  bool ClosedAtOnce();

 private:
  TProgress& FProgress;
  std::atomic<int> FZstd{-1};  // -1: not heard yet; 0, 1
  std::atomic<bool> FToldNoZstd{false};
  std::mutex FMutex;
  std::condition_variable FRoom;
  unsigned FOpen = 0;       // guarded by FMutex
  unsigned FLimit = 0;      // guarded by FMutex; 0: none learnt
  bool FToldLimit = false;  // guarded by FMutex
};

class TFileJob {
 public:
  TFileJob(const TClientOptions& options, TUploadItem item, TProgress& progress,
           TServerAnswers& answers);
  ~TFileJob();  // its connection leaves the run's room
  TFileJob(const TFileJob&) = delete;
  TFileJob& operator=(const TFileJob&) = delete;

  // A connection of its own, in the run's room (TServerAnswers::TakeRoom:
  // called only while the job holds no other connection, so that a job that
  // waits for room holds none). Never throws: a failure is kept and raised by
  // Send.
  void Start();
  // The same when there is room now; false, and nothing started, otherwise
  // (the connection opened ahead while another of the job's is open).
  bool TryStart();
  // Lets go of its connection (and its room), if any.
  void DropConnection();
  // Its connection ended, or was never made, before any byte of a reply.
  bool NoReply() const;
  // Throws TError (or another std::exception) when the upload fails.
  void Send();
  // While it waits for the server's close it calls keepAlive about once a
  // second. Throws as Send.
  void Finish(const std::function<void()>& keepAlive = {});
  // Keeps the connection opened by Start from falling silent; a failure shows
  // when Send reads the replies.
  void KeepAlive();

  // A shared connection. The names and the file as it travels, compressed as
  // kind when --compress asks (again when it was compressed as another);
  // idle is called now and then while that takes time. Throws.
  void Prepare(TCompression kind, const std::function<void()>& idle = {});
  // The kind it travels as; None when uncompressed.
  TCompression Compression() const;
  // The folder to name before it, if any, in the server's code page.
  std::optional<std::string_view> WireDir() const;
  TBeginFile Request(bool restart) const;
  // Small enough for the pipeline.
  bool Piped() const { return FLength <= kPipedFile; }
  TPipedFile PipedFile(std::size_t tag);
  // Its bytes are on their way (the pipeline read them): the files it held
  // close, so that the files in flight hold no descriptors. Prepare opens
  // them again when it goes again.
  void ReleaseData();
  // The exchange's steps: rpFileReady named where it goes (agreed: the
  // connection's extensions), the chunks from there over upload, and the end.
  void Opened(const TFileReady& ready, std::uint32_t agreed);
  void SendChunks(TUpload& upload);
  void Complete(const TWindowStats* window);
  TWindowStats WindowStats() const { return FWindow.Stats(); }
  // How long cmdEndFile's answer may take.
  int CloseTimeout() const;
  // Sent through the pipeline: its rpFileReady as the pipeline read it.
  void Piped(const TPipedEnd& end, std::uint32_t agreed);
  // The connection it went on ended before its end, for reason: it goes
  // again, after RetryWait of its attempts so far (backoff), or at once
  // (a chunk damaged on the way, sent again).
  void Again(const std::string& reason, bool backoff = true);
  // It goes again when the run has room for a connection, not counted as an
  // attempt (its connection was closed at once while others were open).
  void WaitForRoom() { FNotBefore = {}; }
  // How often so far, and the last reason (empty: never).
  unsigned Attempts() const { return FAttempts; }
  const std::string& LastEnd() const { return FLastEnd; }
  // Why it failed when rpDirFailed answered its folder.
  std::string DirFailedText() const;
  // Refused as held by another upload after it went again: most likely by
  // its own on the connection that ended, which the server has not let go
  // of yet. It waits a moment before it goes again; false once it has
  // waited kInUseWaits times.
  bool WaitForItsLock();
  // Its wait, if any, is over.
  bool Due() const { return std::chrono::steady_clock::now() >= FNotBefore; }
  std::chrono::steady_clock::time_point NotBefore() const { return FNotBefore; }

  // Ends the file's entry in the progress display with its line, or with why
  // it failed.
  void Done();
  void Failed(const std::string& why);

  const TFileReport& Report() const { return FReport; }
  // The folder on the server, as the item named it.
  const std::optional<std::string>& ServerDir() const { return FItem.Dir; }

 private:
  // Start's connection and opening requests, once it has its room.
  void Connect();

  const TClientOptions& FOptions;
  TProgress& FProgress;
  TServerAnswers& FAnswers;
  int FProgressId;
  TUploadItem FItem;
  TFileReport FReport;
  std::exception_ptr FStartError;

  std::string FWireName, FWireDir;
  std::optional<TFile> FSource;
  std::optional<TCompressedFile> FCompressed;
  std::uint64_t FOriginalLength = 0;
  std::uint64_t FLength = 0;  // what travels: the compressed stream's, with --compress
  std::chrono::steady_clock::time_point FStarted;
  std::unique_ptr<TTcpClientConnection> FConnection;
  bool FHasRoom = false;  // FConnection (or its try) counts in the run's room
  std::unique_ptr<TUpload> FUpload;
  TWindowControl FWindow;
  TFileReady FReady;
  unsigned FAttempts = 0;
  std::string FLastEnd;
  unsigned FInUseWaits = 0;
  std::chrono::steady_clock::time_point FNotBefore;
};

// How often, and how long each time, a file refused as held waits for the
// server to let go of its ended connection (which it does at once when the
// end reaches it, and after its IdleTimeout of silence, 2 s by default, at
// the latest).
inline constexpr unsigned kInUseWaits = 12;
inline constexpr std::chrono::milliseconds kInUseWait{250};

}  // namespace upload::client
