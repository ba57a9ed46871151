// The settings of partial uploads, turned from text into the upload root's
// fields and the expiry of the sweep:
//
//   PartialUploads = in-place (absent: the protocol's first way) or hidden
//   PartialFolder  = the staging folder of hidden; relative: from the upload
//                    root (default .partial inside it)
//   PartialExpiry  = 90s, 30m, 12h, 7d (a bare number: seconds); absent or 0:
//                    never; only with hidden
//
// Plain functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "upload/config/Settings.h"

namespace upload {

inline constexpr const char* kDefaultPartialFolder = ".partial";

// Sets root.Partials and, with hidden, root.PartialFolder (absolute); root.Path
// must be resolved. Touches no file. Throws TError naming the key and its
// value when one does not parse, or the folder is the root or holds it.
void ResolvePartials(const TSettings& settings, TUploadRoot& root);

// With hidden: makes the staging folder (mode 0750) and checks that a file made
// there moves into the root with one rename. Throws TError naming
// PartialFolder and the call that failed.
void PreparePartialFolder(const TSettings& settings, const TUploadRoot& root);
// What PreparePartialFolder would say, creating nothing: the folder, or the
// nearest existing folder above it, is on the root's file system.
void CheckPartialFolder(const TSettings& settings, const TUploadRoot& root);

// PartialExpiry in seconds, 0 for never. Throws TError naming the key and the
// value when it does not parse, and naming PartialUploads too when it is set
// without hidden.
std::int64_t ParsePartialExpiry(const TSettings& settings);

// "90s", "30m", "12h", "7d", "3600" (seconds): a duration in seconds. Throws
// TError without naming a key.
std::int64_t ParseDuration(std::string_view text);

}  // namespace upload
