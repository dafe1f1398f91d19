"""The command line's filters: the native pass against a NumPy formulation of the same steps on
seeded random events (any chunking), its argument checks, and the filters on the command line
(their results, the sensor size they give, and bad values as one-line usage errors)."""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io._filters import filter_into
from ombrix.io.cli._filters import Filters
from ombrix.io.streaming import EVENT_DTYPE

SCRIPT = Path(sys.executable).with_name("ombrix")


def run(*args, **kw):
    return subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, text=True,
                          timeout=120, **kw)


def camera_events(kind, n, size, seed):
    """Events of a few kinds: uniform, clustered on edges (a moving bar) with a hot pixel, and
    damaged ones with coordinates past the sensor and odd polarity bytes."""
    rng = np.random.default_rng(seed)
    w, h = size
    ev = np.zeros(n, EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(0, 5_000_000, n))
    if kind == "uniform":
        ev["x"], ev["y"] = rng.integers(0, w, n), rng.integers(0, h, n)
        ev["p"] = rng.integers(0, 2, n)
    elif kind == "bar":
        pos = (ev["t"] // 20_000) % w
        ev["x"] = np.clip(pos + rng.integers(-2, 3, n), 0, w - 1)
        ev["y"] = rng.integers(0, h, n)
        ev["p"] = (rng.random(n) < 0.6).astype(np.uint8)
        hot = rng.random(n) < 0.05
        ev["x"][hot], ev["y"][hot] = 3, 4
    else:
        ev["x"], ev["y"] = rng.integers(0, w + 20, n), rng.integers(0, h + 20, n)
        ev["p"] = rng.integers(0, 256, n)
    return ev


def reference(ev, f, t_lo=None, t_hi=None):
    """The filters' steps over all the events at once, in NumPy."""
    n = len(ev)
    keep = np.ones(n, bool)
    idx = np.arange(n)
    if f.events is not None:
        lo, hi = f.events
        keep &= idx >= lo
        if hi is not None:
            keep &= idx < hi
    t = ev["t"]
    if t_lo is not None:
        keep &= t >= t_lo
    if t_hi is not None:
        keep &= t < t_hi
    x, y, p = ev["x"].astype(np.int64), ev["y"].astype(np.int64), ev["p"]
    if f.mask is not None:
        mh, mw = f.mask.shape
        inside = (x < mw) & (y < mh)
        hot = np.zeros(n, bool)
        hot[inside] = f.mask[y[inside], x[inside]] != 0
        keep &= ~hot
    if f.crop is not None:
        x0, y0, x1, y1 = f.crop
        keep &= (x >= x0) & (x < x1) & (y >= y0) & (y < y1)
        x, y = x - x0, y - y0
    if f.polarity is not None:
        keep &= (p != 0) == bool(f.polarity)
    if f.flip or f.rotate:
        w, h = f.geometry
        keep &= (x >= 0) & (x < w) & (y >= 0) & (y < h)
        if "x" in f.flip:
            x = w - 1 - x
        if "y" in f.flip:
            y = h - 1 - y
        if f.rotate == 90:
            x, y = h - 1 - y, x
        elif f.rotate == 180:
            x, y = w - 1 - x, h - 1 - y
        elif f.rotate == 270:
            x, y = y, w - 1 - x
    sel = np.flatnonzero(keep)[:: f.decimate]
    out = ev[sel].copy()
    out["x"], out["y"] = x[sel], y[sel]
    return out


def random_filters(rng, size):
    w, h = size
    f = Filters()
    if rng.random() < 0.5:
        a = int(rng.integers(0, 3000))
        f.events = (a, None if rng.random() < 0.3 else a + int(rng.integers(1, 20_000)))
    if rng.random() < 0.5:
        x0, y0 = int(rng.integers(0, w - 1)), int(rng.integers(0, h - 1))
        f.crop = (x0, y0, int(rng.integers(x0 + 1, w + 1)), int(rng.integers(y0 + 1, h + 1)))
    if rng.random() < 0.5:
        f.polarity = int(rng.integers(0, 2))
    f.flip = tuple(a for a in "xy" if rng.random() < 0.3)
    f.rotate = int(rng.choice([0, 90, 180, 270]))
    f.decimate = int(rng.choice([1, 1, 2, 7]))
    if rng.random() < 0.5:
        mask = (rng.random((h, w)) < 0.02).astype(np.uint8)
        mask[4, 3] = 1
        f.mask = mask
    f.geometry = (f.crop[2] - f.crop[0], f.crop[3] - f.crop[1]) if f.crop else (w, h)
    return f


@pytest.mark.parametrize("kind", ["uniform", "bar", "damaged"])
@pytest.mark.parametrize("seed", range(6))
def test_native_filters_match_numpy(kind, seed):
    rng = np.random.default_rng(100 + seed)
    size = (int(rng.integers(8, 90)), int(rng.integers(8, 70)))
    ev = camera_events(kind, 30_000, size, seed)
    f = random_filters(rng, size)
    t_lo = int(rng.integers(0, 2_000_000)) if rng.random() < 0.5 else None
    t_hi = t_lo + int(rng.integers(1, 4_000_000)) if t_lo is not None and rng.random() < 0.7 else None
    cut = f.run()
    cut.times(t_lo, t_hi)
    parts, at = [], 0
    while at < len(ev):  # chunks of random sizes, empty ones among them
        k = int(rng.integers(0, 5000))
        parts.append(cut(ev[at : at + k].copy()))
        at += k
    got = np.concatenate(parts)
    expected = reference(ev, f, t_lo, t_hi)
    assert got.dtype == EVENT_DTYPE and np.array_equal(got, expected), (kind, seed, f)


def test_sensor_size_after_the_filters():
    f = Filters(crop=(10, 20, 110, 70), rotate=90)
    f.prepare("unused", (640, 480))
    assert f.sensor_size((640, 480)) == (50, 100)
    assert Filters(flip=("x",)).sensor_size((640, 480)) == (640, 480)


def test_state_and_arrays_are_checked():
    ev = np.zeros(4, EVENT_DTYPE)
    state = Filters().run().state
    mask = np.zeros(0, np.uint8)
    with pytest.raises(TypeError, match="out must be"):
        filter_into(np.zeros(3, EVENT_DTYPE), ev, state, mask)
    with pytest.raises(TypeError, match="events must be"):
        filter_into(ev, ev[::2], state, mask)
    with pytest.raises(TypeError, match="state must be"):
        filter_into(ev, ev, state[:5].copy(), mask)
    bad = state.copy()
    bad[11], bad[12] = 4, 4  # a 4x4 mask said, none given
    with pytest.raises(ValueError, match="mask's length"):
        filter_into(ev, ev, bad, mask)
    bad = state.copy()
    bad[16] = 0
    with pytest.raises(ValueError, match="out of its range"):
        filter_into(ev, ev, bad, mask)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    d = tmp_path_factory.mktemp("filters")
    ev = camera_events("bar", 40_000, (64, 48), 0)
    oio.write(d / "a.raw", ev, sensor_size=(64, 48))
    np.save(d / "a.npy", ev)
    return d, oio.read(d / "a.raw")


def test_convert_with_filters(recording, tmp_path):
    d, ev = recording
    result = run("convert", d / "a.raw", tmp_path / "o.raw", "-q", "--events", "1000:30000",
                 "--crop", "8", "4", "40", "44", "--polarity", "on", "--flip", "y",
                 "--rotate", "270", "--decimate", "3", "--start", "100ms")
    assert result.returncode == 0 and result.stderr == "", result.stderr
    f = Filters(events=(1000, 30000), crop=(8, 4, 40, 44), polarity=1, flip=("y",), rotate=270,
                decimate=3)
    f.prepare("unused", (64, 48))
    with oio.open(tmp_path / "o.raw") as r:
        assert r.sensor_size == (40, 32)
        assert np.array_equal(r.read_all(), reference(ev, f, t_lo=100_000))


def test_info_lists_and_drops_the_hot_pixel(recording):
    d, ev = recording
    result = run("info", d / "a.raw", "--hot-pixels", "300", "--json")
    assert result.returncode == 0, result.stderr
    [summary] = json.loads(result.stdout)
    hot = summary["hot_pixels"]
    assert hot[0][:2] == [3, 4] and all(r > 300 for *_, r in hot)
    at_hot = (ev["x"] == 3) & (ev["y"] == 4)
    assert summary["events"] <= len(ev) - at_hot.sum()
    text = run("info", d / "a.raw", "--hot-pixels", "300").stdout
    assert "hot pixels" in text and "3,4 (" in text


def test_render_with_a_crop(recording, tmp_path):
    pytest.importorskip("PIL")
    d, _ = recording
    result = run("render", d / "a.npy", tmp_path / "c.png", "--crop", "0", "0", "30", "20",
                 "--rotate", "90", "--no-labels", "-q")
    assert result.returncode == 0, result.stderr
    from PIL import Image

    with Image.open(tmp_path / "c.png") as image:
        assert image.size == (20, 30)


@pytest.mark.parametrize("args,line", [
    (["--crop", "0", "0", "100", "10"], "argument --crop: 0 0 100 10 reaches outside the 64x48 sensor"),
    (["--crop", "5", "0", "5", "10"], "argument --crop: expected X0 < X1 and Y0 < Y1"),
    (["--crop", "0", "0", "-3", "10"], "argument --crop: expected a coordinate"),
    (["--decimate", "0"], "argument --decimate: expected a number >= 1, got '0'"),
    (["--rotate", "45"], "argument --rotate: invalid choice"),
    (["--polarity", "both"], "argument --polarity: invalid choice"),
    (["--events", "50:20"], "argument --events: expected N < M, got '50:20'"),
    (["--events", "abc"], "argument --events: expected N:M"),
    (["--hot-pixels", "0"], "argument --hot-pixels: expected a rate more than 0"),
])
@pytest.mark.parametrize("command", ["info", "convert", "render"])
def test_bad_filter_values_are_usage_errors(recording, tmp_path, command, args, line):
    if command == "render":
        pytest.importorskip("PIL")
    d, _ = recording
    out = [tmp_path / ("o.png" if command == "render" else "o.npy")] if command != "info" else []
    result = run(command, d / "a.raw", *out, *args)
    assert result.returncode == 2, result.stderr
    assert line in result.stderr and result.stderr.count("\n") == 1, result.stderr
    assert list(tmp_path.iterdir()) == []


def test_turning_needs_a_size(recording, tmp_path):
    d, _ = recording
    result = run("convert", d / "a.npy", tmp_path / "o.npy", "--flip", "x")
    assert result.returncode == 2 and "argument --flip: " in result.stderr
    assert "give --sensor-size or --crop" in result.stderr
    ok = run("convert", d / "a.npy", tmp_path / "o.npy", "--flip", "x", "--sensor-size", "64x48", "-q")
    assert ok.returncode == 0, ok.stderr


def test_hot_pixels_of_a_huge_extent_are_refused(tmp_path):
    ev = np.zeros(2, EVENT_DTYPE)
    ev["x"], ev["y"] = [0, 65535], [0, 65535]
    np.save(tmp_path / "wide.npy", ev)
    result = run("info", tmp_path / "wide.npy", "--hot-pixels")
    assert result.returncode == 2 and "argument --hot-pixels: " in result.stderr
    assert "65536x65536 pixels" in result.stderr


def test_sensor_size_of_the_output(recording, tmp_path):
    d, _ = recording
    for args, size in ((["--polarity", "off", "--sensor-size", "100x90"], (100, 90)),
                       (["--polarity", "off"], (64, 48)),
                       (["--crop", "1", "2", "11", "7", "--sensor-size", "100x90"], (10, 5))):
        result = run("convert", d / "a.raw", tmp_path / "o.raw", "-q", *args)
        assert result.returncode == 0, result.stderr
        with oio.open(tmp_path / "o.raw") as r:
            assert r.sensor_size == size, args


def test_a_crop_leaves_the_frames_out_and_says_so(tmp_path):
    from ombrix.io.aedat import AedatWriter

    ev = camera_events("uniform", 2000, (64, 48), 3)
    with AedatWriter(tmp_path / "f.aedat4", (64, 48)) as w:
        w.write(ev)
        w.write_frame(int(ev["t"][-1]), np.zeros((48, 64), np.uint8))
    plain = run("convert", tmp_path / "f.aedat4", tmp_path / "a.aedat4", "-q")
    cropped = run("convert", tmp_path / "f.aedat4", tmp_path / "b.aedat4", "-q", "--crop", "0", "0", "32", "24")
    assert plain.returncode == 0 and plain.stderr == "", plain.stderr
    assert cropped.returncode == 0 and "1 frame (the crop or the turn changes the geometry)" in cropped.stderr
    with oio.open(tmp_path / "a.aedat4") as a, oio.open(tmp_path / "b.aedat4") as b:
        assert len(list(a.frames())) == 1 and len(list(b.frames())) == 0
