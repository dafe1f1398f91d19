#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into .venv-asan and runs
# the test suite under them. The interpreter is not instrumented, so the ASan runtime is preloaded;
# leak detection is off (the interpreter keeps memory until exit) and every UBSan report aborts.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/_python.sh
make_venv .venv-asan "pytest>=8" "numpy>=2" "meson-python>=0.16" "meson>=1.4" ninja
.venv-asan/bin/python -m pip install -q --no-build-isolation --force-reinstall --no-deps \
  -Cbuild-dir=build/asan \
  -Csetup-args=-Db_sanitize=address,undefined -Csetup-args=-Db_lundef=false \
  -Csetup-args=-Dbuildtype=debug .
asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
LD_PRELOAD="$asan:$ubsan" PYTHONMALLOC=malloc \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  .venv-asan/bin/python -m pytest -q -p no:cacheprovider "$@"
