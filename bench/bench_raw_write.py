"""Benchmark of the RAW writer of ombrix.io.raw against the faery encoder.

Run with the built package (and faery) importable:
    python bench/bench_raw_write.py [--events N] [--repeat R] [--dir DIR]

The main case is camera-like events (bench/_camera.py: row runs on moving outlines, a quarter
noise, a swinging rate), then the other kinds of its family for EVT 3.0 (bench/_camera.py's
KINDS: runs of 2 to 4, 8 to 64 and 2 to 64 pixels, mixed polarities in a row, no noise, half
noise, bursts of large packets), then the scenes of a second, independent generator
(bench/_scenes.py's KINDS: edges swept by a row readout on sensors of 640x480 to 1920x1080,
bursts of 2 to 64, polarity runs from alternating to whole bursts, noise from 0 to 50 %, hot
pixels, storms), the last uniform random ones (generate_random_events), 10^7 by default over
40 s. For EVT 3.0 and EVT 2.0 it prints the median time of writing the whole file with
write_raw and with faery's encoder (faery.events_stream_from_array...to_file), both counted
from the event array to the closed file, the calls interleaved, the events per second, the
ratios (target: at least 2x; for EVT 3.0 with a file no larger than faery's), and the file
sizes. Like for like, twice: write_raw's default flushes the file and its folder entry to
stable storage (fsync=True) and is compared with faery's encoder followed by the same
os.fsync calls ("durable"); write_raw(fsync=False) is compared with faery's encoder as it is
("nofs"). EVT 2.1 (which faery does not write) is reported too, and the growth of the peak
resident memory while writing (RawWriter in batches, write_raw).
Every file is read back with read_raw and compared with the events, in the writer's order.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

# NumPy's BLAS threads spin after start-up and take cores from the timed work; nothing here
# uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from ombrix.io import raw  # noqa: E402
from ombrix.io.streaming import generate_random_events  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _camera import KINDS, camera_events  # noqa: E402
from _scenes import KINDS as SCENES  # noqa: E402
from _scenes import scene_events, sensor_of  # noqa: E402

try:
    import faery  # noqa: E402
except ImportError:  # the table then has no peer column
    faery = None

SENSOR = (1280, 720)


def writer_order(events):
    """The order a reader gives written events back in: time, then y, p, x."""
    return events[np.lexsort((events["x"], events["p"], events["y"], events["t"]))]


def median_times(fns, repeat):
    """Median time of each (function, path) pair, the calls interleaved so that a busy machine
    slows all of them alike. Every call writes a new file, as a recording is written: the file
    of the call before is removed and everything written so far is flushed first, untimed, so
    that freeing an old file's blocks and the system's late writeback of an unflushed one fall
    on no writer's time."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for (fn, path), ts in zip(fns, times):
            path.unlink(missing_ok=True)
            os.sync()
            start = time.perf_counter()
            fn()
            ts.append(time.perf_counter() - start)
    return [statistics.median(ts) for ts in times]


def flush_to_disk(path):
    """What write_raw's durable default does after its last byte: the file and its folder
    entry flushed to stable storage (os.fsync of both)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    fd = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def faery_writer(events, path, version, durable=False, sensor=SENSOR):
    """faery's encoder writing `events` to `path` (the conversion to its array untimed); with
    `durable`, followed by the flush write_raw makes (like for like with fsync=True)."""
    fe = np.zeros(len(events), dtype=faery.EVENTS_DTYPE)
    fe["t"], fe["x"], fe["y"], fe["on"] = events["t"], events["x"], events["y"], events["p"].astype(bool)

    def write():
        faery.events_stream_from_array(fe, tuple(sensor)).to_file(path, version=version, zero_t0=False)
        if durable:
            flush_to_disk(path)

    return write


MEMORY_SCRIPT = """
import sys
import numpy as np
from ombrix.io import raw
from ombrix.io.streaming import generate_random_events
n, batch, path, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
events = generate_random_events(n, (1280, 720), 40_000_000)
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
open("/proc/self/clear_refs", "w").write("5")  # the peak (VmHWM) starts again from now
before = status("VmRSS")
if mode == "writer":
    with raw.RawWriter(path, "evt3", (1280, 720)) as w:
        for i in range(0, n, batch):
            w.write(events[i:i + batch])
else:
    raw.write_raw(path, events, "evt3", (1280, 720))
print(status("VmHWM") - before)
"""


def peak_growth_kib(n, batch, path, mode):
    """Growth of the peak resident memory (KiB) while writing, in a fresh interpreter, over
    what it held before (the events): what the writer itself needs. Linux only."""
    out = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, str(n), str(batch), str(path), mode],
                         capture_output=True, text=True, check=True)
    return int(out.stdout.strip())


def check_round_trip(path, events, fmt):
    back = raw.read_raw(path)
    if not np.array_equal(back, writer_order(events)):
        sys.exit(f"{path}: {fmt} does not read back to the events written")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--events", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir", default=None, help="where the files go (default: a temporary directory)")
    args = ap.parse_args()
    n = args.events

    camera = camera_events(n, SENSOR, 40_000_000)
    random_events = generate_random_events(n, SENSOR, 40_000_000)
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        tmp = pathlib.Path(tmp)
        print(f"{'case':<32}{'ours s':>8}{'Mev/s':>7}{'faery+fs':>9}{'ratio':>7}{'nofs s':>8}{'faery s':>8}"
              f"{'ratio':>7}{'our bytes':>13}{'faery bytes':>13}{'size':>7}"
              "  (durable: ours vs faery + os.fsync; nofs: fsync=False vs faery; targets: ratios >= 2x, "
              "EVT 3.0 size <= 1)")
        family = [(f"camera {kind} evt3", camera_events(n, SENSOR, 40_000_000, **kw), "evt3", SENSOR)
                  for kind, kw in KINDS.items() if kw]
        scenes = [(f"scene {kind} evt3", scene_events(n, kind), "evt3", sensor_of(kind)) for kind in SCENES]
        for name, events, fmt, sensor in [
            ("camera evt3", camera, "evt3", SENSOR),
            *family,
            *scenes,
            ("camera evt2", camera, "evt2", SENSOR),
            ("camera evt2.1", camera, "evt2.1", SENSOR),
            ("random evt3", random_events, "evt3", SENSOR),
            ("random evt2", random_events, "evt2", SENSOR),
            ("random evt2.1", random_events, "evt2.1", SENSOR),
        ]:
            ours = tmp / f"ours.{fmt}.raw"
            fns = [
                (lambda: raw.write_raw(ours, events, fmt, sensor), ours),
                (lambda: raw.write_raw(ours, events, fmt, sensor, fsync=False), ours),
            ]
            theirs = tmp / f"faery.{fmt}.raw"
            with_peer = faery is not None and fmt != "evt2.1"
            if with_peer:
                fns.append((faery_writer(events, str(theirs), fmt, durable=True, sensor=sensor), theirs))
                fns.append((faery_writer(events, str(theirs), fmt, sensor=sensor), theirs))
            t_ours, t_nofs, *t_peer = median_times(fns, args.repeat)
            if hasattr(raw, "read_raw"):
                check_round_trip(ours, events, fmt)
            size_ours = ours.stat().st_size
            cols, size_faery, rel = f"{'-':>9}{'-':>7}{t_nofs:>8.3f}{'-':>8}{'-':>7}", "-", "-"
            if with_peer:
                t_durable, t_faery = t_peer
                cols = (f"{t_durable:>9.3f}{t_durable / t_ours:>6.2f}x"
                        f"{t_nofs:>8.3f}{t_faery:>8.3f}{t_faery / t_nofs:>6.2f}x")
                size_faery = f"{theirs.stat().st_size:,}"
                rel = f"{size_ours / theirs.stat().st_size:.4f}"
            print(f"{name:<32}{t_ours:>8.3f}{n / t_ours / 1e6:>7.1f}{cols}{size_ours:>13,}{size_faery:>13}{rel:>7}",
                  flush=True)
        batch = 100_000
        for mode in ("writer", "write_raw"):
            kib = peak_growth_kib(n, batch, tmp / "mem.raw", mode)
            what = f"RawWriter, batches of {batch:,}" if mode == "writer" else "write_raw, one call"
            print(f"peak memory beyond the events ({what}): {kib / 1024:.1f} MiB "
                  f"(events: {n * 13 / 2**20:.0f} MiB)")


if __name__ == "__main__":
    main()
