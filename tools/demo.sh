#!/usr/bin/env bash
# Builds the package into .venv (Python 3.13, dependencies from the package index) and runs the
# demo of the typical road on synthetic data.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/_python.sh
make_venv .venv "${BUILD_DEPS[@]}"
build_package .venv build/release
.venv/bin/python examples/demo.py
