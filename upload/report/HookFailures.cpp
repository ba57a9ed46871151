/*
 * Turns a hook run that failed into one line of text, and such a line back into a job that can be
 * run again. THookFailures::Write formats the line and appends it; ReadHookFailure picks a reader
 * by the line's first byte, and both readers fill a THookFailureLine and hand its job to CheckJob
 * last, once its variables are in place to be compared. Writer and reader share kHookVariables,
 * whose index i is also the place of the value in the job's Values. Bad input leaves the readers
 * as a TError, so a caller never gets a half-filled line.
 */
#include "upload/report/HookFailures.h"

#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "upload/base/Error.h"
#include "upload/base/JsonText.h"
#include "upload/files/PosixFile.h"
#include "upload/net/Connection.h"
#include "upload/net/NetAddress.h"

namespace upload {

namespace {

// Serves for writing hex, for reading it and for checking the CRC32C, so upper-case digits are
// refused wherever hex is read.
constexpr char kHex[] = "0123456789abcdef";
// The longest host path that open(2) takes.
constexpr std::size_t kMaxPath = 4096;

bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  // The byte must be unsigned: a negative char shifted right would index before the table. Byte
  // 0xe9 splits into 14 and 9 and gives "e9".
  for (const unsigned char byte : bytes) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

std::optional<std::string> FromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const char* high = std::strchr(kHex, text[i]);
    const char* low = std::strchr(kHex, text[i + 1]);
    // strchr also finds the terminating NUL of kHex, so a NUL in the text would pass as a digit of
    // value 16 without its own test.
    if (text[i] == 0 || text[i + 1] == 0 || !high || !low) return std::nullopt;
    out += static_cast<char>((high - kHex) << 4 | (low - kHex));
  }
  return out;
}

// The outcome's fields, after "outcome".
std::string OutcomeFields(const THookResult& result) {
  using TKind = THookResult::TKind;
  // Starts with the comma, so that it can follow the outcome or a status directly.
  const auto reason = [&] { return ", \"reason\": " + JsonString(result.Reason); };
  switch (result.Kind) {
    case TKind::Ok: return "\"ok\"";
    case TKind::Exit: return "\"exit\", \"status\": " + std::to_string(result.Status);
    // Written as an exit with status 127, so a line read back says "exit 127"; only the reason
    // tells it from a program that itself ended with 127.
    case TKind::NotStarted: return "\"exit\", \"status\": 127" + reason();
    case TKind::Signal: return "\"signal\", \"signal\": " + std::to_string(result.Signal);
    case TKind::Timeout:
      // A Signal of 0 means that the program ended by exiting, so its status is written instead.
      return result.Signal != 0 ? "\"timeout\", \"signal\": " + std::to_string(result.Signal)
                                : "\"timeout\", \"status\": " + std::to_string(result.Status);
    case TKind::QueueFull:
    case TKind::NotRun: return "\"dropped\"" + reason();
  }
  return "\"failed\"";
}

// Reads count digits from at. A failure only clears ok and nothing here sets it, so a caller can
// read several fields in a row and test ok once; until then the values mean nothing. Text that is
// too short is caught before any character is read.
int Digits(std::string_view text, std::size_t at, std::size_t count, bool& ok) {
  int value = 0;
  if (at + count > text.size()) {
    ok = false;
    return 0;
  }
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') ok = false;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool IsDigits(std::string_view text, std::size_t most) {
  if (text.empty() || text.size() > most) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// What a job read back must be to have come from an upload below root: its
// root that one, its path the root and its relative path, each part of that
// a name (no empty part, no "." or "..", no control byte), and the other
// values in the shape the server gives them. old: a line of the older form,
// whose client, compression and digest are not known (empty).
void CheckJob(const THookJob& job, std::string_view root, bool old) {
  using V = THookVariable;
  if (job[V::Root] != root)
    throw TError("it was written under the upload root " + job[V::Root] +
                 ", not under the current one, " + std::string(root));
  const std::string& path = job[V::Path];
  const std::string& relative = job[V::RelativePath];
  if (path.size() > kMaxPath) throw TError("its path is longer than " + std::to_string(kMaxPath));
  // The length test refuses a bare "/", which would name the root itself. Comparing with root plus
  // relative path ties all three variables together: "/srv/uploads" and "/D/in/report.txt" allow
  // only "/srv/uploads/D/in/report.txt".
  if (relative.size() < 2 || relative[0] != '/' || path != job[V::Root] + relative)
    throw TError("its path " + path + " is not the upload root and UPLOAD_RELATIVE_PATH (" +
                 relative + ")");
  // The bound is <= so that a trailing slash is seen: in "/a/" the second round starts at 3, the
  // very end, and finds an empty part, which is refused.
  for (std::size_t start = 1; start <= relative.size();) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string_view part = std::string_view(relative).substr(start, end - start);
    if (part.empty() || part == "." || part == "..")
      throw TError("its path " + path + " has an empty, \".\" or \"..\" part");
    start = end + 1;
  }
  // As a signed char, bytes from 0x80 up would be negative and count as control bytes, and names
  // in UTF-8 would be refused.
  for (const unsigned char c : path)
    if (c < 0x20 || c == 0x7f) throw TError("its path holds a control byte");
  // Twenty digits are as many as the largest 64-bit unsigned number has. This checks the shape,
  // not the value.
  if (!IsDigits(job[V::Size], 20))
    throw TError("UPLOAD_SIZE '" + job[V::Size] + "' is no length in bytes");
  // Must stay ahead of the checks below: a line of the older form leaves these variables empty,
  // and an empty UPLOAD_COMPRESSED, for one, would be refused.
  if (old) return;
  if (!TNetAddress::Parse(job[V::Client]))
    throw TError("UPLOAD_CLIENT '" + job[V::Client] + "' is no address");
  const std::string& name = job[V::ClientName];
  if (name.size() > kMaxClientName || !IsIdentityName(name))
    throw TError("UPLOAD_CLIENT_NAME '" + name + "' is no client's name");
  if (job[V::Compressed] != "0" && job[V::Compressed] != "1")
    throw TError("UPLOAD_COMPRESSED '" + job[V::Compressed] + "' is neither 0 nor 1");
  const std::string& crc = job[V::Crc32c];
  // Empty is allowed and means that there is no digest.
  if (!crc.empty() && (crc.size() != 8 || crc.find_first_not_of(kHex) != std::string::npos))
    throw TError("UPLOAD_CRC32C '" + crc + "' is no CRC32C (8 lower-case hex digits)");
}

// The parser's words without its "[json.exception.parse_error.101] ".
std::string ParserWords(const char* what) {
  std::string_view text = what;
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

THookFailureLine ReadJsonLine(std::string_view line, std::string_view root) {
  using TJson = nlohmann::json;
  TJson value;
  try {
    value = TJson::parse(line);
  } catch (const TJson::parse_error& error) {
    throw TError("not a JSON object: " + ParserWords(error.what()));
  }
  if (!value.is_object()) throw TError("not a JSON object");
  // Finds a member and tests its type through the given member function of the JSON class. The
  // reference it returns points into value, so it is good only while value lives.
  const auto field = [&](const char* key, bool (TJson::*is)() const,
                         const char* kind) -> const TJson& {
    const auto found = value.find(key);
    if (found == value.end()) throw TError(std::string("it has no \"") + key + "\"");
    if (!((*found).*is)()) throw TError(std::string("its \"") + key + "\" is no " + kind);
    return *found;
  };
  // Does not throw: a number that is missing, no integer or outside 0 to 255 becomes -1, and the
  // outcome test below then refuses the line if it needs that number.
  const auto number = [&](const char* key) {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_number_integer()) return -1;
    const auto n = found->get<std::int64_t>();
    return n >= 0 && n <= 255 ? static_cast<int>(n) : -1;
  };

  THookFailureLine read;
  const std::string& time =
      field("time", &TJson::is_string, "string").get_ref<const std::string&>();
  const auto when = ParseHookFailureTime(time);
  if (!when) throw TError("its time '" + time + "' is no time");
  read.Time = *when;

  const std::string& outcome =
      field("outcome", &TJson::is_string, "string").get_ref<const std::string&>();
  const int status = number("status"), signal = number("signal");
  // Status 0 is refused because an exit with 0 is a success, not a failure. A timeout is taken
  // without looking at its status or signal.
  if (outcome == "exit" && status > 0)
    read.Outcome = "exit " + std::to_string(status);
  else if (outcome == "signal" && signal > 0)
    read.Outcome = "signal " + std::to_string(signal);
  else if (outcome == "timeout" || outcome == "dropped")
    read.Outcome = outcome;
  else
    throw TError("its outcome '" + outcome + "' is none the server writes");

  // Shared by both calls of take, so that a variable given in env and again in env_hex is refused
  // rather than overwritten.
  bool seen[kHookVariables.size()] = {};
  const auto take = [&](const TJson& object, bool hex) {
    for (const auto& [name, text] : object.items()) {
      const auto variable = FindHookVariable(name);
      if (!variable) throw TError("it sets " + name + ", which the server never sets");
      const auto i = static_cast<std::size_t>(*variable);
      if (seen[i]) throw TError("it sets " + name + " twice");
      seen[i] = true;
      if (!text.is_string()) throw TError(name + " is no string");
      const std::string& given = text.get_ref<const std::string&>();
      if (!hex) {
        read.Job.Values[i] = given;
      } else if (auto bytes = FromHex(given)) {
        read.Job.Values[i] = std::move(*bytes);
      } else {
        throw TError(name + " in env_hex is no hex");
      }
    }
  };
  take(field("env", &TJson::is_object, "object"), false);
  if (value.contains("env_hex")) take(field("env_hex", &TJson::is_object, "object"), true);
  // Together with the refusal of unknown and repeated names, this means that each variable was set
  // exactly once, so no value in the job is a leftover default.
  for (std::size_t i = 0; i < kHookVariables.size(); ++i)
    if (!seen[i]) throw TError(std::string("it does not set ") + kHookVariables[i]);
  const std::string& path =
      field("path", &TJson::is_string, "string").get_ref<const std::string&>();
  // A path of other bytes than UTF-8 is in env_hex; "path" shows it in words.
  if (IsUtf8(read.Job.Path()) && path != read.Job.Path())
    throw TError("its path " + path + " is not its UPLOAD_PATH " + read.Job.Path());
  CheckJob(read.Job, root, false);
  return read;
}

// "TIME OUTCOME PATH", OUTCOME "exit N", "signal N" or "dropped".
THookFailureLine ReadOldLine(std::string_view line, std::string_view root) {
  // The time ends at the first space, so in this form it needs the "T" between date and hour.
  // Without a space, substr takes the whole line and the test below refuses it.
  const auto space = line.find(' ');
  const auto when = ParseHookFailureTime(line.substr(0, space));
  if (space == std::string_view::npos || !when)
    throw TError("neither a JSON object nor a line of the older form (TIME OUTCOME PATH)");
  THookFailureLine read;
  read.Old = true;
  read.Time = *when;
  std::string_view rest = line.substr(space + 1);
  // For "exit 3 /srv/uploads/a", end is 6: the outcome becomes "exit 3", and removing 7 characters
  // leaves the path. The path is whatever remains, so it may hold spaces.
  for (const std::string_view word : {"exit ", "signal "}) {
    if (!rest.starts_with(word)) continue;
    const auto end = rest.find(' ', word.size());
    if (end == std::string_view::npos || !IsDigits(rest.substr(word.size(), end - word.size()), 3))
      throw TError("its outcome is neither exit N, signal N nor dropped");
    read.Outcome = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    break;
  }
  // Still empty means that neither word matched, which leaves "dropped" as the only outcome
  // possible.
  if (read.Outcome.empty()) {
    if (!rest.starts_with("dropped "))
      throw TError("its outcome is neither exit N, signal N nor dropped");
    read.Outcome = "dropped";
    rest.remove_prefix(8);
  }
  // The older form escaped characters as the event log does (\x0a): such a
  // path cannot be told from one that holds a backslash.
  if (rest.find('\\') != std::string_view::npos)
    throw TError("its path holds a backslash, which the older form wrote for an escaped character");
  using V = THookVariable;
  read.Job[V::Path] = rest;
  read.Job[V::Root] = root;
  // The slash is part of the comparison so that "/srv/uploads2/a" does not count as below
  // "/srv/uploads". Cutting off just the root then leaves the relative path with its leading
  // slash, as CheckJob wants it.
  if (!rest.starts_with(std::string(root) + "/"))
    throw TError("its path " + std::string(rest) + " is not below the upload root " +
                 std::string(root));
  read.Job[V::RelativePath] = rest.substr(root.size());
  const auto length = posixfs::FileLength(read.Job.Path().c_str());
  if (!length)
    throw TError("its path " + read.Job.Path() +
                 " is no file now, and a line of the older form does not tell its size");
  read.Job[V::Size] = std::to_string(*length);
  CheckJob(read.Job, root, true);
  return read;
}

}  // namespace

THookFailures::THookFailures(std::string path, TEventLog& events)
    : FEvents(events),
      FFile("UploadHookFailures", "the hook failures file", std::move(path), events,
            TAppendFile::TSharing::Rewritten) {}

std::string FormatHookFailure(const THookResult& result, const THookJob& job, std::int64_t time) {
  const std::time_t now = static_cast<std::time_t>(time);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[40];
  std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string when(stamp, length);
  if (when.size() >= 5) when.insert(when.size() - 2, ":");  // +0100: +01:00
  std::string env, hex;
  // Each variable goes into exactly one of the two objects, the hex one when its bytes are no
  // UTF-8, because a JSON string cannot carry those unchanged. The reader counts on this: it
  // refuses a variable that is in both or in neither.
  for (std::size_t i = 0; i < kHookVariables.size(); ++i) {
    const std::string& value = job.Values[i];
    const bool utf8 = IsUtf8(value);
    std::string& into = utf8 ? env : hex;
    if (!into.empty()) into += ", ";
    AppendJsonString(into, kHookVariables[i]);
    into += ": ";
    AppendJsonString(into, utf8 ? value : Hex(value));
  }
  std::string line = "{\"time\": " + JsonString(when) + ", \"outcome\": " + OutcomeFields(result) +
                     ", \"path\": " + JsonString(job.Path()) + ", \"env\": {" + env + "}";
  if (!hex.empty()) line += ", \"env_hex\": {" + hex + "}";
  return line + "}";
}

void THookFailures::Write(const THookResult& result, const THookJob& job) {
  const std::string line = FormatHookFailure(result, job, std::time(nullptr));
  // The newline goes into the same Append as the line, so that the two are not written apart.
  // Append gives 0 or an errno value, and on failure the event log gets the line, so the run can
  // still be recovered from there.
  if (const int error = FFile.Append(line + "\n"))
    FEvents.Log(TLogLevel::Error, "",
                "cannot write the hook failures file " + Path() + ": " + std::strerror(error) +
                    "; the line was: " + line);
}

THookFailureLine ReadHookFailure(std::string_view line, std::string_view root) {
  // Checked before parsing, so an oversized line costs no JSON work.
  if (line.size() > kMaxHookFailureLine)
    throw TError("it is longer than " + std::to_string(kMaxHookFailureLine) + " bytes");
  if (line.starts_with("{")) return ReadJsonLine(line, root);
  return ReadOldLine(line, root);
}

// Reads the date, then an optional time, then an optional offset, with at standing on the first
// character not yet read. Whatever is left after the time has to be a complete zone, so trailing
// text is refused.
std::optional<std::int64_t> ParseHookFailureTime(std::string_view text) {
  // The length test comes first and guards the two indexed characters after it.
  bool ok = text.size() >= 10 && text[4] == '-' && text[7] == '-';
  std::tm fields{};
  fields.tm_year = Digits(text, 0, 4, ok) - 1900;
  fields.tm_mon = Digits(text, 5, 2, ok) - 1;
  fields.tm_mday = Digits(text, 8, 2, ok);
  std::size_t at = 10;
  if (ok && at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    // Six characters are the least a time can take, as in "T09:05"; seconds are optional and stay
    // 0 when left out.
    ok = text.size() >= at + 6 && text[at + 3] == ':';
    fields.tm_hour = Digits(text, at + 1, 2, ok);
    fields.tm_min = Digits(text, at + 4, 2, ok);
    at += 6;
    if (ok && at < text.size() && text[at] == ':') {
      fields.tm_sec = Digits(text, at + 1, 2, ok);
      at += 3;
    }
  }
  // Has to precede the conversions, since timegm and mktime would carry month 13 over into the
  // next year instead of failing. Second 60 is let through for leap seconds.
  if (!ok || fields.tm_mon < 0 || fields.tm_mon > 11 || fields.tm_mday < 1 || fields.tm_mday > 31 ||
      fields.tm_hour > 23 || fields.tm_min > 59 || fields.tm_sec > 60)
    return std::nullopt;
  // Stays empty when the text names no zone, which is not the same as an offset of 0: empty means
  // local time, 0 means UTC.
  std::optional<int> offset;  // seconds east of UTC
  if (at < text.size()) {
    const std::string_view zone = text.substr(at);
    if (zone == "Z") {
      offset = 0;
    } else if ((zone[0] == '+' || zone[0] == '-') && (zone.size() == 5 || zone.size() == 6)) {
      // "+01:00" has its minutes at index 4 and "+0100" at index 3; both give 3600.
      const bool colon = zone.size() == 6;
      if (colon && zone[3] != ':') return std::nullopt;
      const int hours = Digits(zone, 1, 2, ok), minutes = Digits(zone, colon ? 4 : 3, 2, ok);
      if (!ok || hours > 23 || minutes > 59) return std::nullopt;
      offset = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    } else {
      return std::nullopt;
    }
  }
  // The fields are read as if they were UTC and the offset east is taken away: 09:05:07+01:00
  // becomes 08:05:07 UTC.
  if (offset) return static_cast<std::int64_t>(timegm(&fields)) - *offset;
  // -1 lets mktime work out whether summer time held on that date; the 0 left from the
  // initialisation would claim that it did not and shift summer times by the difference.
  fields.tm_isdst = -1;
  const std::time_t local = std::mktime(&fields);
  if (local == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(local);
}

}  // namespace upload
