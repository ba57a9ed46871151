// A problem of config.ini as a value: the key it is about, the line of the
// file, what is wrong, and its kind, which decides whether a start goes on.
// Readers of problems (the check, the start, a reload) read the key and the
// kind, never the message. Value types; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "upload/base/Error.h"

namespace upload {

enum class TProblemKind {
  Invalid,    // a value a start refuses, or a file it cannot use
  Duplicate,  // a key given twice
  Unknown,    // a key, a section or a line that is no setting: ignored by a start, with a warning
  Warning,    // a value that works, but not for long (a certificate near its end): told, and taken
};

struct TConfigProblem {
  // The key as the settings table spells it; for an unknown key or section,
  // as the file spells it ("[Server]" for a section); empty for a line that
  // is no KEY=VALUE.
  std::string Key;
  int Line = 0;  // in config.ini, from 1; 0 when it is not there (a default, an option)
  std::string Message;
  TProblemKind Kind = TProblemKind::Invalid;
  bool StopsStart() const { return Kind != TProblemKind::Unknown && Kind != TProblemKind::Warning; }
  // Whether --check-config fails for it: every kind but a warning.
  bool FailsCheck() const { return Kind != TProblemKind::Warning; }
};

// "config.ini:4: CodePage: Unknown CodePage 'KOI9' (...)", without ":4" when
// the problem is on no line, and without "CodePage: " when it is about no key.
inline std::string FormatProblem(const TConfigProblem& problem, const std::string& configPath) {
  std::string text = configPath;
  if (problem.Line > 0) text += ":" + std::to_string(problem.Line);
  text += ": ";
  if (!problem.Key.empty()) text += problem.Key + ": ";
  return text + problem.Message;
}

// What a start throws for a problem of its settings; the message is the
// problem's.
class TConfigError : public TError {
 public:
  explicit TConfigError(TConfigProblem problem)
      : TError(problem.Message), FProblem(std::move(problem)) {}
  const TConfigProblem& Problem() const { return FProblem; }
  const std::string& Key() const { return FProblem.Key; }

 private:
  TConfigProblem FProblem;
};

// Runs action; a TError that leaves it (a file that does not open, a folder
// that cannot be made) is thrown on as a TConfigError about key, on line.
template <class TAction>
auto UnderKey(std::string_view key, int line, TAction&& action) -> decltype(action()) {
  try {
    return action();
  } catch (const TConfigError&) {
    throw;
  } catch (const TError& error) {
    throw TConfigError({std::string(key), line, error.what(), TProblemKind::Invalid});
  }
}

}  // namespace upload
