"""Benchmark of the command line's filters: `convert` of 10^7 events with and without them.

    python bench/bench_filters.py [--events 10000000] [--repeat 5]

Camera-like events (bench/_camera.py) on a 1280x720 sensor, and uniform noise events of the
same count, each written as an EVT 3.0 recording and as a NumPy .npy array, are converted in
this process (ombrix.io.cli.convert, the function behind `ombrix convert`) to a .npy file:
once with no filter, and once with each set of filters of the table (the index range, a crop,
a polarity, flips and a rotation, decimation, all of them together). The aim is at most 20 %
added to the plain conversion by any set; hot pixels, which take a counting pass over the file
first, are reported apart. The first two sets keep every event, so they show the filters' own
cost with an output as large as without them; the others drop events, which leaves the
writing less to do. The runs are interleaved (a round times each set once, so that a machine
whose load drifts weighs on all of them alike) and each time is the median of --repeat rounds.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from _camera import camera_events  # noqa: E402
from _timing import median_time  # noqa: E402

import ombrix.io as oio  # noqa: E402
from ombrix.io.cli import convert  # noqa: E402
from ombrix.io.cli._filters import Filters  # noqa: E402

SIZE = (1280, 720)

SETS = {
    # These keep every event: the filters' own cost, the output as large as without them.
    "crop (whole sensor)": dict(crop=(0, 0, SIZE[0], SIZE[1])),
    "flip x y + rotate 180": dict(flip=("x", "y"), rotate=180),
    # These drop events, so the writing has less to do.
    "events N:M": dict(events=(1_000_000, 9_000_000)),
    "crop": dict(crop=(200, 100, 1000, 600)),
    "polarity": dict(polarity=1),
    "flip x + rotate 90": dict(flip=("x",), rotate=90),
    "decimate 3": dict(decimate=3),
    "all of them": dict(events=(1_000_000, 9_000_000), crop=(200, 100, 1000, 600), polarity=1,
                        flip=("x",), rotate=90, decimate=3),
    "hot pixels (2 passes)": dict(hot_rate=1000.0),
}


def uniform_events(n, seed=1):
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, camera_events(1).dtype)
    ev["t"] = np.sort(rng.integers(0, 10_000_000, n))
    ev["x"], ev["y"] = rng.integers(0, SIZE[0], n), rng.integers(0, SIZE[1], n)
    ev["p"] = rng.integers(0, 2, n)
    return ev


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--events", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)
    folder = tempfile.mkdtemp(prefix="ombrix-bench-filters-")
    try:
        inputs = {}
        for kind, ev in (("camera", camera_events(args.events, sensor_size=SIZE,
                                                  duration_us=10_000_000, seed=0)),
                         ("uniform", uniform_events(args.events))):
            for ext in ("raw", "npy"):
                path = os.path.join(folder, f"{kind}.{ext}")
                oio.write(path, ev, sensor_size=SIZE)
                inputs[f"{kind} .{ext}"] = path
            del ev
        out = os.path.join(folder, "out.npy")
        print(f"{args.events:,} events to .npy; median of {args.repeat} interleaved rounds")
        print(f"{'input':<14}{'filters':<24}{'seconds':>9}{'added':>9}")
        worst = 0.0
        for name, path in inputs.items():
            # Interleaved: each round times the plain conversion and every set once, so that
            # a machine whose load drifts weighs on all of them alike; medians of the rounds.
            labels = ["none", *SETS]
            times = {label: [] for label in labels}
            for _ in range(args.repeat):
                for label in labels:
                    filters = Filters(**SETS[label]) if label != "none" else None
                    times[label].append(median_time(
                        lambda: convert(path, out, fmt="npy", sensor_size=SIZE, filters=filters), 1))
            base = statistics.median(times["none"])
            print(f"{name:<14}{'none':<24}{base:9.3f}{'':>9}")
            for label in SETS:
                spent = statistics.median(times[label])
                added = spent / base - 1
                if "hot" not in label:
                    worst = max(worst, added)
                print(f"{'':<14}{label:<24}{spent:9.3f}{added:+9.1%}")
        print(f"largest addition of a one-pass set: {worst:+.1%} (aim: at most +20%)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
