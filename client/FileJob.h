// TFileJob: one file's upload, start to end: its names in the server's code
// page, the file itself (compressed first with --compress), its own
// connection, the exchange, and what reports it. In three steps, so that a
// job can open the next file's connection while the current one finishes:
//
//   Start   names, file, compression, connection, opening requests (no wait)
//   Send    opening replies, then the chunks (and cmdEndFile behind them)
//   Finish  the last replies and the server's close
//
// An object belongs to the thread of one job; the options and the progress
// display are shared, read-only and thread-safe.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/ClientOptions.h"
#include "client/Compressor.h"
#include "client/Progress.h"
#include "client/Report.h"
#include "client/TcpClientConnection.h"
#include "client/Upload.h"
#include "client/UploadList.h"

namespace upload::client {

class TFileJob {
 public:
  TFileJob(const TClientOptions& options, TUploadItem item, TProgress& progress);
  TFileJob(const TFileJob&) = delete;
  TFileJob& operator=(const TFileJob&) = delete;

  // Never throws: a failure is kept and raised by Send.
  void Start();
  // Throws TError (or another std::exception) when the upload fails.
  void Send();
  // While it waits for the server's close it calls keepAlive about once a
  // second. Throws as Send.
  void Finish(const std::function<void()>& keepAlive = {});
  // Keeps the connection opened by Start from falling silent; a failure shows
  // when Send reads the replies.
  void KeepAlive();

  // Ends the file's entry in the progress display with its line, or with why
  // it failed.
  void Done();
  void Failed(const std::string& why);

  const TFileReport& Report() const { return FReport; }
  // The folder on the server, as the item named it.
  const std::optional<std::string>& ServerDir() const { return FItem.Dir; }

 private:
  const TClientOptions& FOptions;
  TProgress& FProgress;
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
  std::unique_ptr<TUpload> FUpload;
  TWindowControl FWindow;
  TFileReady FReady;
};

}  // namespace upload::client
