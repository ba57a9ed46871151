// TEventLog: what happened, one line per event, for the operator. Started and
// stopped, an upload that ended incomplete and why, a connection ended by bad
// input, a refused peer, a hook that failed.
//
// Each line goes out with one write(2) on a descriptor (standard error unless
// told otherwise), so lines of many threads never interleave. Under systemd
// (JOURNAL_STREAM names the descriptor) a line starts with its syslog priority,
// "<3>" error, "<4>" warning, "<6>" info, "<7>" debug, so that the journal files
// it at its level; otherwise with a level word: "error: ", "warning: ", ...
// Control bytes in the text (a client's name can hold a newline) are written
// as \xNN, and the characters that readers splitting lines the Unicode way,
// or showing them in a terminal, would take for a line break or a change of
// direction as \u{...} (UnsafeCharacterLength): so one event is always one
// line, and reads as it was written.
//
// Under systemd an event may also carry fields of its own (LogEntry: a
// complete upload's path, client and size), which go to the journal as one
// structured entry through a TJournal the owner gives (upload-serverd's
// sends to the journal's socket), so that journalctl can select on them
// (journalctl UPLOAD_PATH=...); without one, or where it fails, the line is
// written as any other.
//
// Floods: every line names its kind (a short word: "refused", "bad-input",
// "incomplete"...). Of one kind, at most one line a second is written; the
// ones held back in that second are counted, and the count is written, with
// the last of them, once the second is over: before the next line of any
// kind, or at FlushDue / Flush. So a flood of one kind gives two lines a
// second, a count and a line. An empty kind is never held back (started,
// stopped).
//
// Owned by whoever starts the server (upload-serverd, the window) and lent by
// reference to the server's parts. Thread-safe: Log, FlushDue and Flush may be
// called from any thread at once; the state is guarded by FMutex. Log takes no
// memory: the line is built in a buffer of the object.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace upload {

enum class TLogLevel { Error = 0, Warning = 1, Info = 2, Debug = 3 };

// "error", "warning", "info", "debug" (ASCII case ignored); nothing otherwise.
std::optional<TLogLevel> ParseLogLevel(std::string_view text);

// Whether the character at text[i] is one a log line must not carry as it
// stands: a C0 control or DEL (one byte), a C1 control U+0080-U+009F (two
// bytes in UTF-8), U+2028, U+2029, or a bidirectional format character
// (U+200E, U+200F, U+202A-U+202E, U+2066-U+2069; three bytes). Returns its
// length in bytes, 0 when it is safe.
std::size_t UnsafeCharacterLength(std::string_view text, std::size_t i);

// text as the event log writes it: C0 controls and DEL as \xNN ("\x0a"),
// the other unsafe characters as \u{N} in lower-case hex ("\u{85}",
// "\u{2028}").
std::string EscapeLogText(std::string_view text);

// How a line starts: a syslog priority for the journal, a level word otherwise.
enum class TLogStyle { Words, Journal };

// One field of a journal entry: a NAME of upper-case letters, digits and '_'
// (not starting with '_'), and its value, any bytes.
struct TLogField {
  std::string_view Name;
  std::string_view Value;
};

// Where structured entries go: the journal's own socket. Send may be called
// from any thread at once.
class TJournal {
 public:
  virtual ~TJournal() = default;
  // One entry of fields; false when it could not be sent.
  virtual bool Send(std::span<const TLogField> fields) = 0;
};

// Journal when JOURNAL_STREAM is set and names the device and inode of fd, as
// systemd sets it for a service's standard error; Words otherwise.
TLogStyle DetectLogStyle(int fd);

class TEventLog {
 public:
  using TClock = std::chrono::steady_clock;

  // A line longer than this is cut, and ends with "...".
  static constexpr std::size_t kMaxLine = 2048;
  // How many kinds are summarised apart; further kinds share one count.
  static constexpr std::size_t kMaxKinds = 32;
  static constexpr std::size_t kMaxKindName = 31;
  // How many reasons of one kind are counted apart (longer names are cut);
  // further reasons share one count, "other reasons".
  static constexpr std::size_t kMaxReasons = 8;
  static constexpr std::size_t kMaxReasonName = 47;
  static constexpr std::chrono::milliseconds kFloodWindow{1000};
  // The most fields of one journal entry, MESSAGE and PRIORITY among them;
  // further ones are left out.
  static constexpr std::size_t kMaxEntryFields = 24;

  // Writes to fd (not owned), in style, lines up to level; of one kind, one
  // line per floodWindow (0: every line).
  explicit TEventLog(int fd = 2, TLogLevel level = TLogLevel::Info,
                     std::optional<TLogStyle> style = std::nullopt,
                     std::chrono::milliseconds floodWindow = kFloodWindow);
  ~TEventLog();  // writes the counts still held
  TEventLog(const TEventLog&) = delete;
  TEventLog& operator=(const TEventLog&) = delete;

  void SetLevel(TLogLevel level) { FLevel.store(level, std::memory_order_relaxed); }
  TLogLevel Level() const { return FLevel.load(std::memory_order_relaxed); }
  // True when a line of this level is written; callers test it before they
  // build an expensive text.
  bool Enabled(TLogLevel level) const { return level <= Level(); }

  // One event: written, or counted when its kind had a line less than a
  // second ago (by reason, when it names one). Never throws; a failed write
  // is dropped.
  void Log(TLogLevel level, std::string_view kind, std::string_view text,
           std::string_view reason = {}) {
    if (Enabled(level)) LogAt(TClock::now(), level, kind, text, reason);
  }
  // Log at a given time (tests, and callers that have the time already).
  void LogAt(TClock::time_point now, TLogLevel level, std::string_view kind, std::string_view text,
             std::string_view reason = {});

  // Where LogEntry's entries go while the lines go to the journal (style
  // Journal); null: none. Set before the server runs; journal outlives the
  // log's use.
  void SetJournal(TJournal* journal) { FJournal.store(journal, std::memory_order_release); }
  // Whether LogEntry's fields reach a journal.
  bool HasJournal() const {
    return FStyle == TLogStyle::Journal && FJournal.load(std::memory_order_acquire) != nullptr;
  }
  // One event with fields of its own, never held back: with a journal, one
  // entry of MESSAGE (text, escaped and cut as a line is), PRIORITY (the
  // syslog priority of level) and fields; without one, or when it cannot be
  // sent, the line alone, as Log writes it with no kind.
  void LogEntry(TLogLevel level, std::string_view text, std::span<const TLogField> fields);

  // Writes the counts whose second is over. Called about once a second by the
  // owner, so that the end of a flood is told even when nothing follows it.
  void FlushDue() { FlushDueAt(TClock::now()); }
  void FlushDueAt(TClock::time_point now);
  // Writes every count held, whatever its age (at stop).
  void Flush();

 private:
  struct TReason {
    char Name[kMaxReasonName + 1] = {};
    std::size_t NameLength = 0;
    std::size_t Held = 0;
  };
  struct TKind {
    char Name[kMaxKindName + 1] = {};
    std::size_t NameLength = 0;
    bool Used = false;
    TClock::time_point LastShown{};
    std::size_t Held = 0;  // lines held back since LastShown
    TLogLevel HeldLevel = TLogLevel::Info;
    char LastHeld[kMaxLine] = {};  // the last line held back, prefix excluded
    std::size_t LastHeldLength = 0;
    // The reasons of the lines held back, in the order they came; the last
    // entry counts the rest.
    std::array<TReason, kMaxReasons + 1> Reasons;
    std::size_t ReasonCount = 0;  // entries of Reasons in use
  };

  TKind* FindKind(std::string_view kind);                                           // FMutex held
  static void CountReason(TKind& kind, std::string_view reason);                    // FMutex held
  void WriteSummary(TKind& kind);                                                   // FMutex held
  void WriteLine(TLogLevel level, std::string_view prefix, std::string_view text);  // FMutex held
  // Escapes text into out; returns the length written.
  static std::size_t Escape(std::string_view text, char* out, std::size_t capacity);

  const int FFd;
  const TLogStyle FStyle;
  std::atomic<TJournal*> FJournal{nullptr};
  const std::chrono::milliseconds FFloodWindow;
  std::atomic<TLogLevel> FLevel;

  std::mutex FMutex;
  std::array<TKind, kMaxKinds> FKinds;  // guarded by FMutex
  bool FAnyHeld = false;                // guarded by FMutex
  char FLine[kMaxLine + 64];            // guarded by FMutex
};

}  // namespace upload
