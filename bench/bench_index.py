"""Resume points of RAW files on camera-like recordings (10^7 events, 40 s, 1280x720).

    python bench/bench_index.py [--events N] [--repeat R] [--dask N]

For EVT 2.0, 2.1 and 3.0, against read_raw of the whole file (one thread, the default read):
- building the index (RawIndex.build: the state-only pass, no records) and its saved size;
- a 100 ms window at 39 s with the index in hand (read_raw(start=, stop=, index=)), of a file
  written more than 2 s before;
- the whole file on 1 and 4 threads with the index in hand (read_raw(index=, threads=)), and
  on 4 threads without one (the index built first, in memory);
- 1,000 random 100 ms windows on one open reader, against decoding each window's events from
  a file that holds only them, and as fresh ombrix.io.read(path, start=, stop=, index=) calls;
beside what NumPy gains filling fresh arrays of the result's size in 4 threads at once (the
bench_raw.py line: the scaling this machine gives any producer of new arrays), and one fresh
result of the read's size filled by 4 threads (the limit of EVT 2.0 on 4 threads).

With --dask N (10^8 is the case of the performance note): ombrix.io.dask.frames of an EVT 3.0
file of N camera-like events on a LocalCluster of 2 worker processes, each with a memory
limit below the file's event array, against the serial loop over RawReader.windows; the two
frame stacks must be equal.
"""

import argparse
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

# NumPy's BLAS threads are not needed here; spinning after the import, they take cores from
# the helper threads being measured.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _camera import camera_events  # noqa: E402
from _timing import median_time  # noqa: E402

from ombrix.io import index as oindex  # noqa: E402
from ombrix.io import raw  # noqa: E402


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--events", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--dask", type=int, default=0, metavar="N", help="the Dask case with N events")
    args = ap.parse_args()
    if args.dask:
        dask_case(args.dask)
        return
    n = args.events
    ev = camera_events(n, sensor_size=(1280, 720), duration_us=40_000_000, seed=0)
    w0 = 39_000_000
    print(f"{n:,} camera-like events, 40 s, 1280x720; median of {args.repeat} runs; cores {os.cpu_count()}")
    print(f"{'format':8} {'file':>8} {'read_all':>9} {'build':>8} {'ratio':>6} {'index':>8} {'share':>8} "
          f"{'100 ms':>8} {'speedup':>8} {'1 thr':>8} {'4 thr':>8} {'gain':>6} {'4 thr*':>8}")
    loops = []
    with tempfile.TemporaryDirectory() as tmp:
        for fmt in ("evt2", "evt2.1", "evt3"):
            path = Path(tmp) / f"cam_{fmt.replace('.', '')}.raw"
            raw.write_raw(path, ev, fmt, (1280, 720))
            size = path.stat().st_size
            full = raw.read_raw(path)
            idx = oindex.RawIndex.build(path)
            window = raw.read_raw(path, start=w0, stop=w0 + 100_000, index=idx)
            assert np.array_equal(window, full[(full["t"] >= w0) & (full["t"] < w0 + 100_000)])
            assert np.array_equal(raw.read_raw(path, index=idx, threads=4), full)
            del full
            t_all = median_time(lambda: raw.read_raw(path), args.repeat)
            t_build = median_time(lambda: oindex.RawIndex.build(path), args.repeat)
            # A recording is windowed a while after it was written: the check of a file written in
            # the last 2 s hashes its samples every time (see RawIndex.check).
            time.sleep(max(0.0, 2.1 - (time.time() - path.stat().st_mtime)))
            t_win = median_time(lambda: raw.read_raw(path, start=w0, stop=w0 + 100_000, index=idx), args.repeat)
            loops.append((fmt, window_loop(path, idx, ev, fmt, Path(tmp))))
            t_one = median_time(lambda: raw.read_raw(path, index=idx, threads=1), args.repeat)
            t_four = median_time(lambda: raw.read_raw(path, index=idx, threads=4), args.repeat)
            t_four_built = median_time(lambda: raw.read_raw(path, threads=4), args.repeat)
            if fmt == "evt2":
                t_four_evt2, t_all_evt2 = t_four, t_all
            isize = len(idx.to_bytes())
            print(f"{fmt:8} {size / 2**20:6.1f}MB {t_all * 1e3:7.1f}ms {t_build * 1e3:6.1f}ms {t_build / t_all:6.3f} "
                  f"{isize / 1024:6.1f}kB {isize / size:8.5f} {t_win * 1e3:6.2f}ms {t_all / t_win:7.0f}x "
                  f"{t_one * 1e3:6.1f}ms {t_four * 1e3:6.1f}ms {t_one / t_four:5.2f}x {t_four_built * 1e3:6.1f}ms")
    print("1,000 random 100 ms windows: 'loop' on one open reader (RawReader(index=).read_all(start=, stop=)), "
          "'alone' read_raw of a file holding only a window's events, 'fresh' ombrix.io.read(path, start=, stop=, "
          "index=); ms a window (targets: loop <= 2x alone, fresh <= loop + 0.3 ms)")
    for fmt, (loop, alone, fresh, per) in loops:
        print(f"{fmt:8} {per:8,.0f} events: loop {loop * 1e3:.3f} ms, alone {alone * 1e3:.3f} ms "
              f"({loop / alone:.2f}x), "
              f"fresh {fresh * 1e3:.3f} ms (+{(fresh - loop) * 1e3:.3f} ms)")
    print("targets: build ratio <= 0.25, index share <= 0.001, 100 ms window speedup >= 50x, "
          "4 threads >= 2x one thread (gain = 1 thread / 4 threads, both with the index; "
          "4 thr* = 4 threads, the index built first)")

    nbytes = n * raw.EVENT_DTYPE.itemsize

    def fill():
        np.ones(nbytes, dtype=np.uint8)

    def fill4():
        threads = [threading.Thread(target=fill) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def fill_one_result4():
        # One fresh result of the read's size, its quarters filled by 4 threads at once.
        out = np.empty(nbytes, dtype=np.uint8)

        def quarter(i):
            out[nbytes * i // 4 : nbytes * (i + 1) // 4] = 1  # (the assignment releases the interpreter lock)

        threads = [threading.Thread(target=quarter, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    one = nbytes / median_time(fill, args.repeat)
    par = 4 * nbytes / median_time(fill4, args.repeat)
    t_result4 = median_time(fill_one_result4, args.repeat)
    print(f"{'np.ones':8} of {nbytes / 2**20:.0f} MiB: 1 thread {one / 1e9:5.2f} GB/s, 4 threads {par / 1e9:5.2f} GB/s: "
          f"{par / one:.2f}x (the scaling of fresh memory here; target for 4 threads on one file: 0.9 of it)")
    print(f"one fresh result of {nbytes / 2**20:.0f} MiB filled by 4 threads: {t_result4 * 1e3:.2f} ms; EVT 2.0 on 4 "
          f"threads with the index: {t_four_evt2 * 1e3:.2f} ms ({t_result4 / t_four_evt2:.2f} of the fill's speed, "
          f"target >= 0.8, or >= 2x one thread: {t_all_evt2 / t_four_evt2:.2f}x)")


def window_loop(path, idx, ev, fmt, tmp, loops=1000, rounds=5):
    """Seconds a window of `loops` random 100 ms windows: on one open reader, decoded alone from
    files of their own events (50 of them, in turn), and by fresh ombrix.io.read calls; the
    median of `rounds` interleaved rounds; and the mean events a window."""
    import ombrix.io as oio

    rng = np.random.default_rng(1)
    starts = [int(s) for s in rng.integers(0, 40_000_000 - 100_000, loops)]
    t = ev["t"]
    alone = []
    for k, s in enumerate(starts[:50]):
        q = tmp / f"win{k}.raw"
        raw.write_raw(q, ev[(t >= s) & (t < s + 100_000)], fmt, (1280, 720), fsync=False)
        alone.append(q)
    per = float(np.mean([np.count_nonzero((t >= s) & (t < s + 100_000)) for s in starts]))
    time.sleep(2.1)  # (files written in the last 2 s are hashed at every check)
    runs = {"loop": [], "alone": [], "fresh": []}
    with raw.RawReader(path, index=idx) as r:
        for _ in range(rounds):
            t0 = time.perf_counter()
            for s in starts:
                r.read_all(start=s, stop=s + 100_000)
            t1 = time.perf_counter()
            for k in range(loops):
                raw.read_raw(alone[k % len(alone)])
            t2 = time.perf_counter()
            for s in starts:
                oio.read(path, start=s, stop=s + 100_000, index=idx)
            t3 = time.perf_counter()
            runs["loop"].append((t1 - t0) / loops)
            runs["alone"].append((t2 - t1) / loops)
            runs["fresh"].append((t3 - t2) / loops)
    for q in alone:
        q.unlink()
    return (float(np.median(runs["loop"])), float(np.median(runs["alone"])), float(np.median(runs["fresh"])), per)


def dask_case(n: int) -> None:
    import time

    from dask.distributed import Client, LocalCluster

    import ombrix.io.dask as odask

    dt = 1_000_000
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "big.raw"
        ev = camera_events(n, sensor_size=(1280, 720), duration_us=40_000_000, seed=0)
        raw.write_raw(path, ev, "evt3", (1280, 720))
        array_bytes = ev.nbytes
        del ev
        start = time.perf_counter()
        with raw.RawReader(path) as r:
            serial = []
            for w in r.windows(dt):
                cell = w["y"].astype(np.int64) * 1280 + w["x"]
                serial.append(np.bincount(cell, minlength=1280 * 720).astype(np.uint32).reshape(720, 1280))
        t_serial = time.perf_counter() - start
        serial = np.stack(serial)
        limit = int(array_bytes * 0.75)
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address=None, memory_limit=limit) as cluster, Client(cluster):
            start = time.perf_counter()
            stack = odask.frames(path, dt).compute()
            t_dask = time.perf_counter() - start
        assert np.array_equal(stack, serial)
        print(f"dask frames of {n:,} events ({path.stat().st_size / 2**20:.0f} MiB EVT 3.0, event array "
              f"{array_bytes / 2**30:.2f} GiB), 2 workers of {limit / 2**30:.2f} GiB: {t_dask:.2f} s; serial loop over "
              f"windows {t_serial:.2f} s ({t_serial / t_dask:.2f}x); stacks equal")


if __name__ == "__main__":
    main()
