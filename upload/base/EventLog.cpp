/*
 * Writes log lines to a file descriptor and holds back repeats of one kind within a time window.
 * LogAt takes the mutex, writes the summaries that are due, then either writes the line or counts
 * it in its kind's entry; the summary later tells the count, the reasons and the last text.
 * LogEntry tries the journal first and falls back to LogAt. The helpers that use the kind table
 * and the line buffer do no locking and rely on their caller's mutex.
 */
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
constexpr std::string_view kOtherReasons = "other reasons";

std::string_view Prefix(TLogStyle style, TLogLevel level) {
  static constexpr std::string_view kWords[] = {"error: ", "warning: ", "info: ", "debug: "};
  static constexpr std::string_view kPriorities[] = {"<3>", "<4>", "<6>", "<7>"};
  // The level's number is the index, so both tables must follow the order of TLogLevel's values.
  // The journal reads "<4>" at the start of a line as its priority.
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
  // systemd sets this to the device and inode numbers of the stream it connected to the journal,
  // as "device:inode"; fd must have the same pair to get the journal's prefixes.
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
  // Counts still held would otherwise be lost with the table.
  Flush();
}

// With a window of 1 s and one kind logged at 0, 0.2, 0.9 and 1.1 s after its start, the first
// line is written and the next two are counted. The fourth brings out the summary of 2, is then
// written itself, and opens a new window.
void TEventLog::LogAt(TClock::time_point now, TLogLevel level, std::string_view kind,
                      std::string_view text, std::string_view reason) {
  std::lock_guard lock(FMutex);
  // Counts whose second is over go first, in order of time: the kind's own
  // count, too, goes before the line that follows it.
  if (FAnyHeld) {
    for (TKind& other : FKinds)
      if (other.Used && other.Held > 0 && now - other.LastShown >= FFloodWindow)
        WriteSummary(other);
  }
  // A line without a kind is never held back.
  if (kind.empty()) {
    WriteLine(level, {}, text);
    return;
  }
  TKind& entry = *FindKind(kind);
  // An entry that has shown nothing yet has the clock's zero as LastShown; without this test, a
  // clock that still reads less than the window would hold back a kind's first line.
  if (entry.Used && entry.LastShown != TClock::time_point{} &&
      now - entry.LastShown < FFloodWindow) {
    ++entry.Held;
    // A lower value is the graver level, so a summary of a warning, an error and an info goes out
    // as an error. The first held line replaces the level left by the summary before.
    if (level < entry.HeldLevel || entry.Held == 1) entry.HeldLevel = level;
    entry.LastHeldLength = Escape(text, entry.LastHeld, sizeof entry.LastHeld);
    // A line without a reason counts in Held alone, so a summary's reasons can add up to less than
    // its total.
    if (!reason.empty()) CountReason(entry, reason);
    FAnyHeld = true;
    return;
  }
  entry.LastShown = now;
  WriteLine(level, {}, text);
}

void TEventLog::LogEntry(TLogLevel level, std::string_view text,
                         std::span<const TLogField> fields) {
  // LogAt writes whatever level it is given, so the level is tested here, ahead of both ways out.
  if (!Enabled(level)) return;
  if (HasJournal()) {
    // The message as the line would carry it: the entry and the line read alike.
    char message[kMaxLine + 8];
    const std::size_t length = Escape(text, message, kMaxLine);
    static constexpr std::string_view kPriorities[] = {"3", "4", "6", "7"};
    TLogField entry[kMaxEntryFields];
    std::size_t count = 0;
    entry[count++] = {"MESSAGE", {message, length}};
    entry[count++] = {"PRIORITY", kPriorities[static_cast<std::size_t>(level)]};
    // MESSAGE and PRIORITY take two of the places; fields beyond the limit are dropped.
    for (const TLogField& field : fields)
      if (count < kMaxEntryFields) entry[count++] = field;
    if (FJournal.load(std::memory_order_acquire)->Send({entry, count})) return;
  }
  // The raw text goes on, since WriteLine escapes it; the fields are left behind.
  LogAt(TClock::now(), level, "", text);
}

// LogAt looks for due counts only when another line comes, so after a burst followed by silence it
// is this call that brings the summary out. LastShown stays as it was, and the kind's next line is
// shown at once.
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
  // Cut before the comparison, as the stored name is: kinds that differ only after kMaxKindName
  // characters share an entry.
  if (kind.size() > kMaxKindName) kind = kind.substr(0, kMaxKindName);
  // Entries fill from the front and keep their kind, so the first unused one proves the kind new.
  // The last entry stays out of the search; the kinds that share it also share one window, and a
  // line of one can hold back a line of another.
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

void TEventLog::CountReason(TKind& kind, std::string_view reason) {
  if (reason.size() > kMaxReasonName) reason = reason.substr(0, kMaxReasonName);
  for (std::size_t i = 0; i < kind.ReasonCount; ++i) {
    TReason& entry = kind.Reasons[i];
    if (std::string_view(entry.Name, entry.NameLength) == reason) {
      ++entry.Held;
      return;
    }
  }
  // A new reason takes the next entry; once they are all taken, the last
  // counts the rest.
  if (kind.ReasonCount < kMaxReasons) {
    TReason& entry = kind.Reasons[kind.ReasonCount++];
    entry.NameLength = reason.copy(entry.Name, kMaxReasonName);
    entry.Held = 1;
    return;
  }
  TReason& rest = kind.Reasons[kMaxReasons];
  // The first reason too many names the last entry and raises ReasonCount to kMaxReasons + 1, so
  // that WriteSummary prints it too; later ones only add to its count.
  if (kind.ReasonCount == kMaxReasons) {
    rest.NameLength = kOtherReasons.copy(rest.Name, kMaxReasonName);
    rest.Held = 0;
    ++kind.ReasonCount;
  }
  ++rest.Held;
}

// Builds, for example, '3 more "x" lines held back (2 a, 1 b), the last: ' before the held text. A
// byte escapes to at most four characters, hence four times the reason's length; the 24 beside it
// cover the separator, a count of up to 20 digits and a blank.
void TEventLog::WriteSummary(TKind& kind) {
  // Room for the count, the kind and every reason with its count.
  char head[96 + (kMaxReasons + 1) * (kMaxReasonName * 4 + 24)];
  int length = std::snprintf(head, sizeof head, "%zu more \"%.*s\" lines held back", kind.Held,
                             static_cast<int>(kind.NameLength), kind.Name);
  std::size_t headLength =
      length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof head - 1);
  for (std::size_t i = 0; i < kind.ReasonCount; ++i) {
    const TReason& reason = kind.Reasons[i];
    length = std::snprintf(head + headLength, sizeof head - headLength, "%s%zu ",
                           i == 0 ? " (" : ", ", reason.Held);
    headLength += length < 0 ? 0 : static_cast<std::size_t>(length);
    // A reason is a word of the code's, but escaped as any text is.
    headLength +=
        Escape({reason.Name, reason.NameLength}, head + headLength, kMaxReasonName * 4 + 4);
  }
  const std::string_view tail = kind.ReasonCount > 0 ? "), the last: " : ", the last: ";
  headLength += tail.copy(head + headLength, tail.size());
  kind.Held = 0;
  kind.ReasonCount = 0;
  WriteLine(kind.HeldLevel, std::string_view(head, headLength),
            std::string_view(kind.LastHeld, kind.LastHeldLength));
  // Other kinds may still hold counts, so the flag is worked out again from the whole table.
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
  // A short write continues where it stopped and an interrupted one is repeated. A result of 0 or
  // any other error drops the rest of the line, so the loop cannot spin.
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

// Returns how many bytes to escape at i, 0 when the byte may stand. Unsafe are the control
// characters, also those of two bytes in UTF-8, the line and paragraph separators, and the marks
// that change the direction of text. A newline thus cannot begin a second log line.
std::size_t UnsafeCharacterLength(std::string_view text, std::size_t i) {
  const auto at = [&text](std::size_t k) {
    // Past the end this gives 0, which fails the range tests, so a sequence cut short at the end
    // counts as no unsafe character.
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
  };
  const unsigned c = at(i);
  if (c < 0x20 || c == 0x7f) return 1;
  if (c == 0xc2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9f) return 2;
  if (c != 0xe2) return 0;
  const unsigned second = at(i + 1), third = at(i + 2);
  if (second == 0x80 && (third == 0x8e || third == 0x8f || (third >= 0xa8 && third <= 0xae)))
    return 3;
  if (second == 0x81 && third >= 0xa6 && third <= 0xa9) return 3;
  return 0;
}

namespace {
// The escape of the unsafe character of length bytes at text[i], into out
// (room for 8); returns its length.
std::size_t EscapeCharacter(std::string_view text, std::size_t i, std::size_t length, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  if (length == 1) {
    out[0] = '\\';
    out[1] = 'x';
    out[2] = kHex[byte(i) >> 4];
    out[3] = kHex[byte(i) & 15];
    return 4;
  }
  // After the lead byte c2 the second byte is the code point itself: c2 85 is 85. Three bytes are
  // put together from their low bits: e2 80 ae gives 202e.
  const unsigned point = length == 2 ? byte(i + 1)
                                     : ((byte(i) & 0x0fu) << 12) | ((byte(i + 1) & 0x3fu) << 6) |
                                           (byte(i + 2) & 0x3fu);
  std::size_t n = 0;
  out[n++] = '\\';
  out[n++] = 'u';
  out[n++] = '{';
  for (int shift = point > 0xff ? 12 : 4; shift >= 0; shift -= 4)
    out[n++] = kHex[(point >> shift) & 15];
  out[n++] = '}';
  return n;
}
}  // namespace

std::string EscapeLogText(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  char piece[8];
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t unsafe = UnsafeCharacterLength(text, i);
    if (unsafe == 0) {
      escaped += text[i++];
      continue;
    }
    escaped.append(piece, EscapeCharacter(text, i, unsafe, piece));
    i += unsafe;
  }
  return escaped;
}

// Writes no terminating zero; the result is the length. capacity must be at least 3, the room
// always kept for the dots: with 10, a plain text of 7 characters fits, and one of 8 becomes its
// first 7 and "...". An escape goes in whole or not at all.
std::size_t TEventLog::Escape(std::string_view text, char* out, std::size_t capacity) {
  static constexpr std::string_view kCut = "...";
  std::size_t length = 0;
  char piece[8];
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t unsafe = UnsafeCharacterLength(text, i);
    const std::size_t need = unsafe == 0 ? 1 : EscapeCharacter(text, i, unsafe, piece);
    if (length + need > capacity - kCut.size()) {
      length += kCut.copy(out + length, kCut.size());
      break;
    }
    if (unsafe == 0) {
      out[length++] = text[i++];
    } else {
      std::memcpy(out + length, piece, need);
      length += need;
      i += unsafe;
    }
  }
  return length;
}

}  // namespace upload
