// What one run uploads, from the command line's FILE arguments: the files,
// each with its folder and name on the server, and with --recursive the
// folders of each tree, in the order of a walk that takes a folder's entries
// by name. A folder's server path is --dir followed by its path in the tree,
// from the folder given on the command line down, joined with "\": with
// --dir 'D:\in\', tree/sub/a.txt lands in D:\in\tree\sub\a.txt.
//
// Arguments are followed when they are symbolic links; inside a tree links
// are skipped unless --follow-links, and then a link to a folder is
// descended unless that folder is one of its own ancestors (a loop). Entries
// that are neither files nor folders (FIFOs, devices, sockets) are skipped.
// Plain values and one function; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/ClientOptions.h"

namespace upload::client {

struct TUploadItem {
  std::string Path;                // local
  std::optional<std::string> Dir;  // the server folder as a user would type it (UTF-8)
  std::string Name;                // the file's name on the server (UTF-8); empty for a folder
  std::string Error;               // known before any connection: the item fails with it
};

struct TUploadList {
  std::vector<TUploadItem> Folders;  // every folder of the trees, a parent before its children
  std::vector<TUploadItem> Files;
};

// Called for each entry left out of a tree, with why.
using TSkippedFn = std::function<void(const std::string& path, const std::string& why)>;

TUploadList ListUploads(const TClientOptions& options, const TSkippedFn& skipped);

}  // namespace upload::client
