#!/usr/bin/env bash
# Builds the fuzz target fuzz/reference_step_fuzz.cpp and runs it for a
# bounded time.
#
#   scripts/fuzz.sh [SECONDS] [BUILD_DIR]
#
# SECONDS: how long to fuzz (default 60). BUILD_DIR: where the binary and
# the corpus go (default build-fuzz/). With clang++ and its libFuzzer
# runtime (Debian: clang, libclang-rt-14-dev) the target and the core
# sources are compiled with -fsanitize=fuzzer,address,undefined and run
# under libFuzzer, leak detection on; otherwise with g++ and
# -fsanitize=address,undefined into a plain driver that feeds random
# inputs. Any crash, leak or sanitizer report fails the script.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SECONDS_TO_RUN=${1:-60}
OUT=${2:-$ROOT/build-fuzz}
mkdir -p "$OUT/obj" "$OUT/corpus"

SOURCES=("$ROOT"/src/platform/*.cpp "$ROOT/src/CAVI.cpp" "$ROOT"/src/CAVI/*.cpp)
LIBS=$(pkg-config --libs absl_flat_hash_map absl_hash tbb)
FLAGS=(-std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -Wall -Wextra -Wpedantic
       -I"$ROOT/src" -pthread)

has_libfuzzer() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local probe="$OUT/obj/probe"
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe.cpp"
  clang++ -fsanitize=fuzzer "$probe.cpp" -o "$probe" >/dev/null 2>&1
}

# compile CXX SANITIZE_FLAGS...: the core sources into objects, one by one
# and in parallel, rebuilt only when a source or header is newer.
compile_core() {
  local cxx=$1
  shift
  local src obj pids=() newest_header
  newest_header=$(find "$ROOT/src" -name '*.hpp' -newer "$OUT/obj/.stamp-$cxx" 2>/dev/null | head -n 1 || true)
  OBJECTS=()
  for src in "${SOURCES[@]}"; do
    obj="$OUT/obj/$cxx-$(echo "${src#"$ROOT"/}" | tr '/' '_').o"
    OBJECTS+=("$obj")
    if [ ! -e "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$newest_header" ] || [ ! -e "$OUT/obj/.stamp-$cxx" ]; then
      "$cxx" "${FLAGS[@]}" "$@" -c "$src" -o "$obj" &
      pids+=($!)
    fi
  done
  local pid
  for pid in "${pids[@]}"; do wait "$pid"; done
  touch "$OUT/obj/.stamp-$cxx"
}

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if has_libfuzzer; then
  SAN=(-fsanitize=address,undefined -fno-sanitize-recover=all)
  compile_core clang++ "${SAN[@]}" -fsanitize=fuzzer-no-link
  clang++ "${FLAGS[@]}" "${SAN[@]}" -fsanitize=fuzzer "$ROOT/fuzz/reference_step_fuzz.cpp" "${OBJECTS[@]}" \
    $LIBS -o "$OUT/reference_step_fuzz"
  echo "Fuzzing with libFuzzer for $SECONDS_TO_RUN s (corpus $OUT/corpus, log $OUT/fuzz.log)"
  # A finding stops the run; the input that caused it is left in $OUT as
  # crash-*, leak-* or timeout-*, and the log's end shows the report.
  if ! ASAN_OPTIONS=detect_leaks=1 \
      "$OUT/reference_step_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=1024 -timeout=20 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$OUT/" "$OUT/corpus" >"$OUT/fuzz.log" 2>&1; then
    tail -n 80 "$OUT/fuzz.log" >&2
    echo "error: the fuzz target found a problem (see $OUT/fuzz.log)" >&2
    exit 1
  fi
  grep -E '^(Done|stat::)|INITED|DONE' "$OUT/fuzz.log" || true
else
  echo "clang++ with libFuzzer not available: a random driver built with g++"
  SAN=(-fsanitize=address,undefined -fno-sanitize-recover=all)
  compile_core g++ "${SAN[@]}"
  g++ "${FLAGS[@]}" "${SAN[@]}" -DKZ_FUZZ_RANDOM_DRIVER "$ROOT/fuzz/reference_step_fuzz.cpp" "${OBJECTS[@]}" \
    $LIBS -o "$OUT/reference_step_random"
  ASAN_OPTIONS=detect_leaks=1 "$OUT/reference_step_random" "$SECONDS_TO_RUN"
fi
