/*
 * Tests the settings key by key with the parsers that turn them into values, and collects what
 * those throw instead of stopping at the first failure. Each test runs inside check, which turns
 * an exception into a problem with its key, line and message. Where one parser reads several keys,
 * the others are first set to values that pass, or errors about them are dropped, so that a
 * message lands under the key it is about. Files and folders are tested after the text that names
 * them has parsed.
 */
#include "upload/config/ConfigCheck.h"

#include <functional>

#include "upload/base/Error.h"
#include "upload/config/GuardConfig.h"
#include "upload/config/MetricsConfig.h"
#include "upload/config/PartialConfig.h"
#include "upload/config/TlsConfig.h"
#include "upload/files/PosixFile.h"

namespace upload {

namespace {

struct TKey {
  const char* Name;
  std::string TSettings::*Member;
};

// Each key apart: a settings object with only that key taken from settings,
// so that one bad value does not hide the next.
TSettings OnlyKey(const TSettings& settings, const TKey& key) {
  // The other members keep the defaults of TSettings. Those have to parse, or their errors would
  // be reported under this key.
  TSettings alone;
  alone.*key.Member = settings.*key.Member;
  return alone;
}

}  // namespace

std::vector<TConfigProblem> CheckSettings(const TSettings& settings,
                                          const std::string& configPath) {
  const auto lines = SettingLines(configPath);
  std::vector<TConfigProblem> problems;
  const auto check = [&](const char* key, const std::function<void()>& test) {
    try {
      test();
    } catch (const std::exception& error) {
      int line = 0;
      // A key that SettingLines did not find leaves line at 0, which FormatProblem leaves out of
      // the text.
      for (const auto& [name, number] : lines)
        if (name == key) line = number;
      problems.push_back({key, line, error.what()});
    }
  };

  check("ServerPort", [&] {
    // ParseInteger refuses text that is no int; the range is a separate test, so 70000 parses and
    // is then refused, while 0 passes.
    const int port = ParseInteger(settings.ServerPort);
    if (port < 0 || port > 65535)
      throw TError("ServerPort '" + settings.ServerPort + "' is outside 0 to 65535");
  });
  check("UploadRoot", [&] {
    TSettings root = settings;
    // ResolveUploadRoot judges the code page before the path, so a bad CodePage would otherwise
    // hide the state of the root. Clearing PartialUploads likewise selects in-place, which skips
    // the staging folder.
    root.CodePage = "UTF-8";  // told apart below
    root.PartialUploads.clear();
    // Stays outside the try below: its messages about the root already name UploadRoot, and fail
    // would put the key in front a second time.
    const std::string path = ResolveUploadRoot(root, configPath).Path;
    const auto fail = [&settings](const TError& error) {
      return TError("UploadRoot '" + settings.UploadRoot + "': " + error.what());
    };
    try {
      if (posixfs::IsDirectory(path.c_str()))
        posixfs::ProbeWritableDirectory(path);
      else
        posixfs::CheckCreatableDirectory(path);
    } catch (const TError& error) {
      throw fail(error);
    }
  });
  check("CodePage", [&] {
    if (!ParseCodePage(settings.CodePage))
      throw TError("Unknown CodePage '" + settings.CodePage +
                   "' (use GBK, BIG5, SHIFT_JIS, CP949, CP1252 or UTF-8)");
  });

  // The staging folder of hidden partials: on the root's file system, and
  // made or makeable; each key told apart.
  TSettings partials = settings;
  partials.CodePage = "UTF-8";
  partials.PartialFolder.clear();
  check("PartialUploads", [&] {
    try {
      ResolveUploadRoot(partials, configPath);
    } catch (const TError& error) {
      // Errors about the root itself are dropped here, since the UploadRoot test has told them.
      if (std::string_view(error.what()).starts_with("PartialUploads")) throw;
    }
  });
  // The test above ran with the default folder, so that a bad PartialFolder could not interfere;
  // the real value is needed from here on.
  partials.PartialFolder = settings.PartialFolder;
  check("PartialFolder", [&] {
    TSettings mode = partials;
    if (mode.PartialUploads != "hidden") return;
    TUploadRoot root;
    try {
      root = ResolveUploadRoot(mode, configPath);
    } catch (const TError& error) {
      if (std::string_view(error.what()).starts_with("PartialFolder")) throw;
      return;  // the root's own problem, told under its key
    }
    CheckPartialFolder(mode, root);
  });
  check("PartialExpiry", [&] { ParsePartialExpiry(settings); });

  static const TKey kLogKeys[] = {
      {"LogLevel", &TSettings::LogLevel},
      {"TransferLog", &TSettings::TransferLog},
      {"UploadHook", &TSettings::UploadHook},
      {"UploadHookJobs", &TSettings::UploadHookJobs},
      {"UploadHookTimeout", &TSettings::UploadHookTimeout},
      {"UploadHookFailures", &TSettings::UploadHookFailures},
  };
  for (const TKey& key : kLogKeys)
    check(key.Name, [&] {
      const TLogSettings logs = PrepareLogSettings(OnlyKey(settings, key), configPath);
      const auto file = [&key, &settings](const std::string& path) {
        // An empty path means the setting is off, so there is no file to test.
        if (path.empty()) return;
        try {
          posixfs::CheckAppendRegular(path);
        } catch (const TError& error) {
          throw TError(std::string(key.Name) + " '" + settings.*key.Member + "': " + error.what());
        }
      };
      file(logs.TransferLogPath);
      file(logs.HookFailuresPath);
      if (!logs.HookCommand.empty()) {
        try {
          // The first word is the program; the words after it are arguments and are not looked at.
          posixfs::FindExecutable(logs.HookCommand[0]);
        } catch (const TError& error) {
          throw TError("UploadHook '" + settings.UploadHook + "': " + error.what());
        }
      }
    });

  static const TKey kGuardKeys[] = {
      {"ListenAddress", &TSettings::ListenAddress},
      {"MaxConnections", &TSettings::MaxConnections},
      {"MaxConnectionsPerAddress", &TSettings::MaxConnectionsPerAddress},
      {"AllowFrom", &TSettings::AllowFrom},
      {"DenyFrom", &TSettings::DenyFrom},
      {"MinFreeSpace", &TSettings::MinFreeSpace},
      {"MaxFileSize", &TSettings::MaxFileSize},
      {"ProxyProtocolFrom", &TSettings::ProxyProtocolFrom},
  };
  for (const TKey& key : kGuardKeys)
    check(key.Name, [&] { ParseGuardSettings(OnlyKey(settings, key)); });
  check("MetricsListen", [&] { ParseMetricsListen(settings); });

  // The TLS keys depend on each other; each message starts with the key it
  // is about, which finds its line.
  try {
    // Only an exception matters here; no result is kept. Parsing stops at the first error, so one
    // run reports at most one TLS problem.
    LoadTlsContext(ParseTlsSettings(settings, configPath));
  } catch (const std::exception& error) {
    const std::string message = error.what();
    // A message such as "TlsPort 'abc': ..." yields "TlsPort". Throwing it again inside check
    // reuses the line lookup and the recording there.
    const std::string key = message.substr(0, message.find(' '));
    check(key.c_str(), [&] { throw TError(message); });
  }
  return problems;
}

std::string FormatProblem(const TConfigProblem& problem, const std::string& configPath) {
  std::string text = configPath;
  if (problem.Line > 0) text += ":" + std::to_string(problem.Line);
  return text + ": " + problem.Key + ": " + problem.Message;
}

}  // namespace upload
