#!/usr/bin/env bash
# The performance benchmark in one command: installs what it needs, builds the
# server, the client and the benchmark's programs in release mode, and runs
# the rounds (see bench/runner.py; arguments go to it, e.g. --rounds 3,
# --large-size 268435456, --quick). Prints the table to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh python3 vsftpd curl
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target upload-serverd upload-client \
  bench-sink bench-send bench-inflate bench-completion bench-swarm
exec /usr/bin/python3 bench/runner.py --build "$build" "$@"
