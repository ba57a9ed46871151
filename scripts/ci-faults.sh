#!/usr/bin/env bash
# CI stage: every fault test against the real upload-serverd, the slow ones
# included (thousands of idle and trickling connections, running out of
# descriptors, the rates held over 10 s), in a plain build (build/rel-faults)
# so that the times the tests look at are the server's own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh faults upload_reliability_tests upload_tests upload-serverd
build/rel-faults/tests/reliability/upload_reliability_tests
# The rates held over 10 s rather than the suite's 4.
UPLOAD_PACE_SECONDS=10 build/rel-faults/tests/upload_tests --gtest_filter='PacedUploadTest.*'

