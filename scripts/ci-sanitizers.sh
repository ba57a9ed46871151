#!/usr/bin/env bash
# CI stage: the tests under sanitizers.
#  1. AddressSanitizer + UndefinedBehaviorSanitizer (build/rel-asan): the core's
#     tests, the client's (with the TLS port of an in-process server), the
#     fuzz corpus replay, and the fault tests against an
#     upload-serverd built the same way, but for four that scripts/ci-faults.sh
#     runs in a plain build:
#     - DescriptorExhaustionTest: UBSan's vptr check reads memory through a
#       pipe, so in a process that has run out of descriptors it takes every
#       object for one with an invalid vptr (a report with "<memory cannot be
#       printed>"), and the server under test halts;
#     - HostileLoadTest: instrumented thread starts are slow enough that the
#       last of 2,500 connections wait in the listen queue for seconds, which
#       the test's bound on the 2 s silence cannot tell from a late close;
#     - StalledHandshakeTest: 400 handshakes held on instrumented threads took
#       longer than the server's 5 s stop to end, once, with the machine busy;
#     - LargeFileLoadTest: 40 GiB through instrumented copies takes minutes.
#  2. ThreadSanitizer (build/rel-tsan): the concurrency tests of the server
#     component (the TCP server's tests and the loopback tests of an in-process
#     server, the headless server's start and stop, the logs and the upload
#     hook shared by connection threads, the failures file appended to while a
#     re-run writes it anew) and the stop under load against an
#     upload-serverd built with it.
# Reports go to files under each build folder, so that those of a server
# process that a test started are seen too; any report fails the stage.
# No report is suppressed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

# Fails when a sanitizer wrote a report into the folder $1, and shows them.
check_reports() {
  if compgen -G "$1/*" >/dev/null; then
    echo "Sanitizer reports in $1:" >&2
    cat "$1"/* >&2
    exit 1
  fi
}

asan=build/rel-asan  # the preset "asan"
scripts/build.sh asan \
  upload_tests upload_client_tests upload_reliability_tests upload_fuzz_replay upload-serverd
rm -rf "$asan/reports" && mkdir -p "$asan/reports"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:log_path=$PWD/$asan/reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$PWD/$asan/reports/ubsan"
status=0
"$asan/tests/upload_tests" || status=1
"$asan/tests/client/upload_client_tests" || status=1
"$asan/fuzz/upload_fuzz_replay" fuzz/corpus || status=1
"$asan/tests/reliability/upload_reliability_tests" \
  --gtest_filter='-DescriptorExhaustionTest.*:HostileLoadTest.*:StalledHandshakeTest.*:LargeFileLoadTest.*' ||
  status=1
check_reports "$asan/reports"
[ "$status" -eq 0 ] || exit "$status"
unset ASAN_OPTIONS UBSAN_OPTIONS

tsan=build/rel-tsan  # the preset "tsan"
scripts/build.sh tsan upload_tests upload_reliability_tests upload-serverd
rm -rf "$tsan/reports" && mkdir -p "$tsan/reports"
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:log_path=$PWD/$tsan/reports/tsan"
"$tsan/tests/upload_tests" \
  --gtest_filter='TcpServerTest.*:SilentPeerTest.*:ChunkTransferTest.*:FilePlacementTest.*:ServerMainTest.*:EventLogTest.*:TransferLogTest.*:UploadReportTest.*:HookRunnerTest.*:HookFloodTest.*:HookFailuresTest.*:AppendFileTest.*:RerunCommandTest.*' ||
  status=1
"$tsan/tests/reliability/upload_reliability_tests" --gtest_filter='StopUnderLoadTest.*:RestartTest.*' ||
  status=1
check_reports "$tsan/reports"
exit "$status"
