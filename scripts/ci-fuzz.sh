#!/usr/bin/env bash
# CI stage: fuzzes the connection processor with libFuzzer for FUZZ_SECONDS
# (60 by default), starting from the seed corpus in fuzz/corpus, then the
# PROXY header parser for PROXY_FUZZ_SECONDS (20 by default) from
# fuzz/proxy-corpus. The harness
# and the core are built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (build/rel-fuzz). New inputs go to
# build/rel-fuzz/corpus, never into the repository; an input that fails is
# written to build/rel-fuzz/artifacts and fails the stage. Replay it with
#   build/rel-fuzz/fuzz/upload_fuzzer FILE   (or upload_fuzz_replay FILE)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh clang libclang-rt-14-dev
folder=build/rel-fuzz  # the preset "fuzz"
scripts/build.sh fuzz upload_fuzzer proxy_header_fuzzer
mkdir -p "$folder/corpus" "$folder/proxy-corpus" "$folder/artifacts"
# The upload roots of the harness live in memory where that is possible.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$folder/fuzz/upload_fuzzer" \
  -max_total_time="${FUZZ_SECONDS:-60}" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$folder/artifacts/" -print_final_stats=1 \
  "$folder/corpus" fuzz/corpus
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$folder/fuzz/proxy_header_fuzzer" \
  -max_total_time="${PROXY_FUZZ_SECONDS:-20}" -max_len=4200 -timeout=10 \
  -artifact_prefix="$folder/artifacts/" -print_final_stats=1 \
  "$folder/proxy-corpus" fuzz/proxy-corpus
