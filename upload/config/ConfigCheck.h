// What `upload-serverd --check-config` reports: every setting read as a start
// reads it, and the files a start would open or create checked, without
// changing anything on disk. Plain functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "upload/config/Settings.h"

namespace upload {

struct TConfigProblem {
  std::string Key;
  int Line = 0;  // the line of the key in config.ini; 0 when it is not there
  std::string Message;
};

// Every problem of settings, read from configPath (whose folder relative
// paths start from), in the order of the keys in TSettings:
// - each value parses (as the start parses it);
// - the upload root exists and the effective user can create and remove a
//   file in it, or it is missing and could be made; it is no system folder;
// - TransferLog and UploadHookFailures are regular files that open for
//   appending, or could be created;
// - the program of UploadHook is an executable file;
// - with hidden partials, the staging folder is on the root's file system and
//   could be made; PartialExpiry is set only with them.
// A message about a file ends with the errno text of the call that failed.
std::vector<TConfigProblem> CheckSettings(const TSettings& settings, const std::string& configPath);

// "config.ini:4: CodePage: Unknown CodePage 'KOI9' (...)", without ":4" when
// the key is not in the file.
std::string FormatProblem(const TConfigProblem& problem, const std::string& configPath);

}  // namespace upload
