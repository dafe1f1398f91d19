"""Benchmark of the RAW reader (ombrix.io.raw) against the independent peers.

Run with the built package and the test extra installed:
    python bench/bench_raw.py [--events N] [--repeat R] [--dir DIR]

It writes N random events (default 10^7) over 40 s at 1280x720 with faery's encoder, as
EVT 2.0 and EVT 3.0 files, and an EVT 2.1 file with the test encoder (faery writes no
EVT 2.1). Each decoder reads the same file, file reading included (the file is in the page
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
from _ref_raw import encode_evt21, raw_header  # noqa: E402

from ombrix.io import raw  # noqa: E402

WIDTH, HEIGHT, DURATION_US = 1280, 720, 40_000_000


def random_events(n, seed=1):
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, dtype=raw.EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(0, DURATION_US, size=n, dtype=np.uint64))
    ev["x"] = rng.integers(0, WIDTH, size=n)
    ev["y"] = rng.integers(0, HEIGHT, size=n)
    ev["p"] = rng.integers(0, 2, size=n)
    return ev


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
    args = ap.parse_args()

    events = random_events(args.events)
    tmp = tempfile.TemporaryDirectory(dir=args.dir)
    d = pathlib.Path(tmp.name)
    files = {"evt2": d / "ev.evt2.raw", "evt3": d / "ev.evt3.raw", "evt2.1": d / "ev.evt21.raw"}
    write_faery(files["evt2"], events, "evt2")
    write_faery(files["evt3"], events, "evt3")
    files["evt2.1"].write_bytes(raw_header("EVT21", WIDTH, HEIGHT) + encode_evt21(events))
    n = len(events)

    print(f"{n} random events over {DURATION_US / 1e6:.0f} s at {WIDTH}x{HEIGHT}; median of {args.repeat} runs")
    print(f"{'format':8} {'file MB':>8} {'decoder':22} {'Mev/s':>8} {'read_raw x':>10}")
    for fmt, path in files.items():
        got = raw.read_raw(path)
        assert np.array_equal(got, events), fmt
        ours = n / median_time(lambda: raw.read_raw(path), args.repeat)
        size = path.stat().st_size / 1e6
        print(f"{fmt:8} {size:8.1f} {'ombrix read_raw':22} {ours / 1e6:8.1f}")
        peers = []
        if fmt in ("evt2", "evt3"):
            assert faery_decode(path) == n
            peers.append(("faery Decoder", lambda: faery_decode(path)))
        if fmt == "evt3":
            assert len(evt3_decode(path)) == n
            peers.append(("evt3.decode_file", lambda: evt3_decode(path)))
        for name, fn in peers:
            rate = n / median_time(fn, args.repeat)
            print(f"{'':8} {'':8} {name:22} {rate / 1e6:8.1f} {ours / rate:10.2f}")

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

    print()
    cores = os.cpu_count() or 1
    for fmt, path in files.items():
        copies = [path.with_suffix(f".{i}.raw") for i in range(4)]
        for c in copies:
            c.write_bytes(path.read_bytes())
        one = n / median_time(lambda: raw.read_raw(copies[0]), args.repeat)

        def four():
            threads = [threading.Thread(target=raw.read_raw, args=(c,)) for c in copies]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        par = 4 * n / median_time(four, args.repeat)
        target = 0.75 * min(4, cores)
        print(
            f"{fmt:8} 1 thread {one / 1e6:7.1f} Mev/s, 4 threads on 4 files {par / 1e6:7.1f} Mev/s: "
            f"{par / one:.2f}x (target {target:.2f}x)"
        )
        for c in copies:
            c.unlink()

    # What the machine gives any producer of fresh arrays: NumPy filling a new array of the
    # result's size, in one thread and in four at once (its fill releases the interpreter lock).
    size = n * raw.EVENT_DTYPE.itemsize

    def fill():
        np.ones(size, dtype=np.uint8)

    def fill4():
        threads = [threading.Thread(target=fill) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    one = size / median_time(fill, args.repeat)
    par = 4 * size / median_time(fill4, args.repeat)
    print(
        f"{'np.ones':8} of {size / 2**20:.0f} MiB: 1 thread {one / 1e9:5.2f} GB/s, 4 threads {par / 1e9:5.2f} GB/s: "
        f"{par / one:.2f}x (the scaling of fresh memory here)"
    )


if __name__ == "__main__":
    main()
