#!/usr/bin/env bash
# Long fuzz runs: the differential fuzz test (tests/test_fuzz.py) against the sanitizer build, and
# the C++ kernel harness, for about N minutes in all, from a fresh random seed that is printed
# (OMBRIX_FUZZ_SEED=S replays one).
#   bash tools/fuzz.sh --minutes N
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=5
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    *) echo "usage: $0 --minutes N" >&2; exit 2 ;;
  esac
done
seed=${OMBRIX_FUZZ_SEED:-$(( $(date +%s) % 1000000 ))}
echo "fuzz: seed $seed, about $minutes minutes"
. tools/_sanitizer.sh
# Three quarters of the time for the differential test, the rest for the kernel harness.
OMBRIX_FUZZ_SEED=$seed OMBRIX_FUZZ_SECONDS=$((minutes * 45)) \
  .venv-asan/bin/python -m pytest -q -p no:cacheprovider tests/test_fuzz.py
unset LD_PRELOAD PYTHONMALLOC
harness_seeds=$(( (minutes * 15 + 4) / 5 ))  # about 5 s a seed for both builds
OMBRIX_HARNESS_SEED=$seed CXX="$cxx" bash tools/kernel_harness.sh --seeds "$harness_seeds" --iterations 100
