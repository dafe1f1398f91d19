#!/usr/bin/env bash
# Builds the package into .venv (Python 3.13, dependencies from the package index) and runs the
# demo of the typical road on synthetic data, which saves a picture of a synthetic recording.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/_python.sh
# The package's dependency (tqdm) and the viz extra (Pillow), for the picture.
make_venv .venv "${BUILD_DEPS[@]}" "tqdm>=4.60" "Pillow>=10"
build_package .venv build/release
.venv/bin/python examples/demo.py
