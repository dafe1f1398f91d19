#!/usr/bin/env bash
# Builds the package into .venv (Python 3.13, dependencies from the package index) and runs the
# test suite and the stub check.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/_python.sh
make_venv .venv ".[test,viz,dask,inivation]" || make_venv .venv ".[test,viz,dask]"
.venv/bin/python -m pytest -q "$@"
.venv/bin/python tools/stubtest.py
