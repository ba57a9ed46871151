/*
 * Splits an ini text into classified lines that carry byte offsets into it, and edits the text
 * through those offsets. Parse rebuilds the whole line list from FText, in the constructor and
 * after each edit, because an edit shifts the offsets of what follows it. Names and values in the
 * lines are copies, while ValueBegin, ValueEnd and End fit just the text they were parsed from.
 */
#include "upload/config/IniFile.h"

#include <strings.h>

#include <utility>

namespace upload {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The bounds [begin, end) of text[begin, end) without blanks at either end.
void TrimBounds(const std::string& text, std::size_t& begin, std::size_t& end) {
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  // strncasecmp is given one length for both views, so differing sizes have to be ruled out first.
  if (a.size() != b.size()) return false;
  return strncasecmp(a.data(), b.data(), a.size()) == 0;
}

TIniFile::TIniFile(std::string text) : FText(std::move(text)) {
  Parse();
}

void TIniFile::Parse() {
  FLines.clear();
  std::string section;
  // The mark is skipped, not removed, so every stored offset counts its bytes and an edit leaves
  // it in place.
  std::size_t start = FText.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  for (int number = 1; start < FText.size(); ++number) {
    std::size_t stop = FText.find_first_of("\r\n", start);
    if (stop == std::string::npos) stop = FText.size();
    std::size_t next = stop;
    // "\r\n" is taken as one line end; as two it would add a blank line and throw off the
    // numbering. The last line may have no end to skip.
    if (next < FText.size()) next += FText.compare(next, 2, "\r\n") == 0 ? 2 : 1;

    TIniLine line;
    line.Number = number;
    line.Text = FText.substr(start, stop - start);
    line.End = next;
    std::size_t begin = start, end = stop;
    TrimBounds(FText, begin, end);
    if (begin == end || FText[begin] == ';' || FText[begin] == '#') {
      line.Kind = TIniLine::TKind::Blank;
    } else if (FText[begin] == '[') {
      const std::size_t close = FText.find(']', begin);
      // The search for ']' runs through the rest of the text, so a hit at or past end belongs to a
      // later line. An unclosed '[' leaves section as it was, and entries below it still belong to
      // the earlier section.
      if (close == std::string::npos || close >= end) {
        line.Kind = TIniLine::TKind::Other;
      } else {
        std::size_t nameBegin = begin + 1, nameEnd = close;
        TrimBounds(FText, nameBegin, nameEnd);
        line.Kind = TIniLine::TKind::Section;
        line.Name = FText.substr(nameBegin, nameEnd - nameBegin);
        section = line.Name;
      }
    } else {
      const std::size_t equals = FText.find('=', begin);
      std::size_t keyBegin = begin, keyEnd = equals;
      // Without '=' on this line keyEnd is npos or lies on a later line, so it must not be used as
      // a bound.
      if (equals != std::string::npos && equals < end) TrimBounds(FText, keyBegin, keyEnd);
      if (equals == std::string::npos || equals >= end || keyBegin == keyEnd) {
        line.Kind = TIniLine::TKind::Other;
      } else {
        std::size_t valueBegin = equals + 1, valueEnd = end;
        TrimBounds(FText, valueBegin, valueEnd);
        line.Kind = TIniLine::TKind::Entry;
        line.Section = section;
        line.Name = FText.substr(keyBegin, keyEnd - keyBegin);
        line.Value = FText.substr(valueBegin, valueEnd - valueBegin);
        // For "A = b" at the start of the text these are 4 and 5. For "A=" both are 2, and
        // SetValue then inserts at that point.
        line.ValueBegin = valueBegin;
        line.ValueEnd = valueEnd;
      }
    }
    FLines.push_back(std::move(line));
    start = next;
  }
}

void TIniFile::SetValue(std::string_view section, std::string_view key, std::string_view value) {
  // The file's own line end for what is added.
  const std::string newline = FText.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  const TIniLine* header = nullptr;
  const TIniLine* last =
      nullptr;  // the last line of the first such section with an entry or its header
  for (const TIniLine& line : FLines) {
    if (line.Kind == TIniLine::TKind::Section) {
      if (header) break;
      if (SameName(line.Name, section)) last = header = &line;
    } else if (header && line.Kind == TIniLine::TKind::Entry) {
      if (SameName(line.Name, key)) {
        FText.replace(line.ValueBegin, line.ValueEnd - line.ValueBegin, value);
        // Parse clears FLines, which leaves line, header and last dangling, so the method has to
        // return at once.
        Parse();
        return;
      }
      last = &line;
    }
  }
  std::string entry = std::string(key) + "=" + std::string(value) + newline;
  if (last) {
    // End lies past the line's own end, so the new entry starts a line; comments that followed the
    // last entry now follow the new one.
    std::size_t at = last->End;
    // The last line of the file may have no end of its own.
    if (at == FText.size() && !FText.empty() && FText.back() != '\n' && FText.back() != '\r') {
      FText += newline;
      at = FText.size();
    }
    FText.insert(at, entry);
  } else {
    if (!FText.empty() && FText.back() != '\n' && FText.back() != '\r') FText += newline;
    FText += "[" + std::string(section) + "]" + newline + entry;
  }
  Parse();
}

}  // namespace upload
