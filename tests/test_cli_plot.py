"""`ombrix plot rate`: the curve against NumPy's counts, its peaks, the picture and its errors."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from ombrix.io.cli._filters import Filters
from ombrix.io.cli._plot import peaks, rate_curve
from ombrix.io.streaming import EVENT_DTYPE

SCRIPT = Path(sys.executable).with_name("ombrix")


def run(*args, **kw):
    return subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, timeout=120, **kw)


@pytest.fixture(scope="module")
def bursts(tmp_path_factory):
    """A steady rate with an ON burst at 0.3 s and an OFF burst at 0.7 s."""
    rng = np.random.default_rng(4)
    parts = []
    for lo, hi, n, p in ((0, 1_000_000, 20_000, None), (300_000, 310_000, 5000, 1),
                         (700_000, 705_000, 3000, 0)):
        ev = np.zeros(n, EVENT_DTYPE)
        ev["t"] = rng.integers(lo, hi, n) + 123
        ev["x"], ev["y"] = rng.integers(0, 40, n), rng.integers(0, 30, n)
        ev["p"] = rng.integers(0, 2, n) if p is None else p
        parts.append(ev)
    ev = np.concatenate(parts)
    ev = ev[np.argsort(ev["t"], kind="stable")]
    path = tmp_path_factory.mktemp("plot") / "b.npy"
    np.save(path, ev)
    return path, ev


@pytest.mark.parametrize("bin_us,start,duration,polarity", [
    (None, None, None, None), (10_000, None, None, None), (3_000, 200_000, 550_000, None),
    (7_777, None, None, 1),
])
def test_curve_counts_every_event_once(bursts, bin_us, start, duration, polarity):
    path, ev = bursts
    filters = Filters(polarity=polarity) if polarity is not None else None
    c = rate_curve(str(path), bin_us=bin_us, start=start, duration=duration, filters=filters,
                   chunk_size=4096)
    sel = ev if polarity is None else ev[ev["p"] == polarity]
    t0 = start if start is not None else int(sel["t"].min())
    end = t0 + duration if duration is not None else int(sel["t"].max()) + 1
    sel = sel[(sel["t"] >= t0) & (sel["t"] < end)]
    assert c["t0"] == t0 and c["bin"] == (bin_us or 2000)  # the span in about 500 bins
    k = (sel["t"] - t0) // c["bin"]
    for name, p in (("on", 1), ("off", 0)):
        expected = np.bincount(k[sel["p"] == p].astype(np.int64), minlength=len(c[name]))
        assert np.array_equal(np.rint(c[name] * c["bin"] / 1e6), expected)
    assert len(c["on"]) == -(-(end - t0) // c["bin"])


def test_peaks_are_the_bursts(bursts):
    path, _ = bursts
    c = rate_curve(str(path), bin_us=5000)
    assert 300_000 <= c["peaks"]["on"][0][0] <= 315_000
    assert 700_000 <= c["peaks"]["off"][0][0] <= 710_000
    rates = [r for _, r in c["peaks"]["on"]]
    assert rates == sorted(rates, reverse=True) and len(rates) == 3


def test_peaks_stand_apart():
    rate = np.zeros(100)
    rate[[10, 11, 12, 50, 90]] = [9, 8, 7, 5, 3]
    assert peaks(rate, 0, 10) == [(105, 9.0), (505, 5.0), (905, 3.0)]
    assert peaks(np.zeros(5), 0, 10) == []


def test_the_picture(bursts, tmp_path):
    Image = pytest.importorskip("PIL.Image")
    path, _ = bursts
    result = run("plot", "rate", path, "-o", tmp_path / "rate.png", "--bin", "5ms")
    assert result.returncode == 0, result.stderr
    err = result.stderr.decode()
    assert "ON peak" in err and "OFF peak" in err
    with Image.open(tmp_path / "rate.png") as image:
        assert image.size == (1000, 420)
        rgb = np.asarray(image.convert("RGB")).reshape(-1, 3)
    from ombrix.io.cli._plot import OFF_COLOUR, ON_COLOUR

    assert (rgb == ON_COLOUR).all(axis=1).any() and (rgb == OFF_COLOUR).all(axis=1).any()
    piped = run("plot", "rate", "-", "-o", "-", "-q", input=path.read_bytes())
    assert piped.returncode == 0 and piped.stdout.startswith(b"\x89PNG"), piped.stderr


@pytest.mark.parametrize("args,status,line", [
    (["-o", "r.gif"], 1, "r.gif: the picture is a .png"),
    (["-o", "r.png", "--bin", "0"], 2, "argument --bin: expected a time more than 0"),
    (["-o", "r.png", "--start", "5s"], 1, "no events to plot in the range"),
    (["-o", "r.png", "--bin", "1"], 1, "more than 100,000; give a longer --bin"),
    (["-o", "r.png", "--decimate", "0"], 2, "argument --decimate"),
    ([], 2, "the following arguments are required: -o/--output"),
])
def test_errors(bursts, tmp_path, args, status, line):
    pytest.importorskip("PIL")
    path, _ = bursts
    result = run("plot", "rate", path, *args, cwd=tmp_path)
    err = result.stderr.decode()
    assert result.returncode == status and line in err and err.count("\n") == 1, err
    assert list(tmp_path.iterdir()) == []
