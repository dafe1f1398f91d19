"""Benchmark of the readers of the public datasets' binary files: AEDAT 3.1 and AEDAT 2.0
against our DAT reader on the same events, and a folder of N-MNIST-style files read through
ombrix.io.read against a loop over tonic.io.read_mnist_file.

Run with the built package and the test extra installed:
    python bench/bench_datasets_binary.py [--events N] [--files F] [--repeat R] [--dir DIR]

It makes N camera-like events (default 10^7, bench/_camera.py) of a DAVIS346 (346x260), of two
kinds (the default profile, and long runs of one row), and writes them as a DAT file
(write_dat), an AEDAT 3.1 file (polarity packets of 4096 events) and an AEDAT 2.0 file (DAVIS346
layout), with the tests' documentation encoders. Each file is read whole on one thread
(read_all of a reader opened through ombrix.io.open), checked equal to the events, the runs
interleaved; the table gives the median and the rate against DAT. Then F files (default
10,000) of 400 N-MNIST-style events (2 KB each) are read one by one through ombrix.io.read and
through tonic.io.read_mnist_file; the entrance's cost per file is the time of ombrix.io.read
less that of the decoding alone (the file's bytes read and decoded by the native decoder).
The same files are read by ombrix.io.read_many: the list with format="nmnist" on one thread,
on the default count (OMBRIX_NUM_THREADS, 1 here unless set) and on 4 threads, and the folder
with each file's format detected.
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
os.environ.setdefault("OMBRIX_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import ombrix.io as oio  # noqa: E402
from ombrix.io import dat  # noqa: E402
from ombrix.io.files.aedat3 import _jaer  # noqa: E402
from ombrix.io.streaming import EVENT_DTYPE  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
import _jaer_files as jf  # noqa: E402

_spec = importlib.util.spec_from_file_location("_camera", HERE / "_camera.py")
_camera = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_camera)

SIZE = (346, 260)
THREADS = 4  # the read_many row on several threads


def read_whole(path):
    with oio.open(path) as r:
        return r.read_all()


def decode_only(path):
    with open(path, "rb") as f:
        data = f.read()
    out = np.empty(len(data) // 5, EVENT_DTYPE)
    n, _ = _jaer.nmnist_decode(data, 0, len(data) // 5, out, 0, np.zeros(1, np.uint64))
    return out[:n]


def timed(fn, repeat):
    best = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best.append(time.perf_counter() - t)
    return best


def record_files(d, ev):
    """`ev` as a DAT, an AEDAT 3.1 and an AEDAT 2.0 file in folder `d`: {name: path}."""
    files = {"DAT": d / "e.dat", "AEDAT 3.1": d / "e3.aedat", "AEDAT 2.0": d / "e2.aedat"}
    dat.write_dat(files["DAT"], ev, SIZE, fsync=False)
    files["AEDAT 3.1"].write_bytes(jf.aedat3(ev, per=4096, source="DAVIS346B"))
    files["AEDAT 2.0"].write_bytes(jf.aedat2(ev, "davis346"))
    return files


def nmnist_folder(d, count):
    """A folder of `count` N-MNIST-style files of 400 events (2000 bytes): their paths."""
    folder = d / "nmnist"
    folder.mkdir()
    paths = []
    for i in range(count):
        ev = jf.events(400, seed=i, width=34, height=34, span=300_000)
        p = folder / f"{i:05d}.bin"
        p.write_bytes(jf.nmnist(ev))
        paths.append(str(p))
    return paths


TONIC_DTYPE = np.dtype([("x", int), ("y", int), ("t", int), ("p", int)])


def bench_records(args, d):
    kinds = {"camera": _camera.camera_events(args.events, SIZE, seed=0),
             "long runs": _camera.camera_events(args.events, SIZE, seed=1, runs=(8, 64))}
    rows = []
    for kind, ev in kinds.items():
        files = record_files(d, ev)
        for name, path in files.items():
            if not np.array_equal(read_whole(path), ev):
                sys.exit(f"bench_datasets_binary: {name} read other events")
        times = {name: [] for name in files}
        for _ in range(args.repeat):
            for name, path in files.items():
                times[name] += timed(lambda: read_whole(path), 1)
        med = {k: statistics.median(v) for k, v in times.items()}
        for name in files:
            rows.append((kind, name, len(ev), med[name], med["DAT"] / med[name]))
        for path in files.values():
            path.unlink()
    print(f"reading on one thread, {SIZE[0]}x{SIZE[1]}, median of {args.repeat} interleaved runs")
    print(f"{'events':10s} {'file':10s} {'events':>9s} {'ms':>8s} {'Mev/s':>8s} {'rate/DAT':>9s}")
    for kind, name, n, s, ratio in rows:
        print(f"{kind:10s} {name:10s} {n:9d} {s * 1e3:8.1f} {n / s / 1e6:8.0f} {ratio:9.2f}")


def bench_folder(args, d):
    paths = nmnist_folder(d, args.files)
    folder = os.path.dirname(paths[0])
    loops = {"ombrix.io.read": lambda: [oio.read(p) for p in paths],
             "decoding alone": lambda: [decode_only(p) for p in paths],
             "read_many, 1 thread": lambda: oio.read_many(paths, format="nmnist", threads=1),
             "read_many, default": lambda: oio.read_many(paths, format="nmnist"),
             f"read_many, {THREADS} threads": lambda: oio.read_many(paths, format="nmnist", threads=THREADS),
             "read_many(folder)": lambda: oio.read_many(folder)}
    if importlib.util.find_spec("tonic"):
        import tonic.io as tio

        loops["tonic read_mnist_file"] = lambda: [tio.read_mnist_file(p, dtype=TONIC_DTYPE) for p in paths]
        theirs = tio.read_mnist_file(paths[0], dtype=TONIC_DTYPE)
        if not np.array_equal(oio.read(paths[0])["t"].astype(np.int64), theirs["t"]):
            sys.exit("bench_datasets_binary: tonic read other times")
    ours = oio.read_many(folder)
    if len(ours) != len(paths) or not all(np.array_equal(a, oio.read(p)) for a, p in zip(ours[:50], paths)):
        sys.exit("bench_datasets_binary: read_many read other events")
    times = {name: [] for name in loops}
    for _ in range(args.repeat):
        for name, fn in loops.items():
            times[name] += timed(fn, 1)
    med = {k: statistics.median(v) for k, v in times.items()}
    per = {k: v / args.files * 1e6 for k, v in med.items()}
    print(f"\na folder of {args.files} N-MNIST-style files of 400 events (2000 bytes), read one by one;"
          f" median of {args.repeat} runs")
    print(f"{'loop':24s} {'s':>7s} {'us/file':>8s} {'x tonic':>8s}")
    for name in loops:
        vs = med.get("tonic read_mnist_file", float("nan")) / med[name]
        print(f"{name:24s} {med[name]:7.3f} {per[name]:8.1f} {vs:8.2f}")
    print(f"the entrance's cost per file over decoding it: {per['ombrix.io.read'] - per['decoding alone']:.1f} us")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=10_000_000)
    ap.add_argument("--files", type=int, default=10_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        d = pathlib.Path(d)
        bench_records(args, d)
        bench_folder(args, d)


if __name__ == "__main__":
    main()
