"""One performance report: ombrix.io against its NumPy formulations, plain loops and the peers.

    python bench/report.py [--quick] [--only TEXT] [--out DIR]

Every case runs in a fresh interpreter of its own (no allocator or cache state carried over
from another case) and times all its contenders there, on the same inputs, in interleaved
rounds; each figure is the median of the rounds. Results are checked equal to the NumPy
formulation before any timing. The peers (`evt3`, `faery`, `tonic`, from the `[bench]`
extra) are called through their public functions; one that is not installed is shown as such.

Writes DIR/performance.md (the table, the machine, and the notes on the targets) and
DIR/performance.png (the ratios as a bar chart, log scale); DIR defaults to docs/ at the root
of the repository. `--quick` divides every size by ten, for a check of the script itself.
"""

import argparse
import datetime
import importlib
import importlib.metadata
import json
import multiprocessing
import os
import pathlib
import platform
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# NumPy's BLAS threads spin after start-up and take cores from the timed work; nothing here
# uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tests"))

PEERS = ("evt3", "faery", "tonic")
# Reference columns of the table, in order. A row fills those it has; the others stay empty.
COLUMNS = ("NumPy formulation", "baseline", "evt3", "faery", "tonic")
NOT_INSTALLED = "not installed"
NOT_AVAILABLE = "not available"


# ---------------------------------------------------------------------------------------------
# Timing


def timed(fn, before=None):
    if before is not None:
        before()
    start = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - start
    del result
    return elapsed


def new_file(path):
    """Before a timed write: the file of the write before is removed and everything written so
    far flushed, untimed, so that every write makes a new file, as a recording is written, and
    freeing the old file's blocks or the late writeback of an unflushed one falls on no
    writer's time."""
    pathlib.Path(path).unlink(missing_ok=True)
    os.sync()


def measure(contenders, budget=2.0, min_rounds=3, max_rounds=15, before=None):
    """Median seconds of each contender (a dict name -> function). One call each first, which
    counts as a round only for a contender slower than a second (warm-up effects are lost in
    it); then rounds in which every contender that still needs runs is called once, so that
    all of them see the same machine load. A contender runs until it has about `budget`
    seconds of runs, within [min_rounds, max_rounds]. `before`, if given, runs untimed before
    every call."""
    first = {name: timed(fn, before) for name, fn in contenders.items()}
    wanted = {name: max(min_rounds, min(max_rounds, int(budget / max(t, 1e-6))))
              for name, t in first.items()}
    times = {name: [t] if t > 1.0 else [] for name, t in first.items()}
    for name in wanted:
        wanted[name] -= len(times[name])
    for r in range(max(wanted.values())):
        for name, fn in contenders.items():
            if r < wanted[name]:
                times[name].append(timed(fn, before))
    return {name: statistics.median(t) for name, t in times.items()}


def peer(name):
    """The peer module, or None when it is not installed."""
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def row(op, size, amount, unit, ours, refs, baseline=None, note=""):
    """A table row. `refs` maps columns to seconds or to a text (not installed, no
    equivalent); `ours` is seconds or a text when our side is not available."""
    return {"op": op, "size": size, "amount": amount, "unit": unit, "ours": ours, "refs": refs,
            "baseline": baseline, "note": note}


def require_same(ours, expected, what):
    if ours.dtype != expected.dtype or ours.shape != expected.shape or not np.array_equal(ours, expected):
        raise SystemExit(f"{what}: our result differs from the NumPy formulation")


# ---------------------------------------------------------------------------------------------
# Cases. Each takes the size scale and returns a list of rows.


def case_decoders(scale):
    from _ref_formats import ref_decode_evt2, ref_decode_evt3
    from bench_formats import evt2_words, evt3_words

    from ombrix.io import formats
    from ombrix.io.streaming import EVENT_DTYPE

    rng = np.random.default_rng(12345)
    n = int(10_000_000 * scale)
    evt2, evt3 = evt2_words(n, rng), evt3_words(n, rng)
    rows = []
    for name, raw, ref, ours, what in [
        ("decode_evt2", evt2, ref_decode_evt2, formats.decode_evt2, "half TD words"),
        ("decode_evt3", evt3, ref_decode_evt3, formats.decode_evt3, "camera-like mix"),
    ]:
        require_same(ours(raw), ref(raw, EVENT_DTYPE), name)
        words = np.frombuffer(raw, np.uint8)
        t = measure({"ours": lambda: ours(raw), "numpy": lambda: ref(raw, EVENT_DTYPE),
                     "copy": lambda: np.copy(words)})
        n_events = len(ours(raw))
        rows.append(row(f"{name} (reduced)", f"{n / 1e6:g} M words, {what}", n_events, "events", t["ours"],
                        {"NumPy formulation": t["numpy"], "baseline": t["copy"],
                         **{p: "no equivalent" for p in PEERS}},
                        baseline="numpy.copy of the input"))
        if name == "decode_evt3":
            # What a fresh result costs before any record is written: the pages of a new
            # array of that size, touched once each.
            def fresh_pages(n_events=n_events):
                a = np.empty(n_events, EVENT_DTYPE).view(np.uint8)
                a[::4096] = 0
                return a

            rows[-1]["fresh_result_s"] = measure({"fresh": fresh_pages})["fresh"]
            rows[-1]["result_bytes"] = n_events * EVENT_DTYPE.itemsize
    return rows


def as_faery(events, faery):
    out = np.empty(len(events), faery.EVENTS_DTYPE)
    for field in ("t", "x", "y"):
        out[field] = events[field]
    out["on"] = events["p"].astype(bool)
    return out


def case_raw(scale):
    """RAW reading and writing: 10^7 camera-like events (bench/_camera.py: row runs on moving
    outlines, a quarter noise, a swinging rate; the main case) and 10^7 uniform random events,
    each over 40 s at 1280x720. EVT 3.0 files written by faery's encoder and by ours, EVT 2.0 by
    faery's, EVT 2.1 (which no peer reads or writes) by ours, read by each decoder with the file
    reading counted; the writers are timed on the same events. The RAW benchmark's own
    functions make and read the files."""
    faery, evt3 = peer("faery"), peer("evt3")
    try:
        import bench_raw  # imports ombrix.io.raw
    except ImportError:
        bench_raw = None
    raw = bench_raw.raw if bench_raw is not None else None
    n = int(10_000_000 * scale)
    if bench_raw is not None:
        from _camera import camera_events

        datasets = [("camera-like", camera_events(n)), ("uniform", bench_raw.random_events(n))]
    else:
        from ombrix.io.streaming import generate_random_events

        np.random.seed(1)
        datasets = [("uniform", generate_random_events(n, (1280, 720), 40_000_000))]
    no_file = "no file to read (faery writes it)"

    def write_peer(path, events, version):
        if bench_raw is not None:
            bench_raw.write_faery(path, events, version)
        else:
            faery.events_stream_from_array(as_faery(events, faery), (1280, 720)).to_file(str(path), version=version)

    def read_faery(path):
        if bench_raw is not None:
            return bench_raw.faery_decode(path)
        return faery.events_stream_from_file(str(path)).to_array()

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for kind, events in datasets:
            size = f"{n / 1e6:g} M events, 40 s, 1280x720"
            reads = [("evt3", "EVT 3.0", "faery"), ("evt3", "EVT 3.0", "ours"), ("evt2", "EVT 2.0", "faery"),
                     ("evt2.1", "EVT 2.1", "ours")]
            for fmt, label, writer in reads:
                path = tmp / f"{kind}.{writer}.{fmt}.raw"
                if writer == "ours" and raw is not None:
                    raw.write_raw(path, events, fmt)
                elif writer == "faery" and faery is not None:
                    write_peer(path, events, fmt)
                else:
                    path = None
                contenders, note = {}, ""
                if path is not None and raw is not None:
                    got = raw.read_raw(path)
                    if not all(np.array_equal(got[f], events[f]) for f in ("t", "x", "y", "p")):
                        note = "our events differ from those written"
                    contenders["ours"] = lambda path=path: raw.read_raw(path)
                if path is not None and faery is not None and fmt != "evt2.1":
                    contenders["faery"] = lambda path=path: read_faery(path)
                if path is not None and evt3 is not None and fmt == "evt3":
                    contenders["evt3"] = lambda path=path: evt3.decode_file(str(path))
                t = measure(contenders, budget=4.0) if contenders else {}
                if fmt == "evt2.1":
                    peers = {p: "no equivalent" for p in PEERS}
                else:
                    peers = {"faery": t.get("faery", NOT_INSTALLED if faery is None else no_file),
                             "tonic": "no equivalent",
                             "evt3": "no equivalent" if fmt != "evt3" else
                             t.get("evt3", NOT_INSTALLED if evt3 is None else no_file)}
                by = "" if fmt == "evt2.1" else " (faery's)" if writer == "faery" else " (ours)"
                rows.append(row(f"read RAW {label} file{by}, {kind}", size, n, "events", t.get("ours", NOT_AVAILABLE),
                                {"NumPy formulation": "—", **peers}, note=note))

            for fmt, label in (("evt3", "EVT 3.0"), ("evt2", "EVT 2.0"), ("evt2.1", "EVT 2.1")):
                rows += write_rows(tmp, raw, events, fmt, label, kind, size, n, write_peer, faery)
        if bench_raw is not None and raw is not None:
            # The EVT 3.0 encoder on the other cameras and scenes of the generator's family.
            from _camera import KINDS, camera_events

            for name, kw in KINDS.items():
                if kw:
                    events = camera_events(n, **kw)
                    rows += write_rows(tmp, raw, events, "evt3", "EVT 3.0", f"camera-like ({name})",
                                       f"{n / 1e6:g} M events, 40 s, 1280x720", n, write_peer, faery,
                                       durable=False)
            # ... and on the scenes of a second, independent generator (bench/_scenes.py).
            from _scenes import KINDS as SCENES
            from _scenes import scene_events, sensor_of

            for name in SCENES:
                events, sensor = scene_events(n, name), sensor_of(name)
                rows += write_rows(tmp, raw, events, "evt3", "EVT 3.0", f"scene ({name})",
                                   f"{n / 1e6:g} M events, 40 s, {sensor[0]}x{sensor[1]}", n, write_peer, faery,
                                   sensor=sensor)
    return rows


def write_rows(tmp, raw, events, fmt, label, kind, size, n, write_peer, faery, durable=True, sensor=(1280, 720)):
    """The rows of write_raw against faery's encoder, like for like: durable (our default
    fsync=True against faery's encoder followed by the same flush of the file and its folder
    entry) and unflushed (fsync=False against faery's encoder as it is)."""
    out = tmp / f"out_{fmt.replace('.', '')}.raw"
    contenders = {}
    if raw is not None and hasattr(raw, "write_raw"):
        if durable:
            contenders["ours"] = lambda: raw.write_raw(out, events, format=fmt, sensor_size=sensor)
        contenders["nosync"] = lambda: raw.write_raw(out, events, format=fmt, sensor_size=sensor, fsync=False)
    if faery is not None and fmt != "evt2.1":
        try:
            import bench_raw_write  # the writer benchmark's faery road, conversion untimed

            if durable:
                contenders["faery+fsync"] = bench_raw_write.faery_writer(events, str(out), fmt, durable=True,
                                                                         sensor=sensor)
            contenders["faery"] = bench_raw_write.faery_writer(events, str(out), fmt, sensor=sensor)
        except ImportError:
            contenders["faery"] = lambda: write_peer(out, events, fmt)
    t = measure(contenders, budget=4.0, before=lambda: new_file(out)) if contenders else {}
    size_note = ""
    if raw is not None and "nosync" in contenders and "faery" in contenders:
        contenders["nosync"]()
        ours_bytes = out.stat().st_size
        contenders["faery"]()
        size_note = f"; file size {ours_bytes / out.stat().st_size:.3f} of faery's"
    rows = []
    peers = {"NumPy formulation": "—", "evt3": "no equivalent", "tonic": "no equivalent"}
    if durable:
        faery_cell = "no equivalent" if fmt == "evt2.1" else t.get("faery+fsync", NOT_INSTALLED)
        rows.append(row(f"write RAW {label} file, {kind}", size, n, "events", t.get("ours", NOT_AVAILABLE),
                        {**peers, "faery": faery_cell, "baseline": t.get("nosync", NOT_AVAILABLE)},
                        baseline="write_raw(fsync=False)",
                        note="durable: ours flushes the file and its folder entry to stable storage (fsync); "
                             "the faery cell is its encoder followed by the same os.fsync calls"))
    faery_cell = "no equivalent" if fmt == "evt2.1" else t.get("faery", NOT_INSTALLED)
    rows.append(row(f"write RAW {label} file, unflushed, {kind}", size, n, "events", t.get("nosync", NOT_AVAILABLE),
                    {**peers, "faery": faery_cell},
                    note="write_raw(fsync=False) against faery's encoder as it is (neither flushes)" + size_note))
    return rows


def raw_file(tmp, raw, fmt, n, seed=0):
    """A camera-like RAW file of `n` events over 40 s (bench/_camera.py), and its events."""
    from _camera import camera_events

    events = camera_events(n, sensor_size=(1280, 720), duration_us=40_000_000, seed=seed)
    path = tmp / f"cam_{n}_{fmt.replace('.', '')}.raw"
    raw.write_raw(path, events, fmt, (1280, 720), fsync=False)
    return path, events


def case_threads(scale):
    """ombrix.io.read of camera-like RAW files of 3x10^7 events (EVT 2.0 120 MB, 2.1 106 MB,
    3.0 66 MB: past the 64 MiB where the automatic count goes beyond one thread), on automatic
    threads against one thread (threads=1) and against faery's decoder, the index built in
    memory as part of the read."""
    import bench_raw  # noqa: F401  (imports ombrix.io.raw)

    import ombrix.io as oio
    from ombrix.io import raw

    faery = peer("faery")
    n = int(30_000_000 * scale)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for fmt, label in (("evt3", "EVT 3.0"), ("evt2", "EVT 2.0"), ("evt2.1", "EVT 2.1")):
            path, events = raw_file(tmp, raw, fmt, n)
            del events
            one = oio.read(path, threads=1)
            auto = oio.read(path)
            used = oio.threads_used()
            note = "" if np.array_equal(auto, one) else "the automatic read differs from the one-thread read"
            del auto, one
            contenders = {"ours": lambda: oio.read(path), "one": lambda: oio.read(path, threads=1)}
            if faery is not None and fmt != "evt2.1":
                contenders["faery"] = lambda: faery.events_stream_from_file(str(path)).to_array()
            t = measure(contenders, budget=6.0)
            rows.append(row(f"read RAW {label} file, automatic threads ({used} used), camera-like",
                            f"{n / 1e6:g} M events, {path.stat().st_size / 1e6:.0f} MB", n, "events", t["ours"],
                            {"NumPy formulation": "—", "baseline": t["one"], "evt3": "no equivalent",
                             "tonic": "no equivalent",
                             "faery": t.get("faery", NOT_INSTALLED if faery is None else "no equivalent")},
                            baseline="ombrix.io.read(threads=1)",
                            note=note or "ombrix.io.read(path) with threads=None; the index is built in memory "
                                         "first (a state-only pass) and counted"))
            path.unlink()
    return rows


def case_windows(scale):
    """Random 100 ms windows of camera-like RAW files of 10^7 events with the index in hand:
    1,000 windows on one open reader (RawReader(path, index=).read_all(start=, stop=)) against
    decoding the window's events alone from a file that holds only them (read_raw of that file,
    50 such files read in turn), and a fresh ombrix.io.read(path, start=, stop=, index=) per
    window against the loop's time a window. Files written more than 2 s before (see
    RawIndex.check)."""
    import bench_raw  # noqa: F401

    import ombrix.io as oio
    from ombrix.io import index as oindex
    from ombrix.io import raw

    n = int(10_000_000 * scale)
    rows = []
    loops = 1000
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for fmt, label in (("evt2", "EVT 2.0"), ("evt2.1", "EVT 2.1"), ("evt3", "EVT 3.0")):
            path, events = raw_file(tmp, raw, fmt, n)
            idx = oindex.RawIndex.build(path)
            rng = np.random.default_rng(1)
            starts = [int(s) for s in rng.integers(0, 40_000_000 - 100_000, loops)]
            t = events["t"]
            alone = []
            for k, s in enumerate(starts[:50]):
                q = tmp / f"win{k}.raw"
                raw.write_raw(q, events[(t >= s) & (t < s + 100_000)], fmt, (1280, 720), fsync=False)
                alone.append(q)
            per_window = float(np.mean([np.count_nonzero((t >= s) & (t < s + 100_000)) for s in starts]))
            s0 = starts[0]
            want = events[(t >= s0) & (t < s0 + 100_000)]
            del events, t
            time.sleep(2.1)
            reader = raw.RawReader(path, index=idx)
            ok = np.array_equal(reader.read_all(start=s0, stop=s0 + 100_000), want) and np.array_equal(
                oio.read(path, start=s0, stop=s0 + 100_000, index=idx), want)

            def loop():
                for s in starts:
                    reader.read_all(start=s, stop=s + 100_000)

            def fresh():
                for s in starts:
                    oio.read(path, start=s, stop=s + 100_000, index=idx)

            def only():
                for k in range(loops):
                    raw.read_raw(alone[k % len(alone)])

            m = measure({"loop": loop, "fresh": fresh, "alone": only}, budget=8.0)
            reader.close()
            size = f"{n / 1e6:g} M events, 100 ms windows ({per_window:,.0f} events each)"
            note = "" if ok else "a window differs from the mask of the full read"
            rows.append(row(f"window loop, 1,000 random windows, one open reader, {label}", size,
                            per_window, "events", m["loop"] / loops,
                            {"NumPy formulation": "—", "baseline": m["alone"] / loops, "evt3": "no equivalent",
                             "faery": "no equivalent", "tonic": "no equivalent"},
                            baseline="read_raw of a file holding only the window's events",
                            note=note or "time a window; target: at most 2x the baseline"))
            rows.append(row(f"window, fresh ombrix.io.read(path, start, stop, index=), {label}", size,
                            per_window, "events", m["fresh"] / loops,
                            {"NumPy formulation": "—", "baseline": m["loop"] / loops, "evt3": "no equivalent",
                             "faery": "no equivalent", "tonic": "no equivalent"},
                            baseline="the window loop's time a window",
                            note=f"time a window; target: at most 0.3 ms more than the baseline "
                                 f"({(m['fresh'] - m['loop']) / loops * 1e3:.3f} ms more)"))
            path.unlink()
    return rows


def case_dat(scale):
    """DAT reading and writing: 10^7 camera-like events at 1280x720 (bench/_camera.py), a DAT
    file written by faery's encoder and read by each reader (expelliarmus in the baseline
    column); the writers timed on the same events, ours with its default flush to stable
    storage and without it (the note)."""
    faery = peer("faery")
    try:
        import bench_dat  # imports ombrix.io.dat
    except ImportError:
        return [row("read DAT file", "-", 0, "events", NOT_AVAILABLE, {p: NOT_AVAILABLE for p in PEERS})]
    dat = bench_dat.dat
    n = int(10_000_000 * scale)
    events = bench_dat._camera.camera_events(n, (1280, 720))
    size = f"{n / 1e6:g} M camera-like events, 1280x720"
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        path, out = pathlib.Path(tmp) / "in.dat", pathlib.Path(tmp) / "out.dat"
        dat.write_dat(path, events, (1280, 720), fsync=False)
        expelliarmus = peer("expelliarmus")
        contenders = {"ours": lambda: dat.read_dat(path)}
        if faery is not None:
            packet = bench_dat.faery_packet(events)
            bench_dat.write_faery(path, packet)
            contenders["faery"] = lambda: bench_dat.read_faery(path)
        if expelliarmus is not None:
            contenders["copy"] = lambda: bench_dat.read_expelliarmus(path)
        note = "" if np.array_equal(dat.read_dat(path), events) else "our events differ from those written"
        t = measure(contenders, budget=4.0)
        rows.append(row("read DAT file", size, n, "events", t["ours"],
                        {"NumPy formulation": "—", "evt3": "no equivalent", "tonic": "no equivalent",
                         "faery": t.get("faery", NOT_INSTALLED),
                         "baseline": t.get("copy", NOT_INSTALLED)},
                        baseline="expelliarmus read", note=note))
        contenders = {"ours": lambda: dat.write_dat(out, events, (1280, 720)),
                      "nosync": lambda: dat.write_dat(out, events, (1280, 720), fsync=False)}
        if faery is not None:
            contenders["faery"] = lambda: bench_dat.write_faery(out, packet)
        t = measure(contenders, budget=4.0, before=lambda: new_file(out))
        rows.append(row("write DAT file", size, n, "events", t["ours"],
                        {"NumPy formulation": "—", "evt3": "no equivalent", "tonic": "no equivalent",
                         "faery": t.get("faery", NOT_INSTALLED), "baseline": t["nosync"]},
                        baseline="write_dat(fsync=False)",
                        note="ours flushes the file and its folder entry to stable storage (fsync); faery does not"))
    return rows


def case_csv(scale):
    """CSV reading: 10^7 camera-like events at 1280x720 (bench/_camera.py) written by our CSV
    writer, read by read_csv on one thread against pyarrow's CSV reader with use_threads=False
    (the baseline) and faery's decoder, then by read_csv on its automatic thread count against
    pyarrow's default, which reads on every core."""
    try:
        import bench_csv  # imports ombrix.io.text

        import ombrix.io as oio
    except ImportError:
        return [row("read CSV file", "-", 0, "events", NOT_AVAILABLE, {p: NOT_AVAILABLE for p in PEERS})]
    n = int(10_000_000 * scale)
    events = bench_csv.camera_events(n, (1280, 720), 40_000_000, seed=0)
    size = f"{n / 1e6:g} M camera-like events, 1280x720"
    arrow = peer("pyarrow")
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "events.csv"
        bench_csv.text.write_csv(path, events, fsync=False)
        same = np.array_equal(bench_csv.ours_read(path, 1), events)
        same &= np.array_equal(bench_csv.ours_read(path, None), events)
        automatic = oio.threads_used()
        note = "" if same else "our events differ from those written"
        contenders = {"ours": lambda: bench_csv.ours_read(path, 1), "auto": lambda: bench_csv.ours_read(path, None)}
        if arrow is not None:
            contenders["pyarrow"] = lambda: bench_csv.pyarrow_read(path, False)
            contenders["pyarrow_all"] = lambda: bench_csv.pyarrow_read(path, True)
        if peer("faery") is not None:
            contenders["faery"] = lambda: bench_csv.faery_read(path)
        t = measure(contenders, budget=4.0)
    others = {"NumPy formulation": "—", "evt3": "no equivalent", "tonic": "no equivalent"}
    return [
        row("read CSV file, one thread", size, n, "events", t["ours"],
            {**others, "faery": t.get("faery", NOT_INSTALLED), "baseline": t.get("pyarrow", NOT_INSTALLED)},
            baseline="pyarrow read_csv, use_threads=False", note=note or "target: 3x pyarrow and 3x faery"),
        row(f"read CSV file, automatic threads ({automatic})", size, n, "events", t["auto"],
            {**others, "faery": "one thread only", "baseline": t.get("pyarrow_all", NOT_INSTALLED)},
            baseline="pyarrow read_csv, its default (every core)", note=note or "target: 1.5x pyarrow's default"),
        case_csv_seconds(scale),
    ]


def case_rosbag(scale):
    """ROS 1 bags: 2*10^6 camera-like events at 1280x720 (bench/_camera.py) as
    dvs_msgs/EventArray messages of 1 ms, written by our writer with uncompressed and with lz4
    chunks, read by ombrix.io.read against rosbags' reader deserialising every message into one
    event array (bench/bench_rosbag.py; the baseline), on the same file."""
    try:
        import bench_rosbag

        import ombrix.io as oio
    except ImportError:
        return [row("read ROS 1 bag", "-", 0, "events", NOT_AVAILABLE, {p: NOT_AVAILABLE for p in PEERS})]
    if peer("rosbags") is None:
        return [row("read ROS 1 bag", "-", 0, "events", NOT_AVAILABLE, {"baseline": NOT_INSTALLED})]
    n = int(2_000_000 * scale)
    events = bench_rosbag._camera.camera_events(n, (1280, 720))
    store = bench_rosbag.typestore()
    size = f"{n / 1e6:g} M camera-like events, 1280x720, 1 ms messages"
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for compression, target in ((None, "target: 100 M events/s and 20x rosbags"), ("lz4", "target: 20x rosbags")):
            path = pathlib.Path(tmp) / f"{compression or 'none'}.bag"
            oio.write(path, events, sensor_size=(1280, 720), compression=compression, fsync=False)
            same = np.array_equal(oio.read(path), events)
            same &= np.array_equal(bench_rosbag.rosbags_read(path, store), events)
            t = measure({"ours": lambda: oio.read(path), "rosbags": lambda: bench_rosbag.rosbags_read(path, store)},
                        budget=4.0)
            rows.append(row(f"read ROS 1 bag, {compression or 'uncompressed'} chunks", size, n, "events", t["ours"],
                            {"NumPy formulation": "—", "evt3": "no equivalent", "faery": "no equivalent",
                             "tonic": "no equivalent", "baseline": t["rosbags"]},
                            baseline="rosbags Reader + deserialize_ros1 into an event array",
                            note=target if same else "the readers disagree"))
    return rows


def case_csv_seconds(scale):
    """Text with times in seconds (the events.txt layout, 9 decimals, space-separated, no
    header): 10^6 camera-like events read by read_csv on one thread against pyarrow's CSV
    reader with use_threads=False (the baseline) and numpy.loadtxt (the NumPy column)."""
    import bench_csv

    n = int(1_000_000 * scale)
    events = bench_csv.camera_events(n, (1280, 720), 40_000_000, seed=1)
    arrow = peer("pyarrow")
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "events.txt"
        bench_csv.write_seconds_text(events, path)
        note = "" if np.array_equal(bench_csv.ours_read(path, 1), events) else "our events differ from those written"
        contenders = {"ours": lambda: bench_csv.ours_read(path, 1), "loadtxt": lambda: bench_csv.loadtxt_read(path)}
        if arrow is not None:
            contenders["pyarrow"] = lambda: bench_csv.pyarrow_read_seconds(path)
        t = measure(contenders, budget=3.0)
    return row("read text in seconds, one thread", f"{n / 1e6:g} M camera-like events", n, "events", t["ours"],
               {"NumPy formulation": t["loadtxt"], "baseline": t.get("pyarrow", NOT_INSTALLED),
                **{p: "no equivalent" for p in PEERS}},
               baseline="pyarrow read_csv, use_threads=False (t as float64)",
               note=note or "NumPy column: numpy.loadtxt; target: 3x numpy.loadtxt and 1.5x pyarrow")


def case_binning(scale):
    from _ref_formats import ref_events_to_frames, ref_events_to_raster

    from ombrix.io import formats
    from ombrix.io.streaming import generate_random_events

    tonic = peer("tonic")
    n = int(10_000_000 * scale)
    np.random.seed(12345)
    events = generate_random_events(n, (1280, 720), 10_000_000)
    size = f"{n / 1e6:g} M events"
    rows = []

    require_same(formats.events_to_frames(events, (1280, 720), 10, True),
                 ref_events_to_frames(events, (1280, 720), 10, True), "events_to_frames")
    contenders = {"ours": lambda: formats.events_to_frames(events, (1280, 720), 10, True),
                  "numpy": lambda: ref_events_to_frames(events, (1280, 720), 10, True)}
    if tonic is not None:
        from tonic.functional import to_frame_numpy

        contenders["tonic"] = lambda: to_frame_numpy(events, (1280, 720, 2), n_time_bins=10)
    t = measure(contenders, budget=6.0)
    rows.append(row("events_to_frames, counts", f"{size}, 10 x 1280x720", n, "events", t["ours"],
                    {"NumPy formulation": t["numpy"], "evt3": "no equivalent", "faery": "no equivalent",
                     "tonic": t.get("tonic", NOT_INSTALLED)},
                    note="tonic: to_frame_numpy(n_time_bins=10), int16 frames with a channel per polarity"))

    require_same(formats.events_to_frames(events, (1280, 720), 10, False),
                 ref_events_to_frames(events, (1280, 720), 10, False), "events_to_frames binary")
    t = measure({"ours": lambda: formats.events_to_frames(events, (1280, 720), 10, False),
                 "numpy": lambda: ref_events_to_frames(events, (1280, 720), 10, False)}, budget=6.0)
    rows.append(row("events_to_frames, 0/1", f"{size}, 10 x 1280x720", n, "events", t["ours"],
                    {"NumPy formulation": t["numpy"], **{p: "no equivalent" for p in PEERS}}))

    require_same(formats.events_to_raster(events, 4096, 100), ref_events_to_raster(events, 4096, 100),
                 "events_to_raster")
    t = measure({"ours": lambda: formats.events_to_raster(events, 4096, 100),
                 "numpy": lambda: ref_events_to_raster(events, 4096, 100)}, budget=6.0)
    rows.append(row("events_to_raster", f"{size}, 100 x 4096", n, "events", t["ours"],
                    {"NumPy formulation": t["numpy"], **{p: "no equivalent" for p in PEERS}}))
    return rows


def case_unpack(scale):
    import _ref_pixpack as ref
    from bench_pixpack import FRAME_BYTES, HEIGHT, WIDTH

    from ombrix.io import pixpack

    rng = np.random.default_rng(20240611)
    frames = max(10, int(300 * scale))
    rows = []
    for activity in (0.01, 0.10):
        data = ref.random_frames(rng, frames * FRAME_BYTES, activity)
        view = np.frombuffer(data, np.uint8)
        ours = pixpack.unpack_frames(data, WIDTH, HEIGHT, 1000, 0)
        require_same(ours, ref.unpack_frames(data, WIDTH, HEIGHT, 1000, 0), "unpack_frames")
        t = measure({"ours": lambda: pixpack.unpack_frames(data, WIDTH, HEIGHT, 1000, 0),
                     "numpy": lambda: ref.unpack_frames(data, WIDTH, HEIGHT, 1000, 0),
                     "copy": lambda: np.copy(view)}, budget=3.0)
        rows.append(row(f"unpack_frames, {activity:.0%} active", f"{frames} x 1280x720 ({len(data) / 1e6:.0f} MB)",
                        len(data), "bytes", t["ours"],
                        {"NumPy formulation": t["numpy"], "baseline": t["copy"],
                         **{p: "no equivalent" for p in PEERS}},
                        baseline="numpy.copy of the input",
                        note=f"{len(ours) / 1e6:.1f} M events out"))
    frame = ref.random_frames(rng, FRAME_BYTES, 0.05)
    require_same(pixpack.unpack_frame(frame, WIDTH, HEIGHT, 123), ref.unpack_frame(frame, WIDTH, HEIGHT, 123),
                 "unpack_frame")
    view = np.frombuffer(frame, np.uint8)
    t = measure({"ours": lambda: pixpack.unpack_frame(frame, WIDTH, HEIGHT, 123),
                 "numpy": lambda: ref.unpack_frame(frame, WIDTH, HEIGHT, 123),
                 "copy": lambda: np.copy(view)}, budget=1.0, max_rounds=200)
    rows.append(row("unpack_frame, 5% active", "1 x 1280x720", len(frame), "bytes", t["ours"],
                    {"NumPy formulation": t["numpy"], "baseline": t["copy"], **{p: "no equivalent" for p in PEERS}},
                    baseline="numpy.copy of the input"))
    return rows


def case_pack(scale):
    from _ref_ethernet import pack_reference as pack_python

    from ombrix.io.ethernet import pack_events_udp
    from ombrix.io.streaming import generate_random_events

    n = int(1_000_000 * scale)
    np.random.seed(7)
    events = generate_random_events(n)
    rows = []
    for m in (1000, 100, n // 10):
        if pack_events_udp(events, m) != pack_python(events, m):
            raise SystemExit("pack_events_udp: packets differ from the Python steps")
        t = measure({"copy": lambda: np.copy(events), "ours": lambda: pack_events_udp(events, m),
                     "python": lambda: pack_python(events, m)}, budget=1.5, min_rounds=15, max_rounds=101)
        rows.append(row(f"pack_events_udp, {m} a packet", f"{n / 1e6:g} M events, {-(-n // m)} packets",
                        n * 13, "bytes", t["ours"],
                        {"NumPy formulation": t["python"], "baseline": t["copy"], **{p: "no equivalent" for p in PEERS}},
                        baseline="numpy.copy of the events"))
    rows[0]["pack_target"] = True
    return rows


def case_streaming(scale):
    from ombrix.io.streaming import EVENT_DTYPE, EventBuffer, generate_random_events

    n = int(1_000_000 * scale)
    np.random.seed(11)
    events = generate_random_events(n)
    target = np.empty(n, dtype=EVENT_DTYPE)
    buf = EventBuffer(n)

    def append():
        buf.append(events)

    def append_timed():
        # the buffer, at its capacity from the first call, is emptied outside the timed call
        elapsed = timed(append)
        buf.flush()
        return elapsed

    append_timed()
    copyto, ours = [], []
    for _ in range(31):
        copyto.append(timed(lambda: np.copyto(target, events)))
        ours.append(append_timed())
    rows = [row("EventBuffer.append", f"{n / 1e6:g} M events", n * 13, "bytes", statistics.median(ours),
                {"NumPy formulation": "—", "baseline": statistics.median(copyto), **{p: "no equivalent" for p in PEERS}},
                baseline="numpy.copyto into a preallocated array")]

    mb = int(200 * scale)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "events.bin")
        from bench_streaming import reader_contenders, write_event_file

        write_event_file(path, mb * 1_000_000 // 13)
        size = os.path.getsize(path)
        plain, native = reader_contenders(path)

        plain()  # into the page cache
        t = measure({"ours": native, "plain": plain}, budget=3.0)
        rows.append(row("BufferedEventReader, iterate", f"{size / 1e6:.0f} MB file, 10,000-event chunks", size, "bytes",
                        t["ours"], {"NumPy formulation": "—", "baseline": t["plain"],
                                    **{p: "no equivalent" for p in PEERS}},
                        baseline="f.read loop of the same chunks", note="file in the page cache"))
    return rows


# UDP -----------------------------------------------------------------------------------------


def receiver_run(loop, count, payload, ctx):
    """One run of a receiving loop against a sender process at full speed; returns
    (received, seconds)."""
    import bench_ethernet

    port = bench_ethernet.free_port()
    go = ctx.Event()
    proc = ctx.Process(target=bench_ethernet.sender, args=(port, go, count, payload))
    proc.start()
    # If the sender dies, markers from here end the run instead of a wait without end.
    watchdog = threading.Timer(120, bench_ethernet.sender, (port, go, 0, payload))
    watchdog.daemon = True
    watchdog.start()
    try:
        return loop(port, go)
    finally:
        watchdog.cancel()
        proc.join(30)


def case_udp(scale):
    import bench_ethernet

    from ombrix.io.streaming import generate_random_events

    ctx = multiprocessing.get_context("spawn")
    payload = generate_random_events(bench_ethernet.RECORDS_PER_DATAGRAM).tobytes()
    loops = {"python": bench_ethernet.python_loop, "ours": bench_ethernet.native_loop}
    count = max(5000, int(100_000 * scale))
    rates = {name: [] for name in loops}
    losses = {name: [] for name in loops}
    for _ in range(3):
        for name, loop in loops.items():
            received, elapsed = receiver_run(loop, count, payload, ctx)
            rates[name].append(received / elapsed if elapsed > 0 else float("nan"))
            losses[name].append(1 - received / count)
    ours_rate, python_rate = statistics.median(rates["ours"]), statistics.median(rates["python"])
    rows = [row("udp_event_receiver, sender at full speed", f"{count:,} datagrams of 1000 events", count, "datagrams",
                1 / ours_rate * count, {"NumPy formulation": "—", "baseline": 1 / python_rate * count,
                                        **{p: "no equivalent" for p in PEERS}},
                baseline="recvfrom + frombuffer().copy() loop",
                note=f"loss: ours {100 * statistics.median(losses['ours']):.1f}%, "
                     f"plain loop {100 * statistics.median(losses['python']):.1f}%")]
    # Loss at paced rates, with the UDP loss benchmark's sender and receivers: the share of the
    # datagrams sent that each receiver missed.
    import bench_udp_loss

    receivers = [("ours", bench_udp_loss.native_loop, None),
                 ("plain", bench_udp_loss.plain_loop, None),
                 ("plain_large", bench_udp_loss.plain_loop, bench_udp_loss.LARGE_BUFFER)]
    paced = []
    for rate in (5_000, 20_000, 50_000):
        entry = {"rate": rate}
        for name, loop, rcvbuf in receivers:
            losses, sent_counts = [], []
            for _ in range(2):
                received, sent = bench_udp_loss.one_run(ctx, loop, rcvbuf, rate, max(0.2, scale), payload)
                losses.append(1 - received / sent if sent else float("nan"))
                sent_counts.append(sent)
            entry[name] = statistics.median(losses)
            entry["datagrams"] = int(statistics.median(sent_counts))
        paced.append(entry)
    rows[0]["paced"] = paced
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        rows[0]["rcvbuf"] = s.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
    try:
        with open("/proc/sys/net/core/rmem_max") as f:
            rows[0]["rmem_max"] = int(f.read())
    except (OSError, ValueError):
        pass
    rows[0]["large_buffer"] = bench_udp_loss.LARGE_BUFFER
    return rows


def case_hdf5(scale):
    """HDF5 through the entrance: 10^7 camera-like events at 1280x720 written by our HDF5 writer
    (gzip level 1 with shuffling, its default), read by ombrix.io.read; the baseline is h5py
    reading the four columns alone, which any reader of the file must do at least."""
    try:
        import h5py
        from _camera import camera_events

        import ombrix.io as oio
    except ImportError:
        return []
    n = int(10_000_000 * scale)
    events = camera_events(n)
    size = f"{n / 1e6:g} M camera-like events, 1280x720, gzip-1"
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "events.h5"
        oio.write(path, events, sensor_size=(1280, 720))
        note = "" if np.array_equal(oio.read(path), events) else "our events differ from those written"

        def columns():
            with h5py.File(path, "r") as f:
                return [f["events/" + m][()] for m in "txyp"]

        t = measure({"ours": lambda: oio.read(path), "h5py": columns}, budget=4.0)
    return [row("read HDF5 file (entrance)", size, n, "events", t["ours"],
                {"NumPy formulation": "—", "baseline": t["h5py"],
                 **{p: "no equivalent" for p in PEERS}},
                baseline="h5py reading the four columns", note=note)]


def case_hdf5_direct(scale):
    """HDF5 columns decoded from their chunks past h5py: 10^7 camera-like events as
    /events/{t,x,y,p} in chunks of 65,536, compressed with gzip-1 + shuffle (our writer's
    default) and with hdf5plugin's Blosc-ZSTD (level 5, byte shuffle); read on automatic
    threads and on one thread. The baseline is h5py (with hdf5plugin loaded) reading the four
    columns (target: 3x on automatic threads, at least 1x on one). And a file of DSEC's layout
    (uint32 times from /t_offset, /ms_to_idx, Blosc-ZSTD in h5py's chunks; target: within
    1.25x of h5py's time on either count of threads)."""
    try:
        import h5py
        import hdf5plugin
        from _camera import camera_events

        import ombrix.io as oio
    except ImportError:
        return []
    n = int(10_000_000 * scale)
    events = camera_events(n)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        files = {"gzip-1 + shuffle": pathlib.Path(tmp) / "gzip.h5",
                 "Blosc-ZSTD": pathlib.Path(tmp) / "blosc.h5"}
        oio.write(files["gzip-1 + shuffle"], events, sensor_size=(1280, 720))
        with h5py.File(files["Blosc-ZSTD"], "w") as f:
            codec = hdf5plugin.Blosc(cname="zstd", clevel=5, shuffle=hdf5plugin.Blosc.SHUFFLE)
            for m in "txyp":
                f.create_dataset("events/" + m, data=events[m], chunks=(65536,), **codec)
        try:  # DSEC's layout: uint32 times from /t_offset, /ms_to_idx, h5py's chunks
            import bench_hdf5
        except ImportError:
            bench_hdf5 = None
        if bench_hdf5 is not None:
            files["DSEC layout, Blosc-ZSTD"] = pathlib.Path(tmp) / "dsec.h5"
            bench_hdf5.write_dsec(files["DSEC layout, Blosc-ZSTD"], events, codec)
        for label, path in files.items():
            def ours(threads, path=path):
                with oio.open(path, threads=threads) as r:
                    return r.read_all(), r.chunk_threads

            got, used = ours(None)
            note = "" if np.array_equal(got, events) and np.array_equal(ours(1)[0], events) else \
                "our events differ from those written"
            if not used:
                note = "read through h5py (a codec library is missing)"
            del got

            def columns(path=path):
                with h5py.File(path, "r") as f:
                    return [f["events/" + m][()] for m in "txyp"]

            t = measure({"auto": lambda: ours(None), "one": lambda: ours(1), "h5py": columns}, budget=4.0)
            size = f"{n / 1e6:g} M camera-like events, {label}"
            for key, what in (("auto", f"automatic threads ({used})"), ("one", "one thread")):
                rows.append(row(f"read HDF5 chunks directly, {what}", size, n, "events", t[key],
                                {"NumPy formulation": "—", "baseline": t["h5py"],
                                 **{p: "no equivalent" for p in PEERS}},
                                baseline="h5py + hdf5plugin reading the four columns", note=note))
    return rows


def case_es(scale):
    """Event Stream reading and writing: 10^7 camera-like events at 1280x720 (bench/_camera.py)
    in a file written by event_stream's Encoder, read by read_es and by event_stream's Decoder
    (the baseline: its chunks concatenated); the writers timed on the same events, ours with
    its default flush to stable storage."""
    try:
        import bench_es  # imports ombrix.io.files.es
    except ImportError:
        return [row("read Event Stream file", "-", 0, "events", NOT_AVAILABLE, {p: NOT_AVAILABLE for p in PEERS})]
    es = bench_es._es
    n = int(10_000_000 * scale)
    events = bench_es._camera.camera_events(n, (1280, 720))
    size = f"{n / 1e6:g} M camera-like events, 1280x720"
    has_peer = peer("event_stream") is not None
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        path, out = pathlib.Path(tmp) / "in.es", pathlib.Path(tmp) / "out.es"
        es.write_es(path, events, (1280, 720), fsync=False)
        contenders = {"ours": lambda: es.read_es(path)}
        if has_peer:
            packet = bench_es.peer_events(events)
            bench_es.write_peer(path, packet)
            contenders["peer"] = lambda: bench_es.read_peer(path)
        note = "" if np.array_equal(es.read_es(path), events) else "our events differ from those written"
        t = measure(contenders, budget=4.0)
        rows.append(row("read Event Stream file", size, n, "events", t["ours"],
                        {"NumPy formulation": "—", "baseline": t.get("peer", NOT_INSTALLED),
                         **{p: "no equivalent" for p in PEERS}},
                        baseline="event_stream Decoder", note=note or "target: 2x the baseline"))
        contenders = {"ours": lambda: es.write_es(out, events, (1280, 720))}
        if has_peer:
            contenders["peer"] = lambda: bench_es.write_peer(out, packet)
        t = measure(contenders, budget=4.0, before=lambda: new_file(out))
        rows.append(row("write Event Stream file", size, n, "events", t["ours"],
                        {"NumPy formulation": "—", "baseline": t.get("peer", NOT_INSTALLED),
                         **{p: "no equivalent" for p in PEERS}},
                        baseline="event_stream Encoder",
                        note="target: 2x the baseline; ours flushes the file to stable storage (fsync)"))
    return rows


CASES = {
    "decoders": case_decoders,
    "raw": case_raw,
    "dat": case_dat,
    "csv": case_csv,
    "binning": case_binning,
    "unpack": case_unpack,
    "pack": case_pack,
    "streaming": case_streaming,
    "udp": case_udp,
    "hdf5": case_hdf5,
    "hdf5_direct": case_hdf5_direct,
    "threads": case_threads,
    "windows": case_windows,
    "es": case_es,
    "rosbag": case_rosbag,
}


# ---------------------------------------------------------------------------------------------
# The report


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass

    def version(name):
        try:
            return importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            return NOT_INSTALLED

    try:
        from ombrix.io import _threads

        usable, auto = _threads.usable_cores(), min(_threads.AUTO_MAX, _threads.usable_cores())
    except ImportError:
        usable = auto = "n/a"
    memory = "n/a"
    try:
        with open("/proc/meminfo") as f:
            memory = f"{int(f.readline().split()[1]) / 2**20:.0f} GiB"
    except (OSError, ValueError, IndexError):
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "usable": usable, "auto": auto, "memory": memory,
            "python": platform.python_version(), "numpy": np.__version__,
            "system": f"{platform.system()} {platform.release()}",
            "peers": {name: version(name) for name in PEERS}, "ombrix": version("ombrix-io")}


def load():
    try:
        return "{:.1f} {:.1f} {:.1f}".format(*os.getloadavg())
    except OSError:
        return "n/a"


def ms(seconds):
    if seconds >= 10:
        return f"{seconds:.1f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.3g} ms" if seconds < 0.1 else f"{seconds * 1e3:.0f} ms"
    return f"{seconds * 1e6:.3g} µs"


def rate(r):
    amount = r["amount"] / r["ours"]
    if r["unit"] == "bytes":
        return f"{amount / 1e9:.2f} GB/s"
    if r["unit"] == "datagrams":
        return f"{amount / 1e3:.0f} k datagrams/s"
    return f"{amount / 1e6:.0f} M events/s"


def cell(r, column):
    value = r["refs"].get(column, "")
    if isinstance(value, (int, float)):
        if isinstance(r["ours"], (int, float)):
            return f"{ms(value)} ({value / r['ours']:.3g}x)"
        return ms(value)
    return value


def markdown(rows, info, started, elapsed):
    lines = [
        "# Performance",
        "",
        "Generated by `python bench/report.py`; do not edit by hand. Every case ran in a fresh interpreter of its "
        "own, all its contenders on the same inputs, in interleaved rounds; times are medians of the rounds. "
        "Each reference cell is its time and, in brackets, **its time divided by ours** (above 1: we are faster; "
        "for `numpy.copy` and the other baselines, 1 means we run at the speed of a copy of the same bytes). "
        "Every result of ours was checked equal to the NumPy formulation before timing.",
        "",
        f"- Machine: {info['cpu']}, {info['cores']} cores ({info.get('usable', 'n/a')} usable by the process; "
        f"automatic reads of 64 MiB and more take {info.get('auto', 'n/a')} threads), "
        f"{info.get('memory', 'n/a')} memory, {info['system']}",
        f"- Python {info['python']}, NumPy {info['numpy']}, ombrix-io {info['ombrix']}; peers: "
        + ", ".join(f"{k} {v}" for k, v in info["peers"].items()),
        f"- Run {started} UTC, {elapsed / 60:.1f} minutes; load average at start and end: {info['load_start']} / "
        f"{info['load_end']} (the machine is shared: read ratios, which compare runs made side by side, rather "
        "than absolute times)",
        "",
        "| operation | size | ours | rate (ours) | " + " | ".join(COLUMNS) + " |",
        "| --- | --- | --- | --- | " + " | ".join("---" for _ in COLUMNS) + " |",
    ]
    notes = []
    for r in rows:
        ours = ms(r["ours"]) if isinstance(r["ours"], (int, float)) else r["ours"]
        speed = rate(r) if isinstance(r["ours"], (int, float)) else ""
        cells = [cell(r, c) for c in COLUMNS]
        lines.append(f"| {r['op']} | {r['size']} | {ours} | {speed} | " + " | ".join(cells) + " |")
        if r.get("baseline"):
            notes.append(f"- {r['op']}: baseline is {r['baseline']}." + (f" {r['note']}." if r["note"] else ""))
        elif r.get("note"):
            notes.append(f"- {r['op']}: {r['note']}.")
    lines += ["", "Where a peer has no function doing the same work the cell says so; a peer that is not "
              "installed is shown as such, and a module of ours not in this build as not available.", ""]
    lines += notes
    lines += targets(rows)
    lines += ["", "![ratios](performance.png)", ""]
    return "\n".join(lines) + "\n"


def raw_targets(rows):
    """The RAW targets on the camera-like rows: read_raw against the peers' decoders, EVT 2.1
    against our EVT 2.0, write_raw against faery's encoder."""
    by_op = {r["op"]: r for r in rows}
    out = []

    def seconds(op, column="ours"):
        r = by_op.get(op)
        v = None if r is None else (r["ours"] if column == "ours" else r["refs"].get(column))
        return v if isinstance(v, float) else None

    def line(what, ours_s, ref_s, target):
        if ours_s is None or ref_s is None:
            return
        ratio = ref_s / ours_s
        out.append(f"- {what}: **{ratio:.2f}x, {'met' if ratio >= target else 'not met'}** (target {target:g}x).")

    kind = "camera-like"
    for writer, who in (("faery's", "faery"), ("ours", "us")):
        op = f"read RAW EVT 3.0 file ({writer}), {kind}"
        line(f"EVT 3.0 read_raw against evt3.decode_file, file written by {who}", seconds(op), seconds(op, "evt3"), 3)
        line(f"EVT 3.0 read_raw against faery's decoder, file written by {who}", seconds(op), seconds(op, "faery"), 4)
    op = f"read RAW EVT 2.0 file (faery's), {kind}"
    line("EVT 2.0 read_raw against faery's decoder", seconds(op), seconds(op, "faery"), 4)
    line("EVT 2.1 read_raw against our EVT 2.0 read_raw (events a second)",
         seconds(f"read RAW EVT 2.1 file, {kind}"), seconds(op), 0.8)
    for label in ("EVT 3.0", "EVT 2.0"):
        op = f"write RAW {label} file, {kind}"
        line(f"{label} write_raw against faery's encoder, durable (both flushed with fsync)", seconds(op),
             seconds(op, "faery"), 2)
        op = f"write RAW {label} file, unflushed, {kind}"
        line(f"{label} write_raw(fsync=False) against faery's encoder as it is", seconds(op), seconds(op, "faery"), 2)
    for r in rows:
        if r["op"].startswith("write RAW EVT 3.0 file, unflushed, camera-like (") and isinstance(r["ours"], float):
            what = r["op"].split("(", 1)[1].rstrip(")")
            line(f"EVT 3.0 write_raw(fsync=False) against faery's encoder, camera-like ({what})", r["ours"],
                 seconds(r["op"], "faery"), 2)
    for r in rows:
        if r["op"].startswith(("window loop", "window, fresh")) and isinstance(r["ours"], float):
            base = r["refs"].get("baseline")
            if not isinstance(base, float):
                continue
            if r["op"].startswith("window loop"):
                ratio = r["ours"] / base
                out.append(f"- {r['op']}: **{ratio:.2f}x the decode of the window alone, "
                           f"{'met' if ratio <= 2 else 'not met'}** (target at most 2x).")
            else:
                more = (r["ours"] - base) * 1e3
                out.append(f"- {r['op']}: **{more:.3f} ms more than the loop, "
                           f"{'met' if more <= 0.3 else 'not met'}** (target at most 0.3 ms).")
        if r["op"].startswith("read RAW") and "automatic threads" in r["op"] and isinstance(r["ours"], float):
            base = r["refs"].get("baseline")
            if isinstance(base, float):
                out.append(f"- {r['op']}: {base / r['ours']:.2f}x one thread.")
    if out:
        out.insert(0, "- RAW, on the camera-like events:")
        out[1:] = ["  " + x for x in out[1:]]
    return out


def targets(rows):
    out = ["", "## Targets", ""]
    out += raw_targets(rows)
    for r in rows:
        if r["op"].startswith("read HDF5 chunks directly") and isinstance(r["ours"], float):
            factor = r["refs"]["baseline"] / r["ours"]
            goal = 1.0 if r["op"].endswith("one thread") else 3.0
            if "DSEC layout" in r["size"]:
                goal = 0.8  # within 1.25x of h5py's time, on either count of threads
            verdict = "met" if factor >= goal else "not met"
            out.append(f"- HDF5 chunks read directly ({r['size'].split(', ', 1)[1]}, "
                       f"{r['op'].split(', ', 1)[1]}) at {goal:g}x h5py + hdf5plugin: "
                       f"**{factor:.2f}x, {verdict}**.")
    for r in rows:
        if r["op"].startswith("decode_evt3") and isinstance(r["ours"], float):
            ratio = r["refs"]["NumPy formulation"] / r["ours"]
            verdict = "met" if ratio >= 20 else "not met"
            out.append(f"- decode_evt3 at 20x its NumPy formulation on the mixed stream: **{ratio:.1f}x, {verdict}**.")
            if "fresh_result_s" in r:
                share = r["fresh_result_s"] / r["ours"]
                out.append(f"  Of our {ms(r['ours'])}, {ms(r['fresh_result_s'])} ({share:.0%}) is the cost of the "
                           f"fresh result alone: the first touch of every page of a new "
                           f"{r['result_bytes'] / 1e6:.0f} MB array, which the kernel zeroes on the fault. "
                           f"Reading the input once (numpy.copy) takes {ms(r['refs']['baseline'])}.")
        if r.get("pack_target"):
            copy = r["refs"]["baseline"]
            factor = r["ours"] / copy
            verdict = "met" if factor <= 1.05 else "not met"
            out.append(f"- Packing at the default 1000 events a packet within 1.05x of numpy.copy: "
                       f"**{factor:.2f}x the time of the copy, {verdict}**.")
            big = next((x for x in rows if x["op"].startswith("pack_events_udp") and x is not r
                        and "100 a packet" not in x["op"]), None)
            if big is not None:
                out.append(f"  The same bytes in ten packets take {big['ours'] / big['refs']['baseline']:.2f}x the "
                           f"copy. What the default size adds is per packet: the result must be a list of bytes "
                           f"objects, so every 1000 events cost one allocation of a 13,004-byte string and one "
                           f"memcpy of that size, where numpy.copy makes one allocation and one large memcpy.")
        if r.get("paced"):
            rcvbuf, cap = r.get("rcvbuf"), r.get("rmem_max")
            out.append("")
            out.append("UDP loss at paced rates (datagrams of 1000 events, 13,000 bytes, from a sender process on "
                       "127.0.0.1, with the UDP loss benchmark's sender and receivers; share of the datagrams sent "
                       "that the receiver missed). udp_event_receiver asks for a receive buffer of "
                       f"{r['large_buffer'] >> 20} MiB before it binds; the system's default is "
                       f"{rcvbuf:,} bytes" + (f", and it grants at most {cap:,} (net.core.rmem_max)" if cap else "")
                       + ":")
            out.append("")
            out.append(f"| rate | datagrams sent | udp_event_receiver | recvfrom loop, default buffer | "
                       f"recvfrom loop, {r['large_buffer'] >> 20} MiB buffer |")
            out.append("| --- | --- | --- | --- | --- |")
            for p in r["paced"]:
                out.append(f"| {p['rate'] / 1e3:g} k/s ({p['rate'] * 13000 / 1e9:.2f} GB/s) | {p['datagrams']:,} | "
                           f"{100 * p['ours']:.1f}% | {100 * p['plain']:.1f}% | {100 * p['plain_large']:.1f}% |")
    return out


def chart(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colours = {"NumPy formulation": "#4c72b0", "baseline": "#8c8c8c", "evt3": "#dd8452", "faery": "#55a868",
               "tonic": "#c44e52"}
    bars = []  # (label, column, ratio)
    for r in rows:
        if not isinstance(r["ours"], (int, float)):
            continue
        for c in COLUMNS:
            v = r["refs"].get(c)
            if isinstance(v, (int, float)):
                bars.append((f"{r['op']}", c, v / r["ours"]))
    labels = list(dict.fromkeys(b[0] for b in bars))
    per = {label: [b for b in bars if b[0] == label] for label in labels}
    height = 0.8
    fig, ax = plt.subplots(figsize=(10, 0.42 * sum(len(v) for v in per.values()) + 1.5))
    y, ticks = 0.0, []
    seen = set()
    for label in labels:
        group = per[label]
        start = y
        for _, column, ratio in group:
            ax.barh(y, ratio, height=height, color=colours[column],
                    label=None if column in seen else (column if column != "baseline" else "copy / plain loop"))
            ax.text(ratio * 1.04, y, f"{ratio:.3g}x", va="center", fontsize=7)
            seen.add(column)
            y += 1
        ticks.append(((start + y - 1) / 2, label))
        y += 0.6
    ax.set_xscale("log")
    ax.axvline(1, color="black", linewidth=0.8)
    ax.set_yticks([t[0] for t in ticks], [t[1] for t in ticks], fontsize=8)
    ax.invert_yaxis()
    ax.set_xlabel("their time / our time (log scale; right of 1: ombrix.io is faster)")
    ax.set_title("ombrix.io against the NumPy formulations, plain loops and the peers")
    ax.legend(loc="lower right", fontsize=8)
    ax.set_xlim(left=min(0.3, min(b[2] for b in bars) / 1.5), right=max(b[2] for b in bars) * 3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def run_case(name, scale):
    """Runs one case in a fresh interpreter and returns its rows (or one row with the error)."""
    cmd = [sys.executable, str(pathlib.Path(__file__).resolve()), "--case", name, "--scale", str(scale)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        message = (proc.stderr.strip().splitlines() or ["failed"])[-1]
        return [row(name, "", 0, "events", f"error: {message}", {})]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="every size divided by ten")
    parser.add_argument("--only", default="", help="run only the cases whose name has this text")
    parser.add_argument("--out", default=str(ROOT / "docs"))
    parser.add_argument("--case", help=argparse.SUPPRESS)
    parser.add_argument("--scale", type=float, default=1.0, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.case:
        print(json.dumps(CASES[args.case](args.scale)))
        return
    scale = 0.1 if args.quick else args.scale
    info = machine()
    info["load_start"] = load()
    started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
    t0 = time.perf_counter()
    rows = []
    for name in CASES:
        if args.only in name:
            start = time.perf_counter()
            rows += run_case(name, scale)
            print(f"{name}: {time.perf_counter() - start:.0f} s", file=sys.stderr, flush=True)
    info["load_end"] = load()
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "performance.md").write_text(markdown(rows, info, started, time.perf_counter() - t0))
    print(f"wrote {out / 'performance.md'}", file=sys.stderr)
    if peer("matplotlib") is None:
        raise SystemExit("the chart needs matplotlib: pip install \".[bench]\"")
    chart(rows, out / "performance.png")
    print(f"wrote {out / 'performance.png'}", file=sys.stderr)



# ---------------------------------------------------------------------------------------------
# Learning: the representations of ombrix.io.learn, the columns and the dataset of windows
# (bench/bench_learn.py times them; this section puts its rows into the report).


def case_learn(scale):
    import bench_learn

    n = int(10_000_000 * scale)
    events = bench_learn.make_events(n)
    size = f"{n / 1e6:g} M events, 1280x720"
    rows = []
    for name, count, ours, tonic, fill in bench_learn.representations(events, 5):
        rows.append(row(name, f"{count / 1e6:g} M events, 1280x720", count, "events", ours,
                        {"NumPy formulation": "—", "baseline": fill, "evt3": "no equivalent", "faery": "no equivalent",
                         "tonic": tonic if tonic is not None else ("no equivalent" if "histogram" in name or "mean" in name
                                                                   else NOT_INSTALLED)},
                        baseline="a NumPy fresh fill of the output (np.full of its shape and type)"))
    with tempfile.TemporaryDirectory() as folder:
        for name, count, ours, base in bench_learn.columns_rows(events, folder, 5):
            what = "the record read of the same file" if name.startswith("read") else "the peer's construction from the record fields"
            rows.append(row(name, size, count, "events", ours,
                            {"NumPy formulation": "—", "baseline": base, **{p: "no equivalent" for p in PEERS}},
                            baseline=what))
        windows = max(100, int(10_000 * scale) // 5)
        found = {r[0]: r for r in bench_learn.dataset_rows(events, folder, windows, 4)}
    ours = found.get("WindowDataset, DataLoader")
    if ours is not None:
        theirs = found.get("tonic pipeline, DataLoader")
        rows.append(row("WindowDataset, 100 ms voxel grids, DataLoader with 4 workers", f"{windows:,} random windows of {size}",
                        ours[1], "events", ours[2],
                        {"NumPy formulation": "—", "baseline": ours[4] * windows / 4, "evt3": "no equivalent",
                         "faery": "no equivalent", "tonic": theirs[2] if theirs else NOT_INSTALLED},
                        baseline="each window decoded alone plus its voxel grid on one thread, times the windows / 4",
                        note="tonic: the file read once, SliceAtTimePoints and ToVoxelGrid in a dataset under the same "
                             "loader; the amount column counts windows"))
    return rows


CASES["learn"] = case_learn


# ---------------------------------------------------------------------------------------------
# The public datasets' binary files: AEDAT 3.1 and 2.0 against DAT on the same events, and a
# folder of N-MNIST-style files (bench/bench_datasets_binary.py times them on its own too).


def case_datasets_binary(scale):
    import bench_datasets_binary as b

    n = int(10_000_000 * scale)
    ev = b._camera.camera_events(n, b.SIZE)
    size = f"{n / 1e6:g} M camera-like events, 346x260"
    rows = []
    no = {"NumPy formulation": "—", "evt3": "no equivalent", "faery": "no equivalent"}
    with tempfile.TemporaryDirectory() as tmp:
        files = b.record_files(pathlib.Path(tmp), ev)
        for name, path in files.items():
            require_same(b.read_whole(path), ev, f"read {name}")
        contenders = {name: (lambda p=path: b.read_whole(p)) for name, path in files.items()}
        tonic = peer("tonic")
        if tonic is not None:
            import tonic.io as tio

            contenders["tonic"] = lambda: tio.read_davis_346(str(files["AEDAT 2.0"]))
        t = measure(contenders, budget=4.0)
        for name in ("AEDAT 3.1", "AEDAT 2.0"):
            theirs = t.get("tonic", NOT_INSTALLED) if name == "AEDAT 2.0" else "no equivalent"
            rows.append(row(f"read {name} file", size, n, "events", t[name],
                            {**no, "baseline": t["DAT"], "tonic": theirs},
                            baseline="read DAT file of the same events (target: at least 0.8 of its rate)"))
        count = max(int(10_000 * scale), 100)
        paths = b.nmnist_folder(pathlib.Path(tmp), count)
        loops = {"ours": lambda: [b.oio.read(p) for p in paths],
                 "decode": lambda: [b.decode_only(p) for p in paths],
                 "many1": lambda: b.oio.read_many(paths, format="nmnist", threads=1),
                 "many": lambda: b.oio.read_many(paths, format="nmnist")}
        if tonic is not None:
            import tonic.io as tio

            loops["tonic"] = lambda: [tio.read_mnist_file(p, dtype=b.TONIC_DTYPE) for p in paths]
        t = measure(loops, budget=4.0)
        rows.append(row("read N-MNIST folder, ombrix.io.read per file", f"{count} files of 400 events (2 KB)",
                        count, "files", t["ours"],
                        {**no, "baseline": t["decode"], "tonic": t.get("tonic", NOT_INSTALLED)},
                        baseline="the files' bytes read and decoded alone (the entrance's cost is the difference)"))
        for key, how in (("many1", "one thread"), ("many", "default threads")):
            rows.append(row(f"read N-MNIST folder, ombrix.io.read_many ({how})", f"{count} files of 400 events (2 KB)",
                            count, "files", t[key],
                            {**no, "baseline": t["ours"], "tonic": t.get("tonic", NOT_INSTALLED)},
                            baseline="ombrix.io.read per file (target: at least 5x a loop over tonic.io.read_mnist_file)"))
    return rows


CASES["datasets binary"] = case_datasets_binary


if __name__ == "__main__":
    main()
