/*
 * Turns a list of folders into one report each, asking for all of them over a single connection
 * and repeating the whole batch when that fails in a way worth retrying. Folders with an error of
 * their own never reach the server and keep that error in their report.
 */
#include "client/FolderMaker.h"

#include <exception>
#include <thread>

#include "client/Retry.h"
#include "client/TcpClientConnection.h"
#include "client/Upload.h"
#include "client/WireNames.h"

namespace upload::client {

std::vector<TFileReport> MakeFolders(const TClientOptions& options,
                                     const std::vector<TUploadItem>& folders) {
  std::vector<TFileReport> reports(folders.size());
  std::vector<std::string> wire;   // what travels
  std::vector<std::size_t> which;  // the folder each of wire stands for
  for (std::size_t i = 0; i < folders.size(); ++i) {
    reports[i].Name = folders[i].Path;
    reports[i].ServerName = folders[i].Dir.value_or("");
    reports[i].Result = folders[i].Error;
    if (!folders[i].Error.empty() || !folders[i].Dir) continue;
    try {
      wire.push_back(ToWireDir(options.CodePage, *folders[i].Dir));
      // Added only after the conversion succeeded, so wire and which stay in step. If folder 1 of
      // 0, 1, 2 has an impossible name, which is {0, 2} and made[1] belongs to report 2.
      which.push_back(i);
    } catch (const std::exception& e) {
      reports[i].Result = e.what();
    }
  }
  if (wire.empty()) return reports;
  // A connection that fails goes again, every folder asked for again (a
  // folder made already is answered rpDirReady), as a file's does.
  for (unsigned retry = 0;; ++retry) {
    try {
      TTcpClientConnection connection(options.Host, options.Port, options.TlsSession.get());
      TUpload upload(connection);
      const std::vector<bool> made = upload.MakeDirs(wire);
      for (std::size_t k = 0; k < made.size(); ++k) {
        TFileReport& report = reports[which[k]];
        report.Ok = made[k];
        report.Result = made[k] ? "ok"
                                : "the server could not create the folder " + report.ServerName +
                                      " (rpDirFailed)";
      }
      return reports;
    } catch (const std::exception& e) {
      // retry counts from 0: with Retries at 3 there are up to four connections, and the first
      // wait is RetryWait(1).
      if (IsRetryable(e) && retry < options.Retries) {
        std::this_thread::sleep_for(RetryWait(retry + 1));
        continue;
      }
      for (const std::size_t i : which)
        if (!reports[i].Ok) reports[i].Result = e.what();
      return reports;
    }
  }
}

}  // namespace upload::client
