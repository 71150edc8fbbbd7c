#!/usr/bin/env bash
# Builds kzNEBU and runs every test:
#   1. Release build in build/: the C++ tests (ctest) and the Python tests
#      (pytest on tests/python against build/python);
#   2. valgrind: representative calls against the Release module
#      (scripts/valgrind_check.sh);
#   3. ASan+UBSan build in build-asan/: the same C++ tests, and the Python
#      tests against the sanitized module (libasan and libubsan preloaded);
#   4. fuzzing: the reference-step fuzz target under libFuzzer with ASan and
#      UBSan for a bounded time (scripts/fuzz.sh, build-fuzz/);
#   5. packaging: `pip install --no-build-isolation .` into a fresh virtual
#      environment, an import check and the example against the installed
#      module.
# Installs the Debian packages it needs first (as root, or through sudo).
# Exits non-zero on the first failure.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"
cd "$ROOT"

JOBS=$(nproc)
CURRENT="setup"
begin() { CURRENT=$*; section "$*"; }

TMP_DIRS=()
finish() {
  local status=$?
  if [ ${#TMP_DIRS[@]} -gt 0 ]; then rm -rf "${TMP_DIRS[@]}"; fi
  if [ "$status" -ne 0 ]; then
    printf '\nFAILED (exit status %s) in section: %s\n' "$status" "$CURRENT" >&2
  fi
  exit "$status"
}
trap finish EXIT

python_tests_present() {
  [ -n "$(find "$ROOT/tests/python" \( -name 'test_*.py' -o -name '*_test.py' \) -print -quit 2>/dev/null)" ]
}

# run_pytest BUILD_DIR [env assignments...]: the Python tests against the
# module in BUILD_DIR/python.
run_pytest() {
  local build=$1
  shift
  if ! python_tests_present; then
    echo "No Python tests in tests/python: nothing to run."
    return 0
  fi
  env "$@" KZNEBU_BUILD_DIR="$build/python" PYTHONDONTWRITEBYTECODE=1 \
    "$SYSTEM_PYTHON" -m pytest -p no:cacheprovider -q "$ROOT/tests/python"
}

# check_exports SO: the module file exports PyInit_kzNEBU and nothing else.
check_exports() {
  local so=$1 exported
  exported=$(nm -D --defined-only "$so" | awk '{print $NF}' | sort -u)
  echo "Exported symbols of $(basename "$so"): $exported"
  if [ "$exported" != "PyInit_kzNEBU" ]; then
    echo "error: $so must export PyInit_kzNEBU alone" >&2
    return 1
  fi
}

module_in() {
  local so
  so=$(find "$1/python" -maxdepth 1 -name 'kzNEBU*.so' -print -quit 2>/dev/null)
  if [ -z "$so" ]; then
    echo "error: no kzNEBU*.so in $1/python" >&2
    return 1
  fi
  echo "$so"
}

begin "Debian packages"
ensure_debian_packages "${BUILD_PACKAGES[@]}" "${PIP_PACKAGES[@]}" "${CXX_TEST_PACKAGES[@]}" "${CHECK_PACKAGES[@]}"

# ---------------------------------------------------------------- Release
begin "Release build (build/)"
configure_build "$ROOT/build" ON OFF
cmake --build "$ROOT/build" -j"$JOBS"
RELEASE_MODULE=$(module_in "$ROOT/build")
check_exports "$RELEASE_MODULE"

begin "C++ tests (Release)"
ctest --test-dir "$ROOT/build" --output-on-failure --timeout 900 -j"$JOBS"

begin "Python tests (Release)"
run_pytest "$ROOT/build"

begin "valgrind (Release module)"
bash "$ROOT/scripts/valgrind_check.sh" "$ROOT/build/python"

# ---------------------------------------------------------------- ASan+UBSan
begin "ASan+UBSan build (build-asan/)"
configure_build "$ROOT/build-asan" OFF ON
cmake --build "$ROOT/build-asan" -j"$JOBS"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

begin "C++ tests (ASan+UBSan)"
ctest --test-dir "$ROOT/build-asan" --output-on-failure --timeout 1800 -j"$JOBS"

begin "Python tests (ASan+UBSan)"
LIBASAN=$(g++ -print-file-name=libasan.so)
LIBUBSAN=$(g++ -print-file-name=libubsan.so)
for lib in "$LIBASAN" "$LIBUBSAN"; do
  if [ ! -e "$lib" ]; then
    echo "error: sanitizer runtime $lib not found" >&2
    false
  fi
done
# The interpreter itself is not built with ASan and keeps memory to the end,
# so leak detection would only report the interpreter.
run_pytest "$ROOT/build-asan" LD_PRELOAD="$LIBASAN:$LIBUBSAN" ASAN_OPTIONS=detect_leaks=0

# ---------------------------------------------------------------- fuzzing
begin "Fuzzing the key lookups and the reference step (build-fuzz/)"
bash "$ROOT/scripts/fuzz.sh" 60 "$ROOT/build-fuzz"

# ---------------------------------------------------------------- packaging
begin "Packaging: pip install --no-build-isolation . into a fresh venv"
PKG_TMP=$(mktemp -d)
TMP_DIRS+=("$PKG_TMP")
"$SYSTEM_PYTHON" -m venv --system-site-packages "$PKG_TMP/venv"
pip_install_project "$PKG_TMP/venv" "$ROOT"
(
  cd "$PKG_TMP"
  "$PKG_TMP/venv/bin/python" - <<'PY'
import os, sys, sysconfig
import kzNEBU
site = sysconfig.get_paths()["platlib"]
where = os.path.realpath(kzNEBU.__file__)
assert where.startswith(os.path.realpath(site) + os.sep), f"kzNEBU imported from {where}, not from {site}"
assert kzNEBU.__all__ == ["start_inference"], kzNEBU.__all__
assert callable(kzNEBU.start_inference)
print(f"import kzNEBU: ok ({where})")
PY
)
echo "Example against the installed module:"
(cd "$PKG_TMP" && "$PKG_TMP/venv/bin/python" "$ROOT/examples/screen_example.py" >"$PKG_TMP/example.log" 2>&1) || {
  cat "$PKG_TMP/example.log"
  false
}
tail -n 8 "$PKG_TMP/example.log"

CURRENT="done"
section "All tests passed"
