#!/usr/bin/env bash
# CI stage: cuts the power under the real upload-serverd, again and again, on
# the power-cut file system (tests/powercut), and checks after each cut that
# everything the server acknowledged survived.
#
#   scripts/ci-powercut.sh [sync|none] [CUTS] [SECONDS] [SEED]
#
# sync (the default) runs the server with Durability=sync and must find
# nothing; none runs it with Durability=none and must find losses (the stage
# then fails with the list, which shows the harness sees them). CUTS defaults
# to 500, SECONDS (a bound on the loop) to 420; give more by hand for a longer
# run. The seed is printed; pass it back to repeat a run.
set -euo pipefail
cd "$(dirname "$0")/.."
durability=${1:-sync}
cuts=${2:-500}
seconds=${3:-420}
seed=${4:-}
case "$durability" in sync | none) ;; *)
  echo "usage: $0 [sync|none] [CUTS] [SECONDS] [SEED]" >&2
  exit 2
  ;;
esac

scripts/deps.sh libfuse3-dev fuse3
scripts/build.sh faults upload-serverd upload-powercut-run upload-powercut-fs
build=build/rel-faults/tests/powercut

work=$(mktemp -d "${TMPDIR:-/tmp}/upload-powercut.XXXXXX")
run_pid=""
cleanup() {
  # The run stops what it starts; this is for a run that was killed or hung.
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -KILL -- "-$run_pid" 2>/dev/null || kill -KILL "$run_pid" 2>/dev/null || true
  fi
  if mountpoint -q "$work/mount" 2>/dev/null || ! stat "$work/mount" >/dev/null 2>&1; then
    fusermount3 -u -z "$work/mount" 2>/dev/null || umount -l "$work/mount" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

args=(--work "$work" --durability "$durability" --cuts "$cuts" --seconds "$seconds")
[ -n "$seed" ] && args+=(--seed "$seed")
# Its own process group, so that the trap can end it with everything it
# started; the time bound is the loop's plus room for the start and the checks.
setsid timeout --kill-after=10 $((seconds + 120)) "$build/upload-powercut-run" "${args[@]}" &
run_pid=$!
status=0
wait "$run_pid" || status=$?
run_pid=""
if [ "$status" -ne 0 ] && [ -f "$work/serverd.log" ]; then
  echo "--- the last lines of upload-serverd's log ---"
  tail -n 20 "$work/serverd.log"
fi
exit "$status"
