// What the settings do while the service runs: at start they open the
// transfer log and the hook failures file and start the hook runner; SIGHUP
// (Reload) reads config.ini again, through the parse a start runs, and
// applies every setting that can change while connections run:
// - the guards, for connections opened from then on;
// - LogLevel;
// - TransferLog and UploadHookFailures: the new path, or the same path opened
//   anew (after a rotation); a file that cannot be opened, or is no regular
//   file, keeps the old one with a warning;
// - UploadHook, UploadHookJobs and UploadHookTimeout: a new hook runner takes
//   the next uploads; the old one finishes the hooks it runs and holds under
//   the settings they started with, then ends (Tick reaps it).
// - UploadCheckHook, UploadCheckJobs and UploadCheckTimeout: a new check
//   takes the next uploads; checks that run end under the old one.
// - MaxRate and ClientMaxRate, with the guards: connections opened from then
//   on, and a client's new connection gives its rate to the bucket it shares.
// - TlsCertificate, TlsKey, TlsClientCA and TlsClientCRL, read again, for TLS
//   connections opened from then on (a set that does not load keeps the old),
//   with TlsExpiryWarning;
// - ClientFolders and Durability, for connections opened from then on.
// - PartialExpiry, from the next sweep on.
// - ClientQuota, ClientQuotaFile (read again) and AnonymousLimits, for the
//   uploads that begin from then on, and the usage counted again; a quota
//   file that does not load keeps the old quotas, with an error;
//   MaxConnectionsPerClient, for connections opened from then on.
// The keys the settings table marks TOnReload::Restart need a restart: one
// warning names each that changed. A file that does not parse changes
// nothing, and the error says why.
//
// Owned by TUploadService and used on its owner's thread only; the parts it
// lends (the report, the logs, the hook runners) are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "upload/base/EventLog.h"
#include "upload/config/ServerConfig.h"
#include "upload/config/Settings.h"
#include "upload/guard/ConnectionGuard.h"
#include "upload/net/TlsContext.h"
#include "upload/report/HookFailures.h"
#include "upload/report/HookRunner.h"
#include "upload/report/TransferLog.h"
#include "upload/report/UploadReport.h"

namespace upload {

class TLiveSettings {
 public:
  TLiveSettings(std::string configPath, TEventLog& events, TConnectionGuard& guard);
  ~TLiveSettings();  // StopHooks
  TLiveSettings(const TLiveSettings&) = delete;
  TLiveSettings& operator=(const TLiveSettings&) = delete;

  // The start: the settings it runs with (the file's, which reloads compare
  // with for the keys that need a restart), and the overrides for reloads to
  // apply again. Opens the files and starts the hook runner, in place of what
  // an earlier start opened; throws TConfigError naming the key when a file
  // cannot be opened.
  void Start(const TRunSettings& run, const TOverrides& overrides);

  TUploadReport& Report() { return FReport; }

  // Given the TLS port's certificate pair as a reload loaded it anew, with
  // the TLS settings it was loaded under (TlsExpiryWarning); a pair that does
  // not load keeps the old one with a warning.
  std::function<void(std::shared_ptr<const TTlsContext>, const TTlsSettings&)> OnTlsReload;
  // Given PartialExpiry (seconds, 0: never) as a reload read it.
  std::function<void(std::int64_t)> OnPartialExpiryReload;
  // Given StopTimeout (seconds) as a reload read it.
  std::function<void(std::int64_t)> OnStopTimeoutReload;
  // Given ClientQuota, ClientQuotaFile and AnonymousLimits as a reload read
  // them; false when the quota file did not load and the old quotas stay.
  std::function<bool(const TQuotaSettings&)> OnQuotaReload;

  // SIGHUP.
  void Reload();
  // About once a second: ends the retired hook runners whose work is done.
  void Tick();
  // At stop: every hook runner, the retired ones too (THookRunner::Stop).
  void StopHooks();

 private:
  // Opens path as T (TTransferLog, THookFailures); the old one, opened anew,
  // when the path is the same. Adds key to held when the old one stays.
  template <class T>
  std::shared_ptr<T> Swap(const char* key, const std::shared_ptr<T>& old, const std::string& path,
                          std::vector<std::string>& held);
  std::shared_ptr<THookRunner> MakeHooks(const TLogSettings& logs);
  std::shared_ptr<TUploadCheck> MakeCheck(const TLogSettings& logs);

  const std::string FConfigPath;
  TEventLog& FEvents;
  TConnectionGuard& FGuard;
  TUploadReport FReport;
  TOverrides FOverrides;
  TSettings FStarted;  // as the file held them at the start
  TLogSettings FLogs;  // in force
  std::shared_ptr<TTransferLog> FTransfers;
  std::shared_ptr<THookFailures> FFailures;
  std::shared_ptr<THookRunner> FHooks;
  std::vector<std::shared_ptr<THookRunner>> FRetired;
};

}  // namespace upload
