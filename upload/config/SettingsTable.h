// The settings table: every key of config.ini's section ServerConfig, once,
// with its default, whether SIGHUP applies it, a line that says what it does,
// and the parser that turns its text into the server's configuration
// (TServerConfig). Everything that knows a key reads it here: loading
// (Settings.h), the parse that a start and --check-config share
// (ServerConfig.h), reload's warning about keys that need a restart, and the
// test that keeps the README's settings table and upload-server.conf(5) in
// step. Constant data; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace upload {

struct TServerConfig;
struct TSettings;

enum class TOnReload {
  Applied,  // SIGHUP applies it while connections run
  Restart,  // it takes effect at the next start
};

struct TSettingRow;

// What a row's parser is given: its row, its value as text, and the
// settings file (relative paths are taken from its folder).
struct TParseStep {
  const TSettingRow& Row;
  const std::string& Value;
  const std::string& ConfigPath;
};

struct TSettingRow {
  const char* Name;
  // Its text's field.
  std::string TSettings::*Text;
  // The text an absent key takes; empty: none (the feature is off).
  const char* Default;
  TOnReload Reload;
  const char* Meaning;
  // Sets the row's part of config from step.Value; throws TError naming the
  // key and the value when the text does not parse.
  void (*Parse)(const TParseStep& step, TServerConfig& config);
};

// The rows, in the order the documentation lists them.
std::span<const TSettingRow> SettingsTable();

// The row of name (ASCII case ignored); nothing when there is none.
std::optional<std::size_t> FindSetting(std::string_view name);

// The key closest to name, when one is close enough to be a misspelling of
// it (ClientFolder: ClientFolders); nothing otherwise.
std::optional<std::string_view> NearestSetting(std::string_view name);

}  // namespace upload
