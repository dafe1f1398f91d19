"""`ombrix render --decay`: the frames' codes against a NumPy formulation of the time surfaces
and the counts, in time order and out of it, through the colour maps; and the options' errors."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from ombrix.io.cli._decay import COLORMAPS, LEVELS, colormap
from ombrix.io.cli._render import iter_frames, make_plan
from ombrix.io.streaming import EVENT_DTYPE

SCRIPT = Path(sys.executable).with_name("ombrix")
SIZE = (24, 16)


def events(n, ordered, seed):
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, EVENT_DTYPE)
    t = rng.integers(0, 900_000, n)
    ev["t"] = np.sort(t) if ordered else t
    ev["x"], ev["y"] = rng.integers(0, SIZE[0], n), rng.integers(0, SIZE[1], n)
    ev["p"] = rng.integers(0, 2, n)
    return ev


def expected_codes(ev, decay, tau, t0, delta_t, n):
    """Each frame from the events since t0 up to its end, in NumPy."""
    out = []
    pix = ev["y"].astype(np.int64) * SIZE[0] + ev["x"]
    t = ev["t"].astype(np.int64)
    for k in range(n):
        end = t0 + (k + 1) * delta_t
        sel = (t >= t0) & (t < end)
        value = np.zeros(SIZE[0] * SIZE[1])
        if decay == "cumulative":
            c = np.bincount(pix[sel], minlength=len(value))
            if (c > 0).any():
                value = np.minimum(c / max(np.percentile(c[c > 0], 99), 1.0), 1.0)
        else:
            latest = np.full(len(value), -1)
            np.maximum.at(latest, pix[sel], t[sel])
            seen = latest >= 0
            age = end - latest[seen]
            value[seen] = {"exp": np.exp(-age / tau), "linear": np.maximum(0, 1 - age / tau),
                           "window": (age < tau) * 1.0}[decay]
        out.append(np.rint(value * (LEVELS - 1)).astype(np.uint8).reshape(SIZE[1], SIZE[0]))
    return out


@pytest.mark.parametrize("decay", ["exp", "linear", "window", "cumulative"])
@pytest.mark.parametrize("ordered", [True, False])
def test_decayed_frames_match_numpy(tmp_path, decay, ordered):
    ev = events(5000, ordered, seed=len(decay) + ordered)
    np.save(tmp_path / "e.npy", ev)
    plan = make_plan(str(tmp_path / "e.npy"), "gif", n_frames=6, start=100_000, duration=600_000,
                     sensor_size=SIZE, decay=decay, tau=35_000)
    assert plan.ordered == ordered
    got = list(iter_frames(str(tmp_path / "e.npy"), plan))
    want = expected_codes(ev, decay, 35_000, 100_000, 100_000, 6)
    assert len(got) == 6
    for k, (g, w) in enumerate(zip(got, want)):
        assert g.dtype == np.uint8 and np.array_equal(g, w), (decay, ordered, k)


def test_colormaps():
    for name in COLORMAPS:
        lut = colormap(name)
        assert lut.shape == (LEVELS, 3) and lut.dtype == np.uint8
        lightness = lut.astype(float) @ [0.2126, 0.7152, 0.0722]
        assert np.all(np.diff(lightness) > -1.5), name  # dark to light, no fold back
    assert tuple(colormap("viridis")[0]) == (0x44, 0x01, 0x54)
    assert tuple(colormap("cividis")[-1]) == (0xff, 0xea, 0x46)


def run(*args):
    return subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, text=True, timeout=120)


def test_picture_takes_the_map(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    ev = events(3000, True, seed=5)
    np.save(tmp_path / "e.npy", ev)
    result = run("render", tmp_path / "e.npy", tmp_path / "d.png", "--colormap", "cividis",
                 "--sensor-size", f"{SIZE[0]}x{SIZE[1]}", "--no-labels", "-q")
    assert result.returncode == 0, result.stderr
    with Image.open(tmp_path / "d.png") as image:
        rgb = np.asarray(image.convert("RGB")).reshape(-1, 3)
    lut = colormap("cividis")
    # Alone, --colormap draws a window of the frame: seen pixels at the top of the map.
    assert {tuple(c) for c in rgb} <= {tuple(lut[0]), tuple(lut[-1])}
    assert (rgb == lut[-1]).all(axis=1).sum() == len(np.unique(ev["y"] * SIZE[0] + ev["x"]))


@pytest.mark.parametrize("args,line", [
    (["--colormap", "rainbow"], "argument --colormap: invalid choice: 'rainbow'"),
    (["--decay", "gauss"], "argument --decay: invalid choice: 'gauss'"),
    (["--tau", "5ms"], "argument --tau: goes with --decay"),
    (["--decay", "exp", "--tau", "0"], "argument --tau: expected a time more than 0"),
    (["--decay", "exp", "--tau", "-5ms"], "argument --tau: a time cannot be negative"),
])
def test_bad_decay_options(tmp_path, args, line):
    pytest.importorskip("PIL")
    np.save(tmp_path / "e.npy", events(10, True, 0))
    result = run("render", tmp_path / "e.npy", tmp_path / "d.png", *args)
    assert result.returncode == 2 and line in result.stderr, result.stderr
    assert result.stderr.count("\n") == 1
