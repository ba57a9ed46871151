#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
scripts/build.sh test
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build/test --output-on-failure -j"${UPLOAD_JOBS:-$(nproc)}" --timeout 300
