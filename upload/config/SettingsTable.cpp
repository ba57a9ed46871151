/*
 * Holds the table of settings, one row per key: its name, its TSettings field, its default text,
 * how a reload treats it, a help line and a function that parses the text. That function gets a
 * TParseStep with the row, the value and the config path, and stores its result in a TServerConfig
 * or throws TError. No row reads what another has stored, so checks that need two keys belong
 * elsewhere. The helpers above the table share range checks and error wording. FindSetting and
 * NearestSetting look names up in the same rows, exactly or by likeness.
 */
#include "upload/config/SettingsTable.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "upload/base/Error.h"
#include "upload/base/Text.h"
#include "upload/config/GuardConfig.h"
#include "upload/config/IniFile.h"
#include "upload/config/MetricsConfig.h"
#include "upload/config/PartialConfig.h"
#include "upload/config/QuotaFile.h"
#include "upload/config/ServerConfig.h"
#include "upload/files/PathResolver.h"

namespace upload {

namespace {

// Bounds both UploadHookJobs and UploadCheckJobs, so a change moves the two together. Their help
// lines repeat "1 to 64" by hand and must follow it.
constexpr int kMaxHookJobs = 64;
// The help line of UploadCheckTimeout spells this limit out as well.
constexpr int kMaxCheckSeconds = 300;
// IdleTimeout: not below the default, since clients ping once a second while
// they wait (upload-client does); at most an hour, as StopTimeout.
constexpr std::int64_t kMinIdleSeconds = 2;
// IdleTimeout is stored in milliseconds as an int; at this limit that is 3600000, well within
// range.
constexpr std::int64_t kMaxIdleSeconds = 3600;
// StopTimeout has no such lower limit: its row passes 0, which cuts uploads at once.
constexpr std::int64_t kMaxStopSeconds = 3600;

// "KEY 'VALUE': REASON".
TError Bad(const TParseStep& step, const std::string& reason) {
  // Shows the value as it was given, not trimmed. The error is returned, not thrown; the throw
  // stands with the caller.
  return TError(std::string(step.Row.Name) + " '" + step.Value + "': " + reason);
}

// Runs parse on the trimmed value, and names the key and the value in what it
// throws.
template <class TParse>
auto Parsed(const TParseStep& step, TParse parse) {
  // The result has whatever type parse returns. parse must throw a bare reason without the key,
  // since the key is put in front here: MaxConnections '5K': not a count from 0 to 1000000000.
  // Exceptions other than TError pass through unchanged.
  try {
    return parse(Trim(step.Value));
  } catch (const TError& error) {
    throw Bad(step, error.what());
  }
}

// A duration's seconds within low to high.
std::int64_t InRange(std::int64_t seconds, std::int64_t low, std::int64_t high) {
  // Both ends are allowed. The message gives them in seconds whatever unit was typed, so "2h" for
  // IdleTimeout is answered with "2s to 3600s".
  if (seconds < low || seconds > high)
    throw TError("not a duration from " + std::to_string(low) + "s to " + std::to_string(high) +
                 "s");
  return seconds;
}

int Bounded(const TParseStep& step, int low, int high) {
  // Stands for "no number": when ParseInteger throws, value keeps low - 1 and fails the range test
  // below, so both mistakes get the same message. low must therefore be above INT_MIN.
  int value = low - 1;
  try {
    // Needs no trimming first, as ParseInteger skips blanks itself. An empty value throws there
    // and is refused, not replaced by the default.
    value = ParseInteger(step.Value);
  } catch (const TError&) {
  }
  if (value < low || value > high)
    throw TError(std::string(step.Row.Name) + " '" + step.Value + "' is not a number from " +
                 std::to_string(low) + " to " + std::to_string(high));
  return value;
}

// A file the server writes: absolute, and outside the system folders.
std::string LogPath(const TParseStep& step) {
  // Empty means the file is not wanted, so there is no path to join or test.
  if (step.Value.empty()) return {};
  std::string path = FromConfigFolder(step.Value, step.ConfigPath);
  // Tested after the join, so a relative value is caught too: "up.log" with a config file in
  // /opt/app becomes /opt/app/up.log and is refused.
  if (IsSystemFolder(path))
    throw TError(std::string(step.Row.Name) + " '" + step.Value +
                 "' is inside a system folder: name a file outside /usr, /bin, /sbin and /opt");
  return path;
}

std::uint32_t Count(std::string_view text) {
  // Also guards text.back() below, which is undefined on an empty view.
  if (text.empty()) return 0;
  const TSize size = ParseSize(text, false);
  // ParseSize accepts units, which make no sense for a count; asking for a digit at the end
  // refuses "5K". The limit of 1000000000 lets the cast to 32 bits lose nothing.
  if (size.Bytes > 1000000000 || text.back() < '0' || text.back() > '9')
    throw TError("not a count from 0 to 1000000000");
  return static_cast<std::uint32_t>(size.Bytes);
}

// A rate in bytes per second, in the units of a size (K, M, G, T).
std::uint64_t Rate(std::string_view text) {
  return ParseSize(text, false).Bytes;
}

bool YesNo(const TParseStep& step) {
  // Hands over the key's name because ParseYesNo is not run through Parsed. The last argument is
  // true only when the row's default is exactly "yes", so a default written another way would
  // count as no.
  return ParseYesNo(step.Row.Name, step.Value, std::string_view(step.Row.Default) == "yes");
}

using TConfig = TServerConfig;
using TStep = TParseStep;

// The rows. A key's default is parsed by its row as any value is, so a
// default that does not parse fails every start (and the tests).
const TSettingRow kRows[] = {
    {"ServerPort", &TSettings::ServerPort, "60606", TOnReload::Restart, "TCP port of the listener",
     [](const TStep& step, TConfig& config) {
       // ParseInteger's own message does not name the key, so it is replaced by one that does.
       int port = 0;
       try {
         port = ParseInteger(step.Value);
       } catch (const TError&) {
         throw TError("ServerPort '" + step.Value + "' is not a valid integer value");
       }
       // 0 passes. Binding a TCP socket to port 0 lets the system pick a free one.
       if (port < 0 || port > 65535)
         throw TError("ServerPort '" + step.Value + "' is outside 0 to 65535");
       config.Port = port;
     }},
    {"UploadRoot", &TSettings::UploadRoot, "uploads", TOnReload::Restart,
     "the folder that holds everything clients write; made when missing at start",
     [](const TStep& step, TConfig& config) {
       // An empty value stays empty through FromConfigFolder and would name no folder, so it is
       // refused before the path is resolved.
       if (step.Value.empty()) throw TError("UploadRoot is empty");
       // Canonical, once: the staging folder and every host path compare with it.
       const std::string path = ResolvedPath(FromConfigFolder(step.Value, step.ConfigPath));
       // Tests the resolved path, since that is the one stored. The message gives the text and the
       // result, as the two can differ.
       if (IsSystemFolder(path))
         throw TError("UploadRoot '" + step.Value + "' is inside a system folder (" + path +
                      "): name a folder outside /usr, /bin, /sbin and /opt");
       config.Root.Path = path;
     }},
    {"CodePage", &TSettings::CodePage, "GBK", TOnReload::Restart,
     "the code page of names on the wire: GBK, BIG5, SHIFT_JIS, CP949, CP1252, UTF-8",
     [](const TStep& step, TConfig& config) {
       const auto codePage = ParseCodePage(step.Value);
       // The names in this message and in the help line above are written by hand; a code page
       // added to ParseCodePage has to be added to both.
       if (!codePage)
         throw TError("Unknown CodePage '" + step.Value +
                      "' (use GBK, BIG5, SHIFT_JIS, CP949, CP1252 or UTF-8)");
       config.Root.CodePage = *codePage;
     }},
    {"LogLevel", &TSettings::LogLevel, "info", TOnReload::Applied,
     "which event lines are written: error, warning, info or debug",
     [](const TStep& step, TConfig& config) {
       const auto level = ParseLogLevel(step.Value);
       // Like the code pages, the levels are listed again in the text here and in the help line.
       if (!level)
         throw TError("Unknown LogLevel '" + step.Value + "' (use error, warning, info or debug)");
       config.Logs.Level = *level;
     }},
    {"TransferLog", &TSettings::TransferLog, "", TOnReload::Applied,
     "a file that gets one line per upload (xferlog)",
     [](const TStep& step, TConfig& config) { config.Logs.TransferLogPath = LogPath(step); }},
    {"UploadHook", &TSettings::UploadHook, "", TOnReload::Applied,
     "a program and its arguments, run after each complete upload with its path appended",
     [](const TStep& step, TConfig& config) {
       // No value means a quote left open. An empty setting gives an empty list of words, which is
       // stored as it is and means no hook.
       const auto command = SplitCommand(step.Value);
       if (!command) throw TError("UploadHook '" + step.Value + "' leaves a quote open");
       config.Logs.HookCommand = *command;
     }},
    {"UploadHookJobs", &TSettings::UploadHookJobs, "2", TOnReload::Applied,
     "how many hooks run at once (1 to 64)",
     [](const TStep& step, TConfig& config) {
       config.Logs.HookJobs = Bounded(step, 1, kMaxHookJobs);
     }},
    {"UploadHookTimeout", &TSettings::UploadHookTimeout, "300", TOnReload::Applied,
     "seconds a hook may run before it gets SIGTERM",
     [](const TStep& step, TConfig& config) {
       // The upper end is the largest int, so it refuses nothing ParseInteger lets through. 0
       // fails the lower end, and 3000000000 already fails in ParseInteger.
       config.Logs.HookTimeoutSeconds = Bounded(step, 1, INT_MAX);
     }},
    {"UploadHookFailures", &TSettings::UploadHookFailures, "", TOnReload::Applied,
     "a file that gets one line per hook run that failed, timed out or was dropped",
     [](const TStep& step, TConfig& config) { config.Logs.HookFailuresPath = LogPath(step); }},
    {"UploadCheckHook", &TSettings::UploadCheckHook, "", TOnReload::Applied,
     "a program and its arguments, run before each upload begins with its path appended: exit 0 "
     "admits it",
     [](const TStep& step, TConfig& config) {
       // Split by the same rules as UploadHook, so a program path with a blank needs quotes:
       // "/srv/my check" -q gives two words.
       const auto command = SplitCommand(step.Value);
       if (!command) throw TError("UploadCheckHook '" + step.Value + "' leaves a quote open");
       config.Logs.CheckCommand = *command;
     }},
    {"UploadCheckTimeout", &TSettings::UploadCheckTimeout, "5", TOnReload::Applied,
     "seconds a check may run before the upload is refused (1 to 300)",
     [](const TStep& step, TConfig& config) {
       config.Logs.CheckTimeoutSeconds = Bounded(step, 1, kMaxCheckSeconds);
     }},
    {"UploadCheckJobs", &TSettings::UploadCheckJobs, "4", TOnReload::Applied,
     "how many checks run at once (1 to 64); an upload that finds them all busy is refused",
     [](const TStep& step, TConfig& config) {
       // Uses the limit of the hooks, but the count is separate: checks and hooks each have their
       // own number of jobs.
       config.Logs.CheckJobs = Bounded(step, 1, kMaxHookJobs);
     }},
    {"ListenAddress", &TSettings::ListenAddress, "0.0.0.0", TOnReload::Restart,
     "the local address to listen on, IPv4 or IPv6 (:: takes both)",
     [](const TStep& step, TConfig& config) {
       config.Guards.ListenAddress = Parsed(step, [](std::string_view text) {
         // A key left blank means the same as the default, all IPv4 addresses, rather than an
         // error.
         const auto address = TNetAddress::Parse(text.empty() ? "0.0.0.0" : text);
         if (!address) throw TError("not an IPv4 or IPv6 address of this host");
         return *address;
       });
     }},
    {"MaxConnections", &TSettings::MaxConnections, "0", TOnReload::Applied,
     "connections open at once; 0: no limit",
     [](const TStep& step, TConfig& config) {
       // Count is passed as the parser itself; the three connection limits share it, so they
       // accept the same range and refuse units alike.
       config.Guards.MaxConnections = Parsed(step, Count);
     }},
    {"MaxConnectionsPerAddress", &TSettings::MaxConnectionsPerAddress, "0", TOnReload::Applied,
     "connections open at once from one IPv4 address or IPv6 /64; 0: no limit",
     [](const TStep& step, TConfig& config) {
       config.Guards.MaxConnectionsPerAddress = Parsed(step, Count);
     }},
    {"IdleTimeout", &TSettings::IdleTimeout, "2s", TOnReload::Applied,
     "a client silent this long, or that takes no reply this long, is disconnected (2s to 1h; "
     "digits alone are seconds)",
     [](const TStep& step, TConfig& config) {
       // The range check runs inside Parsed, before the multiplication and the cast, so the int
       // cannot overflow: "2s" gives 2000 and "1h" gives 3600000. A range error gets the key and
       // value in front like any other.
       config.Guards.IdleTimeoutMs =
           static_cast<int>(1000 * Parsed(step, [](std::string_view text) {
                              return InRange(ParseDuration(text), kMinIdleSeconds, kMaxIdleSeconds);
                            }));
     }},
    {"StopTimeout", &TSettings::StopTimeout, "10s", TOnReload::Applied,
     "how long a stop lets running uploads end their current chunk (0s to 1h; digits alone "
     "are seconds); 0: they are cut at once",
     [](const TStep& step, TConfig& config) {
       // Kept in seconds, unlike IdleTimeoutMs above, so the two fields cannot be compared or
       // copied without converting.
       config.StopTimeout = Parsed(step, [](std::string_view text) {
         return InRange(ParseDuration(text), 0, kMaxStopSeconds);
       });
     }},
    {"AllowFrom", &TSettings::AllowFrom, "", TOnReload::Applied,
     "only these addresses and prefixes may connect; empty: everyone",
     [](const TStep& step, TConfig& config) {
       // TAddressList::Parse fits Parsed directly, as it takes the trimmed text and returns the
       // list. The rows of DenyFrom and ProxyProtocolFrom use it the same way.
       config.Guards.AllowFrom = Parsed(step, TAddressList::Parse);
     }},
    {"DenyFrom", &TSettings::DenyFrom, "", TOnReload::Applied,
     "these may not connect, even when AllowFrom lists them",
     [](const TStep& step, TConfig& config) {
       config.Guards.DenyFrom = Parsed(step, TAddressList::Parse);
     }},
    {"MinFreeSpace", &TSettings::MinFreeSpace, "0", TOnReload::Applied,
     "free space to leave on the upload root's file system, a size or a percentage; 0: off",
     [](const TStep& step, TConfig& config) {
       // The one row that passes true to ParseSize, which admits a percentage beside a plain size.
       const TSize floor =
           Parsed(step, [](std::string_view text) { return ParseSize(text, true); });
       // Both fields are stored whichever form was given, so neither keeps a value from before.
       config.Guards.Disk.MinFreeBytes = floor.Bytes;
       config.Guards.Disk.MinFreePercent = floor.Percent;
     }},
    {"MaxFileSize", &TSettings::MaxFileSize, "0", TOnReload::Applied,
     "the largest file an upload may make; 0: off",
     [](const TStep& step, TConfig& config) {
       // Only Bytes is taken: with false no percentage is admitted, so there is no second number
       // to store.
       config.Guards.Disk.MaxFileSize =
           Parsed(step, [](std::string_view text) { return ParseSize(text, false).Bytes; });
     }},
    {"MaxRate", &TSettings::MaxRate, "0", TOnReload::Applied,
     "bytes per second one connection may send (1M, 500K); 0: no limit",
     [](const TStep& step, TConfig& config) { config.Guards.Rates.MaxRate = Parsed(step, Rate); }},
    {"ClientMaxRate", &TSettings::ClientMaxRate, "0", TOnReload::Applied,
     "bytes per second all connections of one client name may send together; 0: no limit",
     [](const TStep& step, TConfig& config) {
       // Uses the same parser as MaxRate, so "1M" means the same rate in both keys.
       config.Guards.Rates.ClientMaxRate = Parsed(step, Rate);
     }},
    {"Durability", &TSettings::Durability, "sync", TOnReload::Applied,
     "sync: replies that say bytes arrived follow their sync to disk; none: the cache is trusted",
     [](const TStep& step, TConfig& config) {
       config.Guards.Disk.Durability = Parsed(step, [](std::string_view text) {
         // Blank means sync, the row's default. The words are compared exactly, so "Sync" is
         // refused.
         if (text.empty() || text == "sync") return TDurability::Sync;
         if (text == "none") return TDurability::None;
         throw TError("not sync or none");
       });
     }},
    {"PartialUploads", &TSettings::PartialUploads, "in-place", TOnReload::Restart,
     "in-place: an upload grows at its name; hidden: in PartialFolder, moved into place whole",
     [](const TStep& step, TConfig& config) {
       config.Root.Partials = Parsed(step, [](std::string_view text) {
         // Blank means in-place, as the default does. This row records only the mode; the folder
         // for hidden partials comes from PartialFolder.
         if (text.empty() || text == "in-place") return TPartialUploads::InPlace;
         if (text == "hidden") return TPartialUploads::Hidden;
         throw TError("not in-place or hidden");
       });
     }},
    {"PartialFolder", &TSettings::PartialFolder, ".partial", TOnReload::Restart,
     "the staging folder of hidden partials; relative: from the upload root",
     [](const TStep& step, TConfig& config) {
       // Resolved against the root once both are known (ServerConfig.cpp).
       config.Root.PartialFolder = Trim(step.Value).empty() ? step.Row.Default : step.Value;
     }},
    {"PartialExpiry", &TSettings::PartialExpiry, "0", TOnReload::Applied,
     "with hidden: a staged partial idle this long (90s, 30m, 12h, 7d) is removed; 0: never",
     [](const TStep& step, TConfig& config) {
       // A blank value is taken as 0, never, without asking ParseDuration.
       config.PartialExpiry = Trim(step.Value).empty() ? 0 : Parsed(step, ParseDuration);
     }},
    {"MetricsListen", &TSettings::MetricsListen, "", TOnReload::Restart,
     "ADDRESS:PORT of the local HTTP listener of /metrics, /healthz and /uploads",
     [](const TStep& step, TConfig& config) { config.Metrics = ParseMetricsListen(step.Value); }},
    {"MetricsAllowFrom", &TSettings::MetricsAllowFrom, kMetricsAllowFromDefault, TOnReload::Applied,
     "who may connect to MetricsListen: addresses and prefixes; empty: loopback only (AllowFrom "
     "and DenyFrom do not apply to it)",
     [](const TStep& step, TConfig& config) {
       config.Guards.MetricsAllowFrom = Parsed(step, [](std::string_view text) {
         // A blank value falls back to the default list instead of becoming an empty one, so
         // clearing the key does not change who may read the metrics.
         return TAddressList::Parse(text.empty() ? kMetricsAllowFromDefault : text);
       });
     }},
    {"ProxyProtocolFrom", &TSettings::ProxyProtocolFrom, "", TOnReload::Applied,
     "trusted load balancers that send a PROXY protocol header; empty: off",
     [](const TStep& step, TConfig& config) {
       config.Guards.ProxyProtocolFrom = Parsed(step, TAddressList::Parse);
     }},
    {"TlsPort", &TSettings::TlsPort, "", TOnReload::Restart,
     "a second port whose connections speak TLS from the first byte; 0: none",
     [](const TStep& step, TConfig& config) {
       // -1 stands for text that is no number and fails the test below, so one message covers both
       // mistakes.
       int port = -1;
       try {
         // Blank counts as 0. Here 0 means no TLS port at all, unlike ServerPort, where it is a
         // port number to bind.
         port = step.Value.empty() ? 0 : ParseInteger(step.Value);
       } catch (const TError&) {
       }
       if (port < 0 || port > 65535)
         throw TError("TlsPort '" + step.Value + "' is not a port (0 to 65535)");
       config.Tls.Port = port;
     }},
    {"TlsCertificate", &TSettings::TlsCertificate, "", TOnReload::Applied,
     "the server's certificate and its chain, PEM",
     [](const TStep& step, TConfig& config) {
       // Only the path is worked out; the file is not opened by this row. The TLS files are read,
       // not written, so the system folder test of LogPath does not apply to them. An unset key
       // stays empty.
       config.Tls.Files.Certificate = FromConfigFolder(step.Value, step.ConfigPath);
     }},
    {"TlsKey", &TSettings::TlsKey, "", TOnReload::Applied, "the key of TlsCertificate, PEM",
     [](const TStep& step, TConfig& config) {
       config.Tls.Files.Key = FromConfigFolder(step.Value, step.ConfigPath);
     }},
    {"ListenPlain", &TSettings::ListenPlain, "yes", TOnReload::Restart,
     "no: only the TLS port listens",
     [](const TStep& step, TConfig& config) { config.Tls.ListenPlain = YesNo(step); }},
    {"TlsClientCA", &TSettings::TlsClientCA, "", TOnReload::Applied,
     "authorities that sign client certificates, PEM: a TLS client must present one",
     [](const TStep& step, TConfig& config) {
       // Stays empty when the key is not set, which leaves no authority to ask client certificates
       // for.
       config.Tls.Files.ClientCa = FromConfigFolder(step.Value, step.ConfigPath);
     }},
    {"TlsClientCRL", &TSettings::TlsClientCRL, "", TOnReload::Applied,
     "a revocation list of those authorities, PEM",
     [](const TStep& step, TConfig& config) {
       config.Tls.Files.ClientCrl = FromConfigFolder(step.Value, step.ConfigPath);
     }},
    {"TlsExpiryWarning", &TSettings::TlsExpiryWarning, "14d", TOnReload::Applied,
     "how long before the end of a certificate or revocation list of the TLS files a warning "
     "comes (90s, 30m, 12h, 14d; digits alone are seconds)",
     [](const TStep& step, TConfig& config) {
       // Stored in seconds with no range check: the default "14d" gives 1209600.
       config.Tls.ExpiryWarning = Parsed(step, ParseDuration);
     }},
    {"ClientFolders", &TSettings::ClientFolders, "no", TOnReload::Applied,
     "yes: a named client's uploads land in UploadRoot/NAME/",
     [](const TStep& step, TConfig& config) {
       // Two parts of the configuration keep this answer. Setting both from one parse keeps them
       // equal; code that changes one must change the other.
       config.Guards.ClientFolders = config.Tls.ClientFolders = YesNo(step);
     }},
    {"ProtocolExtensions", &TSettings::ProtocolExtensions, "yes", TOnReload::Applied,
     "no: cmdHello is ignored, and clients see only the first protocol",
     [](const TStep& step, TConfig& config) { config.Guards.ProtocolExtensions = YesNo(step); }},
    {"MaxConnectionsPerClient", &TSettings::MaxConnectionsPerClient, "0", TOnReload::Applied,
     "connections open at once of one client name (anonymous: all without one); 0: no limit",
     [](const TStep& step, TConfig& config) {
       config.Guards.MaxConnectionsPerClient = Parsed(step, Count);
     }},
    {"ClientQuota", &TSettings::ClientQuota, "", TOnReload::Applied,
     "what each client's folder may hold: a size, and optionally files (20G, 100000 files); "
     "needs ClientFolders",
     [](const TStep& step, TConfig& config) {
       // Size and file count come from one text, such as "20G, 100000 files". The row does not
       // look at ClientFolders, though a quota needs it.
       config.Quotas.Defaults =
           Parsed(step, [](std::string_view text) { return ParseClientLimits(text, false); });
     }},
    {"ClientQuotaFile", &TSettings::ClientQuotaFile, "", TOnReload::Applied,
     "a file of lines NAME LIMITS (alice 100G; bob 1G, 1000 files, rate 2M) over ClientQuota, "
     "read again on SIGHUP",
     [](const TStep& step, TConfig& config) {
       // Stores the path alone; the lines of the file are not read or checked by this row.
       config.Quotas.File = FromConfigFolder(step.Value, step.ConfigPath);
     }},
    {"AnonymousLimits", &TSettings::AnonymousLimits, "yes", TOnReload::Applied,
     "no: clients without a name (anonymous) are held to no quota, rate or per-client cap",
     [](const TStep& step, TConfig& config) { config.Quotas.AnonymousLimited = YesNo(step); }},
};

// The edits (insertions, deletions, substitutions) that turn a into b, ASCII
// case ignored.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  // Keeps one row of the usual edit distance table instead of all of it. After round i, row[j] is
  // the number of edits from the first i characters of a to the first j of b. "prot" to "port"
  // costs 2, as swapped letters count as two substitutions.
  std::vector<std::size_t> row(b.size() + 1);
  // The start: making j characters out of nothing takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's value for j - 1, saved before it is overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is still needed as the diagonal of the next column, so it is saved before
      // the line below replaces it.
      const std::size_t above = row[j];
      // Compares single characters through SameName, so case is treated here as it is in
      // FindSetting.
      const bool same = SameName(a.substr(i - 1, 1), b.substr(j - 1, 1));
      // The three ways to get here, in order: delete a character of a, insert one of b, or keep or
      // substitute. row[j] still holds the previous round and row[j - 1] already this one, so j
      // must run upwards.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

// The view is over a constant array that lasts as long as the program, so callers may keep it and
// its rows.
std::span<const TSettingRow> SettingsTable() {
  return kRows;
}

// Gives the row's place, not the row, so the result also serves TSettings::Value and LineOf.
// Places shift when a row is inserted, so they must not be stored outside the program.
std::optional<std::size_t> FindSetting(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kRows); ++i)
    if (SameName(kRows[i].Name, name)) return i;
  return std::nullopt;
}

std::optional<std::string_view> NearestSetting(std::string_view name) {
  // No key is longer: a longer name is no slip of one.
  constexpr std::size_t kLongest = 64;
  // EditDistance costs the product of both lengths for every row, so this also bounds the work for
  // a very long line in the file.
  if (name.size() > kLongest) return std::nullopt;
  std::optional<std::string_view> nearest;
  // Has no meaning until nearest is set; the test below checks nearest first.
  std::size_t best = 0;
  for (const TSettingRow& row : kRows) {
    const std::string_view key = row.Name;
    const std::size_t distance = EditDistance(name, key);
    // Two edits, or a third of the shorter name: a slip, not another word.
    const std::size_t allowed = std::max<std::size_t>(2, std::min(name.size(), key.size()) / 3);
    // With the strict comparison the earlier row wins a tie, so the suggestion depends on the
    // order of the table.
    if (distance <= allowed && (!nearest || distance < best)) {
      nearest = key;
      best = distance;
    }
  }
  return nearest;
}

}  // namespace upload
