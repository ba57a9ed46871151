// The settings of partial uploads beyond their own values (SettingsTable.cpp
// parses those): the staging folder resolved against the upload root, made at
// start, or checked without being made, and the durations of PartialExpiry.
//
//   PartialUploads = in-place (the protocol's first way) or hidden
//   PartialFolder  = the staging folder of hidden; relative: from the upload
//                    root (default .partial inside it)
//   PartialExpiry  = 90s, 30m, 12h, 7d (a bare number: seconds); 0: never;
//                    only with hidden
//
// Plain functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "upload/config/Settings.h"
#include "upload/files/UploadTree.h"

namespace upload {

// With hidden partials: makes root.PartialFolder, as settings name it, an
// absolute path; root.Path must be resolved. Touches no file. Throws TError
// naming PartialFolder and its value when the folder is the root or holds it,
// or lies inside a system folder.
void ResolvePartialFolder(const TSettings& settings, TUploadRoot& root);

// With hidden: makes the staging folder (mode 0750) and checks that a file made
// there moves into the root with one rename. Throws TError naming
// PartialFolder and the call that failed.
void PreparePartialFolder(const TSettings& settings, const TUploadRoot& root);
// What PreparePartialFolder would say, creating nothing: the folder, or the
// nearest existing folder above it, is a folder on the root's file system.
void CheckPartialFolder(const TSettings& settings, const TUploadRoot& root);

// "90s", "30m", "12h", "7d", "3600" (seconds): a duration in seconds. Throws
// TError without naming a key.
std::int64_t ParseDuration(std::string_view text);

}  // namespace upload
