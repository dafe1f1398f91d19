"""Benchmark of the RAW reader (ombrix.io.raw) against the independent peers.

Run with the built package and the test extra installed:
    python bench/bench_raw.py [--events N] [--repeat R] [--dir DIR]

The main case is N camera-like events (default 10^7; bench/_camera.py: row runs on moving
outlines, a quarter noise, a swinging rate) over 40 s at 1280x720, the second N uniform random
events. Each is written as EVT 3.0 by faery's encoder and by ours, as EVT 2.0 by faery's, and as
EVT 2.1 by ours (faery writes no EVT 2.1); the targets are printed beside the ratios (EVT 3.0
read_raw >= 3x evt3.decode_file and >= 4x faery, EVT 2.0 >= 4x faery, EVT 2.1 >= 0.8x our
EVT 2.0, a readinto loop over one reused 10^6 buffer >= 1.3x read_all). Each decoder reads the same file, file reading included (the file is in the page
cache after the first run); the table gives the median events/s and the ratio of read_raw to
each peer. Every result is checked equal to the events written before timing. Then:
chunks() against read_all(), the peak resident memory of each road (measured in a child
process, since the resident peak of a process never falls), and 4 threads on 4 files against
one thread, beside what NumPy gets filling fresh arrays of the same size in 1 and 4 threads.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

from ombrix.io import raw  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _camera import camera_events, evt3_vector_share_of  # noqa: E402

WIDTH, HEIGHT, DURATION_US = 1280, 720, 40_000_000


def random_events(n, seed=1):
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, dtype=raw.EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(0, DURATION_US, size=n, dtype=np.uint64))
    ev["x"] = rng.integers(0, WIDTH, size=n)
    ev["y"] = rng.integers(0, HEIGHT, size=n)
    ev["p"] = rng.integers(0, 2, size=n)
    # within a timestamp in the order every encoder here writes back: row, polarity, column
    return ev[np.lexsort((ev["x"], ev["p"], ev["y"], ev["t"]))]


def write_faery(path, events, version):
    import faery

    packet = np.zeros(len(events), dtype=faery.EVENTS_DTYPE)
    for f in ("t", "x", "y"):
        packet[f] = events[f]
    packet["on"] = events["p"].astype(bool)
    with faery.evt.Encoder(str(path), version, False, (WIDTH, HEIGHT), True) as enc:
        step = 1 << 20
        for i in range(0, len(packet), step):
            enc.write({"events": packet[i : i + step]})


def median_times(fns, repeat):
    """The median time of each function, the calls interleaved so that a busy machine slows
    all of them alike, after one untimed round (the first large results of a process cost
    more: fresh pages, threads starting)."""
    for fn in fns:
        fn()
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, ts in zip(fns, times):
            start = time.perf_counter()
            fn()
            ts.append(time.perf_counter() - start)
    return [statistics.median(ts) for ts in times]


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def faery_decode(path):
    import faery

    n = 0
    with faery.evt.Decoder(str(path), None, None) as dec:
        for packet in dec:
            if "events" in packet:
                n += len(packet["events"])
    return n


def evt3_decode(path):
    import evt3

    return evt3.decode_file(str(path))


def rss_script(code):
    """A child script that runs `code` (with `raw` and `path` bound) and prints its resident
    memory after start-up and its resident peak, in MiB. The peak is read from
    /proc/self/status (VmHWM), which a new program starts afresh; ru_maxrss would carry the
    parent's peak over the exec."""
    return (
        "import sys\n"
        "from ombrix.io import raw\n"
        "def status(key):\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith(key + ':'):\n"
        "            return int(line.split()[1]) / 1024\n"
        "path = sys.argv[1]\n"
        "base = status('VmRSS')\n"
        f"{code}\n"
        "print(base, status('VmHWM'))\n"
    )


def measure_rss(code, path):
    out = subprocess.run([sys.executable, "-c", rss_script(code), str(path)], capture_output=True, text=True, check=True)
    base, peak = map(float, out.stdout.split())
    return peak - base


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--data", choices=["both", "camera", "uniform"], default="both")
    args = ap.parse_args()
    tmp = tempfile.TemporaryDirectory(dir=args.dir)
    d = pathlib.Path(tmp.name)
    kinds = ["camera", "uniform"] if args.data == "both" else [args.data]
    for kind in kinds:
        events = camera_events(args.events) if kind == "camera" else random_events(args.events)
        files = {
            "evt3 faery": d / f"{kind}.faery.evt3.raw",
            "evt3 ours": d / f"{kind}.ours.evt3.raw",
            "evt2 faery": d / f"{kind}.faery.evt2.raw",
            "evt2.1 ours": d / f"{kind}.ours.evt21.raw",
        }
        write_faery(files["evt3 faery"], events, "evt3")
        write_faery(files["evt2 faery"], events, "evt2")
        raw.write_raw(files["evt3 ours"], events, "evt3", (WIDTH, HEIGHT))
        raw.write_raw(files["evt2.1 ours"], events, "evt2.1", (WIDTH, HEIGHT))
        n = len(events)
        share = evt3_vector_share_of(files["evt3 ours"].read_bytes())
        print(f"{n} {kind} events over {DURATION_US / 1e6:.0f} s at {WIDTH}x{HEIGHT} (EVT 3.0 vector share "
              f"{share:.2f}); median of {args.repeat} interleaved runs")
        print(f"{'file':12} {'MB':>6} {'decoder':18} {'Mev/s':>7} {'read_raw x':>10} {'target':>7}")
        rates = {}
        for name, path in files.items():
            got = raw.read_raw(path)
            assert np.array_equal(got, events), name
            fns = [("ombrix read_raw", lambda p=path: raw.read_raw(p), None)]
            if name.startswith(("evt2 ", "evt3")):
                assert faery_decode(path) == n
                fns.append(("faery Decoder", lambda p=path: faery_decode(p), 4.0))
            if name.startswith("evt3"):
                assert len(evt3_decode(path)) == n
                fns.append(("evt3.decode_file", lambda p=path: evt3_decode(p), 3.0))
            times = median_times([f for _, f, _ in fns], args.repeat)
            ours = n / times[0]
            rates[name] = ours
            print(f"{name:12} {path.stat().st_size / 1e6:6.1f} {'ombrix read_raw':18} {ours / 1e6:7.1f}")
            for (peer, _, target), t in zip(fns[1:], times[1:]):
                rate = n / t
                print(f"{'':12} {'':6} {peer:18} {rate / 1e6:7.1f} {ours / rate:10.2f} {target:6.1f}x")
        print(f"evt2.1 read_raw / evt2 read_raw: {rates['evt2.1 ours'] / rates['evt2 faery']:.2f} (target 0.80)")
        print()
        print(f"{'file':12} {'read_all':>9} {'readinto':>9} {'ratio':>6} {'target':>7}  (Mev/s; one reused buffer of 10^6)")
        buf = np.empty(1_000_000, dtype=raw.EVENT_DTYPE)
        for name, path in files.items():

            def whole(p=path):
                with raw.RawReader(p) as r:
                    return len(r.read_all())

            def into(p=path):
                total = 0
                with raw.RawReader(p) as r:
                    while k := r.readinto(buf):
                        total += k
                return total

            assert whole() == into() == n
            a, b = median_times([whole, into], args.repeat)
            print(f"{name:12} {n / a / 1e6:9.1f} {n / b / 1e6:9.1f} {a / b:6.2f} {1.3:6.1f}x")
        print()
        if kind == kinds[0]:
            first = files
    files = {"evt2": first["evt2 faery"], "evt3": first["evt3 faery"], "evt2.1": first["evt2.1 ours"]}
    print(f"(the rest on the {kinds[0]} events)")

    print()
    print(f"{'format':8} {'read_all Mev/s':>15} {'chunks() Mev/s':>15} {'chunks/read_all':>16}")
    for fmt, path in files.items():

        def by_chunks():
            with raw.RawReader(path) as r:
                return sum(len(c) for c in r.chunks())

        def whole():
            with raw.RawReader(path) as r:
                return len(r.read_all())

        assert by_chunks() == whole() == n
        a = n / median_time(whole, args.repeat)
        c = n / median_time(by_chunks, args.repeat)
        print(f"{fmt:8} {a / 1e6:15.1f} {c / 1e6:15.1f} {c / a:16.2f}")

    print()
    result_mib = n * raw.EVENT_DTYPE.itemsize / 2**20
    print(f"peak resident memory above start-up (result {result_mib:.0f} MiB, chunk 12.4 MiB, read block 1 MiB)")
    for fmt, path in files.items():
        whole = measure_rss("ev = raw.read_raw(path)", path)
        chunked = measure_rss("r = raw.RawReader(path)\nfor c in r.chunks(): pass", path)
        print(f"{fmt:8} read_all {whole:7.1f} MiB   chunks() {chunked:7.1f} MiB")

    # What the machine gives any producer of fresh arrays: NumPy filling a new array of the
    # result's size, in one thread and in four at once (its fill releases the interpreter lock).
    print()
    size = n * raw.EVENT_DTYPE.itemsize

    def run4(fn, args_list):
        threads = [threading.Thread(target=fn, args=a) for a in args_list]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def fill():
        np.ones(size, dtype=np.uint8)

    t1, t4 = median_times([fill, lambda: run4(fill, [()] * 4)], args.repeat)
    np_scaling = 4 * t1 / t4
    print(f"np.ones of {size / 2**20:.0f} MiB: 1 thread {size / t1 / 1e9:5.2f} GB/s, 4 threads "
          f"{4 * size / t4 / 1e9:5.2f} GB/s: {np_scaling:.2f}x (the scaling of fresh memory here)")
    cores = os.cpu_count() or 1

    def into(path, buf):
        with raw.RawReader(path) as r:
            while r.readinto(buf):
                pass

    bufs = [np.empty(1_000_000, dtype=raw.EVENT_DTYPE) for _ in range(4)]
    for fmt, path in files.items():
        copies = [path.with_suffix(f".{i}.raw") for i in range(4)]
        for c in copies:
            c.write_bytes(path.read_bytes())
        r1, r4, i1, i4 = median_times(
            [
                lambda: raw.read_raw(copies[0]),
                lambda: run4(raw.read_raw, [(c,) for c in copies]),
                lambda: into(copies[0], bufs[0]),
                lambda: run4(into, list(zip(copies, bufs))),
            ],
            args.repeat,
        )
        print(
            f"{fmt:8} 4 threads on 4 files: read_raw {4 * n / r4 / 1e6:6.1f} Mev/s, {4 * r1 / r4:.2f}x one thread = "
            f"{4 * r1 / r4 / np_scaling:.2f} of NumPy's scaling (target 0.90); readinto {4 * n / i4 / 1e6:6.1f} Mev/s, "
            f"{4 * i1 / i4:.2f}x one thread (target {3.0 if cores >= 4 else 0.75 * cores:.2f}x)"
        )
        for c in copies:
            c.unlink()


if __name__ == "__main__":
    main()
