#!/usr/bin/env bash
# Builds the fuzz target fuzz/reference_step_fuzz.cpp (CMake option
# KZNEBU_FUZZ) and runs it for a bounded time.
#
#   scripts/fuzz.sh [SECONDS] [BUILD_DIR]
#
# SECONDS: how long to fuzz (default 60). BUILD_DIR: the CMake build folder,
# where the binary and the corpus go (default build-fuzz/). The build uses
# clang++ where it is installed, else g++. Where the compiler links libFuzzer
# (Debian: clang, libclang-rt-14-dev) the target and the core library are
# built with -fsanitize=fuzzer,address,undefined and run under libFuzzer,
# leak detection on; otherwise with -fsanitize=address,undefined into a plain
# driver that feeds random inputs. Any crash, leak or sanitizer report fails
# the script.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SECONDS_TO_RUN=${1:-60}
OUT=${2:-$ROOT/build-fuzz}
mkdir -p "$OUT/corpus"

CXX_FOR_FUZZ=$(command -v clang++ || command -v g++)
cmake -S "$ROOT" -B "$OUT" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$CXX_FOR_FUZZ" \
  -DKZNEBU_FUZZ=ON -DKZNEBU_MODULE=OFF -DKZNEBU_TESTS=OFF -DKZNEBU_BENCH=OFF -DKZNEBU_SANITIZE=OFF
cmake --build "$OUT" -j"$(nproc)" --target kznebu_reference_step_fuzz
ENGINE=$(sed -n 's/^KZNEBU_FUZZ_ENGINE:INTERNAL=//p' "$OUT/CMakeCache.txt")

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if [ "$ENGINE" = libFuzzer ]; then
  echo "Fuzzing with libFuzzer for $SECONDS_TO_RUN s (corpus $OUT/corpus, log $OUT/fuzz.log)"
  # A finding stops the run; the input that caused it is left in $OUT as
  # crash-*, leak-* or timeout-*, and the log's end shows the report.
  if ! ASAN_OPTIONS=detect_leaks=1 \
      "$OUT/fuzz/reference_step_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=1024 -timeout=20 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$OUT/" "$OUT/corpus" >"$OUT/fuzz.log" 2>&1; then
    tail -n 80 "$OUT/fuzz.log" >&2
    echo "error: the fuzz target found a problem (see $OUT/fuzz.log)" >&2
    exit 1
  fi
  grep -E '^(Done|stat::)|INITED|DONE' "$OUT/fuzz.log" || true
else
  echo "libFuzzer not available with $CXX_FOR_FUZZ: random inputs for $SECONDS_TO_RUN s"
  if ! ASAN_OPTIONS=detect_leaks=1 "$OUT/fuzz/reference_step_random" "$SECONDS_TO_RUN"; then
    echo "error: the fuzz target found a problem (report above)" >&2
    exit 1
  fi
fi
