#!/usr/bin/env bash
# Builds Release with the benchmark programs in build/ and runs the benchmark:
# three standard screens through Python, each phase of a call beside its lower
# bound (the arithmetic floor of a sweep, the bare C-API loops of the Python
# boundary), then the long-key figure. Extra arguments go to
# bench/run_bench.py (e.g. --screens S,M, --no-long-key).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"
cd "$ROOT"

section "Debian packages"
ensure_debian_packages "${BUILD_PACKAGES[@]}" "${CXX_TEST_PACKAGES[@]}"

section "Release build with benchmarks (build/)"
configure_build "$ROOT/build" ON OFF
cmake --build "$ROOT/build" -j"$(nproc)" --target kzNEBU kzNEBU_timed kznebu_bounds kznebu_floor \
  kznebu_core_bench

section "Benchmark"
"$SYSTEM_PYTHON" "$ROOT/bench/run_bench.py" --build "$ROOT/build" "$@"
