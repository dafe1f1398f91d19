#!/usr/bin/env bash
# Builds the package into .venv (Python 3.13, dependencies from the package index) and runs the
# test suite and the stub check. The dependencies are installed first, then the package is built
# once: a compile error stops the run with the compiler's message.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/_python.sh
# The package's dependencies and the extras test (with the peer libraries the tests compare
# against), viz and dask, as pyproject.toml names them, so the command line, the pictures, the
# Dask example and the peer round trips are tested too. The extra torch (several GB) is installed
# here only: the sanitizer and wheel environments skip the tests of the PyTorch dataset.
py=$(find_python)
reqs=$(project_requirements "$py" test viz dask torch)
mapfile -t reqs <<<"$reqs"
make_venv .venv "${BUILD_DEPS[@]}" "${reqs[@]}"
# iniVation's library (the extra inivation) is optional: the tests that need it are skipped
# where it cannot be had.
inivation=$(project_requirements "$py" inivation)
mapfile -t inivation <<<"$inivation"
.venv/bin/python -m pip install -q "${inivation[@]}" >/dev/null 2>&1 ||
  echo "note: dv-processing could not be installed; the tests that need it are skipped" >&2
build_package .venv build/release
.venv/bin/python -m pytest -q "$@"
.venv/bin/python tools/stubtest.py
