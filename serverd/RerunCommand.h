// upload-serverd --rerun-failed-hooks [--since TIME]: runs the current
// UploadHook again for each line of UploadHookFailures (HookFailures.h), as
// the server runs it: the same arguments and UPLOAD_* variables as the first
// run, read from the line, the same time-out (UploadHookTimeout), up to
// UploadHookJobs at once, and this program's own environment in place of the
// server's. Run as root, it first becomes the user who owns the failures file,
// the user the server wrote it as, with that user's groups, HOME, USER,
// LOGNAME and SHELL, so that a hook never runs as root where the server ran it
// as its own user. It may run beside the running server.
//
// The lines whose hook now succeeds are dropped; every other line stays as it
// was: a run that fails again, a line older than --since, a line refused
// (ReadHookFailure: damaged, hand-made, written under another upload root),
// and a line left when a stop signal came. The file is written anew once, at
// the end, through TAppendRewrite (AppendFile.h): the lines the server
// appends meanwhile are kept after the others, and a server that appends
// while the new file moves in waits for the file's lock and then follows it.
// Its folder's lock keeps two re-runs from running at once.
//
// Each run's outcome, the hooks' output and each refusal ("FILE:LINE: why;
// not run") go to the event log on standard error; a summary ends on
// standard output. SIGINT or SIGTERM stops it as a server's stop does: no
// new hook starts, running ones get THookRunner::kStopGrace, then SIGKILL,
// and the file keeps every line that did not succeed. Main thread; the hooks
// run on worker threads of its own, joined before it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace upload {

struct TRerunOptions {
  std::string ConfigPath;
  std::optional<std::string> Root;    // overrides UploadRoot, as --root does
  std::optional<std::int64_t> Since;  // seconds since the epoch: older lines are kept, not run
};

// Exit 0 when every line run succeeded and none was refused (or there was
// none), 1 when a line stays for a hook that failed again, a refused line or a
// stop, or when it cannot run at all (no UploadHook or UploadHookFailures,
// settings that do not parse, a file that cannot be read or written).
int RerunFailedHooks(const TRerunOptions& options);

// --since: "12h", "7d", "90s", "3600" (that long before now), or a time as the
// failures file's lines give it ("2026-12-14", "2026-12-14T09:00",
// "2026-12-14 09:00:00+01:00"; without an offset, local time). Nothing when it
// is neither.
std::optional<std::int64_t> ParseSince(std::string_view text, std::int64_t now);

}  // namespace upload
