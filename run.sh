#!/usr/bin/env bash
# Builds the server and starts it: the operator window when there is a display
# and no arguments, the headless upload-serverd otherwise (with the arguments).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
scripts/build.sh release
if [ $# -eq 0 ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/release/console/upload-server ]; then
  exec build/release/console/upload-server
fi
exec build/release/upload-serverd "$@"
