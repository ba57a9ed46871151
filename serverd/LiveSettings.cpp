/*
 * Puts a parsed configuration into force and later replaces it piece by piece without stopping the
 * server. Reload first parses everything into locals, then swaps the parts in turn and gathers in
 * one list the keys whose old value stays. FStarted remains the baseline for settings fixed at
 * start, while FLogs follows what is really in use. The failures file has to be settled before a
 * hook runner is made, because the runner is given it on creation. A replaced runner moves to
 * FRetired, where Tick removes it once it is idle and StopHooks ends whatever is left.
 */
#include "serverd/LiveSettings.h"

#include <utility>

#include "upload/base/Error.h"
#include "upload/config/GuardConfig.h"
#include "upload/config/MetricsConfig.h"
#include "upload/config/PartialConfig.h"
#include "upload/config/TlsConfig.h"

namespace upload {

TLiveSettings::TLiveSettings(std::string configPath, TEventLog& events, TConnectionGuard& guard)
    : FConfigPath(std::move(configPath)), FEvents(events), FGuard(guard), FReport(events) {}

TLiveSettings::~TLiveSettings() {
  StopHooks();
}

void TLiveSettings::Start(const TSettings& fromFile, const TLogSettings& logs) {
  // Reload does not update this, so a setting that needs a restart is reported on each reload
  // until it is set back or the server restarts.
  FStarted = fromFile;
  FLogs = logs;
  FEvents.SetLevel(logs.Level);
  if (!logs.TransferLogPath.empty())
    FTransfers = std::make_shared<TTransferLog>(logs.TransferLogPath, FEvents);
  if (!logs.HookFailuresPath.empty())
    FFailures = std::make_shared<THookFailures>(logs.HookFailuresPath, FEvents);
  FHooks = MakeHooks(logs);
  FReport.SetTransferLog(FTransfers);
  FReport.SetHooks(FHooks);
}

// Returns null when no command is set, which turns hooks off. Reads FFailures, so callers assign
// that first.
std::shared_ptr<THookRunner> TLiveSettings::MakeHooks(const TLogSettings& logs) {
  if (logs.HookCommand.empty()) return nullptr;
  auto hooks = std::make_shared<THookRunner>(
      logs.HookCommand, logs.HookJobs, std::chrono::seconds(logs.HookTimeoutSeconds), FEvents);
  hooks->SetFailures(FFailures);
  return hooks;
}

// An empty path gives null, which closes the feature. If a new path fails to open, old is
// returned; when there was none, that is null and the feature stays off, with key still added to
// held.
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
  TSettings settings;
  TLogSettings logs;
  TGuardSettings guards;
  TTlsSettings tls;
  std::int64_t partialExpiry = 0;
  // All parsing comes before the first change, so an error here leaves the running settings whole.
  try {
    settings = LoadSettings(FConfigPath);
    logs = PrepareLogSettings(settings, FConfigPath);
    guards = ParseGuardSettings(settings);
    tls = ParseTlsSettings(settings, FConfigPath);
    // Those that wait for a restart must parse too: the restart would fail.
    ParseInteger(settings.ServerPort);
    ResolveUploadRoot(settings, FConfigPath);
    ParseMetricsListen(settings);
    partialExpiry = ParsePartialExpiry(settings);
  } catch (const std::exception& e) {
    FEvents.Log(TLogLevel::Error, "",
                std::string("settings not reloaded, the old ones stay: ") + e.what());
    return;
  }
  std::vector<std::string> held;

  FEvents.SetLevel(logs.Level);
  FGuard.Update(std::move(guards));

  FTransfers = Swap("TransferLog", FTransfers, logs.TransferLogPath, held);
  FReport.SetTransferLog(FTransfers);
  // held can contain only TransferLog at this point, so empty means that this file opened. The
  // test must stay ahead of the other steps that add keys.
  if (FTransfers && held.empty())
    FEvents.Log(TLogLevel::Info, "", "transfer log reopened: " + FTransfers->Path());
  const auto failures = Swap("UploadHookFailures", FFailures, logs.HookFailuresPath, held);
  // Reopening the same path returns the same object, which the runner already has; only a
  // different pointer must be handed on.
  const bool failuresChanged = failures != FFailures;
  FFailures = failures;

  if (logs.HookCommand != FLogs.HookCommand || logs.HookJobs != FLogs.HookJobs ||
      logs.HookTimeoutSeconds != FLogs.HookTimeoutSeconds) {
    // The old runner finishes what it holds under its own settings.
    if (FHooks) {
      FHooks->Retire();
      // The move leaves FHooks null, ready for MakeHooks, which may return null as well.
      FRetired.push_back(std::move(FHooks));
    }
    FHooks = MakeHooks(logs);
    FReport.SetHooks(FHooks);
  } else if (failuresChanged && FHooks) {
    FHooks->SetFailures(FFailures);
  }
  // The file may name a path that did not open, so the paths actually in use are recorded instead.
  logs.TransferLogPath = FTransfers ? FTransfers->Path() : std::string();
  logs.HookFailuresPath = FFailures ? FFailures->Path() : std::string();
  FLogs = logs;

  // The certificate files are read again whether or not their names changed:
  // a renewal replaces them in place.
  if (tls.Port != 0 && OnTlsReload) {
    // If loading throws, the callback is not reached and the old context stays. TlsCertificate
    // then stands for the whole set in the closing message.
    try {
      OnTlsReload(LoadTlsContext(tls));
    } catch (const std::exception& error) {
      FEvents.Log(TLogLevel::Warning, "",
                  std::string(error.what()) + "; the old certificate and key stay in use");
      held.push_back("TlsCertificate");
    }
  }

  std::vector<std::string> restart;
  const std::pair<const char*, bool> fixed[] = {
      {"ServerPort", settings.ServerPort != FStarted.ServerPort},
      {"ListenAddress", settings.ListenAddress != FStarted.ListenAddress},
      {"TlsPort", settings.TlsPort != FStarted.TlsPort},
      {"ListenPlain", settings.ListenPlain != FStarted.ListenPlain},
      {"UploadRoot", settings.UploadRoot != FStarted.UploadRoot},
      {"CodePage", settings.CodePage != FStarted.CodePage},
      {"MetricsListen", settings.MetricsListen != FStarted.MetricsListen},
      {"PartialUploads", settings.PartialUploads != FStarted.PartialUploads},
      {"PartialFolder", settings.PartialFolder != FStarted.PartialFolder},
  };
  if (OnPartialExpiryReload) OnPartialExpiryReload(partialExpiry);
  for (const auto& [key, changed] : fixed)
    if (changed) restart.push_back(key);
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
  // Joined only after the restart warning, which must not name files that failed to open. With
  // TransferLog held and TlsPort changed, the last line ends in "but for TransferLog, TlsPort".
  held.insert(held.end(), restart.begin(), restart.end());
  if (held.empty())
    FEvents.Log(TLogLevel::Info, "", "settings reloaded from " + FConfigPath);
  else
    FEvents.Log(TLogLevel::Info, "",
                "settings reloaded from " + FConfigPath + ", but for " + join(held));
}

void TLiveSettings::Tick() {
  std::erase_if(FRetired, [](const std::shared_ptr<THookRunner>& hooks) {
    // Still lent to an upload that is ending: next time.
    if (!hooks->Finished() || hooks.use_count() > 1) return false;
    hooks->Stop();
    return true;
  });
}

// FHooks stays set, so the destructor calls its Stop again after an earlier StopHooks.
void TLiveSettings::StopHooks() {
  if (FHooks) FHooks->Stop();
  for (auto& hooks : FRetired) hooks->Stop();
  FRetired.clear();
}

}  // namespace upload
