/*
 * Gathers configuration problems into one list: those already found in the file, those of the
 * parse, and those met by trying a start's steps on folders, logs, hooks, quotas and TLS files.
 * Each trial runs through probe, which turns a thrown TError into a problem with its line, so one
 * such failure does not keep the later trials from running. The list is sorted by line at the end.
 */
#include "upload/config/ConfigCheck.h"

#include <algorithm>
#include <climits>
#include <ctime>

#include "upload/base/Error.h"
#include "upload/config/PartialConfig.h"
#include "upload/config/QuotaFile.h"
#include "upload/config/ServerConfig.h"
#include "upload/config/TlsConfig.h"
#include "upload/files/PosixFile.h"

namespace upload {

std::vector<TConfigProblem> CheckConfig(const TConfigFile& file, const std::string& configPath) {
  const TSettings& settings = file.Settings;
  TParsedConfig parsed = ParseServerConfig(settings, configPath);
  const TServerConfig& config = parsed.Config;
  std::vector<TConfigProblem> problems = file.Problems;
  problems.insert(problems.end(), parsed.Problems.begin(), parsed.Problems.end());

  // A start's own steps, done here without their effects; each only where
  // the parse found its keys sound, so that a problem is told once.
  const auto probe = [&](const char* key, const auto& test) {
    if (parsed.Failed(key)) return;
    try {
      test();
    } catch (const TConfigError& error) {
      // The error names its own key, which can differ from the probed one, so the line is looked
      // up by that. This handler must stay ahead of the one for TError, the base class, which
      // would report the probed key instead.
      TConfigProblem problem = error.Problem();
      problem.Line = settings.Line(problem.Key);
      problems.push_back(problem);
    } catch (const TError& error) {
      // With no kind given the problem is Invalid, which stops a start.
      problems.push_back({key, settings.Line(key), error.what()});
    }
  };
  const auto about = [&settings](const char* key, const TError& error) {
    return TError(std::string(key) + " '" + settings[key] + "': " + error.what());
  };
  probe("UploadRoot", [&] {
    try {
      if (posixfs::IsDirectory(config.Root.Path.c_str()))
        posixfs::ProbeWritableDirectory(config.Root.Path);
      else
        posixfs::CheckCreatableDirectory(config.Root.Path);
    } catch (const TError& error) {
      throw about("UploadRoot", error);
    }
  });
  // The trial also uses config.Root, while probe tests PartialFolder alone, hence the two extra
  // keys here.
  if (!parsed.Failed("UploadRoot") && !parsed.Failed("PartialUploads"))
    probe("PartialFolder", [&] { CheckPartialFolder(settings, config.Root); });
  for (const auto& [key, path] : {std::pair{"TransferLog", config.Logs.TransferLogPath},
                                  std::pair{"UploadHookFailures", config.Logs.HookFailuresPath}})
    probe(key, [&, key = key, path = path] {
      if (path.empty()) return;
      try {
        posixfs::CheckAppendRegular(path);
      } catch (const TError& error) {
        throw about(key, error);
      }
    });
  probe("UploadHook", [&] {
    if (config.Logs.HookCommand.empty()) return;
    try {
      posixfs::FindExecutable(config.Logs.HookCommand[0]);
    } catch (const TError& error) {
      throw about("UploadHook", error);
    }
  });
  // The quota file reads and parses, as a start reads it.
  if (!parsed.Failed("ClientQuota"))
    probe("ClientQuotaFile", [&] {
      if (config.Quotas.File.empty()) return;
      try {
        // Only a throw matters here; the loaded policies are dropped.
        static_cast<void>(LoadClientPolicies(config.Quotas));
      } catch (const TError& error) {
        throw about("ClientQuotaFile", error);
      }
    });
  probe("UploadCheckHook", [&] {
    if (config.Logs.CheckCommand.empty()) return;
    try {
      posixfs::FindExecutable(config.Logs.CheckCommand[0]);
    } catch (const TError& error) {
      throw about("UploadCheckHook", error);
    }
  });
  // The TLS files load; a certificate or a list past its end is an error
  // (every TLS client, or every client certificate, would be refused), one
  // within TlsExpiryWarning of it a warning.
  if (!parsed.Failed("TlsExpiryWarning"))
    probe("TlsPort", [&] {
      const auto context = LoadTlsContext(config.Tls);
      if (!context) return;
      const std::int64_t now = std::time(nullptr);
      for (const TTlsLifetime& lifetime : context->Lifetimes()) {
        const TLifetimeState state = LifetimeStateAt(lifetime, now, config.Tls.ExpiryWarning);
        if (state == TLifetimeState::Valid) continue;
        // Added directly rather than thrown, since a throw would end the loop at the first one:
        // several certificates can each be reported, under their own keys, and as warnings too.
        problems.push_back(
            {lifetime.Key, settings.Line(lifetime.Key),
             LifetimeText(lifetime, now, config.Tls.ExpiryWarning),
             state == TLifetimeState::Expired ? TProblemKind::Invalid : TProblemKind::Warning});
      }
    });

  std::stable_sort(problems.begin(), problems.end(), [](const auto& a, const auto& b) {
    const auto order = [](int line) { return line == 0 ? INT_MAX : line; };
    return order(a.Line) < order(b.Line);
  });
  return problems;
}

}  // namespace upload
