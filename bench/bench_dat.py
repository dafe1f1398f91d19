"""Benchmark of the DAT reader and writer (ombrix.io.dat) against the independent peers.

Run with the built package and the test extra installed:
    python bench/bench_dat.py [--events N] [--repeat R] [--dir DIR]

It makes N camera-like events (default 10^7, bench/_camera.py) at 1280x720 and writes them
as a DAT file with faery's encoder. Every reader reads that same file (in the page cache after
the first run), its result checked equal to the events before timing: read_dat, faery's DAT
decoder (all its packets) and expelliarmus's read. Then every writer writes the same events:
write_dat with the flush to stable storage (the default) and without (fsync=False), and
faery's DAT encoder; each written file is checked to read back equal. The runs are
interleaved (one of each per round) and the table gives the median and the ratios.
"""

import argparse
import importlib.util
import os
import pathlib
import statistics
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from ombrix.io import dat  # noqa: E402

WIDTH, HEIGHT = 1280, 720

_spec = importlib.util.spec_from_file_location("_camera", pathlib.Path(__file__).resolve().parent / "_camera.py")
_camera = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_camera)


def faery_packet(events):
    import faery  # noqa: F401

    packet = np.zeros(len(events), dtype=[("t", "<u8"), ("x", "<u2"), ("y", "<u2"), ("payload", "u1")])
    for f in ("t", "x", "y"):
        packet[f] = events[f]
    packet["payload"] = events["p"]
    return packet


def write_faery(path, packet):
    import faery

    with faery.dat.Encoder(str(path), "dat2", "cd", False, (WIDTH, HEIGHT)) as enc:
        step = 1 << 20
        for i in range(0, len(packet), step):
            enc.write(packet[i : i + step])


def read_faery(path):
    import faery

    return np.concatenate(list(faery.dat.Decoder(str(path), (WIDTH, HEIGHT), "dat2")))


def read_expelliarmus(path):
    import expelliarmus

    return expelliarmus.Wizard(encoding="dat", fpath=str(path)).read()


def same(a, b):
    return all(np.array_equal(np.asarray(a[f]).astype(np.int64), np.asarray(b[g]).astype(np.int64))
               for f, g in (("t", "t"), ("x", "x"), ("y", "y"), ("p", "payload" if "payload" in b.dtype.names else "p")))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    events = _camera.camera_events(args.events, (WIDTH, HEIGHT))
    packet = faery_packet(events)
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        d = pathlib.Path(d)
        src = d / "faery.dat"
        write_faery(src, packet)
        mb = src.stat().st_size / 1e6
        readers = {"ombrix read_dat": lambda: dat.read_dat(src)}
        for name, fn, mod in (("faery Decoder", read_faery, "faery"), ("expelliarmus read", read_expelliarmus, "expelliarmus")):
            if importlib.util.find_spec(mod):
                readers[name] = lambda fn=fn: fn(src)
        for name, fn in readers.items():
            if not same(events, fn()):
                sys.exit(f"bench_dat: {name} read other events")
        writers = {
            "ombrix write_dat": lambda p: dat.write_dat(p, events, (WIDTH, HEIGHT)),
            "ombrix fsync=False": lambda p: dat.write_dat(p, events, (WIDTH, HEIGHT), fsync=False),
        }
        if importlib.util.find_spec("faery"):
            writers["faery Encoder"] = lambda p: write_faery(p, packet)
        for name, fn in writers.items():
            fn(d / "check.dat")
            if not np.array_equal(dat.read_dat(d / "check.dat"), events):
                sys.exit(f"bench_dat: {name} wrote other events")
        times = {name: [] for name in [*readers, *writers]}
        for _ in range(args.repeat):
            for name, fn in readers.items():
                t = time.perf_counter()
                fn()
                times[name].append(time.perf_counter() - t)
            for name, fn in writers.items():
                out = d / "out.dat"
                t = time.perf_counter()
                fn(out)
                times[name].append(time.perf_counter() - t)
                out.unlink()
    med = {k: statistics.median(v) for k, v in times.items()}
    n = args.events / 1e6
    print(f"{args.events} camera-like events at {WIDTH}x{HEIGHT}, DAT file {mb:.1f} MB; median of {args.repeat} runs")
    print(f"{'reading':22s} {'Mev/s':>8s} {'read_dat x':>11s}")
    for name in readers:
        print(f"{name:22s} {n / med[name]:8.1f} {med[name] / med['ombrix read_dat']:11.2f}")
    print(f"{'writing':22s} {'Mev/s':>8s} {'write_dat x':>11s}")
    for name in writers:
        print(f"{name:22s} {n / med[name]:8.1f} {med[name] / med['ombrix write_dat']:11.2f}")
    print("targets: reading 3x faery and 1.5x expelliarmus, writing 2x faery (write_dat with its fsync)")


if __name__ == "__main__":
    main()
