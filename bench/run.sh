#!/usr/bin/env bash
# The performance benchmark in one command: installs what it needs, builds the
# server, the client and the benchmark's programs in release mode, and runs
# the rounds (see bench/runner.py; arguments go to it, e.g. --rounds 3,
# --large-size 268435456, --quick, --links only). Prints the table to standard output, and
# everything else (installs, the build, progress) to standard error.
# --baseline REF also builds upload-serverd from the commit REF (in
# build/bench-baseline) and measures it beside the server under test, in the
# same rounds: what a change gained, side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh >&2  # the benchmark's packages among the others
build=build/bench  # the preset "bench"
scripts/build.sh bench upload-serverd upload-client \
  bench-sink bench-send bench-inflate bench-completion bench-swarm bench-relay bench-syncfiles >&2
arguments=()
baseline=
while [ $# -gt 0 ]; do
  case "$1" in
    --baseline) baseline=${2:?--baseline needs a commit}; shift 2 ;;
    *) arguments+=("$1"); shift ;;
  esac
done
if [ -n "$baseline" ]; then
  source_tree=build/bench-baseline
  rm -rf "$source_tree"
  mkdir -p "$source_tree"
  git archive "$(git rev-parse --verify "$baseline^{commit}")" | tar -x -C "$source_tree"
  "$source_tree/scripts/build.sh" bench upload-serverd >&2
  arguments+=(--baseline-build "$source_tree/$build")
fi
exec /usr/bin/python3 bench/runner.py --build "$build" "${arguments[@]}"
