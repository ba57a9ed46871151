#include "upload/config/Settings.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "upload/base/Error.h"
#include "upload/config/IniFile.h"
#include "upload/config/SettingsTable.h"
#include "upload/files/PosixFile.h"

namespace upload {

namespace {

std::string Folder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return posixfs::AbsolutePath(".");
  return posixfs::AbsolutePath(slash == 0 ? "/" : path.substr(0, slash));
}

// The file's text; empty when there is none.
std::string ReadText(const std::string& configPath) {
  try {
    return posixfs::ReadRegularFile(configPath, kMaxConfigBytes);
  } catch (const TSystemError& error) {
    if (error.ErrorNumber() == ENOENT) return {};
    throw TSystemError("Cannot read " + configPath, error.ErrorNumber());
  } catch (const TError& error) {
    throw TError("Cannot read " + configPath + ": " + error.what());
  }
}

TConfigProblem Unknown(std::string key, int line, std::string message) {
  return {std::move(key), line, std::move(message), TProblemKind::Unknown};
}

}  // namespace

TSettings::TSettings() {
  for (const TSettingRow& row : SettingsTable()) this->*row.Text = row.Default;
  FLines.assign(SettingsTable().size(), 0);
}

std::size_t TSettings::Row(std::string_view key) {
  const auto row = FindSetting(key);
  if (!row) throw std::invalid_argument("no setting " + std::string(key));
  return *row;
}

const std::string& TSettings::Value(std::size_t row) const {
  return this->*SettingsTable()[row].Text;
}

void TSettings::Set(std::string_view key, std::string value, int line) {
  const std::size_t row = Row(key);
  this->*SettingsTable()[row].Text = std::move(value);
  FLines[row] = line;
}

TConfigFile ReadConfigFile(const std::string& configPath) {
  const TIniFile ini(ReadText(configPath));
  TConfigFile file;
  const auto table = SettingsTable();
  for (const TIniLine& line : ini.Lines()) {
    switch (line.Kind) {
      case TIniLine::TKind::Blank: break;
      case TIniLine::TKind::Other:
        file.Problems.push_back(
            Unknown("", line.Number, "'" + line.Text + "' is no KEY=VALUE line nor a [section]"));
        break;
      case TIniLine::TKind::Section:
        if (!SameName(line.Name, kConfigSection))
          file.Problems.push_back(
              Unknown("[" + line.Name + "]", line.Number,
                      std::string("unknown section: the settings are read from [") +
                          kConfigSection + "] only"));
        break;
      case TIniLine::TKind::Entry: {
        if (line.Section.empty()) {
          file.Problems.push_back(Unknown(line.Name, line.Number,
                                          std::string("before every section: the settings are "
                                                      "read from [") +
                                              kConfigSection + "] only"));
          break;
        }
        if (!SameName(line.Section, kConfigSection)) break;  // told with its section
        const auto row = FindSetting(line.Name);
        if (!row) {
          const auto nearest = NearestSetting(line.Name);
          file.Problems.push_back(Unknown(
              line.Name, line.Number,
              "unknown key" +
                  (nearest ? " (did you mean " + std::string(*nearest) + "?)" : std::string())));
          break;
        }
        const std::string key = table[*row].Name;
        if (const int first = file.Settings.LineOf(*row); first != 0) {
          file.Problems.push_back({key, line.Number,
                                   key + " is given twice, on lines " + std::to_string(first) +
                                       " and " + std::to_string(line.Number),
                                   TProblemKind::Duplicate});
          break;  // the first stays
        }
        file.Settings.Set(key, line.Value, line.Number);
        break;
      }
    }
  }
  return file;
}

TSettings LoadSettings(const std::string& configPath) {
  TConfigFile file = ReadConfigFile(configPath);
  for (const TConfigProblem& problem : file.Problems)
    if (problem.Kind == TProblemKind::Duplicate) throw TConfigError(problem);
  return std::move(file.Settings);
}

void ApplyOverrides(TSettings& settings, const TOverrides& overrides) {
  if (overrides.Port) settings.Set("ServerPort", std::to_string(*overrides.Port));
  if (overrides.Root) settings.Set("UploadRoot", *overrides.Root);
}

void SaveServerPort(const std::string& configPath, const std::string& portText) {
  TIniFile ini(ReadText(configPath));
  int first = 0;
  for (const TIniLine& line : ini.Lines()) {
    if (line.Kind != TIniLine::TKind::Entry || !SameName(line.Section, kConfigSection) ||
        !SameName(line.Name, "ServerPort"))
      continue;
    if (first != 0)
      throw TConfigError({"ServerPort", line.Number,
                          "ServerPort is given twice, on lines " + std::to_string(first) + " and " +
                              std::to_string(line.Number),
                          TProblemKind::Duplicate});
    first = line.Number;
  }
  ini.SetValue(kConfigSection, "ServerPort", portText);
  std::FILE* file = std::fopen(configPath.c_str(), "wb");
  if (!file) throw TSystemError("Cannot write " + configPath, errno);
  const std::string& text = ini.Text();
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) throw TError("Cannot write " + configPath);
}

bool IsSystemFolder(const std::string& path) {
  const std::string normal = std::filesystem::path(path).lexically_normal().string();
  for (const std::string top : {"/usr", "/bin", "/sbin", "/opt"})
    if (normal == top || normal.compare(0, top.size() + 1, top + "/") == 0) return true;
  return false;
}

std::string FromConfigFolder(const std::string& path, const std::string& configPath) {
  if (path.empty() || path[0] == '/') return path;
  return Folder(configPath) + "/" + path;
}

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
bool IsAbsolute(const char* path) {
  return path && path[0] == '/';
}
}  // namespace

TWindowConfig WindowConfigPath(const std::string& programFolder, const char* xdgConfigHome,
                               const char* home) {
  const std::string beside = programFolder + "/" + kConfigFileName;
  if (posixfs::IsFile(beside.c_str()) ||
      (!IsSystemFolder(programFolder) && posixfs::IsWritableDirectory(programFolder.c_str())))
    return {beside, false};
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
  return {base + "/upload-server/" + kConfigFileName, true};
}

TWindowConfig WindowConfigPath() {
  return WindowConfigPath(posixfs::ExecutableDirectory(), std::getenv("XDG_CONFIG_HOME"),
                          std::getenv("HOME"));
}

void MakeConfigFolder(const std::string& configPath) {
  posixfs::MakeDirectoryTree(Folder(configPath), 0700);
}

int ParseInteger(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  const std::size_t digits = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) &&
         value <= INT_MAX + 1LL)
    value = value * 10 + (text[i++] - '0');
  const bool anyDigit = i != digits;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (negative) value = -value;
  if (!anyDigit || i != text.size() || value > INT_MAX || value < INT_MIN)
    throw TError("'" + text + "' is not a valid integer value");
  return static_cast<int>(value);
}

std::optional<std::vector<std::string>> SplitCommand(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (const char c : text) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;  // "" is an empty argument
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) return std::nullopt;
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace upload
