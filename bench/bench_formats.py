"""Benchmark of ombrix.io.formats: the NumPy formulation against the native functions.

Run with the built package importable:  python bench/bench_formats.py [--repeat N] [--scale S]

For each operation it prints the median time of the NumPy formulation and of the native
function on the same input, their ratio against the target ratio, the time of copying the
input's bytes with numpy.copy (a stand-in for memory bandwidth), and the peak of memory
allocated during one call (tracemalloc; NumPy reports its array buffers to it) next to the
size of the result. Every native result is checked equal to the NumPy one before timing.
"""

import argparse
import os
import pathlib
import sys
import tracemalloc

# NumPy's BLAS threads spin after start-up and take cores from the timed work; nothing here
# uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from _ref_formats import (  # noqa: E402
    ref_decode_evt2,
    ref_decode_evt3,
    ref_events_to_frames,
    ref_events_to_raster,
)
from _timing import median_time

from ombrix.io import formats  # noqa: E402
from ombrix.io.streaming import EVENT_DTYPE, generate_random_events  # noqa: E402


def evt2_words(n, rng):
    """n EVT2 words, half of them type 0 (TD), the rest of random other types."""
    words = rng.integers(0, 1 << 32, size=n, dtype=np.uint64).astype(np.uint32)
    td = rng.random(n) < 0.5
    words[td] &= 0x0FFFFFFF
    words[~td] = (words[~td] & 0x0FFFFFFF) | (
        rng.integers(1, 16, size=int((~td).sum()), dtype=np.uint32) << 28
    )
    return words.astype("<u4").tobytes()


def evt3_words(n, rng):
    """n EVT3 words of a camera-like mix: CD words in runs after y words, time-low and other
    kinds in between, and a time-high word every 300 words."""
    kinds = rng.choice(
        np.array([0, 1, 10, 6, 3, 5, 8, 12], dtype=np.uint16),
        size=n,
        p=[0.35, 0.35, 0.12, 0.1, 0.02, 0.02, 0.02, 0.02],
    )
    kinds[::300] = 2
    payload = rng.integers(0, 4096, size=n, dtype=np.uint16)
    payload[::300] = np.arange(len(payload[::300]), dtype=np.uint16) & 4095
    return ((kinds << 12) | payload).astype("<u2").tobytes()


def peak_bytes(fn):
    """Peak memory allocated during one call, above what was allocated before it."""
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        result = fn()
        peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    return peak, result


def same(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every size")
    parser.add_argument("--only", default="", help="run only operations whose name has this text")
    args = parser.parse_args(argv)
    rng = np.random.default_rng(12345)
    n = int(10_000_000 * args.scale)

    evt2 = evt2_words(n, rng)
    evt3 = evt3_words(n, rng)
    np.random.seed(12345)
    events = generate_random_events(n, (1280, 720), 10_000_000)  # sorted by time

    cases = [
        ("decode_evt2", f"{n} words", evt2, 8,
         lambda: ref_decode_evt2(evt2, EVENT_DTYPE), lambda: formats.decode_evt2(evt2)),
        ("decode_evt3", f"{n} words", evt3, 20,
         lambda: ref_decode_evt3(evt3, EVENT_DTYPE), lambda: formats.decode_evt3(evt3)),
        ("events_to_frames acc", f"{n} ev 1280x720x10", events, 10,
         lambda: ref_events_to_frames(events, (1280, 720), 10, True),
         lambda: formats.events_to_frames(events, (1280, 720), 10, True)),
        ("events_to_frames bin", f"{n} ev 1280x720x10", events, 10,
         lambda: ref_events_to_frames(events, (1280, 720), 10, False),
         lambda: formats.events_to_frames(events, (1280, 720), 10, False)),
        ("events_to_raster", f"{n} ev 4096x100", events, 10,
         lambda: ref_events_to_raster(events, 4096, 100),
         lambda: formats.events_to_raster(events, 4096, 100)),
    ]

    header = (f"{'operation':<22}{'size':<20}{'numpy ms':>10}{'native ms':>11}{'ratio':>8}"
              f"{'target':>8}{'copy ms':>9}{'result MB':>11}{'peak np MB':>12}"
              f"{'peak nat MB':>13}{'nat/result':>12}")
    print(header)
    print("-" * len(header))
    failed = []
    for name, size, data, target, ref_fn, native_fn in cases:
        if args.only not in name:
            continue
        raw = np.frombuffer(data, dtype=np.uint8) if isinstance(data, bytes) else data
        expected = ref_fn()
        got = native_fn()
        if not same(expected, got):
            raise SystemExit(f"{name}: native result differs from the NumPy formulation")
        t_ref = median_time(ref_fn, args.repeat)
        t_nat = median_time(native_fn, args.repeat)
        t_copy = median_time(lambda: np.copy(raw), args.repeat)
        peak_ref, _ = peak_bytes(ref_fn)
        peak_nat, result = peak_bytes(native_fn)
        ratio = t_ref / t_nat
        if ratio < target:
            failed.append(name)
        mb = 1 / 2**20
        print(f"{name:<22}{size:<20}{t_ref * 1e3:>10.1f}{t_nat * 1e3:>11.1f}{ratio:>8.1f}"
              f"{target:>7}x{t_copy * 1e3:>9.1f}{result.nbytes * mb:>11.1f}"
              f"{peak_ref * mb:>12.1f}{peak_nat * mb:>13.1f}"
              f"{peak_nat / max(result.nbytes, 1):>12.3f}")
    if failed:
        print("below target ratio:", ", ".join(failed))


if __name__ == "__main__":
    main()
