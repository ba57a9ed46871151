/*
 * Builds the logs, the hook runner and the upload check from the settings and lends them to the
 * report, then replaces them piece by piece on a reload. Reload parses the whole file before it
 * touches anything, then compares the result with FLogs, the values in force, and with FStarted,
 * the values of the start. A part that cannot be replaced stays, and its key is gathered in held
 * for the closing log line. A replaced hook runner moves to FRetired, where Tick or StopHooks ends
 * it.
 */
#include "upload/service/LiveSettings.h"

#include <utility>

#include "upload/base/Error.h"
#include "upload/config/SettingsTable.h"
#include "upload/config/TlsConfig.h"

namespace upload {

TLiveSettings::TLiveSettings(std::string configPath, TEventLog& events, TConnectionGuard& guard)
    : FConfigPath(std::move(configPath)), FEvents(events), FGuard(guard), FReport(events) {}

TLiveSettings::~TLiveSettings() {
  StopHooks();
}

void TLiveSettings::Start(const TRunSettings& run, const TOverrides& overrides) {
  const TSettings& settings = run.Settings;
  const TServerConfig& config = run.Config;
  StopHooks();
  FHooks.reset();
  FTransfers.reset();
  FFailures.reset();
  FOverrides = overrides;
  FStarted = run.FromFile;
  FLogs = config.Logs;
  FEvents.SetLevel(FLogs.Level);
  if (!FLogs.TransferLogPath.empty())
    FTransfers = UnderKey("TransferLog", settings.Line("TransferLog"), [&] {
      return std::make_shared<TTransferLog>(FLogs.TransferLogPath, FEvents);
    });
  if (!FLogs.HookFailuresPath.empty())
    FFailures = UnderKey("UploadHookFailures", settings.Line("UploadHookFailures"), [&] {
      return std::make_shared<THookFailures>(FLogs.HookFailuresPath, FEvents);
    });
  // Comes after the failures file is opened, because MakeHooks hands FFailures to the runner it
  // makes.
  FHooks = MakeHooks(FLogs);
  FReport.SetTransferLog(FTransfers);
  FReport.SetHooks(FHooks);
  FReport.SetCheck(MakeCheck(FLogs));
}

std::shared_ptr<TUploadCheck> TLiveSettings::MakeCheck(const TLogSettings& logs) {
  if (logs.CheckCommand.empty()) return nullptr;
  return std::make_shared<TUploadCheck>(logs.CheckCommand, logs.CheckJobs,
                                        std::chrono::seconds(logs.CheckTimeoutSeconds), FEvents);
}

std::shared_ptr<THookRunner> TLiveSettings::MakeHooks(const TLogSettings& logs) {
  if (logs.HookCommand.empty()) return nullptr;
  auto hooks = std::make_shared<THookRunner>(
      logs.HookCommand, logs.HookJobs, std::chrono::seconds(logs.HookTimeoutSeconds), FEvents);
  hooks->SetFailures(FFailures);
  return hooks;
}

// An empty path gives null, which turns the file off. The same path keeps the same object, so
// whoever shares it needs no new pointer. For a new path the old object is let go only once the
// new one is made; if that throws, old is returned, which is null when there was none.
template <class T>
std::shared_ptr<T> TLiveSettings::Swap(const char* key, const std::shared_ptr<T>& old,
                                       const std::string& path, std::vector<std::string>& held) {
  if (path.empty()) return nullptr;
  if (old && old->Path() == path) {
    if (!old->Reopen()) held.push_back(key);
    return old;
  }
  try {
    return std::make_shared<T>(path, FEvents);
  } catch (const std::exception& error) {
    FEvents.Log(TLogLevel::Warning, "",
                std::string(error.what()) +
                    (old ? "; the old file stays in use: " + old->Path() : std::string()));
    held.push_back(key);
    return old;
  }
}

void TLiveSettings::Reload() {
  TRunSettings next;
  try {
    next = LoadServerConfig(FConfigPath, FOverrides, FEvents);
  } catch (const std::exception& e) {
    FEvents.Log(TLogLevel::Error, "",
                std::string("settings not reloaded, the old ones stay: ") + e.what());
    return;
  }
  TServerConfig& config = next.Config;
  TLogSettings& logs = config.Logs;
  std::vector<std::string> held;

  FEvents.SetLevel(logs.Level);
  FGuard.Update(std::move(config.Guards));

  FTransfers = Swap("TransferLog", FTransfers, logs.TransferLogPath, held);
  FReport.SetTransferLog(FTransfers);
  // At this point held can name nothing but TransferLog, so empty means the swap succeeded; a step
  // that adds other keys must stay below.
  if (FTransfers && held.empty())
    FEvents.Log(TLogLevel::Info, "", "transfer log reopened: " + FTransfers->Path());
  const auto failures = Swap("UploadHookFailures", FFailures, logs.HookFailuresPath, held);
  // Compared before FFailures is overwritten. A file reopened under its old path is the same
  // object and counts as unchanged, as the runner already holds it.
  const bool failuresChanged = failures != FFailures;
  FFailures = failures;

  if (logs.HookCommand != FLogs.HookCommand || logs.HookJobs != FLogs.HookJobs ||
      logs.HookTimeoutSeconds != FLogs.HookTimeoutSeconds) {
    // The old runner finishes what it holds under its own settings.
    if (FHooks) {
      FHooks->Retire();
      FRetired.push_back(std::move(FHooks));
    }
    FHooks = MakeHooks(logs);
    FReport.SetHooks(FHooks);
  } else if (failuresChanged && FHooks) {
    FHooks->SetFailures(FFailures);
  }
  // Checks that run keep the old one (the connections hold it) until they end.
  if (logs.CheckCommand != FLogs.CheckCommand || logs.CheckJobs != FLogs.CheckJobs ||
      logs.CheckTimeoutSeconds != FLogs.CheckTimeoutSeconds)
    FReport.SetCheck(MakeCheck(logs));
  // FLogs must record what is in use, not what was asked for: if a.log is open and b.log fails to
  // open, a.log is stored here. The assignment to FLogs stays below the comparisons above, which
  // need the previous values.
  logs.TransferLogPath = FTransfers ? FTransfers->Path() : std::string();
  logs.HookFailuresPath = FFailures ? FFailures->Path() : std::string();
  FLogs = logs;

  // The certificate files are read again whether or not their names changed:
  // a renewal replaces them in place.
  if (config.Tls.Port != 0 && OnTlsReload) {
    // The callback runs inside the try too, so an exception from it is handled like a pair that
    // does not load.
    try {
      OnTlsReload(LoadTlsContext(config.Tls), config.Tls);
    } catch (const std::exception& error) {
      FEvents.Log(TLogLevel::Warning, "",
                  std::string(error.what()) + "; the old certificate and key stay in use");
      held.push_back("TlsCertificate");
    }
  }
  if (OnPartialExpiryReload) OnPartialExpiryReload(config.PartialExpiry);
  if (OnStopTimeoutReload) OnStopTimeoutReload(config.StopTimeout);
  if (OnQuotaReload && !OnQuotaReload(config.Quotas)) held.push_back("ClientQuotaFile");

  std::vector<std::string> restart;
  const auto table = SettingsTable();
  // The comparison is with the start, not with the last reload: a key changed from 1 to 2 is named
  // at every reload until the file says 1 again. The index i must mean the same key in the table
  // and in both settings.
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].Reload == TOnReload::Restart && next.FromFile.Value(i) != FStarted.Value(i))
      restart.push_back(table[i].Name);
  const auto join = [](const std::vector<std::string>& keys) {
    std::string text;
    for (const auto& key : keys) text += (text.empty() ? "" : ", ") + key;
    return text;
  };
  if (!restart.empty())
    FEvents.Log(TLogLevel::Warning, "",
                join(restart) +
                    (restart.size() == 1 ? " changed: it takes" : " changed: they take") +
                    " effect after a restart");
  held.insert(held.end(), restart.begin(), restart.end());
  if (held.empty())
    FEvents.Log(TLogLevel::Info, "", "settings reloaded from " + FConfigPath);
  else
    FEvents.Log(TLogLevel::Info, "",
                "settings reloaded from " + FConfigPath + ", but for " + join(held));
}

void TLiveSettings::Tick() {
  // FRetired itself accounts for one use, so a count of 2 means someone else still holds the
  // runner, and it stays for a later call.
  std::erase_if(FRetired, [](const std::shared_ptr<THookRunner>& hooks) {
    // Still lent to an upload that is ending: next time.
    if (!hooks->Finished() || hooks.use_count() > 1) return false;
    hooks->Stop();
    return true;
  });
}

// FHooks stays set after its Stop, so a later call, such as the destructor's, stops the same
// runner again; the retired ones are dropped here.
void TLiveSettings::StopHooks() {
  if (FHooks) FHooks->Stop();
  for (auto& hooks : FRetired) hooks->Stop();
  FRetired.clear();
}

}  // namespace upload
