#!/usr/bin/env bash
# CI stage: the power-cut run both ways. With Durability=sync (the default)
# 500 cuts must find nothing; then a short run with Durability=none must find
# losses, which shows that the harness still sees what it exists to see.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ci-powercut.sh sync 500 420
if scripts/ci-powercut.sh none 20 120 >"${TMPDIR:-/tmp}/ci-powercut-none.log" 2>&1; then
  echo "ci-powercut: with Durability=none the run found no loss: the harness sees nothing" >&2
  tail -n 20 "${TMPDIR:-/tmp}/ci-powercut-none.log" >&2
  exit 1
fi
grep -m1 "^FOUND" "${TMPDIR:-/tmp}/ci-powercut-none.log" | sed 's/^/ci-powercut: with Durability=none, as it must: /'
rm -f "${TMPDIR:-/tmp}/ci-powercut-none.log"
