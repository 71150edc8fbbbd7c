# shellcheck shell=bash
# Shared helpers of scripts/run_example.sh, scripts/test.sh and
# scripts/bench.sh (sourced).

# The interpreter that builds and tests: Debian's own, whatever python3 comes
# first on PATH.
SYSTEM_PYTHON=/usr/bin/python3

# The Debian packages of each purpose, beyond the essential ones of a minimal
# Debian 12 (bash, coreutils, dpkg, apt, findutils, grep, sed, mawk).
# The CMake build of the module and the core library.
BUILD_PACKAGES=(g++ cmake make libtbb-dev libabsl-dev python3 python3-dev)
# pip install . into a virtual environment of Debian's python3.
PIP_PACKAGES=(python3-venv python3-pip python3-setuptools python3-wheel)
# The C++ tests, which a build in build/ configures.
CXX_TEST_PACKAGES=(libgtest-dev)
# The rest of scripts/test.sh: pytest and hypothesis; nm (binutils) for the
# export check; libasan.so and libubsan.so for g++ -print-file-name
# (libgcc-12-dev); valgrind; clang++ with libFuzzer (clang, libclang-rt-14-dev).
CHECK_PACKAGES=(python3-pytest python3-hypothesis binutils libgcc-12-dev valgrind clang libclang-rt-14-dev)

section() {
  printf '\n==== %s ====\n' "$*"
}

# configure_build DIR BENCH SANITIZE: a Release build of the module and the
# C++ tests in DIR, with the benchmark targets and the sanitizers ON or OFF.
configure_build() {
  cmake -S "$ROOT" -B "$1" -DCMAKE_BUILD_TYPE=Release -DKZNEBU_MODULE=ON -DKZNEBU_TESTS=ON \
    -DKZNEBU_BENCH="$2" -DKZNEBU_SANITIZE="$3" -DKZNEBU_FUZZ=OFF -DPython3_EXECUTABLE="$SYSTEM_PYTHON"
}

# ensure_debian_packages PKG...: installs the packages that dpkg does not
# report as installed; does nothing (and needs no network) when all are.
ensure_debian_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "Debian packages: all ${#} present."
    return 0
  fi
  echo "Debian packages to install: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "error: not root and sudo is not available; install as root: apt-get install -y ${missing[*]}" >&2
      return 1
    fi
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# ensure_venv DIR: a virtual environment of Debian's python3 that also sees
# Debian's site packages (setuptools, wheel, pytest, hypothesis). An existing
# DIR made by another interpreter, or without system site packages, is made
# again.
ensure_venv() {
  local dir=$1
  if [ -x "$dir/bin/python" ] && [ -f "$dir/pyvenv.cfg" ] \
     && grep -Eq '^home *= */usr/bin$' "$dir/pyvenv.cfg" \
     && grep -Eq '^include-system-site-packages *= *true$' "$dir/pyvenv.cfg" \
     && "$dir/bin/python" -c 'import setuptools, wheel' >/dev/null 2>&1; then
    return 0
  fi
  rm -rf "$dir"
  echo "Creating virtual environment $dir"
  "$SYSTEM_PYTHON" -m venv --system-site-packages "$dir"
}

# pip_install_project VENV ROOT: builds the module with CMake through setup.py
# and installs it into VENV, offline.
pip_install_project() {
  local venv=$1 root=$2
  CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
    "$venv/bin/python" -m pip install --no-build-isolation --no-index \
      --disable-pip-version-check --no-warn-script-location "$root"
}
