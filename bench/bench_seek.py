"""Time ranges of the DAT, HDF5, NumPy, record and CSV readers on a camera-like recording
(10^7 events, 40 s, 1280x720).

    python bench/bench_seek.py [--events N] [--repeat R] [--formats dat,hdf5,...]

For each format: read_all() of the whole file against read_all(start=, stop=) of a 100 ms
window at 39 s (a fresh reader each run, so the DAT sample of record times is made each time;
CSV has no index and reads the whole file), and the same window again on one open reader
("again": the DAT sample is kept by the reader); the window is checked against the mask of
the full read.
"""

import argparse
import os
import sys
import tempfile
from pathlib import Path

# NumPy's BLAS threads are not needed here; spinning after the import, they take cores from
# the helper threads being measured.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _camera import camera_events  # noqa: E402
from _timing import median_time  # noqa: E402

import ombrix.io as oio  # noqa: E402

EXTENSIONS = {"dat": ".dat", "hdf5": ".h5", "npy": ".npy", "records": ".bin", "csv": ".csv"}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--events", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--formats", default=",".join(EXTENSIONS))
    args = ap.parse_args()
    n = args.events
    ev = camera_events(n, sensor_size=(1280, 720), duration_us=40_000_000, seed=0)
    w0, w1 = 39_000_000, 39_100_000
    want = ev[(ev["t"] >= w0) & (ev["t"] < w1)]
    print(f"{n:,} camera-like events, 40 s, 1280x720; 100 ms window at 39 s ({len(want):,} events); "
          f"median of {args.repeat} runs")
    print(f"{'format':8} {'file':>9} {'read_all':>10} {'100 ms':>9} {'speedup':>8} {'again':>9}")

    def read(path, fmt, **kw):
        with oio.open(path, format=fmt) as r:
            return r.read_all(**kw)

    with tempfile.TemporaryDirectory() as tmp:
        for fmt in args.formats.split(","):
            path = Path(tmp) / ("cam" + EXTENSIONS[fmt])
            oio.write(path, ev, format=fmt, sensor_size=(1280, 720))
            assert np.array_equal(read(path, fmt, start=w0, stop=w1), want)
            t_all = median_time(lambda: read(path, fmt), args.repeat)
            t_win = median_time(lambda: read(path, fmt, start=w0, stop=w1), args.repeat)
            with oio.open(path, format=fmt) as r:
                t_again = median_time(lambda: r.read_all(start=w0, stop=w1), args.repeat)
            size = path.stat().st_size
            print(f"{fmt:8} {size / 2**20:7.1f}MB {t_all * 1e3:8.1f}ms {t_win * 1e3:7.2f}ms {t_all / t_win:7.0f}x "
                  f"{t_again * 1e3:7.2f}ms")
            path.unlink()


if __name__ == "__main__":
    main()
