"""Benchmark of ombrix.io.pixpack against its whole-array NumPy formulation.

    python bench/bench_pixpack.py [--frames 1000] [--repeat 7]

Prints one table: operation, input size, NumPy formulation and native times (median of the
runs, all in this process), their ratio, the native rate of packed input in GB/s, and for the
multi-frame runs the ratio of the native rate to `numpy.copy` of the same bytes (our stand-in
for memory bandwidth). A second table gives the peak memory of each call beyond its result, as
the system reports it (resident high-water mark on Linux, else NumPy's tracemalloc figures).
"""

import argparse
import gc
import os
import sys
import tracemalloc

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import _ref_pixpack as ref  # noqa: E402
from _timing import median_time

from ombrix.io import pixpack  # noqa: E402

WIDTH, HEIGHT = 1280, 720
FRAME_BYTES = WIDTH * HEIGHT // 4


def _status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    return None


def peak_extra(fn):
    """Peak memory during fn() beyond what it returns, in bytes, two ways: resident memory,
    where the system reports its high-water mark and lets it be reset (Linux; None elsewhere,
    and blind to small calls served from memory the process already holds), and the bytes that
    NumPy reports to tracemalloc. They differ where an array is allocated larger than it is
    filled and then cut: untouched pages are never resident, but tracemalloc counts them, and
    counts both sizes while NumPy resizes an array in place."""
    resident = None
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the resident high-water mark
        before = _status("VmRSS")
        result = fn()
        resident = max(_status("VmHWM") - before - result.nbytes, 0)
        del result
    except (OSError, TypeError):
        pass
    gc.collect()
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    result = fn()
    traced = tracemalloc.get_traced_memory()[1] - base - result.nbytes
    tracemalloc.stop()
    return resident, traced, result.nbytes


def check_same(native, numpy_result, what):
    if native.dtype != numpy_result.dtype or not np.array_equal(native, numpy_result):
        raise SystemExit(f"{what}: native result differs from the NumPy formulation")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--numpy-repeat", type=int, default=3)
    args = parser.parse_args()

    rng = np.random.default_rng(20240611)
    rows = []
    memory = []

    for activity in (0.01, 0.10):
        data = ref.random_frames(rng, args.frames * FRAME_BYTES, activity)
        size = f"{args.frames} x {WIDTH}x{HEIGHT} ({len(data) / 1e6:.0f} MB)"

        def native(data=data):
            return pixpack.unpack_frames(data, WIDTH, HEIGHT, 1000, 0)

        def numpy_formulation(data=data):
            return ref.unpack_frames(data, WIDTH, HEIGHT, 1000, 0)

        view = np.frombuffer(data, dtype=np.uint8)
        check_same(native(), numpy_formulation(), f"unpack_frames at {activity:.0%}")
        t_native = median_time(native, args.repeat)
        t_numpy = median_time(numpy_formulation, args.numpy_repeat)
        t_copy = median_time(view.copy, args.repeat)
        rows.append((f"unpack_frames {activity:.0%} active", size, t_numpy, t_native,
                     len(data), t_copy))
        memory.append((f"unpack_frames {activity:.0%} active", len(data),
                       peak_extra(native), peak_extra(numpy_formulation)))
        del data, view

    frame = ref.random_frames(rng, FRAME_BYTES, 0.05)

    def native_one():
        return pixpack.unpack_frame(frame, WIDTH, HEIGHT, 123)

    def numpy_one():
        return ref.unpack_frame(frame, WIDTH, HEIGHT, 123)

    check_same(native_one(), numpy_one(), "unpack_frame at 5%")
    t_native = median_time(native_one, args.repeat * 10)
    t_numpy = median_time(numpy_one, args.repeat * 10)
    rows.append(("unpack_frame 5% active", f"1 x {WIDTH}x{HEIGHT}", t_numpy, t_native,
                 len(frame), None))
    memory.append(("unpack_frame 5% active", len(frame), peak_extra(native_one),
                   peak_extra(numpy_one)))

    print(f"{'operation':<26} {'size':<28} {'numpy ms':>10} {'native ms':>10} {'ratio':>7}"
          f" {'GB/s':>6} {'copy ms':>8} {'rate/copy':>9}")
    for name, size, t_numpy, t_native, n_bytes, t_copy in rows:
        copy_ms = f"{t_copy * 1e3:8.1f}" if t_copy else f"{'':8}"
        rate = f"{t_copy / t_native:9.2f}" if t_copy else f"{'':9}"
        print(f"{name:<26} {size:<28} {t_numpy * 1e3:10.1f} {t_native * 1e3:10.2f}"
              f" {t_numpy / t_native:6.1f}x {n_bytes / t_native / 1e9:6.2f} {copy_ms} {rate}")
    print()
    def mb(n):
        return f"{n / 1e6:9.1f}" if n is not None else f"{'n/a':>9}"

    print(f"{'peak beyond the result':<26} {'input MB':>9} {'result MB':>10} {'native res':>10}"
          f" {'traced':>9} {'numpy res':>10} {'traced':>9}   (MB)")
    for name, n_bytes, native, numpy_ in memory:
        print(f"{name:<26} {n_bytes / 1e6:9.1f} {native[2] / 1e6:10.1f} {mb(native[0]):>10}"
              f" {mb(native[1])} {mb(numpy_[0]):>10} {mb(numpy_[1])}")

if __name__ == "__main__":
    main()
