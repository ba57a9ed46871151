// ClientQuota's value and the lines of ClientQuotaFile turned into each
// client's limits (guard/ClientPolicy.h). The grammar of both:
//
//   LIMITS := ITEM [, ITEM]...
//   ITEM   := SIZE                bytes its folder may hold (K, M, G, T: powers of 1024)
//           | COUNT files         files its folder may hold
//           | rate SIZE           bytes per second over all its connections (the file only)
//           | unlimited           no quota and no file limit (the file only)
//   LINE   := NAME LIMITS [# comment]  |  # comment  |  (blank)
//
// NAME is a client folder's name (IsClientFolderName: ASCII letters, digits
// and ". _ - @ +", up to 255 bytes) or "anonymous"; a name given twice, a
// control byte, an unknown word or a line over kMaxQuotaLine bytes is an
// error that names the file and the line. Words are matched with ASCII case
// ignored; names as they are. Plain functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "upload/guard/ClientPolicy.h"

namespace upload {

inline constexpr std::size_t kMaxQuotaLine = 4096;
// A larger file is refused rather than read: a line a client takes a few
// dozen bytes, so this holds some 100,000 clients.
inline constexpr std::size_t kMaxQuotaFile = 16u << 20;

// What ClientQuota or AnonymousLimits and ClientQuotaFile set, before the
// file is read.
struct TQuotaSettings {
  TClientPolicy Defaults;  // ClientQuota's (no rate)
  std::string File;        // ClientQuotaFile, absolute; empty: none
  bool AnonymousLimited = true;
  bool operator==(const TQuotaSettings&) const = default;
};

// LIMITS; fileLine: rate and unlimited are allowed. Throws TError (naming no
// key) when it does not parse; an empty text sets nothing.
TClientPolicy ParseClientLimits(std::string_view text, bool fileLine);

// The lines of a quota file's text; path names it in the errors
// ("PATH:LINE: REASON").
TClientPolicies::TLines ParseQuotaLines(std::string_view text, const std::string& path);

// The policies of settings: its file read (ReadRegularFile, at most
// kMaxQuotaFile) and parsed. Throws TError saying what is wrong, with the
// file and the line.
TClientPolicies LoadClientPolicies(const TQuotaSettings& settings);

}  // namespace upload
