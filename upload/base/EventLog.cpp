#include "upload/base/EventLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace upload {

namespace {
constexpr std::string_view kOtherKind = "other";

std::string_view Prefix(TLogStyle style, TLogLevel level) {
  static constexpr std::string_view kWords[] = {"error: ", "warning: ", "info: ", "debug: "};
  static constexpr std::string_view kPriorities[] = {"<3>", "<4>", "<6>", "<7>"};
  const auto index = static_cast<std::size_t>(level);
  return style == TLogStyle::Journal ? kPriorities[index] : kWords[index];
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

std::optional<TLogLevel> ParseLogLevel(std::string_view text) {
  static constexpr std::pair<std::string_view, TLogLevel> kNames[] = {
      {"error", TLogLevel::Error},
      {"warning", TLogLevel::Warning},
      {"info", TLogLevel::Info},
      {"debug", TLogLevel::Debug},
  };
  for (const auto& [name, level] : kNames)
    if (EqualsIgnoringCase(text, name)) return level;
  return std::nullopt;
}

TLogStyle DetectLogStyle(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return TLogStyle::Words;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return TLogStyle::Words;
  struct stat info;
  if (fstat(fd, &info) != 0) return TLogStyle::Words;
  // Inherited by a program whose standard error now goes elsewhere: not the journal.
  if (info.st_dev != device || info.st_ino != inode) return TLogStyle::Words;
  return TLogStyle::Journal;
}

TEventLog::TEventLog(int fd, TLogLevel level, std::optional<TLogStyle> style,
                     std::chrono::milliseconds floodWindow)
    : FFd(fd),
      FStyle(style.value_or(DetectLogStyle(fd))),
      FFloodWindow(floodWindow),
      FLevel(level) {}

TEventLog::~TEventLog() {
  Flush();
}

void TEventLog::LogAt(TClock::time_point now, TLogLevel level, std::string_view kind,
                      std::string_view text) {
  std::lock_guard lock(FMutex);
  // Counts whose second is over go first, in order of time: the kind's own
  // count, too, goes before the line that follows it.
  if (FAnyHeld) {
    for (TKind& other : FKinds)
      if (other.Used && other.Held > 0 && now - other.LastShown >= FFloodWindow)
        WriteSummary(other);
  }
  if (kind.empty()) {
    WriteLine(level, {}, text);
    return;
  }
  TKind& entry = *FindKind(kind);
  if (entry.Used && entry.LastShown != TClock::time_point{} &&
      now - entry.LastShown < FFloodWindow) {
    ++entry.Held;
    if (level < entry.HeldLevel || entry.Held == 1) entry.HeldLevel = level;
    entry.LastHeldLength = Escape(text, entry.LastHeld, sizeof entry.LastHeld);
    FAnyHeld = true;
    return;
  }
  entry.LastShown = now;
  WriteLine(level, {}, text);
}

void TEventLog::FlushDueAt(TClock::time_point now) {
  std::lock_guard lock(FMutex);
  if (!FAnyHeld) return;
  for (TKind& kind : FKinds)
    if (kind.Used && kind.Held > 0 && now - kind.LastShown >= FFloodWindow) WriteSummary(kind);
}

void TEventLog::Flush() {
  std::lock_guard lock(FMutex);
  for (TKind& kind : FKinds)
    if (kind.Used && kind.Held > 0) WriteSummary(kind);
}

TEventLog::TKind* TEventLog::FindKind(std::string_view kind) {
  if (kind.size() > kMaxKindName) kind = kind.substr(0, kMaxKindName);
  for (std::size_t i = 0; i + 1 < FKinds.size(); ++i) {
    TKind& entry = FKinds[i];
    if (entry.Used && std::string_view(entry.Name, entry.NameLength) == kind) return &entry;
    if (!entry.Used) {
      entry.Used = true;
      entry.NameLength = kind.copy(entry.Name, kMaxKindName);
      return &entry;
    }
  }
  // The table is full: the rest share its last entry.
  TKind& other = FKinds.back();
  if (!other.Used) {
    other.Used = true;
    other.NameLength = kOtherKind.copy(other.Name, kMaxKindName);
  }
  return &other;
}

void TEventLog::WriteSummary(TKind& kind) {
  char head[96];
  const int length =
      std::snprintf(head, sizeof head, "%zu more \"%.*s\" lines held back, the last: ", kind.Held,
                    static_cast<int>(kind.NameLength), kind.Name);
  const std::size_t headLength =
      length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof head - 1);
  kind.Held = 0;
  WriteLine(kind.HeldLevel, std::string_view(head, headLength),
            std::string_view(kind.LastHeld, kind.LastHeldLength));
  FAnyHeld = false;
  for (const TKind& other : FKinds)
    if (other.Held > 0) FAnyHeld = true;
}

void TEventLog::WriteLine(TLogLevel level, std::string_view prefix, std::string_view text) {
  const std::string_view start = Prefix(FStyle, level);
  std::size_t length = start.copy(FLine, start.size());
  length += prefix.copy(FLine + length, prefix.size());
  // text is escaped already when it comes from a summary; escaping it again
  // would double its backslashes.
  if (prefix.empty()) {
    length += Escape(text, FLine + length, kMaxLine);
  } else {
    length += text.copy(FLine + length, std::min(text.size(), kMaxLine - prefix.size()));
  }
  FLine[length++] = '\n';
  const char* cursor = FLine;
  while (length > 0) {
    const ssize_t written = write(FFd, cursor, length);
    if (written > 0) {
      cursor += written;
      length -= static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // nowhere to tell it
    }
  }
}

std::size_t TEventLog::Escape(std::string_view text, char* out, std::size_t capacity) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kCut = "...";
  std::size_t length = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t need = (c < 0x20 || c == 0x7f) ? 4 : 1;
    if (length + need > capacity - kCut.size()) {
      length += kCut.copy(out + length, kCut.size());
      break;
    }
    if (need == 4) {
      out[length++] = '\\';
      out[length++] = 'x';
      out[length++] = kHex[c >> 4];
      out[length++] = kHex[c & 15];
    } else {
      out[length++] = static_cast<char>(c);
    }
  }
  return length;
}

}  // namespace upload
