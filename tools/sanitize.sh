#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into .venv-asan and runs
# the test suite under them, the fuzz test with a longer budget, then the C++ kernel harness. The
# interpreter is not instrumented, so the sanitizer runtime of the compiler that builds the
# package is preloaded; leak detection is off (the interpreter keeps memory until exit) and every
# UBSan report aborts.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/_sanitizer.sh
OMBRIX_FUZZ_SECONDS=${OMBRIX_FUZZ_SECONDS:-45} .venv-asan/bin/python -m pytest -q -p no:cacheprovider "$@"
unset LD_PRELOAD PYTHONMALLOC
CXX="$cxx" bash tools/kernel_harness.sh
