// TUploadSession: one job's connection to the server, carrying file after
// file where the server takes many files on one connection (kExtManyFiles).
// The first file of a connection opens it with cmdHello; once many files are
// agreed, each small file goes through the pipeline (TPipeline: its requests
// right behind the last file's, no reply awaited), and a large one has its
// exchange of its own on the same connection (TUpload: its window, its
// continuation), once the pipeline's replies are in. While a file is prepared
// (compressed, say) the connection is pinged, so that it does not fall silent.
//
// A connection that ends or stops answering before a file's end is closed,
// and the files it carried go again, in their order, on a new one: a file
// continues where the server has it, a small one is sent whole. So does a
// file whose connection was refused or closed before any reply (a server
// restarting). Each waits RetryWait first (1 s, 3 s, 6 s...), and no new file
// is taken while the job has no connection; a file that went again --retries
// times fails with the last reason. A connection closed before any reply
// while others of the run are open is the server's cap (TServerAnswers): the
// file waits for room, uncounted. A refused or failed file fails alone, and
// the connection goes on (one that went again and finds its file held waits
// a moment for the server to let go of the connection that ended:
// kInUseWaits). A server that does not agree on many files gets the first
// file as before, the connection's close as its end, and the job goes on
// with a connection per file (a first file cut there goes on with it:
// TakeLeftover).
//
// An object belongs to the thread of one job.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/FileJob.h"
#include "client/Pipeline.h"
#include "client/TcpClientConnection.h"
#include "client/Upload.h"

namespace upload::client {

// A file taken from the run's list, with its place in the run's report.
struct TTakenFile {
  std::size_t Index = 0;
  std::unique_ptr<TFileJob> Job;  // none: no file left
};

class TUploadSession {
 public:
  using TTakeFn = std::function<TTakenFile()>;
  // A file ended (its report is final).
  using TDoneFn = std::function<void(TTakenFile&)>;

  TUploadSession(const TClientOptions& options, TServerAnswers& answers);
  // Its connection, if any, leaves the run's room (TServerAnswers).
  ~TUploadSession() { Close(); }
  TUploadSession(const TUploadSession&) = delete;
  TUploadSession& operator=(const TUploadSession&) = delete;

  // Serves the files that take hands out until it has none, each told to
  // done. False when the server does not take many files on one connection:
  // the file at hand was served as before, and the rest is the caller's.
  bool Run(const TTakeFn& take, const TDoneFn& done);
  // After Run returned false: the file whose connection to a server without
  // many files ended before its end, to go again with a connection of its
  // own (none: no file).
  TTakenFile TakeLeftover() { return std::move(FLeftover); }

 private:
  // The next file: one to go again whose wait is over, then a new one.
  TTakenFile Next(const TTakeFn& take);
  // Nothing else to do: waits for the first file to go again, the connection
  // pinged meanwhile.
  void WaitForAgain();
  // Serves one file; false when the server took it as the last of its
  // connection (no many files).
  bool Serve(TTakenFile& file, const TDoneFn& done);
  // The connection's first file, with its cmdHello.
  bool ServeFirst(TTakenFile& file, const TDoneFn& done);
  // Called inside the catch of the failed making of file's connection: it
  // goes again (a refused connection, a close inside the TLS handshake) or
  // fails. True, as ServeFirst.
  bool Unconnected(TTakenFile& file, const TDoneFn& done);
  // A file with an exchange of its own, the pipeline empty.
  void ServeWhole(TTakenFile& file, const TDoneFn& done);
  // Once file's cmdBeginFile is answered: its chunks, its cmdEndFile and
  // the wait for its result, then file is done.
  void SendWhole(TTakenFile& file, const TDoneFn& done);
  void Pipe(TTakenFile& file, const TFileReady* opened);
  // error refused file as held by another upload after it went again (it
  // waits to go again: TFileJob::WaitForItsLock), or as not checkable now
  // (kReasonBusy: it goes again after its retry's wait): file is in FAgain.
  // False when it does not go again.
  bool WaitsForItsLock(TTakenFile& file, const std::exception& error);
  // The same for a refusal's reason: whether file goes again (the caller
  // puts it in FAgain).
  bool GoesAgainLater(TTakenFile& file, std::uint32_t reason, const std::string& message);
  // Reads the oldest piped file's replies and ends it.
  void ReadOne(const TDoneFn& done);
  void Drain(const TDoneFn& done);
  // The kind a file is to be compressed as, for this connection.
  TCompression Kind() const;
  // Pings the connection while a file is prepared, when it has one.
  void Idle();
  // The connection ended, or can no longer be trusted, for reason: it closes,
  // and the files in flight go again (or fail, after --retries).
  void Broken(const std::string& reason, const TDoneFn& done);
  // file goes again, or fails with reason after --retries.
  void Again(TTakenFile file, const std::string& reason, const TDoneFn& done);
  // file's new connection was closed before any reply (end): it waits for
  // room where the run has others open (a close that looks like the refusal
  // of the client's name is then a cap too: the same name is served on
  // them, as under MaxConnectionsPerClient), and otherwise goes again, or
  // fails for a lasting end.
  void ClosedAtOnce(TTakenFile file, const TConnectionEnded& end, const TDoneFn& done);
  // Whether a file that ends for a connection's end has gone again as often
  // as --retries allows.
  bool OutOfRetries(const TFileJob& job) const { return job.Attempts() >= FOptions.Retries; }
  void Close();

  const TClientOptions& FOptions;
  TServerAnswers& FAnswers;
  std::unique_ptr<TTcpClientConnection> FConnection;
  std::unique_ptr<TUpload> FUpload;
  std::optional<TPipeline> FPipeline;  // once many files are agreed
  std::uint32_t FAgreed = 0;
  std::optional<std::string> FLastDir;  // the folder the server has for the next file
  std::deque<TTakenFile> FInFlight;     // in the pipeline, oldest first
  std::deque<TTakenFile> FAgain;        // to go again, first
  TTakenFile FLeftover;                 // see TakeLeftover
};

}  // namespace upload::client
