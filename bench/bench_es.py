"""Benchmark of the Event Stream reader and writer (ombrix.io.files.es) against event_stream.

Run with the built package and the bench extra installed:
    python bench/bench_es.py [--events N] [--repeat R] [--dir DIR] [--kinds K,K]

For each kind of camera-like events (bench/_camera.py's KINDS; default "default", "bursts"
and "half noise"), it makes N events (default 10^7) at 1280x720 and writes them as an Event
Stream file with event_stream's Encoder. Both readers read that same file into a NumPy array
(in the page cache after the first run; event_stream's chunks concatenated), each checked
equal to the events before timing; both writers write the same events from a NumPy array
(event_stream's in its own record type, made before timing), each file checked to read back
equal. Runs are interleaved (one of each per round, one thread each); the table gives the
median and the ratios.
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

from ombrix.io.files.es import _es  # noqa: E402

WIDTH, HEIGHT = 1280, 720

_spec = importlib.util.spec_from_file_location("_camera", pathlib.Path(__file__).resolve().parent / "_camera.py")
_camera = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_camera)


def peer_events(events):
    import event_stream

    out = np.zeros(len(events), event_stream.dvs_dtype)
    for f in ("t", "x", "y"):
        out[f] = events[f]
    out["on"] = events["p"].astype(bool)
    return out


def write_peer(path, packet):
    import event_stream

    with event_stream.Encoder(str(path), "dvs", WIDTH, HEIGHT) as enc:
        enc.write(packet)


def read_peer(path):
    import event_stream

    return np.concatenate(list(event_stream.Decoder(str(path))))


def same(a, b):
    return len(a) == len(b) and all(
        np.array_equal(np.asarray(a[f]).astype(np.int64), np.asarray(b[g]).astype(np.int64))
        for f, g in (("t", "t"), ("x", "x"), ("y", "y"), ("p", "on" if "on" in b.dtype.names else "p")))


def run(kind, n_events, repeat, folder):
    events = _camera.camera_events(n_events, (WIDTH, HEIGHT), **_camera.KINDS[kind])
    packet = peer_events(events)
    src = folder / "peer.es"
    write_peer(src, packet)
    mb = src.stat().st_size / 1e6
    readers = {"ombrix read_es": lambda: _es.read_es(src), "event_stream Decoder": lambda: read_peer(src)}
    for name, fn in readers.items():
        if not same(events, fn()):
            sys.exit(f"bench_es: {name} read other events")
    writers = {
        "ombrix write_es": lambda p: _es.write_es(p, events, (WIDTH, HEIGHT)),
        "ombrix fsync=False": lambda p: _es.write_es(p, events, (WIDTH, HEIGHT), fsync=False),
        "event_stream Encoder": lambda p: write_peer(p, packet),
    }
    for name, fn in writers.items():
        fn(folder / "check.es")
        if not np.array_equal(_es.read_es(folder / "check.es"), events):
            sys.exit(f"bench_es: {name} wrote other events")
    (folder / "check.es").unlink()
    times = {name: [] for name in [*readers, *writers]}
    for _ in range(repeat):
        for name, fn in readers.items():
            t = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t)
        for name, fn in writers.items():
            out = folder / "out.es"
            t = time.perf_counter()
            fn(out)
            times[name].append(time.perf_counter() - t)
            out.unlink()
    src.unlink()
    med = {k: statistics.median(v) for k, v in times.items()}
    n = n_events / 1e6
    print(f"{kind}: {n_events} camera-like events at {WIDTH}x{HEIGHT}, file {mb:.1f} MB; median of {repeat} runs")
    print(f"  {'reading':22s} {'Mev/s':>8s} {'time / ours':>12s}")
    for name in readers:
        print(f"  {name:22s} {n / med[name]:8.1f} {med[name] / med['ombrix read_es']:12.2f}")
    print(f"  {'writing':22s} {'Mev/s':>8s} {'time / ours':>12s}")
    for name in writers:
        print(f"  {name:22s} {n / med[name]:8.1f} {med[name] / med['ombrix write_es']:12.2f}")
    return med


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--kinds", default="default,bursts,half noise")
    args = ap.parse_args()
    if importlib.util.find_spec("event_stream") is None:
        sys.exit("bench_es: needs the event_stream package (the bench extra)")
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        for kind in args.kinds.split(","):
            run(kind, args.events, args.repeat, pathlib.Path(d))
    print("targets: reading 2x event_stream's Decoder, writing 2x its Encoder (write_es with its fsync)")


if __name__ == "__main__":
    main()
