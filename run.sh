#!/usr/bin/env bash
# Builds the server and starts it: the operator window when there is a display
# and no arguments, the headless upload-serverd otherwise (with the arguments).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DUPLOAD_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)"
if [ $# -eq 0 ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/release/console/upload-server ]; then
  exec build/release/console/upload-server
fi
exec build/release/upload-serverd "$@"
