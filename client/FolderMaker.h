// The folders of the trees that --recursive uploads, made on the server before
// their files: one connection carries one cmdMakeDir per folder, a parent
// before its children, several in flight, and then closes. (Each file's own
// connection names its folder again, which is how the server knows where the
// file goes; this one also makes the folders that hold no file.) A plain
// function; used by one thread.
#pragma once

#include <vector>

#include "client/ClientOptions.h"
#include "client/Report.h"
#include "client/UploadList.h"

namespace upload::client {

// One report per folder, in order: Name the local folder, ServerName the
// server folder, Ok and Result as for a file. Never throws: a failure of the
// connection is tried again as a file's is (--retries), and then fails every
// folder not made yet.
std::vector<TFileReport> MakeFolders(const TClientOptions& options,
                                     const std::vector<TUploadItem>& folders);

}  // namespace upload::client
