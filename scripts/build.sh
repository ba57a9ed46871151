#!/usr/bin/env bash
# Configures the build folder of a preset (CMakePresets.json names them all)
# and builds the given targets, or everything:
#   scripts/build.sh PRESET [TARGET...]
# The one place that decides how many compilers run at once: one per
# processor, or UPLOAD_JOBS when set.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=$1
shift
cmake --preset "$preset" >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build --preset "$preset" --parallel "${UPLOAD_JOBS:-$(nproc)}" "${targets[@]}"
