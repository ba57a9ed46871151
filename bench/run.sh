#!/usr/bin/env bash
# The performance benchmark in one command: installs what it needs, builds the
# server, the client and the benchmark's programs in release mode, and runs
# the rounds (see bench/runner.py; arguments go to it, e.g. --rounds 3,
# --large-size 268435456, --quick, --links only). Prints the table to standard output, and
# everything else (installs, the build, progress) to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh python3 vsftpd curl openssl >&2
build=build/bench  # the preset "bench"
scripts/build.sh bench upload-serverd upload-client \
  bench-sink bench-send bench-inflate bench-completion bench-swarm bench-relay >&2
exec /usr/bin/python3 bench/runner.py --build "$build" "$@"
