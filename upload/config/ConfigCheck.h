// What `upload-serverd --check-config` reports: the file's own problems
// (unknown keys and sections, keys given twice), every problem of the parse a
// start runs (ServerConfig.h), and the files a start would open or create
// checked without changing anything on disk. What it passes, a start takes,
// but for what only the moment of the start can tell (a port another program
// holds, a disk that fills). Plain functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "upload/config/ConfigProblem.h"
#include "upload/config/Settings.h"

namespace upload {

// Every problem of file, read from configPath (whose folder relative paths
// start from), in the order of their lines (those on no line last). Beyond
// the parse:
// - the upload root is a folder in which the effective user can create and
//   remove a file, or it is missing and could be made;
// - with hidden partials, the staging folder likewise, on the root's file
//   system;
// - TransferLog and UploadHookFailures are regular files that open for
//   appending, or could be created;
// - the program of UploadHook is an executable file;
// - with a TLS port, the certificate files load, and none of their
//   certificates and revocation lists is past its end (an error) or within
//   TlsExpiryWarning of it (a problem of the kind Warning, which fails no
//   check).
// A message about a file ends with the errno text of the call that failed.
std::vector<TConfigProblem> CheckConfig(const TConfigFile& file, const std::string& configPath);

}  // namespace upload
