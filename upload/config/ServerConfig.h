// The settings turned from text into what each layer uses, by the one parse
// that a start, a reload and --check-config all run: each row of the settings
// table parses its own key, then the checks across keys (a TLS port needs a
// certificate, two listeners on one port, PartialExpiry without hidden
// partials). Every problem is kept, with its key and line, so that the check
// tells them all and a start refuses on the first. Touches no file. Plain
// functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upload/base/EventLog.h"
#include "upload/config/ConfigProblem.h"
#include "upload/config/QuotaFile.h"
#include "upload/config/Settings.h"
#include "upload/config/TlsConfig.h"
#include "upload/files/UploadTree.h"
#include "upload/guard/GuardSettings.h"
#include "upload/telemetry/TelemetryListener.h"

namespace upload {

// The logs, the upload hook and the check before an upload.
struct TLogSettings {
  TLogLevel Level = TLogLevel::Info;
  std::string TransferLogPath;           // absolute; empty: none
  std::vector<std::string> HookCommand;  // the program and its arguments; empty: none
  int HookJobs = 2;
  int HookTimeoutSeconds = 300;
  std::string HookFailuresPath;  // absolute; empty: none
  // The check before an upload begins (UploadCheckHook); empty: none.
  std::vector<std::string> CheckCommand;
  int CheckJobs = 4;
  int CheckTimeoutSeconds = 5;
};

struct TServerConfig {
  int Port = 0;  // ServerPort; 0: any free port
  // UploadRoot (absolute), CodePage with its resident converter,
  // PartialUploads and PartialFolder (absolute, with hidden partials).
  TUploadRoot Root;
  TLogSettings Logs;
  TGuardSettings Guards;
  TTlsSettings Tls;
  std::optional<TEndpoint> Metrics;  // MetricsListen; none: no listener
  std::int64_t PartialExpiry = 0;    // seconds; 0: never
  std::int64_t StopTimeout = 10;     // seconds a stop lets uploads end their chunk
  // ClientQuota, ClientQuotaFile (read by the service) and AnonymousLimits.
  TQuotaSettings Quotas;
};

struct TParsedConfig {
  TServerConfig Config;  // whole only when Problems is empty
  std::vector<TConfigProblem> Problems;
  // Whether a problem is about key.
  bool Failed(std::string_view key) const;
};

TParsedConfig ParseServerConfig(const TSettings& settings, const std::string& configPath);

// ParseServerConfig's configuration; throws TConfigError for its first problem.
TServerConfig ValidServerConfig(const TSettings& settings, const std::string& configPath);

// The settings a start or a reload runs with: configPath read
// (ReadConfigFile), overrides applied, and parsed. What in the file is no
// setting (an unknown key or section) is a warning on events, and ignored.
// Throws TError when the file cannot be read, and TConfigError for the first
// problem that stops a start (a key given twice before any value).
struct TRunSettings {
  TSettings FromFile;  // as the file holds them
  TSettings Settings;  // with the overrides
  TServerConfig Config;
};
TRunSettings LoadServerConfig(const std::string& configPath, const TOverrides& overrides,
                              TEventLog& events);

// The upload root that the settings name (UploadRoot, CodePage,
// PartialUploads, PartialFolder). Touches no file. Throws TConfigError for
// the first problem of those keys.
TUploadRoot ResolveUploadRoot(const TSettings& settings, const std::string& configPath);

// Creates the root when missing, checks that a file can be created and
// removed in it and, with hidden partials, makes the staging folder
// (PreparePartialFolder). Throws TConfigError naming UploadRoot or
// PartialFolder, with the error of the call that failed ("Permission denied").
TUploadRoot PrepareUploadRoot(const TUploadRoot& resolved, const TSettings& settings);
// The same from the settings alone (ValidServerConfig first).
TUploadRoot PrepareUploadRoot(const TSettings& settings, const std::string& configPath);

}  // namespace upload
