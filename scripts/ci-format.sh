#!/usr/bin/env bash
# CI stage: every C++ file as the project's .clang-format lays it out, the
# core's includes in their layer order, and the Markdown pages' links whole.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh clang-format python3
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "ci-format: $(git ls-files '*.cpp' '*.h' | wc -l) files formatted as .clang-format says"
# The core's layers: no include points upward (the order is upload/LAYERS).
scripts/ci-layers.sh
# The Markdown pages: every relative link and #anchor resolves.
scripts/ci-links.py
