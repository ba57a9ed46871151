/*
 * Shows the uploads on a terminal as one bar per running entry, or as plain lines when the output
 * is no terminal. Jobs call the public methods from their threads; each takes FMutex, changes the
 * entries and may redraw. Redraw erases the bars it drew last time, prints any finished line in
 * their place and draws the bars again below it. That works only while each bar fills exactly one
 * row, which is why FormatBar measures display columns and cuts to the width.
 */
#include "client/Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace upload::client {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// The code point that starts at text[i], and the index after it. Bytes that
// are not valid UTF-8 count as one column each.
char32_t NextCodePoint(const std::string& text, std::size_t& i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  // The lead byte tells how many bytes follow. A sequence cut off by the end of the text is taken
  // one byte at a time, so the index never passes the end.
  const int extra = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
  if (i + extra >= text.size()) {
    ++i;
    return byte;
  }
  // The mask keeps the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 following bytes. E4 B8 AD
  // gives 4, then 0x138, then 0x4E2D.
  char32_t value = extra == 0 ? byte : byte & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) value = (value << 6) | (text[i + k] & 0x3F);
  i += 1 + extra;
  return value;
}

// Ranges of East Asian characters that terminals draw two columns wide; U+4E2D falls in the
// second.
bool IsWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// The longest prefix of text that fits in width columns, with "..." when cut.
std::string FitWidth(const std::string& text, std::size_t width) {
  if (DisplayWidth(text) <= width) return text;
  // No room for the three dots plus text, so only dots that fit are returned.
  if (width < 3) return std::string(width, '.');
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Decodes from a copy of the index, so a character that does not fit is left out whole. Six
    // wide characters in width 10 leave 7 columns for text: three fit, and the result takes 9.
    std::size_t next = i;
    const std::size_t w = IsWide(NextCodePoint(text, next)) ? 2 : 1;
    if (used + w > width - 3) break;
    used += w;
    i = next;
  }
  return text.substr(0, i) + "...";
}

std::size_t TerminalColumns(int fd) {
  winsize size{};
  // Falls back to 80 when fd is no terminal or reports no columns.
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

TProgressMode ChooseProgressMode(bool quiet, int fd) {
  if (quiet) return TProgressMode::Quiet;
  return isatty(fd) ? TProgressMode::Bar : TProgressMode::Lines;
}

std::string FormatBytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Stops at the last unit, so larger values just grow in TiB. 1536 bytes skip the loop and give
  // "1.5 KiB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string FormatDuration(double seconds) {
  // Rounds to the nearest second before splitting, so 59.6 gives "1:00" and not "0:60". Negative
  // input counts as 0.
  const auto total = static_cast<std::uint64_t>(std::max(0.0, seconds) + 0.5);
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(total / 3600),
                  static_cast<unsigned long long>(total / 60 % 60),
                  static_cast<unsigned long long>(total % 60));
  else
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(total / 60),
                  static_cast<unsigned long long>(total % 60));
  return text;
}

std::size_t DisplayWidth(const std::string& text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) width += IsWide(NextCodePoint(text, i)) ? 2 : 1;
  return width;
}

std::string FormatBar(const std::string& label, const std::string& phase, std::uint64_t total,
                      std::uint64_t done, double bytesPerSecond, std::size_t width) {
  // Keeps total - done from wrapping around and the filled part from outgrowing the bar.
  done = std::min(done, total);
  const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(done * 100 / total);
  std::string right =
      "  " + FormatBytes(done) + " / " + FormatBytes(total) + "  " + std::to_string(percent) + "%";
  if (bytesPerSecond > 0) {
    right += "  " + FormatBytes(static_cast<std::uint64_t>(bytesPerSecond)) + "/s  " +
             FormatDuration(static_cast<double>(total - done) / bytesPerSecond) + " left";
  } else {
    right += "  --:-- left";
  }

  // The label gives way to the numbers, and the bar to both.
  const std::size_t numbers = right.size() + phase.size() + 2;
  // The comparison comes first because width - numbers is unsigned and would wrap on a narrow
  // terminal. There the label gets 8 columns and the last FitWidth cuts the rest.
  const std::size_t labelRoom =
      width > numbers + 8 ? std::min<std::size_t>(32, width - numbers) : 8;
  const std::string left = FitWidth(label, labelRoom) + " " + phase + " ";
  const std::size_t fixed = DisplayWidth(left) + right.size();
  std::string line = left;
  // Room for the two brackets and at least ten cells, else no bar. For "a.bin", "sending", 250 of
  // 1000 bytes, no rate and width 79, fixed is 47, inside is 30 and 7 cells are filled.
  if (fixed + 12 <= width) {
    const std::size_t inside = std::min<std::size_t>(width - fixed - 2, 40);
    const std::size_t filled =
        total == 0 ? inside : static_cast<std::size_t>(done * inside / total);
    line += "[" + std::string(filled, '#') + std::string(inside - filled, '.') + "]";
  }
  return FitWidth(line + right, width);
}

TProgress::TProgress(TProgressMode mode, int fd) : FMode(mode), FFd(fd) {}

// The entry has no phase yet, so Redraw passes over it until Phase is called.
int TProgress::Add(std::string label) {
  std::lock_guard lock(FMutex);
  TEntry entry;
  entry.Id = FNextId++;
  entry.Label = std::move(label);
  FEntries.push_back(std::move(entry));
  return FEntries.back().Id;
}

// The caller must hold FMutex, and the pointer is good only until FEntries changes.
TProgress::TEntry* TProgress::Find(int id) {
  for (auto& entry : FEntries)
    if (entry.Id == id) return &entry;
  return nullptr;
}

void TProgress::Phase(int id, std::string phase, std::uint64_t total, std::uint64_t done) {
  std::lock_guard lock(FMutex);
  TEntry* entry = Find(id);
  if (entry == nullptr) return;
  entry->Phase = std::move(phase);
  entry->Total = total;
  // Start keeps the bytes that were there before this phase, so a continued upload does not count
  // them in its rate.
  entry->Start = entry->Done = done;
  entry->Began = TClock::now();
  if (FMode == TProgressMode::Bar) Redraw({});
}

void TProgress::Update(int id, std::uint64_t done) {
  std::lock_guard lock(FMutex);
  TEntry* entry = Find(id);
  if (entry == nullptr) return;
  // Stored even when the redraw is skipped for being too soon; the next one shows it.
  entry->Done = done;
  if (FMode == TProgressMode::Bar && TClock::now() - FLastDraw >= kRedrawInterval) Redraw({});
}

void TProgress::Done(int id, const std::string& line) {
  End(id, line, FMode != TProgressMode::Quiet);
}

// Shown in Quiet mode as well, unlike Done and Note.
void TProgress::Failed(int id, const std::string& line) {
  End(id, line, true);
}

void TProgress::Note(const std::string& line) {
  End(-1, line, FMode != TProgressMode::Quiet);
}

void TProgress::End(int id, const std::string& line, bool show) {
  std::lock_guard lock(FMutex);
  // Removed before the redraw, so the entry's bar is gone when its line appears above the others.
  // In Quiet mode the text is empty and Write does nothing.
  std::erase_if(FEntries, [id](const TEntry& entry) { return entry.Id == id; });
  const std::string text = show ? line + "\n" : std::string();
  if (FMode == TProgressMode::Bar)
    Redraw(text);
  else
    Write(text);
}

void TProgress::Redraw(const std::string& above) {
  std::string text;
  // One step up and one erased row for each bar of the last draw, which leaves the cursor where
  // the first one stood. The caller holds FMutex.
  for (std::size_t i = 0; i < FDrawn; ++i) text += "\x1b[1A\x1b[2K";
  text += above;
  const std::size_t width =
      TerminalColumns(FFd) - 1;  // the last column would wrap on some terminals
  const auto now = TClock::now();
  FDrawn = 0;
  for (const TEntry& entry : FEntries) {
    if (entry.Phase.empty()) continue;
    const double seconds = std::chrono::duration<double>(now - entry.Began).count();
    // In the first 0.2 seconds the rate is passed as 0, which FormatBar shows as "--:-- left".
    const double rate = seconds > 0.2 ? static_cast<double>(entry.Done - entry.Start) / seconds : 0;
    text += FormatBar(entry.Label, entry.Phase, entry.Total, entry.Done, rate, width) + "\n";
    ++FDrawn;
  }
  FLastDraw = now;
  // Erasing and drawing go out as one text, so the display is not left blank while the bars are
  // being worked out.
  Write(text);
}

void TProgress::Write(const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    // write may take only part of the text, so the loop carries on from what was accepted.
    const ssize_t rc = write(FFd, text.data() + written, text.size() - written);
    if (rc > 0)
      written += static_cast<std::size_t>(rc);
    else if (rc < 0 && errno == EINTR)
      continue;
    else
      return;  // standard error is gone: nothing left to tell
  }
}

}  // namespace upload::client
