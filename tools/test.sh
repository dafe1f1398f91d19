#!/usr/bin/env bash
# Builds the package into .venv (Python 3.13, dependencies from the package index) and runs the
# test suite and the stub check. The dependencies are installed first, then the package is built
# once: a compile error stops the run with the compiler's message.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/_python.sh
# The package's own dependency (tqdm) and its extras viz (Pillow) and dask, as pyproject.toml
# names them, so the command line, the pictures and the Dask example are tested too.
make_venv .venv "${BUILD_DEPS[@]}" "pytest>=8" "mypy>=1.10" "tqdm>=4.60" "Pillow>=10" \
  "dask[distributed]>=2024.1"
# iniVation's library is optional: the tests that need it are skipped where it cannot be had.
.venv/bin/python -m pip install -q "dv-processing>=2.0" >/dev/null 2>&1 ||
  echo "note: dv-processing could not be installed; the tests that need it are skipped" >&2
build_package .venv build/release
.venv/bin/python -m pytest -q "$@"
.venv/bin/python tools/stubtest.py
