#include "upload/report/TransferLog.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "upload/metrics/Metrics.h"

namespace upload {

namespace {
// English whatever the locale: log tools read these names.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Cuts the text up to the next space and moves rest past it. Two spaces in a row give an empty
// field, and without a space the whole text is the field and rest becomes empty.
std::string_view NextField(std::string_view& rest) {
  const auto space = rest.find(' ');
  const std::string_view field = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  return field;
}

// The length of the space at text[i] that UnsafeCharacterLength lets pass,
// 0 when there is none: every other character that a splitter that knows
// Unicode spaces splits fields on (Python's str.split()) is one of these,
// in UTF-8: U+0020, U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F, U+3000.
std::size_t SpaceLength(std::string_view text, std::size_t i) {
  const auto at = [&text](std::size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
  };
  const unsigned c = at(i), second = at(i + 1), third = at(i + 2);
  if (c == 0x20) return 1;
  if (c == 0xc2 && second == 0xa0) return 2;
  if (c == 0xe1 && second == 0x9a && third == 0x80) return 3;
  if (c == 0xe2 && second == 0x80 && ((third >= 0x80 && third <= 0x8a) || third == 0xaf)) return 3;
  if (c == 0xe2 && second == 0x81 && third == 0x9f) return 3;
  if (c == 0xe3 && second == 0x80 && third == 0x80) return 3;
  return 0;
}

// Nineteen digits are at most 9999999999999999999, which is below 2^64, so the sum cannot
// overflow; longer text is refused, leading zeros or not.
std::optional<std::uint64_t> Number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}
}  // namespace

std::size_t FormatTransferLine(const TUploadEvent& event, char* out, std::size_t capacity) {
  const std::time_t end = std::chrono::system_clock::to_time_t(event.End);
  std::tm local{};
  localtime_r(&end, &local);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(event.End - event.Start).count();
  const long long seconds = elapsed < 1 ? 1 : static_cast<long long>(elapsed);
  // A connection that knows no address (not a socket) still gives 14 fields.
  const std::string_view client = event.Client.empty() ? std::string_view("-") : event.Client;
  int length = std::snprintf(out, capacity, "%s %s %2d %02d:%02d:%02d %d %lld %.*s %llu ",
                             kDays[local.tm_wday % 7], kMonths[local.tm_mon % 12], local.tm_mday,
                             local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900,
                             seconds, static_cast<int>(client.size()), client.data(),
                             static_cast<unsigned long long>(event.BytesReceived));
  if (length < 0) return 0;
  std::size_t used = static_cast<std::size_t>(length);
  const std::string_view path = event.RelativePath();
  const std::string_view user = event.ClientName;
  static constexpr std::string_view kTailAnonymous = " b U i a anonymous upload 0 * c\n";
  if (used + path.size() + user.size() + kTailAnonymous.size() + 1 > capacity) return 0;
  // The format has no escapes: a space of any kind (SpaceLength), and each
  // character that could end or turn a line (UnsafeCharacterLength), becomes
  // one '_'. The same for the path and the client's name.
  const auto put = [&](std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      std::size_t replaced = UnsafeCharacterLength(text, i);
      if (replaced == 0) replaced = SpaceLength(text, i);
      if (replaced > 0) {
        out[used++] = '_';
        i += replaced;
      } else {
        out[used++] = text[i++];
      }
    }
  };
  const auto append = [&](std::string_view text) { used += text.copy(out + used, text.size()); };
  if (path.empty()) out[used++] = '/';
  put(path);
  const bool inflated = event.Compressed && event.Complete();
  append(inflated ? " b U i " : " b _ i ");
  // A named client (its certificate's name) is a real user, "r", by name.
  if (user.empty()) {
    append("a anonymous");
  } else {
    append("r ");
    put(user);
  }
  append(event.Complete() ? " upload 0 * c\n" : " upload 0 * i\n");
  return used;
}

// Expects the line without its newline, and gives nothing unless every field has the form that
// FormatTransferLine writes.
std::optional<TTransferLine> ParseTransferLine(std::string_view line) {
  TTransferLine parsed;
  std::string_view rest = line;
  for (int i = 0; i < 5; ++i) {
    std::string_view field = NextField(rest);
    // The day is padded with a space: "Dec  4" has an empty field before it.
    if (i == 2 && field.empty()) field = NextField(rest);
    if (field.empty()) return std::nullopt;
  }
  // The five date fields end one space before rest: in "Fri Dec  4 09:05:07 2026 3 ..." rest
  // starts at 25, so the time is the first 24 characters.
  parsed.Time = std::string(line.substr(0, line.size() - rest.size() - 1));
  const auto seconds = Number(NextField(rest));
  parsed.Client = std::string(NextField(rest));
  const auto bytes = Number(NextField(rest));
  parsed.Path = std::string(NextField(rest));
  const std::string_view type = NextField(rest);
  const std::string_view action = NextField(rest);
  const std::string_view direction = NextField(rest);
  const std::string_view mode = NextField(rest);
  const std::string_view user = NextField(rest);
  static constexpr std::string_view kFixed = "upload 0 * ";
  // The size test comes before rest.back(), which must not be called on empty text; a trailing
  // newline would fail it too.
  if (!seconds || !bytes || parsed.Client.empty() || parsed.Path.empty() || type != "b" ||
      (action != "U" && action != "_") || direction != "i" ||
      !((mode == "a" && user == "anonymous") || (mode == "r" && !user.empty())) ||
      rest.size() != kFixed.size() + 1 || rest.substr(0, kFixed.size()) != kFixed ||
      (rest.back() != 'c' && rest.back() != 'i'))
    return std::nullopt;
  // User stays empty for an anonymous upload, as ClientName was in the event.
  if (mode == "r") parsed.User = std::string(user);
  parsed.Seconds = *seconds;
  parsed.Bytes = *bytes;
  parsed.Compressed = action == "U";
  parsed.Complete = rest.back() == 'c';
  return parsed;
}

TTransferLog::TTransferLog(std::string path, TEventLog& events)
    : FEvents(events), FFile("TransferLog", "the transfer log", std::move(path), events) {}

void TTransferLog::Write(const TUploadEvent& event) {
  char line[kMaxTransferLine];
  const std::size_t length = FormatTransferLine(event, line, sizeof line);
  if (length == 0) return;
  if (const int error = FFile.Append({line, length})) {
    // The counter rises with each failed append, while the message has a kind and so falls under
    // the event log's flood rule.
    Metrics().TransferLogErrors.Add();
    FEvents.Log(TLogLevel::Error, "transfer-log",
                "cannot write the transfer log " + Path() + ": " + std::strerror(error));
  }
}

}  // namespace upload
