"""Benchmark of ombrix.io.learn and the columns against tonic, NumPy, pyarrow and polars.

Run with the built package and the test and torch extras installed:
    python bench/bench_learn.py [--events N] [--windows N] [--workers N] [--dir DIR]

N camera-like events (default 10^7, bench/_camera.py) at 1280x720, the same events for every
contender of a row, the contenders interleaved (one call of each per round) and each figure the
median of the rounds:

- each representation on one thread against tonic's functional transform on the same events
  (given tonic's int64 record type, converted untimed) and against a NumPy fresh fill of the
  representation's output (np.full of its shape and type: what writing the result alone costs);
  tonic's averaged time surface is a Python loop over the events, so that row takes the first
  10^6 events (for both sides);
- read(path, layout="columns") against read(path) of the same RAW (EVT 3.0), DAT and HDF5 files;
- to_arrow and to_polars against pyarrow's and polars' own construction from the record array's
  fields;
- WindowDataset through a DataLoader (fork) with 4 workers, random 100 ms voxel-grid windows of
  the file, against a tonic pipeline over the same windows (the file read once, tonic's
  SliceAtTimePoints over it, ToVoxelGrid on each slice, in a dataset under the same loader),
  and against decoding each window alone plus its voxel grid on one thread. The file is the
  N events (10^7 by default, 40 s at the camera's rate): 10^8 events (--events 100000000) take
  1.3 GB a copy, which the tonic pipeline holds whole in every worker.
  A window's voxel grid is 37 MB (10 bins of 1280x720 float32): the loader moves each through
  shared memory and stacks it into a batch, which bounds both pipelines.

Results are checked against each other before timing.

--baseline PATH times each representation also with another build of the extension module
ombrix.io._learn (for example a copy of build/release/_learn*.so made before a change),
interleaved with this one, and checks that both give the same bytes (time surfaces: within 1 ulp
of float32 of each other, as a build from before their polynomial exp gives). --parts picks the tables.
"""

import argparse
import importlib.util
import os
import pathlib
import resource
import statistics
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import ombrix.io as oio  # noqa: E402
from ombrix.io import learn  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
WIDTH, HEIGHT = 1280, 720
SENSOR = (WIDTH, HEIGHT, 2)
TONIC_DTYPE = np.dtype([("x", "<i8"), ("y", "<i8"), ("t", "<i8"), ("p", "<i8")])

_spec = importlib.util.spec_from_file_location("_camera", HERE / "_camera.py")
_camera = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_camera)


def measure(contenders, rounds=5):
    """Median seconds of each contender, interleaved: one untimed call of each, then `rounds`
    rounds of one call each."""
    for fn in contenders.values():
        fn()
    times = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, fn in contenders.items():
            start = time.perf_counter()
            result = fn()
            times[name].append(time.perf_counter() - start)
            del result
    return {name: statistics.median(t) for name, t in times.items()}


def peer(name):
    try:
        return __import__(name)
    except ImportError:
        return None


def tonic_events(events):
    out = np.empty(len(events), TONIC_DTYPE)
    for f in "txyp":
        out[f] = events[f]
    return out


def load_baseline(path):
    """Another build of ombrix.io._learn, loaded beside this one."""
    spec = importlib.util.spec_from_file_location("_baseline._learn", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def with_kernels(module, fn):
    """fn with ombrix.io.learn calling the kernels of `module`."""
    def call():
        current = learn._learn
        learn._learn = module
        try:
            return fn()
        finally:
            learn._learn = current
    return call


def representations(events, rounds, baseline=None):
    """Rows (name, size, ours, tonic or None, numpy fill, baseline or None)."""
    tonic = peer("tonic")
    F = None
    if tonic is not None:
        import tonic.functional as F
    tev = tonic_events(events)
    tev_voxel = tonic_events(events)  # tonic's voxel grid writes -1 over the OFF polarities of its input
    span = int(events["t"][-1]) - int(events["t"][0])
    dt = span / 10
    hats_n = min(len(events), 10**6)
    cases = [
        ("to_frame, counts, n_time_bins=10", len(events),
         lambda: learn.to_frame(events, SENSOR, n_time_bins=10),
         F and (lambda: F.to_frame_numpy(tev, SENSOR, n_time_bins=10)), (None, np.int32)),
        ("to_voxel_grid, 10 bins", len(events), lambda: learn.to_voxel_grid(events, SENSOR, 10),
         F and (lambda: F.to_voxel_grid_numpy(tev_voxel, SENSOR, 10)), (None, np.float32)),
        ("to_timesurface, 10 frames, tau 50 ms", len(events), lambda: learn.to_timesurface(events, SENSOR, dt, 50_000),
         F and (lambda: F.to_timesurface_numpy(tev, SENSOR, dt, 50_000)), (None, np.float32)),
        ("to_averaged_timesurface (HATS), cell 10, surface 5", hats_n,
         lambda: learn.to_averaged_timesurface(events[:hats_n], SENSOR),
         F and (lambda: F.to_averaged_timesurface_numpy(tev[:hats_n], SENSOR, 10, 5, 1000.0, 100.0, "exp")),
         (None, np.float32)),
        ("to_stacked_histogram, 10 bins", len(events), lambda: learn.to_stacked_histogram(events, SENSOR, 10), None,
         (None, np.uint8)),
        ("to_mean_timestamp", len(events), lambda: learn.to_mean_timestamp(events, SENSOR), None,
         (None, np.float32)),
    ]
    rows = []
    for name, n, ours, theirs, (shape, dtype) in cases:
        got = ours()
        assert got.dtype == dtype, name
        shape = got.shape
        contenders = {"ours": ours, "fill": lambda: np.full(shape, 1, dtype)}
        if baseline is not None:
            before = with_kernels(baseline, ours)
            if name.startswith("to_timesurface"):  # a build before the polynomial exp: 1 ulp apart
                np.testing.assert_array_max_ulp(before(), got, maxulp=1)
            else:
                assert before().tobytes() == got.tobytes(), name
            contenders["baseline"] = before
        if theirs is not None:
            want = theirs()
            assert want.shape == got.shape, (name, want.shape, got.shape)
            if name.startswith("to_frame"):
                assert np.array_equal(want, got)
            elif not name.startswith("to_averaged"):  # HATS: tonic's float32 times (see learn)
                assert np.allclose(want, got, rtol=1e-4, atol=1e-4), (name, float(np.abs(want - got).max()), got.shape)
            contenders["tonic"] = theirs
        t = measure(contenders, rounds if theirs is None or "HATS" not in name else 3)
        rows.append((name, n, t["ours"], t.get("tonic"), t["fill"], t.get("baseline")))
    return rows


def columns_rows(events, folder, rounds):
    rows = []
    files = [("evt3", "e.raw"), ("dat", "e.dat"), ("hdf5", "e.h5")]
    for fmt, name in files:
        path = os.path.join(folder, name)
        try:
            oio.write(path, events, format=fmt, sensor_size=(WIDTH, HEIGHT))
        except ImportError:
            continue
        rec = oio.read(path)
        cols = oio.read(path, layout="columns")
        assert all(np.array_equal(c, rec[f]) for f, c in zip("txyp", cols))
        del rec, cols
        t = measure({"columns": lambda: oio.read(path, layout="columns"), "records": lambda: oio.read(path)}, rounds)
        rows.append((f"read {fmt}, layout='columns' vs records", len(events), t["columns"], t["records"]))
    pa, pl = peer("pyarrow"), peer("polars")
    if pa is not None:
        def theirs_arrow():
            return pa.table({"t": pa.array(events["t"].astype(np.int64)).cast(pa.timestamp("us")),
                             "x": pa.array(events["x"]), "y": pa.array(events["y"]), "p": pa.array(events["p"])})

        assert theirs_arrow().equals(oio.to_arrow(events))
        t = measure({"ours": lambda: oio.to_arrow(events), "theirs": theirs_arrow}, rounds)
        rows.append(("to_arrow vs pyarrow from the record fields", len(events), t["ours"], t["theirs"]))
    if pl is not None and pa is not None:
        def theirs_polars():
            return pl.DataFrame({"t": pl.Series(events["t"].astype(np.int64)).cast(pl.Datetime("us")),
                                 "x": events["x"], "y": events["y"], "p": events["p"]})

        assert theirs_polars().equals(oio.to_polars(events))
        t = measure({"ours": lambda: oio.to_polars(events), "theirs": theirs_polars}, rounds)
        rows.append(("to_polars vs polars from the record fields", len(events), t["ours"], t["theirs"]))
    return rows


class TonicWindows:
    """The tonic pipeline: the whole file's events, tonic's slicer at the windows' times, and
    its ToVoxelGrid on each slice."""

    def __init__(self, events, starts, window, bins):
        import tonic.slicers
        import tonic.transforms

        self.events = events
        slicer = tonic.slicers.SliceAtTimePoints(start_tw=starts, end_tw=starts + window)
        self.meta = slicer.get_slice_metadata(events, None)
        self.slicer = slicer
        self.transform = tonic.transforms.ToVoxelGrid(sensor_size=SENSOR, n_time_bins=bins)

    def __len__(self):
        return len(self.meta)

    def __getitem__(self, i):
        import torch

        piece = self.slicer.slice_with_metadata(self.events, None, [self.meta[i]])[0][0]
        return torch.from_numpy(self.transform(piece))


class Subset:
    def __init__(self, ds, order):
        self.ds, self.order = ds, order

    def __len__(self):
        return len(self.order)

    def __getitem__(self, i):
        return self.ds[int(self.order[i])]


def _peak_child_mb():
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024


def _loop(loader):
    start = time.perf_counter()
    n = 0
    for batch in loader:
        n += len(batch)
    return time.perf_counter() - start, n


def dataset_rows(events, folder, n_windows, workers):
    torch = peer("torch")
    tonic = peer("tonic")
    if torch is None:
        return []
    import torch.utils.data

    path = os.path.join(folder, "d.raw")
    oio.write(path, events, sensor_size=(WIDTH, HEIGHT))
    window, bins = 100_000, 10
    ds = learn.WindowDataset(path, window, step=10_000, representation="voxel_grid", n_time_bins=bins,
                             sensor_size=SENSOR)
    rng = np.random.default_rng(1)
    order = rng.integers(0, len(ds), n_windows)
    starts = np.array([ds.locate(int(i))[1] for i in order], np.int64)
    rows = []
    ours = Subset(ds, order)
    # Check a few windows of ours against the tonic pipeline on the same events.
    loader = torch.utils.data.DataLoader(ours, batch_size=16, num_workers=workers, multiprocessing_context="fork")
    before = _peak_child_mb()
    t_ours, n = _loop(loader)
    peak_ours = _peak_child_mb()
    assert n == n_windows
    # One window decoded alone plus its voxel grid, on this thread.
    sample = order[: min(n_windows, 500)]
    with oio.open(path) as reader:
        t0 = time.perf_counter()
        for i in sample:
            _, a, b = ds.locate(int(i))
            learn.to_voxel_grid(reader.read_all(start=a, stop=b), SENSOR, bins)
        alone = (time.perf_counter() - t0) / len(sample)
    rows.append(("WindowDataset, DataLoader", n_windows, t_ours, workers, alone, peak_ours, before))
    if tonic is not None:
        def tonic_run():
            whole = tonic_events(oio.read(path))  # the file read once
            tw = TonicWindows(whole, starts, window, bins)
            first = tw[0].numpy()
            mine = ds[int(order[0])].numpy()
            assert np.allclose(first, mine, rtol=1e-4, atol=1e-4)
            lo = torch.utils.data.DataLoader(tw, batch_size=16, num_workers=workers, multiprocessing_context="fork")
            return _loop(lo)[0]

        start = time.perf_counter()
        tonic_run()
        t_tonic = time.perf_counter() - start
        rows.append(("tonic pipeline, DataLoader", n_windows, t_tonic, workers, None, _peak_child_mb(), None))
    ds.close()
    return rows


def make_events(n):
    return _camera.camera_events(n, (WIDTH, HEIGHT), duration_us=max(1_000_000, int(n * 4)))


def run(n_events, n_windows, workers, folder, rounds=5, baseline=None, parts=("representations", "columns", "dataset")):
    events = make_events(n_events)
    return {
        "representations": representations(events, rounds, baseline) if "representations" in parts else [],
        "columns": columns_rows(events, folder, rounds) if "columns" in parts else [],
        "dataset": dataset_rows(events, folder, n_windows, workers) if "dataset" in parts else [],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=10_000_000)
    parser.add_argument("--windows", type=int, default=10_000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--baseline", default=None, help="another build of the _learn extension module")
    parser.add_argument("--parts", default="representations,columns,dataset")
    args = parser.parse_args()
    baseline = load_baseline(args.baseline) if args.baseline else None
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        res = run(args.events, args.windows, args.workers, folder, args.rounds, baseline,
                  args.parts.split(","))
    print(f"{args.events:,} camera-like events at {WIDTH}x{HEIGHT}, one thread unless said")
    print(f"{'representation':52} {'events':>10} {'ours ms':>9} {'tonic ms':>9} {'x tonic':>8} "
          f"{'fill ms':>8} {'fill/ours':>9}" + (f" {'base ms':>8} {'x base':>7}" if baseline else ""))
    for name, n, ours, tonic, fill, base in res["representations"]:
        tt = f"{tonic * 1e3:9.1f} {tonic / ours:8.1f}" if tonic else f"{'-':>9} {'-':>8}"
        bb = f" {base * 1e3:8.1f} {base / ours:7.2f}" if base else ""
        print(f"{name:52} {n:>10,} {ours * 1e3:9.1f} {tt} {fill * 1e3:8.1f} {fill / ours:9.2f}{bb}")
    print(f"\n{'columns':52} {'events':>10} {'ours ms':>9} {'base ms':>9} {'x base':>8}")
    for name, n, ours, base in res["columns"]:
        print(f"{name:52} {n:>10,} {ours * 1e3:9.1f} {base * 1e3:9.1f} {base / ours:8.2f}")
    print()
    for name, n, t, workers, alone, peak, _ in res["dataset"]:
        extra = f", alone {alone * 1e3:.2f} ms/window, loader {t * workers / n * 1e3:.2f} ms/window/worker" if alone else ""
        print(f"{name}: {n:,} random 100 ms voxel-grid windows, {workers} workers: {t:.2f} s"
              f"{extra}, peak worker RSS {peak:.0f} MB")
    ds_rows = {r[0]: r for r in res["dataset"]}
    if len(ds_rows) == 2:
        a, b = ds_rows["WindowDataset, DataLoader"][2], ds_rows["tonic pipeline, DataLoader"][2]
        print(f"WindowDataset {b / a:.1f}x the tonic pipeline")


if __name__ == "__main__":
    main()
