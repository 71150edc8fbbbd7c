#!/usr/bin/env bash
# Builds kzNEBU and runs the example on a synthetic screen.
#
# On a fresh Debian 12 machine it first installs the Debian packages the build
# needs (as root, or through sudo), then makes the virtual environment .venv
# from Debian's python3, pip-installs the project into it and runs
# examples/screen_example.py. Arguments are passed on to the example.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"

section "Debian packages"
ensure_debian_packages "${BUILD_PACKAGES[@]}" "${PIP_PACKAGES[@]}"

section "Virtual environment ($ROOT/.venv)"
ensure_venv "$ROOT/.venv"
"$ROOT/.venv/bin/python" --version

section "Building and installing kzNEBU (pip install .)"
pip_install_project "$ROOT/.venv" "$ROOT"

section "Example: examples/screen_example.py"
"$ROOT/.venv/bin/python" "$ROOT/examples/screen_example.py" "$@"
