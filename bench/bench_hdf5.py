"""Benchmark of HDF5 reading through the entrance (ombrix.io.read / open) against h5py reading
the same four columns alone, and of detection's reads.

Run with the built package and h5py installed:
    python bench/bench_hdf5.py [--events N] [--repeat R] [--dir DIR]

N camera-like events (default 10^7; bench/_camera.py) at 1280x720 are written by the
entrance's HDF5 writer twice: compressed as it writes by default (gzip level 1 with byte
shuffling, chunks of 65,536) and uncompressed; and, with hdf5plugin installed, by h5py with
hdf5plugin's Blosc-ZSTD (level 5, byte shuffle, chunks of 65,536). On each file the runs
alternate between `ombrix.io.read` (all events as EVENT_DTYPE records; the chunks decoded
past h5py on automatic threads), the same on one thread (`open(path, threads=1)`), the same
through h5py (OMBRIX_HDF5_DIRECT=0), `chunks(10^6)` over the whole file, and h5py (with
hdf5plugin loaded) reading /events/t, x, y and p into four arrays (`ds[()]`), which is what
any reader must at least do; the table gives the median times and the ratio of each road to
h5py's (targets: the direct road at most 1/3 of h5py's time on automatic threads and at most
h5py's on one thread; through h5py at most 1.25). Every result is checked equal to the
events written. Then the peak resident
memory of read() and of chunks() (in child processes) and the bytes detection reads of a
large file (target: at most 64 KiB).

With hdf5plugin, a file of DSEC's layout too: /events/{p,t,x,y} with uint32 times from
/t_offset, /ms_to_idx, Blosc-ZSTD (level 5, byte shuffle) in the chunks h5py chooses (each
column its own); there the entrance adds the offset and interleaves, against h5py reading
the four columns alone (target: at most 1.25x h5py's time, on automatic threads and on one).
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

# NumPy's BLAS threads are not needed here; spinning after the import, they take cores from
# the helper threads being measured.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _camera import camera_events  # noqa: E402

import ombrix.io as oio  # noqa: E402

WIDTH, HEIGHT = 1280, 720


def h5py_columns(path):
    import h5py

    try:
        import hdf5plugin  # noqa: F401  (its codecs, as any reader of such files loads them)
    except ImportError:
        pass

    with h5py.File(path, "r") as f:
        return [f["events/" + m][()] for m in "txyp"]


def entrance_read(path):
    return oio.read(path)


def one_thread(path):
    with oio.open(path, threads=1) as r:
        return r.read_all()


def through_h5py(path):
    os.environ["OMBRIX_HDF5_DIRECT"] = "0"
    try:
        return oio.read(path)
    finally:
        del os.environ["OMBRIX_HDF5_DIRECT"]


def threads_used(path):
    with oio.open(path) as r:
        return r.chunk_threads


TARGETS = {"ombrix.io.read": (1 / 3, "1/3"), "read, 1 thread": (1.0, "1"),
           "through h5py": (1.25, "1.25"), "chunks(10^6)": (1.25, "1.25")}
# DSEC's layout: within 1.25x of h5py reading the columns, on automatic threads and on one.
DSEC_TARGETS = {"ombrix.io.read": (1.25, "1.25"), "read, 1 thread": (1.25, "1.25"),
                "chunks(10^6)": (1.25, "1.25")}


def write_dsec(path, events, codec, index=True):
    """DSEC's layout: the times as uint32 from /t_offset, /ms_to_idx of the stored times."""
    import h5py

    offset = int(events["t"][0])
    t = (events["t"] - np.uint64(offset)).astype(np.uint32)
    with h5py.File(path, "w") as f:
        for m, col in (("p", events["p"]), ("t", t), ("x", events["x"]), ("y", events["y"])):
            f.create_dataset("events/" + m, data=col, chunks=True, **codec)
        if index:
            f["ms_to_idx"] = np.searchsorted(t, np.arange(int(t[-1]) // 1000 + 1) * 1000).astype(np.uint64)
        f["t_offset"] = np.int64(offset)
    return offset


def entrance_chunks(path):
    n = 0
    with oio.open(path) as r:
        for chunk in r.chunks(1_000_000):
            n += len(chunk)
    return n


def ranges(path, starts):
    """Reads of 1 ms from each of `starts` on one reader (one thread); seconds per read."""
    n = 0
    with oio.open(path, threads=1) as r:
        begin = time.perf_counter()
        for t in starts:
            n += len(r.read_all(start=int(t), stop=int(t) + 1000))
        return (time.perf_counter() - begin) / len(starts), n


def interleaved(cases, repeat):
    """Median wall times of the cases, run in turn `repeat` times."""
    times = {name: [] for name in cases}
    for _ in range(repeat):
        for name, fn in cases.items():
            start = time.perf_counter()
            result = fn()
            times[name].append(time.perf_counter() - start)
            del result
    return {name: statistics.median(t) for name, t in times.items()}


# The peak is the child's VmHWM: ru_maxrss would carry the parent's peak over the exec.
PEAK = """
import sys
import ombrix.io as oio
path, road = sys.argv[1], sys.argv[2]
if road == "read":
    n = len(oio.read(path))
else:
    n = 0
    with oio.open(path) as r:
        for chunk in r.chunks(1_000_000):
            n += len(chunk)
peak = [line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM")]
print(n, peak[0])
"""


def peak_kib(path, road):
    out = subprocess.run([sys.executable, "-c", PEAK, str(path), road], capture_output=True,
                         text=True, check=True).stdout.split()
    return int(out[1])


def rchar():
    with open("/proc/self/io", "rb") as f:
        for line in f:
            if line.startswith(b"rchar:"):
                return int(line.split()[1])
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--events", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()

    events = camera_events(args.events, sensor_size=(WIDTH, HEIGHT))
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        files = {"gzip-1 + shuffle": pathlib.Path(tmp) / "gzip.h5",
                 "uncompressed": pathlib.Path(tmp) / "plain.h5"}
        start = time.perf_counter()
        oio.write(files["gzip-1 + shuffle"], events, sensor_size=(WIDTH, HEIGHT))
        gzip_write = time.perf_counter() - start
        oio.write(files["uncompressed"], events, sensor_size=(WIDTH, HEIGHT), compression=None)
        print(f"{len(events):,} camera-like events at {WIDTH}x{HEIGHT}; writing (gzip-1) took "
              f"{gzip_write:.2f} s")
        try:
            import h5py
            import hdf5plugin
        except ImportError:
            print("hdf5plugin is not installed: no Blosc-ZSTD file")
        else:
            files["Blosc-ZSTD"] = pathlib.Path(tmp) / "blosc.h5"
            codec = hdf5plugin.Blosc(cname="zstd", clevel=5, shuffle=hdf5plugin.Blosc.SHUFFLE)
            with h5py.File(files["Blosc-ZSTD"], "w") as f:
                for m in "txyp":
                    f.create_dataset("events/" + m, data=events[m], chunks=(65536,), **codec)
            files["DSEC layout, Blosc-ZSTD"] = pathlib.Path(tmp) / "dsec.h5"
            offset = write_dsec(files["DSEC layout, Blosc-ZSTD"], events, codec)
        for label, path in files.items():
            got = entrance_read(path)
            assert np.array_equal(got, events), "read() differs from the events written"
            assert np.array_equal(one_thread(path), events), "one thread differs"
            assert np.array_equal(through_h5py(path), events), "through h5py differs"
            assert entrance_chunks(path) == len(events)
            cols = h5py_columns(path)
            if label.startswith("DSEC"):
                cols[0] = cols[0] + np.uint64(offset)
            assert all(np.array_equal(c, events[m]) for c, m in zip(cols, "txyp"))
            del got, cols
            t = interleaved({"h5py, 4 columns": lambda: h5py_columns(path),
                             "ombrix.io.read": lambda: entrance_read(path),
                             "read, 1 thread": lambda: one_thread(path),
                             "through h5py": lambda: through_h5py(path),
                             "chunks(10^6)": lambda: entrance_chunks(path)}, args.repeat)
            base = t["h5py, 4 columns"]
            size = path.stat().st_size / 2**20
            print(f"\n{label} ({size:,.0f} MiB; the chunks decoded on {threads_used(path)} "
                  f"threads by default)")
            print(f"  {'road':<18}{'median s':>10}{'Mev/s':>9}{'vs h5py':>9}")
            for name, s in t.items():
                ratio = s / base
                mark = ""
                targets = DSEC_TARGETS if label.startswith("DSEC") else TARGETS
                if name in targets:
                    most, shown = targets[name] if label != "uncompressed" else (1.25, "1.25")
                    mark = "  ok" if ratio <= most else f"  OVER {shown}"
                print(f"  {name:<18}{s:>10.3f}{len(events) / s / 1e6:>9.1f}{ratio:>8.2f}x{mark}")
        if "DSEC layout, Blosc-ZSTD" in files:
            bare = pathlib.Path(tmp) / "dsec-no-index.h5"
            write_dsec(bare, events, codec, index=False)
            starts = np.random.default_rng(0).integers(int(events["t"][0]), int(events["t"][-1]), 200)
            (with_index, n1), (without, n2) = (ranges(files["DSEC layout, Blosc-ZSTD"], starts),
                                               ranges(bare, starts))
            assert n1 == n2
            print(f"\nDSEC layout: a range of 1 ms at 200 random times, {with_index * 1e3:.2f} ms "
                  f"each through /ms_to_idx, {without * 1e3:.2f} ms by bisection without it")
        path = files["gzip-1 + shuffle"]
        print(f"\npeak resident memory: read() {peak_kib(path, 'read') / 1024:,.0f} MiB "
              f"(the result is {events.nbytes / 2**20:,.0f} MiB), chunks(10^6) "
              f"{peak_kib(path, 'chunks') / 1024:,.0f} MiB")
        before = rchar()
        own = rchar() - before  # what reading /proc/self/io itself counts
        before = rchar()
        fmt = oio.detect(files["uncompressed"])
        after = rchar()
        if before is not None:
            print(f"detection of a {files['uncompressed'].stat().st_size / 2**20:,.0f} MiB "
                  f"file ({fmt}) read {after - before - own:,} bytes (limit {64 * 1024:,})")


if __name__ == "__main__":
    main()
