// The settings table: each key once, the nearest key to a slip, and the
// documentation kept in step with it: the README's settings table and
// upload-server.conf(5) list exactly the table's keys, each with the table's
// default, and the man page marks as needing a restart exactly those the
// table does.
#include "upload/config/SettingsTable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "upload/config/IniFile.h"
#include "upload/config/ServerConfig.h"
#include "upload/session/Packet.h"

namespace upload {
namespace {

TEST(SettingsTable, EachKeyOnceAndServerPortsDefaultIsTheProtocols) {
  const auto table = SettingsTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(FindSetting(table[i].Name), i) << table[i].Name;
    for (std::size_t j = 0; j < i; ++j) EXPECT_FALSE(SameName(table[i].Name, table[j].Name));
  }
  EXPECT_EQ(FindSetting("serverport"), FindSetting("ServerPort"));
  EXPECT_EQ(table[*FindSetting("ServerPort")].Default, std::to_string(kDefaultPort));
}

TEST(SettingsTable, TheNearestKeyIsOneASlipAwayOrNone) {
  const struct {
    const char* Name;
    const char* Nearest;  // null: none
  } cases[] = {
      {"ClientFolder", "ClientFolders"},
      {"durabilty", "Durability"},
      {"TLSPORTS", "TlsPort"},
      {"MaxConection", "MaxConnections"},
      {"UploadHookJob", "UploadHookJobs"},
      {"Colour", nullptr},
      {"Port", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto nearest = NearestSetting(c.Name);
    if (c.Nearest)
      EXPECT_EQ(nearest, std::string_view(c.Nearest)) << c.Name;
    else
      EXPECT_FALSE(nearest) << c.Name << ": " << *nearest;
  }
}

std::string ReadSource(const std::string& path) {
  std::ifstream file(std::string(UPLOAD_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_TRUE(file) << path;
  return text.str();
}

// What a document says of each key.
struct TDocumented {
  std::string Default;  // "" for none
  std::string Sighup;   // the man page's "SIGHUP: ..." line
};

// The rows "| `Key` | `default` or (none) | ... |" of README.md's Settings section.
std::map<std::string, TDocumented> ReadmeKeys(std::vector<std::string>& errors) {
  std::map<std::string, TDocumented> keys;
  std::istringstream text(ReadSource("README.md"));
  bool inSection = false;
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("## ")) inSection = line == "## Settings";
    if (!inSection || !line.starts_with("| `")) continue;
    const auto keyEnd = line.find("` | ");
    const auto cellEnd = line.find(" |", keyEnd + 4);
    if (keyEnd == std::string::npos || cellEnd == std::string::npos) {
      errors.push_back("README.md: a row that is no | `KEY` | DEFAULT | MEANING |: " + line);
      continue;
    }
    const std::string key = line.substr(3, keyEnd - 3);
    std::string cell = line.substr(keyEnd + 4, cellEnd - keyEnd - 4);
    if (cell == "(none)")
      cell.clear();
    else if (cell.size() > 2 && cell.front() == '`' && cell.back() == '`')
      cell = cell.substr(1, cell.size() - 2);
    else
      errors.push_back("README.md: " + key + "'s default is neither `VALUE` nor (none): " + cell);
    keys[key].Default = cell;
  }
  return keys;
}

// The entries ".TP\n.BI Key= ..." of the man page's SETTINGS, each with its
// "Default\n.B value" (or ".BR value .", the value in quotes when it holds a
// blank) or "Default: none" and its SIGHUP line.
std::map<std::string, TDocumented> ManPageKeys(std::vector<std::string>& errors) {
  std::map<std::string, TDocumented> keys;
  std::istringstream text(ReadSource("debian/man/upload-server.conf.5"));
  bool inSection = false;
  std::string key;
  bool defaultNext = false, hasDefault = false;
  const auto finish = [&] {
    if (!key.empty() && !hasDefault)
      errors.push_back("upload-server.conf(5): " + key + " has no Default line");
    key.clear();
  };
  for (std::string line; std::getline(text, line);) {
    for (std::size_t at; (at = line.find("\\-")) != std::string::npos;) line.replace(at, 2, "-");
    if (line.starts_with(".SH")) {
      finish();
      inSection = line == ".SH SETTINGS";
    }
    if (!inSection) continue;
    if (line == ".TP") finish();
    if (line.starts_with(".BI ") && line.find('=') != std::string::npos) {
      key = line.substr(4, line.find('=') - 4);
      hasDefault = defaultNext = false;
      if (keys.contains(key)) errors.push_back("upload-server.conf(5): " + key + " twice");
      keys[key];
    } else if (!key.empty() && defaultNext) {
      defaultNext = false;
      std::istringstream words(line);
      std::string macro, value;
      words >> macro >> value;
      // A value with blanks is quoted: .B "127.0.0.0/8, ::1"
      if (value.starts_with('"')) {
        const auto open = line.find('"'), close = line.find('"', open + 1);
        value = line.substr(open + 1, close == std::string::npos ? close : close - open - 1);
      }
      if (macro != ".B" && macro != ".BR")
        errors.push_back("upload-server.conf(5): " + key + ": Default, then " + line);
      keys[key].Default = value;
    } else if (!key.empty() && line == "Default") {
      defaultNext = hasDefault = true;
    } else if (!key.empty() && line.starts_with("Default: none")) {
      hasDefault = true;
    } else if (!key.empty() && line.starts_with("SIGHUP:")) {
      keys[key].Sighup = line;
    }
  }
  finish();
  return keys;
}

// Each document against the table: no key missing, none extra, the same
// default.
void Compare(const std::string& document, const std::map<std::string, TDocumented>& keys,
             std::vector<std::string>& errors) {
  for (const TSettingRow& row : SettingsTable()) {
    const auto found = keys.find(row.Name);
    if (found == keys.end())
      errors.push_back(document + " lacks " + row.Name);
    else if (found->second.Default != row.Default)
      errors.push_back(document + ": " + row.Name + "'s default is '" + found->second.Default +
                       "', the settings table's '" + row.Default + "'");
  }
  for (const auto& [key, documented] : keys)
    if (!FindSetting(key) || SettingsTable()[*FindSetting(key)].Name != key)
      errors.push_back(document + " lists " + key + ", which the settings table has not");
}

// The package's file holds settings only, each once, and each parses.
TEST(SettingsTable, ThePackagesConfigIniHoldsOnlySettings) {
  const std::string path = std::string(UPLOAD_SOURCE_DIR) + "/debian/config.ini";
  const TConfigFile file = ReadConfigFile(path);
  for (const TConfigProblem& problem : file.Problems) ADD_FAILURE() << FormatProblem(problem, path);
  for (const TConfigProblem& problem : ParseServerConfig(file.Settings, path).Problems)
    ADD_FAILURE() << FormatProblem(problem, path);
}

TEST(SettingsTable, TheReadmeAndTheManPageListEveryKeyWithItsDefault) {
  std::vector<std::string> errors;
  const auto readme = ReadmeKeys(errors);
  const auto man = ManPageKeys(errors);
  Compare("README.md's settings table", readme, errors);
  Compare("upload-server.conf(5)", man, errors);
  for (const TSettingRow& row : SettingsTable()) {
    const auto found = man.find(row.Name);
    if (found == man.end()) continue;
    const bool restart = found->second.Sighup.find("restart") != std::string::npos;
    if (found->second.Sighup.empty())
      errors.push_back(std::string("upload-server.conf(5): ") + row.Name + " has no SIGHUP line");
    else if (restart != (row.Reload == TOnReload::Restart))
      errors.push_back(std::string("upload-server.conf(5): ") + row.Name + ": '" +
                       found->second.Sighup + "', but SIGHUP " +
                       (restart ? "applies it" : "does not apply it"));
  }
  for (const std::string& error : errors) ADD_FAILURE() << error;
}

}  // namespace
}  // namespace upload
