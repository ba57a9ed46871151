// One run of the upload hook's program, as the hook runner (HookRunner.h) and
// upload-serverd --rerun-failed-hooks both start it, and how a run ended
// (THookResult), in the words of the event log's warning and of the failures
// file (HookFailures.h).
//
// The program gets the command's arguments, then the upload's absolute host
// path as the last argument, and in its environment the caller's own without
// any UPLOAD_* value, then each variable of the job (HookJob.h). It is
// started with posix_spawn, never through a shell, in a process group of its
// own, with standard input from /dev/null and the signals a server blocks or
// ignores reset. Each line of its standard output (info) and error (warning)
// goes to the event log, prefixed with the program's path. A run longer than
// the time-out gets SIGTERM, and SIGKILL kHookKillDelay later; once killAt
// (steady clock, ns; 0: never) has passed it gets SIGKILL at once.
//
// Plain functions; any thread, each run on the thread that asks for it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "upload/base/EventLog.h"
#include "upload/report/HookJob.h"

namespace upload {

struct THookResult {
  enum class TKind {
    Ok,          // exit status 0
    Exit,        // a non-zero exit status
    NotStarted,  // the program could not start: Reason says why (told as exit 127)
    Signal,      // a signal ended it
    Timeout,     // it ran past its time-out, then a signal (Signal) or an exit (Status) ended it
    QueueFull,   // dropped: too many waited already (Reason: "10000 wait already")
    NotRun,      // dropped: a stop came first (Reason: "the server stopped")
  };
  TKind Kind = TKind::Ok;
  int Status = 0;  // Exit, Timeout ended by an exit; 127 for NotStarted
  int Signal = 0;  // Signal, Timeout ended by a signal
  std::string Reason;

  bool Succeeded() const { return Kind == TKind::Ok; }
  // Never started: QueueFull or NotRun.
  bool Dropped() const { return Kind == TKind::QueueFull || Kind == TKind::NotRun; }
};

inline constexpr std::chrono::seconds kHookKillDelay{5};

// The environment of a program the server starts: the server's own without
// any UPLOAD_* value, then own's NAME=VALUE entries.
std::vector<std::string> ProgramEnvironment(const std::vector<std::string>& own);

// Starts args[0] (looked up on PATH) with args and env, never through a
// shell, in a process group of its own, with standard input from /dev/null,
// standard output to out and standard error to err (-1: the server's own),
// and the signals a server blocks or ignores reset. 0 with pid set, or
// posix_spawn's error number. The hook and the check before an upload
// (UploadCheck.h) are started this way.
int SpawnProgram(const std::vector<std::string>& args, const std::vector<std::string>& env, int out,
                 int err, pid_t& pid);

// Runs the program command[0] with command's arguments and job.Path() last,
// and waits for it (and up to a second for a descendant that holds its output
// open). killedWhen ends the line of a kill at killAt: "when the server
// stopped".
THookResult RunHookProgram(const std::vector<std::string>& command, const THookJob& job,
                           std::chrono::seconds timeout, const std::atomic<std::int64_t>& killAt,
                           std::string_view killedWhen, TEventLog& events);

// The event log's line for a run that did not succeed, naming the program and
// the path: "hook P exited with status 3 for PATH", "hook P ended by signal 15
// for PATH", "hook P cannot start for PATH: REASON", "hook P dropped, 10000
// wait already: PATH", "hook P not run (the server stopped): PATH".
std::string DescribeHookFailure(std::string_view program, const THookResult& result,
                                std::string_view path);

}  // namespace upload
