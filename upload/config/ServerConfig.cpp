/*
 * Turns settings into a TServerConfig while collecting every problem, and prepares the upload root
 * on disk. ParseServerConfig runs each table row's parser and then CheckAcrossKeys, which reads
 * what the rows wrote. TProblems appends to the result's own list in the order found, and
 * ValidServerConfig throws the first entry. PrepareUploadRoot creates folders and so works on a
 * root that the parse has already resolved.
 */
#include "upload/config/ServerConfig.h"

#include <algorithm>

#include "upload/config/PartialConfig.h"
#include "upload/config/SettingsTable.h"
#include "upload/files/PosixFile.h"

namespace upload {

namespace {

// Collects the problems of one parse, each about a key with its line.
class TProblems {
 public:
  // Both are kept as references, so the settings and the vector have to outlive this object.
  TProblems(const TSettings& settings, std::vector<TConfigProblem>& problems)
      : FSettings(settings), FProblems(problems) {}

  void Add(std::string_view key, std::string message) {
    FProblems.push_back({std::string(key), FSettings.Line(key), std::move(message)});
  }
  // Runs test; what it throws is a problem of key.
  template <class TTest>
  void Check(std::string_view key, TTest&& test) {
    // TError is what becomes a problem here, and the parse then goes on with the next check; an
    // exception of an unrelated type would leave the parse.
    try {
      test();
    } catch (const TError& error) {
      Add(key, error.what());
    }
  }
  bool Failed(std::string_view key) const {
    return std::any_of(FProblems.begin(), FProblems.end(),
                       [key](const TConfigProblem& problem) { return problem.Key == key; });
  }
  // Whether none of keys has a problem: a check across them is meaningful.
  bool Sound(std::initializer_list<std::string_view> keys) const {
    // A key that failed may have left its field at the default, and a check that used it could
    // report a second, misleading problem.
    return std::none_of(keys.begin(), keys.end(), [this](auto key) { return Failed(key); });
  }

 private:
  const TSettings& FSettings;
  std::vector<TConfigProblem>& FProblems;
};

// Whether a listener on a and one on b, on one port, would take the same
// connections: the same address, or a wildcard that covers the other (::
// takes IPv4 and IPv6 alike, 0.0.0.0 every IPv4 address).
bool Overlap(TNetAddress a, TNetAddress b) {
  const TNetAddress anyIpv6;
  const TNetAddress anyIpv4 = *TNetAddress::Parse("0.0.0.0");
  return a == b || a == anyIpv6 || b == anyIpv6 || (a == anyIpv4 && b.IsIpv4()) ||
         (b == anyIpv4 && a.IsIpv4());
}

std::string Quoted(const TSettings& settings, std::string_view key) {
  return std::string(key) + " '" + settings[key] + "'";
}

// The checks across keys, each told under the key that is to change.
void CheckAcrossKeys(const TSettings& settings, TServerConfig& config, TProblems& problems) {
  // config is written here as well as read: the staging folder, NamedOnly and the resident
  // converter are filled in by this function, so it has to run after the rows.
  TUploadRoot& root = config.Root;
  TTlsSettings& tls = config.Tls;
  // Resolving asks root.Hidden() and compares the folder with root.Path, so it needs both keys
  // parsed.
  if (problems.Sound({"UploadRoot", "PartialUploads"}))
    problems.Check("PartialFolder", [&] { ResolvePartialFolder(settings, root); });
  // A PartialUploads that does not parse is no hidden either.
  if (problems.Sound({"PartialExpiry"}) && config.PartialExpiry > 0 && !root.Hidden())
    problems.Add("PartialExpiry", Quoted(settings, "PartialExpiry") +
                                      " needs PartialUploads=hidden: with "
                                      "PartialUploads=in-place a partial upload cannot be told "
                                      "from a complete file");

  if (problems.Sound({"TlsPort"}) && tls.Port != 0 &&
      (tls.Files.Certificate.empty() || tls.Files.Key.empty()))
    problems.Add("TlsPort", Quoted(settings, "TlsPort") + " needs TlsCertificate and TlsKey");
  // TLS port 0 means no TLS listener, so with the plain one off as well the server would have no
  // upload port.
  if (problems.Sound({"TlsPort", "ListenPlain"}) && !tls.ListenPlain && tls.Port == 0)
    problems.Add("ListenPlain",
                 Quoted(settings, "ListenPlain") + " needs a TlsPort: nothing would listen");
  if (!tls.Files.ClientCrl.empty() && tls.Files.ClientCa.empty())
    problems.Add("TlsClientCRL", Quoted(settings, "TlsClientCRL") + " needs TlsClientCA");
  // With the plain port closed, a connection without a client name is
  // refused: without a source of names, every one would be.
  if (problems.Sound({"ClientFolders", "ListenPlain", "ProxyProtocolFrom"}) && tls.ClientFolders &&
      !tls.ListenPlain && tls.Files.ClientCa.empty() && config.Guards.ProxyProtocolFrom.Empty())
    problems.Add("ClientFolders",
                 Quoted(settings, "ClientFolders") +
                     " with ListenPlain 'no' needs TlsClientCA or ProxyProtocolFrom: no client "
                     "would have a name, and one without is refused");
  // True when client folders are on and the plain port is closed. It depends on two keys, so it is
  // set once both rows have run.
  config.Guards.NamedOnly = config.Guards.ClientFolders && !tls.ListenPlain;
  // A quota is a client folder's: without the folders there is none to count.
  const TClientPolicy& quota = config.Quotas.Defaults;
  // The inner test asks whether ClientQuota sets a limit at all; without one the key is fine with
  // client folders off.
  if (problems.Sound({"ClientFolders", "ClientQuota"}) && (quota.Quota || quota.Files) &&
      !config.Guards.ClientFolders)
    problems.Add("ClientQuota", Quoted(settings, "ClientQuota") +
                                    " needs ClientFolders=yes: a quota is what a client's "
                                    "folder holds");
  if (problems.Sound({"ClientFolders", "ClientQuotaFile"}) && !config.Quotas.File.empty() &&
      !config.Guards.ClientFolders)
    problems.Add("ClientQuotaFile", Quoted(settings, "ClientQuotaFile") +
                                        " needs ClientFolders=yes: a quota is what a client's "
                                        "folder holds");

  // Two listeners of this server on one port: the second bind would fail.
  const bool plain = tls.ListenPlain;
  // Testing tls.Port for 0 also covers ServerPort 0: two equal zeros mean no TLS listener and any
  // free plain port, which do not clash.
  if (problems.Sound({"ServerPort", "TlsPort", "ListenPlain"}) && plain && tls.Port != 0 &&
      tls.Port == config.Port)
    problems.Add("TlsPort", Quoted(settings, "TlsPort") +
                                " is ServerPort's port too: the plain and the TLS listener need "
                                "a port each");
  if (config.Metrics && config.Metrics->Port != 0 &&
      problems.Sound({"ListenPlain", "ListenAddress", "MetricsListen"}) &&
      Overlap(config.Metrics->Address, config.Guards.ListenAddress)) {
    // The else keeps this to one MetricsListen problem, with ServerPort tried first.
    if (plain && problems.Sound({"ServerPort"}) && config.Metrics->Port == config.Port)
      problems.Add("MetricsListen", Quoted(settings, "MetricsListen") +
                                        " is on ServerPort's port of ListenAddress: the "
                                        "metrics listener needs a port of its own");
    else if (problems.Sound({"TlsPort"}) && tls.Port != 0 && config.Metrics->Port == tls.Port)
      problems.Add("MetricsListen", Quoted(settings, "MetricsListen") +
                                        " is on TlsPort's port of ListenAddress: the metrics "
                                        "listener needs a port of its own");
  }
  // The converter is built during the parse and shared through a pointer to const. If its
  // constructor throws TError, that becomes a problem of CodePage.
  if (problems.Sound({"CodePage"}))
    problems.Check("CodePage",
                   [&] { root.Resident = std::make_shared<const TNameConverter>(root.CodePage); });
}

}  // namespace

bool TParsedConfig::Failed(std::string_view key) const {
  return std::any_of(Problems.begin(), Problems.end(),
                     [key](const TConfigProblem& problem) { return problem.Key == key; });
}

TParsedConfig ParseServerConfig(const TSettings& settings, const std::string& configPath) {
  TParsedConfig parsed;
  TProblems problems(settings, parsed.Problems);
  const auto table = SettingsTable();
  // The index ties a row to its value, so the settings have to hold their values in the table's
  // order.
  for (std::size_t i = 0; i < table.size(); ++i) {
    const TSettingRow& row = table[i];
    // Each row runs in its own Check, so one bad key does not keep the later rows from being
    // parsed and reported.
    problems.Check(row.Name, [&] {
      row.Parse(TParseStep{row, settings.Value(i), configPath}, parsed.Config);
    });
  }
  // Run after the loop, since it needs every row's result and the problems found so far.
  CheckAcrossKeys(settings, parsed.Config, problems);
  return parsed;
}

TServerConfig ValidServerConfig(const TSettings& settings, const std::string& configPath) {
  TParsedConfig parsed = ParseServerConfig(settings, configPath);
  // Problems of single keys come before those across keys, because the rows run first.
  if (!parsed.Problems.empty()) throw TConfigError(parsed.Problems.front());
  // A member of a local object is not moved on return by itself; without std::move the
  // configuration would be copied.
  return std::move(parsed.Config);
}

TRunSettings LoadServerConfig(const std::string& configPath, const TOverrides& overrides,
                              TEventLog& events) {
  TConfigFile file = ReadConfigFile(configPath);
  // Copied before ApplyOverrides changes file.Settings, so that the caller gets both the file's
  // values and those in force.
  TSettings fromFile = file.Settings;
  ApplyOverrides(file.Settings, overrides);
  // The warnings go out in a pass of their own before anything is thrown, so they are logged even
  // when a later problem stops the start.
  for (const TConfigProblem& problem : file.Problems)
    if (!problem.StopsStart())
      events.Log(TLogLevel::Warning, "", FormatProblem(problem, configPath) + "; ignored");
  for (const TConfigProblem& problem : file.Problems)
    if (problem.StopsStart()) throw TConfigError(problem);
  TServerConfig config = ValidServerConfig(file.Settings, configPath);
  return {std::move(fromFile), std::move(file.Settings), std::move(config)};
}

TUploadRoot ResolveUploadRoot(const TSettings& settings, const std::string& configPath) {
  TParsedConfig parsed = ParseServerConfig(settings, configPath);
  // Problems of other keys are passed over: a bad TlsPort does not keep the root from being
  // resolved. Among these four keys the first problem found is thrown, whatever their order in the
  // list.
  for (const TConfigProblem& problem : parsed.Problems)
    for (const char* key : {"UploadRoot", "CodePage", "PartialUploads", "PartialFolder"})
      if (problem.Key == key) throw TConfigError(problem);
  return std::move(parsed.Config.Root);
}

TUploadRoot PrepareUploadRoot(const TUploadRoot& resolved, const TSettings& settings) {
  const int line = settings.Line("UploadRoot");
  const std::string value = settings["UploadRoot"];
  // The inner handlers say which step failed and with what value; the key and its line are handed
  // to UnderKey.
  UnderKey("UploadRoot", line, [&] {
    try {
      posixfs::MakeDirectoryTree(resolved.Path);
    } catch (const TError& error) {
      throw TError("UploadRoot '" + value + "' cannot be created: " + error.what());
    }
    // A folder that already existed may still refuse new files, so it is probed even when making
    // the tree succeeded.
    try {
      posixfs::ProbeWritableDirectory(resolved.Path);
    } catch (const TError& error) {
      throw TError("UploadRoot '" + value + "' cannot take uploads: " + error.what());
    }
  });
  // The root has to exist first: the default staging folder lies inside it, and the rename probe
  // moves a file into it.
  UnderKey("PartialFolder", settings.Line("PartialFolder"),
           [&] { PreparePartialFolder(settings, resolved); });
  return resolved;
}

TUploadRoot PrepareUploadRoot(const TSettings& settings, const std::string& configPath) {
  // Any problem in the settings, even of a key that has nothing to do with the root, throws here
  // before a folder is created.
  return PrepareUploadRoot(ValidServerConfig(settings, configPath).Root, settings);
}

}  // namespace upload
