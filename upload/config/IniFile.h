// The one reader of config.ini's text: its lines, each numbered from 1 and
// told apart as a section header, a KEY=VALUE entry, a comment or blank, or a
// line that is none of these; and the one writer, which changes the value of
// one key and keeps every other byte of the file as it stood (comments, order,
// other sections, line ends). Sections and keys compare without regard to
// ASCII case. Values are byte strings, with no quoting and no escapes.
//
// The rules, byte for byte: a UTF-8 byte order mark at the start is skipped;
// lines end at "\r\n", "\n" or "\r"; blanks (spaces and tabs) around a line,
// a section name, a key and a value are dropped; ';' or '#' first on a line
// makes it a comment; "[NAME]" (anything after the ']' is ignored) starts a
// section; "KEY=VALUE" is an entry, the value running to the line's end.
// Plain value type; any thread, one caller at a time per object.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace upload {

struct TIniLine {
  enum class TKind {
    Blank,    // empty, or a comment
    Section,  // [Name]
    Entry,    // Key=Value
    Other,    // none of the above: an unclosed '[', a line without '=', an empty key
  };
  TKind Kind = TKind::Blank;
  int Number = 0;       // from 1
  std::string Section;  // of an entry: the section it stands in ("" before the first)
  std::string Name;     // the section's name, or the entry's key
  std::string Value;    // the entry's value
  std::string Text;     // the line as it stands, without its end
  // Where the value starts and ends in the file's text (an entry's only).
  std::size_t ValueBegin = 0;
  std::size_t ValueEnd = 0;
  // Where the line ends in the file's text, its end of line included.
  std::size_t End = 0;
};

class TIniFile {
 public:
  TIniFile() = default;
  explicit TIniFile(std::string text);

  const std::vector<TIniLine>& Lines() const { return FLines; }
  const std::string& Text() const { return FText; }

  // Sets key in section: the value of its first entry in the first such
  // section is replaced in place; a missing key is added after the last entry
  // of that section, and a missing section at the end of the file.
  void SetValue(std::string_view section, std::string_view key, std::string_view value);

 private:
  void Parse();

  std::string FText;
  std::vector<TIniLine> FLines;
};

// ASCII letters without regard to case.
bool SameName(std::string_view a, std::string_view b);

}  // namespace upload
