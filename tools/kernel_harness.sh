#!/usr/bin/env bash
# The C++ kernel harness (tests/kernels): built twice under AddressSanitizer and UBSan, with the
# SIMD kernels and with OMBRIX_KERNELS_SCALAR (the path of every non-x86 user), each run on the
# same seeds, the SIMD build a second time with OMBRIX_KERNELS_NO_AVX2 (its SSE2 passes alone);
# every run must pass its own checks and print the same digest.
#   bash tools/kernel_harness.sh [--seeds N] [--iterations N]
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${CXX:-c++}
seeds=2
iterations=100
while [ $# -gt 0 ]; do
  case $1 in
    --seeds) seeds=$2; shift 2 ;;
    --iterations) iterations=$2; shift 2 ;;
    *) echo "usage: $0 [--seeds N] [--iterations N]" >&2; exit 2 ;;
  esac
done
out=build/kernel-harness-${OMBRIX_HARNESS_DIR:-run}
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -Wall -Wextra -Werror -fsanitize=address,undefined -fno-sanitize-recover=all
       -fno-omit-frame-pointer -pthread -Isrc/ombrix/io -Itests/kernels)
sources=(tests/kernels/harness_main.cpp tests/kernels/harness_evt.cpp tests/kernels/harness_unpack.cpp tests/kernels/harness_raw.cpp tests/kernels/harness_csv.cpp
         tests/kernels/harness_dat.cpp tests/kernels/harness_aedat.cpp tests/kernels/harness_index.cpp tests/kernels/harness_sink.cpp
         tests/kernels/harness_h5filters.cpp tests/kernels/harness_es.cpp)
$cxx "${flags[@]}" "${sources[@]}" -o "$out/simd" &
simd=$!
$cxx "${flags[@]}" -DOMBRIX_KERNELS_SCALAR "${sources[@]}" -o "$out/scalar"
wait "$simd"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
base=${OMBRIX_HARNESS_SEED:-$(date +%s)}
for ((s = 0; s < seeds; s++)); do
  seed=$((base + s))
  a=$("$out/simd" --seed "$seed" --iterations "$iterations")
  b=$("$out/scalar" --seed "$seed" --iterations "$iterations")
  c=$(OMBRIX_KERNELS_NO_AVX2=1 "$out/simd" --seed "$seed" --iterations "$iterations")
  if [ "$a" != "$b" ] || [ "$a" != "$c" ]; then
    echo "kernel harness: the SIMD and scalar kernels differ: simd '$a', scalar '$b', SSE2 only '$c'" >&2
    exit 1
  fi
  echo "kernel harness: $a (SIMD, SSE2 only and scalar agree)"
done
