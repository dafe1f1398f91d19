"""Benchmark of the CSV reader and writer (ombrix.io.text) against pyarrow and faery.

Run with the built package and the bench extra installed:
    python bench/bench_csv.py [--events N] [--repeat R] [--dir DIR]

N camera-like events (default 10^7; bench/_camera.py) over 40 s at 1280x720 are written as a
CSV file by our writer (header t,x,y,p, rows of integers, LF), and each reader reads that same
file (in the page cache after the first run), one thread against one thread: read_csv on one
thread, pyarrow's CSV reader with use_threads=False and the four columns typed (u8, u2, u2, u1),
and faery's CSV decoder (every chunk of its stream). Then every core against every core:
read_csv on its automatic thread count (the file cut at line starts, a piece a thread; the count
used is printed) against pyarrow's default, which reads on all cores. Writing: write_csv (fsync=False, as pyarrow does not flush
either) against pyarrow's CSV writer of a table of the same four columns. The calls are interleaved and the medians compared; each result is
checked against the events first. The targets are printed beside the ratios: reading at least
3x pyarrow and 3x faery on one thread, 1.5x pyarrow's default on the automatic threads, writing
at least 3x pyarrow. Process CPU time is shown beside wall time
(on one thread our reader parses on one; the file layer's helpers read the next block and fault
the result's pages in beside it). Last, the peak resident memory of read_all() and of iterating
chunks() (measured in child processes).

Then text with times in seconds (the events.txt layout: "0.003811000 96 133 0", space-separated,
no header, 9 decimals), on camera-like events of several kinds (--seconds-events each, default
10^6, as numpy.loadtxt is slow): read_csv on one thread (the unit guessed from the first row)
against numpy.loadtxt and pyarrow's CSV reader (use_threads=False, t as float64, x, y, p typed);
targets: at least 3x numpy.loadtxt and 1.5x pyarrow.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import ombrix.io as oio  # noqa: E402
from ombrix.io import text  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _camera import KINDS, camera_events  # noqa: E402


def ours_read(path, threads):
    """read_csv on `threads` threads (None: the automatic count)."""
    oio.set_threads(threads)
    try:
        return text.read_csv(path)
    finally:
        oio.set_threads(None)


def pyarrow_read(path, use_threads=False):
    import pyarrow as pa
    import pyarrow.csv as pc

    types = {"t": pa.uint64(), "x": pa.uint16(), "y": pa.uint16(), "p": pa.uint8()}
    return pc.read_csv(
        path, read_options=pc.ReadOptions(use_threads=use_threads), convert_options=pc.ConvertOptions(column_types=types)
    )


def pyarrow_table(events):
    import pyarrow as pa

    return pa.table({f: events[f] for f in ("t", "x", "y", "p")})


def pyarrow_write(table, path):
    import pyarrow.csv as pc

    pc.write_csv(table, path)


def write_seconds_text(events, path):
    """The events as events.txt rows: t in seconds with 9 decimals (exact: from the integer
    microseconds), x, y, p, separated by spaces, no header."""
    cols = np.stack([events["t"] // 10**6, events["t"] % 10**6, events["x"], events["y"], events["p"]], axis=1)
    np.savetxt(path, cols.astype(np.int64), fmt="%d.%06d000 %d %d %d")


def loadtxt_read(path):
    return np.loadtxt(path, dtype=np.float64)


def pyarrow_read_seconds(path):
    import pyarrow as pa
    import pyarrow.csv as pc

    types = {"t": pa.float64(), "x": pa.uint16(), "y": pa.uint16(), "p": pa.uint8()}
    return pc.read_csv(path, read_options=pc.ReadOptions(use_threads=False, column_names=list(types)),
                       parse_options=pc.ParseOptions(delimiter=" "), convert_options=pc.ConvertOptions(column_types=types))


def seconds_cases(n, repeat, tmp, kinds=("default", "short runs", "bursts")):
    """The events.txt layout read by read_csv, numpy.loadtxt and pyarrow, one thread each, on
    `n` events of each kind; prints a table per kind and returns {kind: (ours, loadtxt,
    pyarrow)} median seconds."""
    out = {}
    for kind in kinds:
        events = camera_events(n, (1280, 720), 40_000_000, seed=1, **KINDS[kind])
        path = pathlib.Path(tmp) / "events.txt"
        write_seconds_text(events, path)
        size = path.stat().st_size
        np.testing.assert_array_equal(ours_read(path, 1), events)
        ref = loadtxt_read(path)
        assert np.array_equal(np.rint(ref[:, 0] * 1e6).astype(np.uint64), events["t"])
        arrow = pyarrow_read_seconds(path)
        np.testing.assert_array_equal(arrow.column("x").to_numpy(), events["x"])
        del ref, arrow
        wall, cpu = median_times([lambda: ours_read(path, 1), lambda: loadtxt_read(path),
                                  lambda: pyarrow_read_seconds(path)], repeat)
        table(f"text in seconds, {kind} ({size / 1e6:.0f} MB, {size / n:.1f} bytes a row; one thread each)",
              zip(["ombrix read_csv", "numpy.loadtxt", "pyarrow read_csv"], wall, cpu), n, size)
        print(f"ratio to numpy.loadtxt {wall[1] / wall[0]:6.2f}x (target >= 3)")
        print(f"ratio to pyarrow       {wall[2] / wall[0]:6.2f}x (target >= 1.5)")
        print()
        out[kind] = tuple(wall)
        path.unlink()
    return out


def faery_read(path):
    import faery

    return [c for c in faery.events_stream_from_file(path)]


def median_times(fns, repeat):
    """The median wall and CPU time of each function, the calls interleaved so that a busy
    machine slows all of them alike."""
    wall = [[] for _ in fns]
    cpu = [[] for _ in fns]
    for _ in range(repeat):
        for fn, w, c in zip(fns, wall, cpu):
            c0, w0 = time.process_time(), time.perf_counter()
            result = fn()
            w.append(time.perf_counter() - w0)
            c.append(time.process_time() - c0)
            del result
    return [statistics.median(w) for w in wall], [statistics.median(c) for c in cpu]


def peak_rss(code, path):
    """The resident peak above start-up, in MiB, of a child running `code` (with `text` and
    `path` bound): from /proc/self/status (VmHWM), which a new program starts afresh."""
    script = (
        "import sys\n"
        "from ombrix.io import text\n"
        "def status(key):\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith(key + ':'):\n"
        "            return int(line.split()[1]) / 1024\n"
        "path = sys.argv[1]\n"
        "base = status('VmRSS')\n"
        f"{code}\n"
        "print(status('VmHWM') - base)\n"
    )
    out = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, check=True)
    return float(out.stdout)


def table(title, rows, n, size):
    print(title)
    print(f"{'':24} {'wall s':>8} {'cpu s':>8} {'MB/s':>8} {'Mev/s':>8}")
    for name, wall, cpu in rows:
        print(f"{name:24} {wall:8.3f} {cpu:8.3f} {size / wall / 1e6:8.0f} {n / wall / 1e6:8.1f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--seconds-events", type=int, default=1_000_000)
    ap.add_argument("--only-seconds", action="store_true", help="only the text in seconds")
    args = ap.parse_args()
    if args.only_seconds:
        with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
            seconds_cases(args.seconds_events, args.repeat, tmp)
        return
    n = args.events

    events = camera_events(n, (1280, 720), 40_000_000, seed=0)
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        path = pathlib.Path(tmp) / "events.csv"
        text.write_csv(path, events)
        size = path.stat().st_size
        print(f"{n:,} camera-like events, 1280x720, 40 s: {size / 1e6:.0f} MB of CSV ({size / n:.1f} bytes a row)")

        # Every reader gives the events first.
        np.testing.assert_array_equal(ours_read(path, 1), events)
        np.testing.assert_array_equal(ours_read(path, None), events)
        automatic = oio.threads_used()
        for threads in (False, True):
            arrow = pyarrow_read(path, threads)
            for f in ("t", "x", "y", "p"):
                np.testing.assert_array_equal(arrow.column(f).to_numpy(), events[f])
        fa = np.concatenate(faery_read(path))
        for f in ("t", "x", "y"):
            np.testing.assert_array_equal(fa[f], events[f])
        np.testing.assert_array_equal(fa["on"], events["p"].astype(bool))
        del arrow, fa

        print()
        wall, cpu = median_times(
            [lambda: ours_read(path, 1), lambda: pyarrow_read(path), lambda: faery_read(path),
             lambda: ours_read(path, None), lambda: pyarrow_read(path, True)], args.repeat
        )
        table("reading (one thread each)",
              zip(["ombrix read_csv", "pyarrow read_csv", "faery decoder"], wall[:3], cpu[:3]), n, size)
        print(f"ratio to pyarrow {wall[1] / wall[0]:5.2f}x (target >= 3)")
        print(f"ratio to faery   {wall[2] / wall[0]:5.2f}x (target >= 3)")
        print()
        table(f"reading (every core: ours on its automatic {automatic} threads, pyarrow's default)",
              zip(["ombrix read_csv", "pyarrow read_csv"], wall[3:], cpu[3:]), n, size)
        print(f"ratio to pyarrow {wall[4] / wall[3]:5.2f}x (target >= 1.5); "
              f"ours {wall[0] / wall[3]:.2f}x its one-thread read")

        print()
        out = pathlib.Path(tmp) / "out.csv"
        out_arrow = pathlib.Path(tmp) / "out_arrow.csv"
        arrow_table = pyarrow_table(events)
        wall, cpu = median_times(
            [lambda: text.write_csv(out, events, fsync=False), lambda: pyarrow_write(arrow_table, out_arrow)], args.repeat
        )
        table("writing (neither flushes to disk)", zip(["ombrix write_csv", "pyarrow write_csv"], wall, cpu), n, out.stat().st_size)
        print(f"ratio to pyarrow {wall[1] / wall[0]:5.2f}x (target >= 3)")
        np.testing.assert_array_equal(text.read_csv(out_arrow), events)  # pyarrow's file reads back too

        print()
        result_mib = n * text.EVENT_DTYPE.itemsize / 2**20
        whole = peak_rss("ev = text.read_csv(path)", path)  # on the automatic threads
        chunked = peak_rss("r = text.CsvReader(path)\nfor c in r.chunks(): pass", path)
        print(f"peak resident memory above start-up (result {result_mib:.0f} MiB, chunk of 10^6 12.4 MiB)")
        print(f"read_all {whole:7.1f} MiB   chunks() {chunked:7.1f} MiB")
        print()
        seconds_cases(args.seconds_events, args.repeat, tmp)


if __name__ == "__main__":
    main()
