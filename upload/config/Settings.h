// The settings file, config.ini, section "ServerConfig". The one module that
// reads and writes it, for the headless server and the window alike. Keys it
// does not know are kept as they are when it writes the file. Plain functions;
// any thread, one caller at a time per file.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "upload/base/EventLog.h"
#include "upload/files/UploadTree.h"
#include "upload/session/Packet.h"

namespace upload {

inline constexpr const char* kConfigFileName = "config.ini";
inline constexpr const char* kConfigSection = "ServerConfig";
inline constexpr const char* kDefaultUploadRoot = "uploads";
inline constexpr const char* kDefaultCodePage = "GBK";
inline constexpr const char* kDefaultLogLevel = "info";
inline constexpr const char* kDefaultHookJobs = "2";
inline constexpr const char* kDefaultHookTimeout = "300";

// The values as text, as the file holds them; missing keys hold the defaults.
struct TSettings {
  std::string ServerPort = std::to_string(kDefaultPort);
  std::string UploadRoot = kDefaultUploadRoot;
  std::string CodePage = kDefaultCodePage;
  std::string LogLevel = kDefaultLogLevel;
  std::string TransferLog;  // empty: none
  std::string UploadHook;   // empty: none
  std::string UploadHookJobs = kDefaultHookJobs;
  std::string UploadHookTimeout = kDefaultHookTimeout;
  std::string UploadHookFailures;  // empty: none
  // The guards (GuardSettings.h): empty when absent, which keeps them off.
  std::string ListenAddress;
  std::string MaxConnections;
  std::string MaxConnectionsPerAddress;
  std::string AllowFrom;
  std::string DenyFrom;
  std::string MinFreeSpace;
  std::string MaxFileSize;
  std::string ProxyProtocolFrom;
  // "sync" (when empty) or "none": whether replies that say bytes arrived
  // follow their sync to stable storage.
  std::string Durability;
  // ADDRESS:PORT of the local HTTP listener (/metrics, /uploads); empty: none.
  std::string MetricsListen;
  // TLS (TlsConfig.h): empty when absent, which keeps it off.
  std::string TlsPort;
  std::string TlsCertificate;
  std::string TlsKey;
  std::string ListenPlain;
  std::string TlsClientCA;
  std::string TlsClientCRL;
  std::string ClientFolders;
  // Partial uploads (PartialConfig.h): empty when absent, which keeps them in
  // place, as the protocol first had them.
  std::string PartialUploads;
  std::string PartialFolder;
  std::string PartialExpiry;
};

// The settings of the logs and the upload hook, checked and converted.
struct TLogSettings {
  TLogLevel Level = TLogLevel::Info;
  std::string TransferLogPath;           // absolute; empty: none
  std::vector<std::string> HookCommand;  // the program and its arguments; empty: none
  int HookJobs = 2;
  int HookTimeoutSeconds = 300;
  std::string HookFailuresPath;  // absolute; empty: none
};

inline constexpr const char* kInstalledConfigPath = "/etc/upload-server/config.ini";

// Where packages put programs (/usr, /bin, /sbin, /opt and below): read-only
// for users, and root may write to them, so permissions cannot tell. The
// path is taken as written, "." and ".." resolved.
bool IsSystemFolder(const std::string& path);

// upload-serverd's settings file when --config is absent, for a program in
// programFolder: config.ini beside it when configBeside (one is there) or when
// the folder is no system folder (the build tree, a copy); otherwise, the
// installed daemon, kInstalledConfigPath.
std::string ServerdConfigPath(const std::string& programFolder, bool configBeside);
// The same for the running program.
std::string DefaultConfigPath();

// Where the window keeps its settings.
struct TWindowConfig {
  std::string Path;
  // The per-user file: its folder is created, mode 0700, before the window
  // first writes into it (MakeConfigFolder).
  bool PerUser = false;
};

// The window's settings file, for a program in programFolder:
// - config.ini beside the program when one is there, or when the folder is
//   writable by the effective user and is not a system folder (/usr, /bin,
//   /sbin, /opt and below: packages install there, and root may write
//   anywhere);
// - otherwise the per-user file upload-server/config.ini below xdgConfigHome,
//   or below home/.config when xdgConfigHome is null, empty or relative.
// xdgConfigHome and home are the environment's XDG_CONFIG_HOME and HOME, null
// when unset. Throws TError saying so when neither applies (no absolute home).
TWindowConfig WindowConfigPath(const std::string& programFolder, const char* xdgConfigHome,
                               const char* home);
// The same for the running program, in its environment.
TWindowConfig WindowConfigPath();

// Creates the folder of configPath with its missing parents, mode 0700. Throws
// TError when it cannot.
void MakeConfigFolder(const std::string& configPath);

// Reads the file; a missing file gives the defaults. Throws TError when the
// file exists but cannot be read.
TSettings LoadSettings(const std::string& configPath);

// The line (from 1) of each key of section ServerConfig in the file, in the
// order of the file; a key given twice counts from its last line, as the
// value read is the last one. Empty when the file cannot be read.
std::vector<std::pair<std::string, int>> SettingLines(const std::string& configPath);

// Writes ServerPort, creating the file and the section when missing. Throws
// TError when the file cannot be written.
void SaveServerPort(const std::string& configPath, const std::string& portText);

// The text as an integer: optional blanks, an optional sign, decimal digits.
// Throws TError("'x' is not a valid integer value") otherwise.
int ParseInteger(const std::string& text);

// The upload root that the settings name: a relative UploadRoot is taken from
// the folder of configPath. Touches no file. Throws TError naming the key and
// the value when the code page is unknown, or the root is empty or inside a
// system folder. Includes how partial uploads are kept (ResolvePartials).
TUploadRoot ResolveUploadRoot(const TSettings& settings, const std::string& configPath);

// ResolveUploadRoot, then creates the folder when missing and checks that a
// file can be created and removed in it. Throws TError naming UploadRoot and
// the error of the call that failed ("Permission denied"); with hidden
// partials, makes the staging folder too (PreparePartialFolder).
TUploadRoot PrepareUploadRoot(const TSettings& settings, const std::string& configPath);

// LogLevel, TransferLog and UploadHookFailures (a relative path is taken from
// the folder of configPath; none inside a system folder), UploadHook, UploadHookJobs (1 to 64) and
// UploadHookTimeout (seconds, 1 or more). Throws TError naming the key and the value when one does
// not parse.
TLogSettings PrepareLogSettings(const TSettings& settings, const std::string& configPath);

// UploadHook split into a program and its arguments: blanks separate them,
// double quotes group (a quote cannot be written inside). Nothing when a quote
// is left open.
std::optional<std::vector<std::string>> SplitCommand(const std::string& text);

}  // namespace upload
