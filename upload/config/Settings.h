// The settings file, config.ini, section "ServerConfig": the value of each key
// of the settings table as text (TSettings), read once from the file with the
// line it stands on (ReadConfigFile), and the window's one write into the file
// (SaveServerPort), which keeps every other byte as it stands. Also where the
// programs find the file. Plain functions; any thread, one caller at a time
// per file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upload/config/ConfigProblem.h"

namespace upload {

inline constexpr const char* kConfigFileName = "config.ini";
inline constexpr const char* kConfigSection = "ServerConfig";
// A settings file is a few KiB; a larger one is refused rather than read.
inline constexpr std::size_t kMaxConfigBytes = 1 << 20;

// The text of every key of the settings table, one field per row (the row
// points at it, and gives it its default), and the line of config.ini each
// came from. By name, keys are named as the table names them, in any case; a
// name that is not in the table is a mistake of the program
// (std::invalid_argument).
struct TSettings {
  // Every key at its default, on no line.
  TSettings();

  std::string ServerPort;
  std::string UploadRoot;
  std::string CodePage;
  std::string LogLevel;
  std::string TransferLog;
  std::string UploadHook;
  std::string UploadHookJobs;
  std::string UploadHookTimeout;
  std::string UploadHookFailures;
  std::string UploadCheckHook;
  std::string UploadCheckTimeout;
  std::string UploadCheckJobs;
  std::string ListenAddress;
  std::string MaxConnections;
  std::string MaxConnectionsPerAddress;
  std::string IdleTimeout;
  std::string StopTimeout;
  std::string AllowFrom;
  std::string DenyFrom;
  std::string MinFreeSpace;
  std::string MaxFileSize;
  std::string MaxRate;
  std::string ClientMaxRate;
  std::string Durability;
  std::string PartialUploads;
  std::string PartialFolder;
  std::string PartialExpiry;
  std::string MetricsListen;
  std::string MetricsAllowFrom;
  std::string ProxyProtocolFrom;
  std::string TlsPort;
  std::string TlsCertificate;
  std::string TlsKey;
  std::string ListenPlain;
  std::string TlsClientCA;
  std::string TlsClientCRL;
  std::string TlsExpiryWarning;
  std::string ClientFolders;
  std::string ProtocolExtensions;
  std::string MaxConnectionsPerClient;
  std::string ClientQuota;
  std::string ClientQuotaFile;
  std::string AnonymousLimits;

  const std::string& operator[](std::string_view key) const { return Value(Row(key)); }
  // The line (from 1) the value came from; 0 for a default or an option's value.
  int Line(std::string_view key) const { return FLines[Row(key)]; }
  void Set(std::string_view key, std::string value, int line = 0);

  // By the row's place in SettingsTable().
  const std::string& Value(std::size_t row) const;
  int LineOf(std::size_t row) const { return FLines[row]; }

 private:
  static std::size_t Row(std::string_view key);

  std::vector<int> FLines;
};

// The file as read: the settings of section ServerConfig, and what in it is
// no setting or is one given twice.
struct TConfigFile {
  TSettings Settings;
  // Unknown keys and sections, and lines that are no KEY=VALUE (kind
  // Unknown); keys given again (kind Duplicate, on the later line).
  std::vector<TConfigProblem> Problems;
};

// Reads the file through ReadRegularFile (a FIFO or a device in its place is
// refused at once, never waited on); a missing file gives the defaults.
// Throws TError "Cannot read PATH: REASON" when it exists but cannot be read.
TConfigFile ReadConfigFile(const std::string& configPath);

// ReadConfigFile's settings; throws TConfigError for a key given twice.
TSettings LoadSettings(const std::string& configPath);

// Values given on a command line (or in the window) in place of the file's.
struct TOverrides {
  std::optional<int> Port;          // ServerPort
  std::optional<std::string> Root;  // UploadRoot
};
// Sets them, on no line.
void ApplyOverrides(TSettings& settings, const TOverrides& overrides);

// Writes ServerPort, creating the file and the section when missing; the rest
// of the file stays as it is, byte for byte. Throws TError when the file
// cannot be read or written, and TConfigError when it gives ServerPort twice.
void SaveServerPort(const std::string& configPath, const std::string& portText);

inline constexpr const char* kInstalledConfigPath = "/etc/upload-server/config.ini";

// Where packages put programs (/usr, /bin, /sbin, /opt and below): read-only
// for users, and root may write to them, so permissions cannot tell. The
// path is taken as written, "." and ".." resolved.
bool IsSystemFolder(const std::string& path);

// A path from the settings: an absolute one as it stands, a relative one taken
// from the folder of configPath; empty stays empty.
std::string FromConfigFolder(const std::string& path, const std::string& configPath);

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

// The text as an integer: optional blanks, an optional sign, decimal digits.
// Throws TError("'x' is not a valid integer value") otherwise.
int ParseInteger(const std::string& text);

// UploadHook split into a program and its arguments: blanks separate them,
// double quotes group (a quote cannot be written inside). Nothing when a quote
// is left open.
std::optional<std::vector<std::string>> SplitCommand(const std::string& text);

}  // namespace upload
