"""ombrix.io.learn: representations and slices against tonic's transforms and NumPy
formulations, columns, Arrow and polars, and the PyTorch dataset of windows."""

import os
import subprocess
import sys

import numpy as np
import pytest

from ombrix.io import learn
from ombrix.io.streaming import EVENT_DTYPE

TONIC_DTYPE = np.dtype([("x", "<i8"), ("y", "<i8"), ("t", "<i8"), ("p", "<i8")])
W, H = 17, 11


def _tonic_events(t, x, y, p):
    e = np.zeros(len(t), TONIC_DTYPE)
    e["t"], e["x"], e["y"], e["p"] = t, x, y, p
    return e


def _event_sets():
    rng = np.random.default_rng(34)
    n = 1500
    t = np.sort(rng.integers(0, 40_000, n))
    sets = {
        "empty": ([], [], [], []),
        "one": ([500], [3], [4], [1]),
        "one_time": ([700] * 6, [0, 1, 2, 2, 5, 16], [0, 3, 3, 3, 10, 10], [0, 1, 1, 0, 1, 0]),
        "edges": ([5, 9, 9, 30, 31], [0, W - 1, 0, W - 1, 8], [0, 0, H - 1, H - 1, 5], [1, 0, 1, 0, 1]),
        "random01": (t, rng.integers(0, W, n), rng.integers(0, H, n), rng.integers(0, 2, n)),
        "offset": (t + 1_700_000_000, rng.integers(0, W, n), rng.integers(0, H, n), rng.integers(0, 2, n)),
    }
    t2, x2, y2, p2 = sets["random01"]
    sets["pm1"] = (t2, x2, y2, 2 * np.asarray(p2) - 1)
    return sets


SETS = _event_sets()


@pytest.fixture(params=sorted(SETS), ids=sorted(SETS))
def events(request):
    """(name, tonic-typed events, EVENT_DTYPE events or None for -1/1 polarities, the same
    events with polarity 0/1 for tonic)."""
    t, x, y, p = (np.asarray(v, np.int64) for v in SETS[request.param])
    tonic_ev = _tonic_events(t, x, y, p)
    zero_one = _tonic_events(t, x, y, (p > 0).astype(np.int64))
    native = None
    if (p >= 0).all():
        native = np.zeros(len(t), EVENT_DTYPE)
        for f in "txyp":
            native[f] = zero_one[f]
    return request.param, tonic_ev, native, zero_one


def _inputs(ev):
    name, tonic_ev, native, _ = ev
    return [tonic_ev] + ([native] if native is not None else [])


def _channel(p, P):
    return (np.asarray(p) > 0).astype(np.int64) if P == 2 else np.zeros(len(p), np.int64)


# ---------------------------------------------------------------------------------------------
# NumPy formulations


def np_frames(e, P, starts, stops, binary=False):
    out = np.zeros((len(starts), P, H, W), np.int64)
    c = _channel(e["p"], P)
    for k, (a, b) in enumerate(zip(starts, stops)):
        np.add.at(out[k], (c[a:b], e["y"][a:b], e["x"][a:b]), 1)
    return (out > 0).astype(np.uint8) if binary else out


def np_voxel(e, bins):
    out = np.zeros((bins, 1, H, W))
    if not len(e):
        return out
    t = e["t"].astype(float)
    span = t[-1] - t[0]
    u = bins * (t - t[0]) / span if span else np.zeros(len(t))
    b = np.floor(u).astype(int)
    frac = u - b
    pol = np.where(e["p"] > 0, 1.0, -1.0)
    for shift, wgt in ((0, 1 - frac), (1, frac)):
        ok = b + shift < bins
        np.add.at(out[:, 0], (b[ok] + shift, e["y"][ok], e["x"][ok]), (pol * wgt)[ok])
    return out


def np_timesurface(e, P, dt, tau):
    if not len(e):
        return np.zeros((0, P, H, W))
    t = e["t"].astype(float)
    count = max(int(np.floor((t[-1] - t[0] - dt) / dt)) + 1, 1)
    c = _channel(e["p"], P)
    out = np.zeros((count, P, H, W))
    for k in range(count):
        now = t[0] + (k + 1) * dt
        last = np.full((P, H, W), -np.inf)
        m = t < now
        last[c[m], e["y"][m], e["x"][m]] = t[m]  # later events overwrite earlier ones
        out[k] = np.where(np.isinf(last), 0, np.exp(-(now - last) / tau))
    return out


def np_hats(e, P, cell, size, window, tau, decay):
    gw, gh = -(-W // cell), -(-H // cell)
    out = np.zeros((gw * gh, P, size, size))
    counts = np.zeros((gw * gh, P))
    c = _channel(e["p"], P)
    g = (e["y"] // cell) * gw + e["x"] // cell
    r = size // 2
    for i in range(len(e)):
        surf = np.zeros((size, size))
        surf[r, r] = 1
        for j in range(i):
            d = e["t"][i] - e["t"][j]
            dx, dy = e["x"][j] - e["x"][i], e["y"][j] - e["y"][i]
            if g[j] == g[i] and c[j] == c[i] and d < window and abs(dx) <= r and abs(dy) <= r:
                surf[dy + r, dx + r] += np.exp(-d / tau) if decay == "exp" else 1 - d / (3 * tau)
        out[g[i], c[i]] += surf
        counts[g[i], c[i]] += 1
    return np.divide(out, counts[:, :, None, None], out=np.zeros_like(out), where=counts[:, :, None, None] > 0)


# ---------------------------------------------------------------------------------------------
# Representations against tonic and NumPy




@pytest.fixture(scope="module")
def tf():
    """tonic's functional transforms, or None where tonic is not installed (the NumPy
    formulations are then the only reference)."""
    try:
        import tonic.functional
    except ImportError:
        return None
    return tonic.functional


@pytest.mark.parametrize("P", [1, 2])
@pytest.mark.parametrize("slicing", [
    dict(time_window=5000), dict(time_window=5000, overlap=1000), dict(time_window=7000, include_incomplete=True),
    dict(event_count=300), dict(event_count=200, overlap=50, include_incomplete=True),
    dict(n_time_bins=4), dict(n_time_bins=3, overlap=0.25), dict(n_event_bins=5), dict(n_event_bins=4, overlap=0.5),
])
def test_frame_equals_tonic_and_numpy(tf, events, slicing, P):
    name, _, _, zero_one = events
    for inp in _inputs(events):
        ours = learn.to_frame(inp, (W, H, P), **slicing)
        starts, stops = learn.slice_bounds(inp, **slicing)
        assert ours.dtype == np.int32 and ours.shape[1:] == (P, H, W)
        np.testing.assert_array_equal(ours, np_frames(zero_one, P, starts, stops))
        binary = learn.to_frame(inp, (W, H, P), binary=True, **slicing)
        np.testing.assert_array_equal(binary, np_frames(zero_one, P, starts, stops, binary=True))
    if tf is None or not len(zero_one):
        return  # tonic fails on no events; the shape is checked above
    tonic_ev = zero_one if P == 2 else _tonic_events(zero_one["t"], zero_one["x"], zero_one["y"], 0)
    theirs = tf.to_frame_numpy(tonic_ev, (W, H, P), **slicing)
    np.testing.assert_array_equal(ours, theirs)


@pytest.mark.parametrize("bins", [1, 3, 10])
def test_voxel_grid_equals_tonic_and_numpy(tf, events, bins):
    name, _, _, zero_one = events
    for inp in _inputs(events):
        ours = learn.to_voxel_grid(inp, (W, H, 2), bins)
        assert ours.dtype == np.float32 and ours.shape == (bins, 1, H, W)
        np.testing.assert_allclose(ours, np_voxel(zero_one, bins), rtol=1e-5, atol=1e-5)
    if tf and len(zero_one) and zero_one["t"][-1] != zero_one["t"][0]:  # tonic: IndexError, or NaN
        np.testing.assert_allclose(ours, tf.to_voxel_grid_numpy(zero_one, (W, H, 2), bins), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("P", [1, 2])
@pytest.mark.parametrize("dt,tau", [(2000, 5000), (9000, 300.0)])
def test_timesurface_equals_tonic_and_numpy(tf, events, dt, tau, P):
    name, _, _, zero_one = events
    for inp in _inputs(events):
        ours = learn.to_timesurface(inp, (W, H, P), dt, tau)
        assert ours.dtype == np.float32
        np.testing.assert_allclose(ours, np_timesurface(zero_one, P, dt, tau), rtol=1e-6, atol=1e-7)
    if tf and len(zero_one) and P == 2:
        np.testing.assert_allclose(ours, tf.to_timesurface_numpy(zero_one, (W, H, P), dt, tau), rtol=1e-6, atol=1e-7)


def _decay_events(n=1001):
    # One event a pixel on a row of n, the times spread so that one frame, at t_last + 1, sees
    # every decay from exp(0) down past float32's subnormals (tau 10^6 / 110).
    e = np.zeros(n, EVENT_DTYPE)
    e["t"] = np.linspace(0, 1_000_000, n).astype(np.uint64)
    e["x"] = np.arange(n)
    e["p"] = np.arange(n) % 2
    return e, (n, 1, 1), 1_000_000 / 110


def test_timesurface_decay_is_within_one_float32_ulp_of_exp():
    e, sensor, tau = _decay_events()
    got = learn.to_timesurface(e, sensor, int(e["t"][-1]) + 1, tau)
    assert got.shape == (1, 1, 1, len(e))
    now = float(e["t"][-1]) + 1
    want = np.exp(-(now - e["t"].astype(np.float64)) / tau).astype(np.float32)
    assert (want == 0).any() and (want < np.finfo(np.float32).tiny).sum() > 5  # the subnormals are reached
    np.testing.assert_array_max_ulp(got[0, 0, 0], want, maxulp=1)


def test_timesurface_sse2_pass_alone_gives_the_same_bytes(tmp_path):
    # The vector pass is chosen once per process: a child without AVX2 computes the same frames.
    e, sensor, tau = _decay_events()
    np.save(tmp_path / "e.npy", e)
    code = ("import sys, numpy as np; from ombrix.io import learn; e = np.load(sys.argv[1]); "
            f"np.save(sys.argv[2], learn.to_timesurface(e, {sensor!r}, {int(e['t'][-1]) + 1}, {tau!r}))")
    env = dict(os.environ, OMBRIX_KERNELS_NO_AVX2="1")
    subprocess.run([sys.executable, "-c", code, str(tmp_path / "e.npy"), str(tmp_path / "got.npy")], env=env,
                   check=True, timeout=120)
    ours = learn.to_timesurface(e, sensor, int(e["t"][-1]) + 1, tau)
    assert np.load(tmp_path / "got.npy").tobytes() == ours.tobytes()


@pytest.mark.parametrize("cell,size,window,tau,decay", [(10, 5, 1000.0, 100.0, "exp"), (4, 3, 3000.5, 700, "lin"),
                                                        (5, 1, 500, 50, "exp")])
def test_averaged_timesurface_equals_tonic_and_numpy(tf, events, cell, size, window, tau, decay):
    name, _, _, zero_one = events
    if len(zero_one) > 400:
        zero_one = zero_one[:400]  # the NumPy formulation is quadratic
        inputs = [zero_one]
    else:
        inputs = _inputs(events)
    for inp in inputs:
        ours = learn.to_averaged_timesurface(inp, (W, H, 2), cell, size, window, tau, decay)
        assert ours.dtype == np.float32
        np.testing.assert_allclose(ours, np_hats(zero_one, 2, cell, size, window, tau, decay), rtol=1e-5, atol=1e-6)
    if tf:
        # tonic takes time differences in float32: it is given times from 0.
        rebased = zero_one.copy()
        if len(rebased):
            rebased["t"] -= rebased["t"][0]
        theirs = tf.to_averaged_timesurface_numpy(rebased, (W, H, 2), cell, size, window, tau, decay)
        np.testing.assert_allclose(ours, theirs, rtol=1e-5, atol=1e-6)
    one = learn.to_averaged_timesurface(zero_one, (W, H, 1), cell, size, window, tau, decay)
    np.testing.assert_allclose(one, np_hats(zero_one, 1, cell, size, window, tau, decay), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("bins,cutoff", [(1, 255), (5, 3), (7, 255)])
def test_stacked_histogram_and_mean_timestamp_equal_numpy(events, bins, cutoff):
    name, _, _, e = events
    for inp in _inputs(events):
        ours = learn.to_stacked_histogram(inp, (W, H, 2), bins, cutoff)
        want = np.zeros((bins, 2, H, W), np.int64)
        if len(e):
            b = (e["t"] - e["t"][0]) * bins // (e["t"][-1] + 1 - e["t"][0])
            np.add.at(want, (b, e["p"], e["y"], e["x"]), 1)
        assert ours.dtype == np.uint8
        np.testing.assert_array_equal(ours, np.minimum(want, cutoff))

        mean = learn.to_mean_timestamp(inp, (W, H, 2))
        sums, counts = np.zeros((2, H, W)), np.zeros((2, H, W))
        if len(e):
            np.add.at(sums, (e["p"], e["y"], e["x"]), e["t"] - e["t"][0])
            np.add.at(counts, (e["p"], e["y"], e["x"]), 1)
        np.testing.assert_allclose(mean, np.divide(sums, counts, out=np.zeros_like(sums), where=counts > 0),
                                   rtol=1e-6)
        np.testing.assert_array_equal(learn.to_event_count(inp, (W, H, 2)), counts)


def test_out_buffers_are_filled_whole():
    e = np.zeros(3, EVENT_DTYPE)
    e["t"], e["x"], e["y"], e["p"] = [1, 2, 3], [0, 1, 2], [0, 0, 1], [1, 0, 1]
    cases = [
        (learn.to_frame, dict(event_count=3), (1, 2, H, W), np.int32),
        (learn.to_voxel_grid, dict(n_time_bins=2), (2, 1, H, W), np.float32),
        (learn.to_timesurface, dict(dt=1, tau=1), (2, 2, H, W), np.float32),
        (learn.to_stacked_histogram, dict(n_time_bins=2), (2, 2, H, W), np.uint8),
        (learn.to_mean_timestamp, {}, (2, H, W), np.float32),
    ]
    for fn, kw, shape, dtype in cases:
        out = np.full(shape, 77, dtype)
        got = fn(e, (W, H, 2), out=out, **kw)
        assert got is out
        np.testing.assert_array_equal(out, fn(e, (W, H, 2), **kw))
        with pytest.raises(ValueError, match="out must be"):
            fn(e, (W, H, 2), out=np.zeros(shape, np.float64), **kw)


@pytest.mark.parametrize("call,match", [
    (lambda e: learn.to_frame(e, (W, H, 2), time_window=0), "time_window"),
    (lambda e: learn.to_frame(e, (W, H, 2), event_count=-3), "event_count"),
    (lambda e: learn.to_frame(e, (W, H, 2), event_count=3, overlap=3), "overlap"),
    (lambda e: learn.to_frame(e, (W, H, 2), n_time_bins=0), "n_time_bins"),
    (lambda e: learn.to_frame(e, (W, H, 2), time_window=5, event_count=3), "exactly one"),
    (lambda e: learn.to_frame(e, (3, H, 2), event_count=3), "sensor_size"),
    (lambda e: learn.to_voxel_grid(e, (W, 1, 2), 3), "sensor_size"),
    (lambda e: learn.to_timesurface(e, (W, H, 2), dt=0, tau=1), "dt"),
    (lambda e: learn.to_timesurface(e, (W, H, 2), dt=1, tau=-1), "tau"),
    (lambda e: learn.to_averaged_timesurface(e, (W, H, 2), 4, 4), "surface_size"),
    (lambda e: learn.to_averaged_timesurface(e, (W, H, 2), decay="cubic"), "decay"),
    (lambda e: learn.to_averaged_timesurface(e, (3, 3, 2)), "sensor_size"),
    (lambda e: learn.to_stacked_histogram(e, (W, H, 2), count_cutoff=300), "count_cutoff"),
    (lambda e: learn.to_mean_timestamp(e, (W, H, 3)), "sensor_size"),
    (lambda e: learn.to_mean_timestamp(e, (W, -1, 2)), "sensor_size"),
])
def test_bad_arguments_name_themselves(call, match):
    e = np.zeros(3, EVENT_DTYPE)
    e["t"], e["x"], e["y"], e["p"] = [1, 2, 3], [0, 5, 9], [0, 3, 4], [1, 0, 1]
    with pytest.raises(ValueError, match=match):
        call(e)
    with pytest.raises(ValueError, match=match):
        call(_tonic_events(e["t"], e["x"], e["y"], e["p"]))


def test_negative_coordinates_and_foreign_types():
    e = _tonic_events([1, 2], [1, -1], [0, 0], [1, 0])
    with pytest.raises(ValueError, match="sensor_size.*x=-1"):
        learn.to_frame(e, (W, H, 2))
    with pytest.raises(TypeError):
        learn.to_frame(np.zeros(3), (W, H, 2))
    f = np.zeros(2, [("t", "<f8"), ("x", "<i2"), ("y", "<u4"), ("p", "?")])
    f["t"], f["x"], f["y"], f["p"] = [0.5, 2.5], [1, 2], [3, 4], [True, False]
    np.testing.assert_allclose(learn.to_voxel_grid(f, (W, H, 2), 2)[:, 0, [3, 4], [1, 2]], [[1, 0], [0, 0]])


# ---------------------------------------------------------------------------------------------
# Slices against tonic's slicers and a NumPy mask


@pytest.mark.parametrize("slicer,kw", [
    ("SliceByTime", dict(time_window=3000)), ("SliceByTime", dict(time_window=3000, overlap=500)),
    ("SliceByTime", dict(time_window=7000, include_incomplete=True)),
    ("SliceByEventCount", dict(event_count=250)), ("SliceByEventCount", dict(event_count=400, overlap=100)),
    ("SliceByEventCount", dict(event_count=400, include_incomplete=True)),
    ("SliceByTimeBins", dict(bin_count=6)), ("SliceByTimeBins", dict(bin_count=4, overlap=0.3)),
    ("SliceByEventBins", dict(bin_count=7)), ("SliceByEventBins", dict(bin_count=3, overlap=0.2)),
])
def test_slices_equal_tonic_slicers(events, slicer, kw):
    slicers = pytest.importorskip("tonic.slicers")
    name, _, _, zero_one = events
    if not len(zero_one):
        return
    ours_kw = dict(kw)
    if "bin_count" in ours_kw:
        ours_kw["n_time_bins" if slicer == "SliceByTimeBins" else "n_event_bins"] = ours_kw.pop("bin_count")
    theirs = getattr(slicers, slicer)(**kw).slice(zero_one, None)[0]
    for inp in _inputs(events):
        ours = learn.slice_events(inp, **ours_kw)
        assert len(ours) == len(theirs)
        for a, b in zip(ours, theirs):
            np.testing.assert_array_equal(a["t"], b["t"])
            np.testing.assert_array_equal(a["x"], b["x"])


def test_time_slices_equal_a_mask_and_the_reader_slices(tmp_path):
    import ombrix.io as oio

    rng = np.random.default_rng(5)
    n = 200_000
    e = np.zeros(n, EVENT_DTYPE)
    e["t"] = np.sort(rng.integers(1000, 3_000_000, n))
    e["x"], e["y"], e["p"] = rng.integers(0, W, n), rng.integers(0, H, n), rng.integers(0, 2, n)
    path = str(tmp_path / "e.npy")
    oio.write(path, e, sensor_size=(W, H))
    for kw in (dict(time_window=70_000), dict(time_window=70_000, overlap=20_000),
               dict(time_window=1_000_000, include_incomplete=True), dict(event_count=70_001, overlap=3)):
        arr = learn.slice_events(e, **kw)
        if "time_window" in kw:
            stride = kw["time_window"] - kw.get("overlap", 0)
            for k, s in enumerate(arr):
                lo = e["t"][0] + k * stride
                np.testing.assert_array_equal(s, e[(e["t"] >= lo) & (e["t"] < lo + kw["time_window"])])
        with oio.open(path) as r:
            got = list(learn.slice_events(r, **kw))
        assert len(got) == len(arr)
        for a, b in zip(got, arr):
            np.testing.assert_array_equal(a, b)
    with oio.open(path) as r, pytest.raises(ValueError, match="n_time_bins"):
        learn.slice_events(r, n_time_bins=3)


# ---------------------------------------------------------------------------------------------
# Columns, Arrow and polars


def _camera(n, seed=3, width=640, height=480):
    rng = np.random.default_rng(seed)
    e = np.zeros(n, EVENT_DTYPE)
    e["t"] = 1_000 + np.cumsum(rng.integers(0, 4, n))
    e["x"], e["y"], e["p"] = rng.integers(0, width, n), rng.integers(0, height, n), rng.integers(0, 2, n)
    return e


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """One file of the same 300,000 events in each written format."""
    import ombrix.io as oio

    e = _camera(300_000)
    d = tmp_path_factory.mktemp("rec")
    paths = {}
    for name, fmt in (("e.raw", "evt3"), ("e2.raw", "evt2"), ("e.dat", "dat"), ("e.aedat4", "aedat4"),
                      ("e.h5", "hdf5"), ("e.npy", "npy")):
        try:
            oio.write(str(d / name), e, format=fmt, sensor_size=(640, 480))
        except ImportError:
            continue
        paths[fmt] = str(d / name)
    return e, paths


@pytest.mark.parametrize("fmt", ["evt3", "evt2", "dat", "aedat4", "hdf5", "npy"])
@pytest.mark.parametrize("start,stop", [(None, None), (200_000, 400_000), (None, 1_001), (10**9, None)])
def test_columns_layout_equals_the_record_read(recordings, fmt, start, stop):
    import ombrix.io as oio

    e, paths = recordings
    if fmt not in paths:
        pytest.skip(f"{fmt} cannot be written here")
    want = oio.read(paths[fmt], start=start, stop=stop)
    cols = oio.read(paths[fmt], start=start, stop=stop, layout="columns")
    assert isinstance(cols, oio.EventColumns)
    for f, c in zip("txyp", cols):
        assert c.dtype == EVENT_DTYPE[f] and c.flags.c_contiguous and c.flags.owndata
        np.testing.assert_array_equal(c, want[f])


def test_columns_grow_past_their_first_room(recordings, monkeypatch):
    import ombrix.io as oio
    from ombrix.io import _layout

    e, paths = recordings
    monkeypatch.setattr(_layout, "_first_capacity", lambda path: 1000)
    cols = oio.read(paths["evt3"], layout="columns")
    want = oio.read(paths["evt3"])
    for f, c in zip("txyp", cols):
        np.testing.assert_array_equal(c, want[f])


def test_columns_layout_refuses_unknown_layouts(recordings):
    import ombrix.io as oio

    _, paths = recordings
    with pytest.raises(ValueError, match="layout"):
        oio.read(paths["npy"], layout="rows")


@pytest.mark.parametrize("n", [0, 1, 70_001])
def test_arrow_and_polars_round_trips_are_exact(n):
    pa = pytest.importorskip("pyarrow")
    pl = pytest.importorskip("polars")
    import ombrix.io as oio

    e = _camera(n)
    e["t"][:1] = 2**62  # far times stay exact
    table = oio.to_arrow(e)
    assert table.schema.field("t").type == pa.timestamp("us")
    assert [table.schema.field(f).type for f in "xyp"] == [pa.uint16(), pa.uint16(), pa.uint8()]
    np.testing.assert_array_equal(table.column("t").to_numpy().view(np.int64), e["t"].astype(np.int64))
    frame = oio.to_polars(e)
    assert frame.schema["t"] == pl.Datetime("us")
    for f in "xyp":
        np.testing.assert_array_equal(table.column(f).to_numpy(), e[f])
        np.testing.assert_array_equal(frame[f].to_numpy(), e[f])
    np.testing.assert_array_equal(frame["t"].cast(pl.Int64).to_numpy(), e["t"].astype(np.int64))
    # A foreign record type (tonic's) and columns give the same table.
    assert oio.to_arrow(_tonic_events(e["t"], e["x"], e["y"], e["p"])).equals(table)
    assert oio.to_arrow(oio.EventColumns(*(np.ascontiguousarray(e[f]) for f in "txyp"))).equals(table)


@pytest.mark.parametrize("threads", [1, 3, 8])
def test_columns_on_threads_are_the_fields(threads):
    from ombrix.io import _layout

    e = _camera(700_001)  # columns past the size that huge-page mappings hold
    cols = _layout.columns(e, threads=threads)
    for f, c in zip("txyp", cols):
        assert c.flags.c_contiguous and c.flags.writeable
        np.testing.assert_array_equal(c, e[f])
        assert c.dtype == e.dtype[f]


# ---------------------------------------------------------------------------------------------
# The dataset of windows


def _fds():
    import os

    return len(os.listdir("/proc/self/fd"))


@pytest.fixture(scope="module")
def gapped(tmp_path_factory):
    """A recording with a 300 ms gap in it (empty windows) and runs of equal times across chunk
    boundaries, written as npy, EVT 3.0 and DAT."""
    import ombrix.io as oio

    e = _camera(150_000, seed=9, width=320, height=240)
    e["t"][80_000:] += 300_000
    e["t"][65_530:65_545] = e["t"][65_530]  # a run of one time over the first chunk's end
    d = tmp_path_factory.mktemp("gap")
    paths = []
    for name, fmt in (("g.npy", "npy"), ("g.raw", "evt3"), ("g.dat", "dat")):
        oio.write(str(d / name), e, format=fmt, sensor_size=(320, 240))
        paths.append(str(d / name))
    return e, paths


def test_time_windows_equal_read_of_their_range(gapped):
    import ombrix.io as oio

    e, paths = gapped
    ds = learn.WindowDataset(paths, 50_000, step=30_000)
    per_file = len(learn.slice_events(e, time_window=50_000, overlap=20_000))
    assert len(ds) == 3 * per_file
    with ds:
        for i in [0, 1, per_file - 1, per_file, len(ds) - 1, -1] + list(range(2, len(ds), 7)):
            path, a, b = ds.locate(i)
            np.testing.assert_array_equal(ds.events(i), oio.read(path, start=a, stop=b))
    with pytest.raises(IndexError):
        ds.events(len(ds))


@pytest.mark.parametrize("window,step", [(1000, 1000), (70_000, 15_000), (200_000, 50_000)])
def test_count_windows_equal_slices_of_the_file(gapped, window, step):
    import ombrix.io as oio

    e, paths = gapped
    ds = learn.WindowDataset(paths[:2], window, step=step, by="count")
    # A RAW file keeps the events of one time in an order of its own: each file's read order.
    want = [learn.slice_events(oio.read(p), event_count=window, overlap=window - step) for p in paths[:2]]
    assert len(ds) == 2 * len(want[0])
    with ds:
        for i in range(0, len(ds), max(1, len(ds) // 40)):
            np.testing.assert_array_equal(ds.events(i), want[i // len(want[0])][i % len(want[0])])


def test_items_are_representations_and_labels(gapped, tmp_path):
    torch = pytest.importorskip("torch")
    e, paths = gapped
    csv_path = tmp_path / "labels.csv"
    mid = int(e["t"][80_000])
    csv_path.write_text(f"class,startTime_usec,endTime_usec\n3,0,{mid}\n7,{mid},{10**12}\n")
    labels = learn.TimeRangeLabels.from_csv({paths[1]: csv_path})
    ds = learn.WindowDataset(paths[1], 100_000, representation="voxel_grid", n_time_bins=4, label=labels)
    with ds:
        seen = set()
        for i in range(len(ds)):
            x, y = ds[i]
            path, a, b = ds.locate(i)
            assert x.dtype == torch.float32 and x.shape == (4, 1, 240, 320)
            events = ds.events(i)
            np.testing.assert_array_equal(x.numpy(), learn.to_voxel_grid(events, (320, 240, 2), 4))
            if not len(events):
                assert not x.any()  # an empty window: zeros of the right shape
            assert y == (3 if b <= mid else 7 if a >= mid else labels(path, a, b))
            seen.add(len(events) == 0)
        assert seen == {True, False}
        raw = learn.WindowDataset(paths[0], 100_000)[0]
        assert raw.dtype == torch.int64 and raw.shape[1] == 4


@pytest.mark.parametrize("kw,match", [
    (dict(window=0), "window"), (dict(window=10, step=-1), "step"), (dict(window=10, by="size"), "by"),
    (dict(window=10, representation="hologram"), "representation"), (dict(window=10, n_time_bins=3), "representation"),
    (dict(window=10, sensor_size=(0, 2, 2)), "sensor_size"),
])
def test_dataset_bad_arguments(gapped, kw, match):
    with pytest.raises(ValueError, match=match):
        learn.WindowDataset(gapped[1][0], **kw)


def test_collate_events_concatenates_or_pads():
    torch = pytest.importorskip("torch")
    items = [(torch.arange(8).reshape(2, 4), 1), (torch.zeros((0, 4), dtype=torch.int64), 2),
             (torch.ones((3, 4), dtype=torch.int64), 3)]
    events, offsets, labels = learn.collate_events(items)
    assert offsets.tolist() == [0, 2, 2, 5] and labels.tolist() == [1, 2, 3]
    assert torch.equal(events, torch.cat([i[0] for i in items]))
    padded, lengths, _ = learn.collate_events(items, pad=True, pad_value=-1)
    assert padded.shape == (3, 3, 4) and lengths.tolist() == [2, 0, 3]
    assert (padded[1] == -1).all() and torch.equal(padded[0, :2], items[0][0]) and (padded[0, 2] == -1).all()


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded")
@pytest.mark.parametrize("workers,method", [(0, None), (2, "fork"), (2, "spawn"), (2, "forkserver")])
def test_dataloader_windows_equal_read_and_leak_no_descriptor(gapped, workers, method):
    torch = pytest.importorskip("torch")
    import gc

    import ombrix.io as oio

    e, paths = gapped
    if method in ("spawn", "forkserver"):
        # The process-wide helpers these methods start once (and keep) are not the dataset's.
        from multiprocessing import forkserver, resource_tracker

        resource_tracker.ensure_running()
        if method == "forkserver":
            forkserver.ensure_running()
    before = _fds()
    ds = learn.WindowDataset(paths, 60_000, step=45_000)
    ds[0]  # a reader open in the parent before the workers start (fork copies it)
    loader = torch.utils.data.DataLoader(ds, batch_size=3, num_workers=workers, collate_fn=learn.collate_events,
                                         multiprocessing_context=method, timeout=120 if workers else 0)
    got = []
    for events, offsets in loader:  # copies: a worker's tensors hold shared memory while alive
        got += [events[offsets[b]:offsets[b + 1]].numpy().copy() for b in range(len(offsets) - 1)]
    del events, offsets
    assert len(got) == len(ds)
    for i, x in enumerate(got):
        path, a, b = ds.locate(i)
        want = oio.read(path, start=a, stop=b)
        np.testing.assert_array_equal(x, np.stack([want[f].astype(np.int64) for f in "txyp"], 1).reshape(-1, 4))
    ds.close()
    del loader
    gc.collect()
    assert _fds() == before


# ---------------------------------------------------------------------------------------------
# The command line


@pytest.mark.parametrize("represent,extra,frames", [
    ("voxel_grid", ["--bins", "3"], 3), ("timesurface", ["--frames", "4", "--tau", "20ms"], 4),
    ("stacked_histogram", [], 5), ("mean_timestamp", [], 1), ("averaged_timesurface", ["--tau", "5ms"], 1),
])
def test_render_draws_the_representations(tmp_path, represent, extra, frames):
    Image = pytest.importorskip("PIL.Image")
    import ombrix.io as oio
    from ombrix.io.cli import _represent
    from ombrix.io.cli._main import main
    from ombrix.io.cli._render import grid_shape

    e = _camera(20_000, width=40, height=30)
    src = str(tmp_path / "e.raw")
    oio.write(src, e, sensor_size=(40, 30))
    out = str(tmp_path / "r.png")
    assert main(["render", src, out, "--represent", represent, "-q", *extra]) == 0
    rows, cols = (1, 1) if frames == 1 else grid_shape(frames, None)
    want = _represent.frames_of(represent, oio.read(src), (40, 30),
                                bins=3 if represent == "voxel_grid" else None,
                                tau={"timesurface": 20_000, "averaged_timesurface": 5_000}.get(represent),
                                delta_t=None, n_frames=4 if represent == "timesurface" else None)
    assert len(want) == frames
    with Image.open(out) as img:
        picture = np.asarray(img.convert("RGB"))
    h, w = want[0].shape[:2]
    np.testing.assert_array_equal(picture[:h, :w], want[0])
    assert picture.shape[:2] == (rows * h + 2 * (rows - 1), cols * w + 2 * (cols - 1))
    gif = str(tmp_path / "r.gif")
    assert main(["render", src, gif, "--represent", represent, "-q", *extra]) == 0
    with Image.open(gif) as img:
        assert getattr(img, "n_frames", 1) >= 1


def test_render_representation_refuses_video_and_scale(tmp_path, capsys):
    pytest.importorskip("PIL.Image")
    import ombrix.io as oio
    from ombrix.io.cli._main import main

    src = str(tmp_path / "e.raw")
    oio.write(src, _camera(100, width=40, height=30), sensor_size=(40, 30))
    assert main(["render", src, str(tmp_path / "r.mp4"), "--represent", "voxel_grid"]) != 0
    assert "--represent" in capsys.readouterr().err
    assert main(["render", src, str(tmp_path / "r.png"), "--represent", "voxel_grid", "--scale", "2"]) != 0
    assert "--scale" in capsys.readouterr().err
    assert not list(tmp_path.glob("r.*"))
