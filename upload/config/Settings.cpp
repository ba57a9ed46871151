/*
 * Finds the settings file, reads its ServerConfig section as text, and turns that text into
 * checked values in separate steps. LoadSettings judges no value; ResolveUploadRoot,
 * PrepareUploadRoot and PrepareLogSettings parse the strings later and throw TError on what they
 * refuse. LoadSettings and SaveServerPort both read through LoadInto, so a missing file counts as
 * an empty one for either. configPath travels beside the settings because relative paths in them
 * start from its folder. No state is kept between calls.
 */
#include "upload/config/Settings.h"

// Values are byte strings: the file is read and written as it stands.
#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "upload/base/Error.h"
#include "upload/config/PartialConfig.h"
#include "upload/files/PathResolver.h"
#include "upload/files/PosixFile.h"

namespace upload {

namespace {
constexpr const char* kKeyPort = "ServerPort";
constexpr const char* kKeyRoot = "UploadRoot";
constexpr const char* kKeyCodePage = "CodePage";
constexpr const char* kKeyLogLevel = "LogLevel";
constexpr const char* kKeyTransferLog = "TransferLog";
constexpr const char* kKeyHook = "UploadHook";
constexpr const char* kKeyHookJobs = "UploadHookJobs";
constexpr const char* kKeyHookTimeout = "UploadHookTimeout";
constexpr const char* kKeyHookFailures = "UploadHookFailures";
// The upper end PrepareLogSettings gives ParseBounded for UploadHookJobs: 64 passes, 65 throws.
constexpr int kMaxHookJobs = 64;

// Loads the file into ini; a missing file leaves it empty.
void LoadInto(CSimpleIniA& ini, const std::string& configPath) {
  std::FILE* file = std::fopen(configPath.c_str(), "rb");
  if (!file) {
    // Only a file that does not exist counts as empty. One that exists but cannot be opened, for
    // want of permission say, must throw, or its settings would silently turn into defaults.
    if (errno == ENOENT) return;
    throw TSystemError("Cannot read " + configPath, errno);
  }
  // fopen for reading can succeed on a directory, so the kind of file is checked after the open.
  // The handle is closed by hand before the throw, since a FILE* has no destructor.
  if (!posixfs::IsFile(configPath.c_str())) {
    std::fclose(file);
    throw TError("Cannot read " + configPath + ": not a regular file");
  }
  // LoadFile leaves the handle open; closing it before rc is tested covers success and failure
  // alike. SimpleIni's error codes are negative, its successes zero or more.
  const SI_Error rc = ini.LoadFile(file);
  std::fclose(file);
  if (rc < 0) throw TError("Cannot read " + configPath);
}

// The absolute folder of a file path. "/etc/a.ini" gives "/etc"; "a.ini" has no slash and means
// the current directory; "/a.ini" has its slash at 0, where the substr would be empty, so "/" is
// named outright.
std::string Folder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return posixfs::AbsolutePath(".");
  return posixfs::AbsolutePath(slash == 0 ? "/" : path.substr(0, slash));
}

// A path from the settings: an absolute one as it stands, a relative one taken
// from the folder of configPath.
std::string FromConfigFolder(const std::string& path, const std::string& configPath) {
  // With configPath "/srv/up/config.ini", "logs/x" becomes "/srv/up/logs/x". An empty path would
  // count as relative and give the folder itself, so the callers here deal with empty values
  // first.
  return path[0] == '/' ? path : Folder(configPath) + "/" + path;
}
}  // namespace

bool IsSystemFolder(const std::string& path) {
  // Works on the text alone: "." and ".." are folded without asking the file system, so
  // "/usr/../home" is judged as "/home".
  const std::string normal = std::filesystem::path(path).lexically_normal().string();
  // The slash added to top keeps the match to whole path parts: "/usr" and "/usr/lib" match,
  // "/usrdata" does not.
  for (const std::string top : {"/usr", "/bin", "/sbin", "/opt"})
    if (normal == top || normal.compare(0, top.size() + 1, top + "/") == 0) return true;
  return false;
}

// The caller does the file test and passes the answer in. "/usr/sbin" with no file beside it gives
// kInstalledConfigPath, while a build folder gives its own config.ini even before that file
// exists.
std::string ServerdConfigPath(const std::string& programFolder, bool configBeside) {
  if (configBeside || !IsSystemFolder(programFolder)) return programFolder + "/" + kConfigFileName;
  return kInstalledConfigPath;
}

std::string DefaultConfigPath() {
  const std::string folder = posixfs::ExecutableDirectory();
  const std::string beside = folder + "/" + kConfigFileName;
  return ServerdConfigPath(folder, posixfs::IsFile(beside.c_str()));
}

namespace {
// Null is an accepted input, since getenv returns it for an unset variable. An empty string starts
// with its terminator and so is not absolute either.
bool IsAbsolute(const char* path) {
  return path && path[0] == '/';
}
}  // namespace

TWindowConfig WindowConfigPath(const std::string& programFolder, const char* xdgConfigHome,
                               const char* home) {
  const std::string beside = programFolder + "/" + kConfigFileName;
  // A file already beside the program wins even where the folder is read-only. Without one the
  // folder must be writable, because the window will create the file there.
  if (posixfs::IsFile(beside.c_str()) ||
      (!IsSystemFolder(programFolder) && posixfs::IsWritableDirectory(programFolder.c_str())))
    return {beside, false};
  // Strips trailing slashes so the joined path has no double one: "/home/u//" gives "/home/u". "/"
  // becomes empty, which still joins correctly to "/.config".
  const auto withoutSlash = [](std::string folder) {
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder;
  };
  std::string base;
  if (IsAbsolute(xdgConfigHome))
    base = withoutSlash(xdgConfigHome);
  else if (IsAbsolute(home))
    base = withoutSlash(home) + "/.config";
  else
    throw TError("No settings file: config.ini cannot be kept beside the program in " +
                 programFolder +
                 ", and neither XDG_CONFIG_HOME nor HOME names a folder for the per-user one;"
                 " start upload-server with --config FILE");
  // For a home of "/home/u" and no usable XDG_CONFIG_HOME this is
  // "/home/u/.config/upload-server/config.ini".
  return {base + "/upload-server/" + kConfigFileName, true};
}

TWindowConfig WindowConfigPath() {
  return WindowConfigPath(posixfs::ExecutableDirectory(), std::getenv("XDG_CONFIG_HOME"),
                          std::getenv("HOME"));
}

// Takes the path of the file, not of the folder: Folder cuts off the last part.
void MakeConfigFolder(const std::string& configPath) {
  posixfs::MakeDirectoryTree(Folder(configPath), 0700);
}

TSettings LoadSettings(const std::string& configPath) {
  CSimpleIniA ini;
  LoadInto(ini, configPath);
  TSettings settings;
  // Without a default GetValue returns null for a missing key, and a std::string must not be
  // assigned null. The field then keeps what TSettings was constructed with.
  if (const char* port = ini.GetValue(kConfigSection, kKeyPort)) settings.ServerPort = port;
  // The default stands in for a missing key only. "UploadRoot=" with nothing after it yields an
  // empty string, which ResolveUploadRoot refuses.
  settings.UploadRoot = ini.GetValue(kConfigSection, kKeyRoot, kDefaultUploadRoot);
  settings.CodePage = ini.GetValue(kConfigSection, kKeyCodePage, kDefaultCodePage);
  settings.LogLevel = ini.GetValue(kConfigSection, kKeyLogLevel, kDefaultLogLevel);
  settings.TransferLog = ini.GetValue(kConfigSection, kKeyTransferLog, "");
  settings.UploadHook = ini.GetValue(kConfigSection, kKeyHook, "");
  settings.UploadHookJobs = ini.GetValue(kConfigSection, kKeyHookJobs, kDefaultHookJobs);
  settings.UploadHookTimeout = ini.GetValue(kConfigSection, kKeyHookTimeout, kDefaultHookTimeout);
  settings.UploadHookFailures = ini.GetValue(kConfigSection, kKeyHookFailures, "");
  // The empty default keeps null out of the strings below, so a missing key and an empty one look
  // the same. The pointers belong to ini; the assignments copy the text before ini is destroyed.
  const auto optional = [&ini](const char* key) { return ini.GetValue(kConfigSection, key, ""); };
  settings.ListenAddress = optional("ListenAddress");
  settings.MaxConnections = optional("MaxConnections");
  settings.MaxConnectionsPerAddress = optional("MaxConnectionsPerAddress");
  settings.AllowFrom = optional("AllowFrom");
  settings.DenyFrom = optional("DenyFrom");
  settings.MinFreeSpace = optional("MinFreeSpace");
  settings.MaxFileSize = optional("MaxFileSize");
  settings.ProxyProtocolFrom = optional("ProxyProtocolFrom");
  settings.Durability = optional("Durability");
  settings.MetricsListen = optional("MetricsListen");
  settings.TlsPort = optional("TlsPort");
  settings.TlsCertificate = optional("TlsCertificate");
  settings.TlsKey = optional("TlsKey");
  settings.ListenPlain = optional("ListenPlain");
  settings.TlsClientCA = optional("TlsClientCA");
  settings.TlsClientCRL = optional("TlsClientCRL");
  settings.ClientFolders = optional("ClientFolders");
  settings.PartialUploads = optional("PartialUploads");
  settings.PartialFolder = optional("PartialFolder");
  settings.PartialExpiry = optional("PartialExpiry");
  return settings;
}

// Reads the file as plain text and pairs each key of the section with its line, counted from 1. A
// file that cannot be opened gives an empty list, as the first getline fails.
std::vector<std::pair<std::string, int>> SettingLines(const std::string& configPath) {
  std::vector<std::pair<std::string, int>> lines;
  std::ifstream file(configPath, std::ios::binary);
  const auto trim = [](std::string text) {
    // The file is opened in binary mode, so lines ending in CR LF still carry the CR; trimming it
    // here keeps it out of keys and section names.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
  };
  bool inSection = false;
  int number = 0;
  for (std::string line; std::getline(file, line);) {
    // Counted before any line is skipped, so blank and comment lines keep the numbers true to the
    // file.
    ++number;
    line = trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const auto close = line.find(']');
      // "[ ServerConfig ]" matches after trimming. Any other header, or one without its closing
      // bracket, ends the section.
      inSection = close != std::string::npos && trim(line.substr(1, close - 1)) == kConfigSection;
      continue;
    }
    const auto equals = line.find('=');
    if (!inSection || equals == std::string::npos) continue;
    const std::string key = trim(line.substr(0, equals));
    // A key met again drops its earlier entry, so each key appears once, with its last line.
    std::erase_if(lines, [&key](const auto& entry) { return entry.first == key; });
    lines.emplace_back(key, number);
  }
  return lines;
}

void SaveServerPort(const std::string& configPath, const std::string& portText) {
  CSimpleIniA ini;
  // The load must come before the "wb" open, which empties the file: the other settings are then
  // already in memory, and a failed load throws with the file untouched.
  LoadInto(ini, configPath);
  ini.SetValue(kConfigSection, kKeyPort, portText.c_str());
  std::FILE* file = std::fopen(configPath.c_str(), "wb");
  if (!file) throw TSystemError("Cannot write " + configPath, errno);
  const SI_Error rc = ini.SaveFile(file);
  // fclose writes out what is still buffered, so a full disk may show only here. It runs whatever
  // rc is, which keeps the handle from leaking.
  const bool closed = std::fclose(file) == 0;
  if (rc < 0 || !closed) throw TError("Cannot write " + configPath);
}

int ParseInteger(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  const std::size_t digits = i;
  // Stopping once value passes INT_MAX + 1 keeps the long long from overflowing, however many
  // digits follow. That one extra is let through because INT_MIN needs the magnitude 2147483648.
  // "99999999999" stops after ten digits and fails below.
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) &&
         value <= INT_MAX + 1LL)
    value = value * 10 + (text[i++] - '0');
  // Taken before the trailing blanks are skipped: they move i, and "- " would otherwise seem to
  // hold a digit.
  const bool anyDigit = i != digits;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (negative) value = -value;
  // Text left over after the blanks, as in "12x", leaves i short of the end and is refused.
  if (!anyDigit || i != text.size() || value > INT_MAX || value < INT_MIN)
    throw TError("'" + text + "' is not a valid integer value");
  return static_cast<int>(value);
}

TUploadRoot ResolveUploadRoot(const TSettings& settings, const std::string& configPath) {
  TUploadRoot root;
  const auto codePage = ParseCodePage(settings.CodePage);
  if (!codePage)
    throw TError("Unknown CodePage '" + settings.CodePage +
                 "' (use GBK, BIG5, SHIFT_JIS, CP949, CP1252 or UTF-8)");
  root.CodePage = *codePage;
  root.Resident = std::make_shared<const TNameConverter>(root.CodePage);
  // Must precede the join below, which would turn an empty value into the config file's own
  // folder.
  if (settings.UploadRoot.empty()) throw TError("UploadRoot is empty");
  // Canonical, once: the staging folder and every host path compare with it.
  root.Path = ResolvedPath(FromConfigFolder(settings.UploadRoot, configPath));
  // Tested on the resolved path, the one that will be used, not on the text as typed. The message
  // shows both.
  if (IsSystemFolder(root.Path))
    throw TError("UploadRoot '" + settings.UploadRoot + "' is inside a system folder (" +
                 root.Path + "): name a folder outside /usr, /bin, /sbin and /opt");
  // Comes last, so that root already holds its Path and CodePage.
  ResolvePartials(settings, root);
  return root;
}

// All checks of ResolveUploadRoot run before the first folder is made. Creating and probing have
// separate try blocks, so the message tells a folder that cannot be made from one that cannot be
// written.
TUploadRoot PrepareUploadRoot(const TSettings& settings, const std::string& configPath) {
  TUploadRoot root = ResolveUploadRoot(settings, configPath);
  try {
    posixfs::MakeDirectoryTree(root.Path);
  } catch (const TError& error) {
    throw TError("UploadRoot '" + settings.UploadRoot + "' cannot be created: " + error.what());
  }
  try {
    posixfs::ProbeWritableDirectory(root.Path);
  } catch (const TError& error) {
    throw TError("UploadRoot '" + settings.UploadRoot + "' cannot take uploads: " + error.what());
  }
  PreparePartialFolder(settings, root);
  return root;
}

namespace {
int ParseBounded(const char* key, const std::string& text, int low, int high) {
  int value = 0;
  try {
    value = ParseInteger(text);
  } catch (const TError&) {
    // Text that is no number becomes low - 1, so one test and one message serve both failures:
    // "abc" with low 1 gives 0 and throws. low must be above INT_MIN.
    value = low - 1;
  }
  if (value < low || value > high)
    throw TError(std::string(key) + " '" + text + "' is not a number from " + std::to_string(low) +
                 " to " + std::to_string(high));
  return value;
}
}  // namespace

TLogSettings PrepareLogSettings(const TSettings& settings, const std::string& configPath) {
  TLogSettings result;
  const auto level = ParseLogLevel(settings.LogLevel);
  if (!level)
    throw TError("Unknown LogLevel '" + settings.LogLevel +
                 "' (use error, warning, info or debug)");
  result.Level = *level;
  const auto logPath = [&configPath](const char* key, const std::string& value) {
    // Empty means no such file and stays empty; joining it would name the config folder.
    if (value.empty()) return std::string();
    std::string path = FromConfigFolder(value, configPath);
    if (IsSystemFolder(path))
      throw TError(std::string(key) + " '" + value +
                   "' is inside a system folder: name a file outside /usr, /bin, /sbin and /opt");
    return path;
  };
  result.TransferLogPath = logPath(kKeyTransferLog, settings.TransferLog);
  result.HookFailuresPath = logPath(kKeyHookFailures, settings.UploadHookFailures);
  const auto command = SplitCommand(settings.UploadHook);
  // A null result is an open quote. An empty UploadHook is no error: it splits into no words.
  if (!command) throw TError("UploadHook '" + settings.UploadHook + "' leaves a quote open");
  result.HookCommand = *command;
  result.HookJobs = ParseBounded(kKeyHookJobs, settings.UploadHookJobs, 1, kMaxHookJobs);
  result.HookTimeoutSeconds = ParseBounded(kKeyHookTimeout, settings.UploadHookTimeout, 1, INT_MAX);
  return result;
}

// One pass with two flags. Quotes need not surround a whole word: run "x y"z gives the words run
// and x yz.
std::optional<std::vector<std::string>> SplitCommand(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (const char c : text) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;  // "" is an empty argument
    } else if (!quoted && (c == ' ' || c == '\t')) {
      // inWord rather than word.empty() decides, so "" yields an argument and a run of blanks
      // yields none. The clear below is needed because a moved-from string has no specified
      // content.
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) return std::nullopt;
  // The last word has no blank after it to push it.
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace upload
