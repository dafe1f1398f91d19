"""Frames of `ombrix render` against a NumPy count of the same events: events out of time
order (in one group of frames and in many), --scale, --columns, and the check of a plan."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from ombrix.io.cli import _render
from ombrix.io.streaming import EVENT_DTYPE

SCRIPT = Path(sys.executable).with_name("ombrix")


def random_events(n, size=(40, 30), duration=1_000_000, seed=0):
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(0, duration, n)) + 777
    ev["x"] = rng.integers(0, size[0] + 3, n)  # some outside the sensor
    ev["y"] = rng.integers(0, size[1] + 3, n)
    ev["p"] = rng.integers(0, 2, n)
    return ev


def numpy_frames(ev, t0, dt, n, size, scale=1):
    """Palette codes of each frame, counted by NumPy."""
    w, h = size
    fw, fh = -(-w // scale), -(-h // scale)
    out = []
    for k in range(n):
        window = ev[(ev["t"] >= t0 + k * dt) & (ev["t"] < t0 + (k + 1) * dt)
                    & (ev["x"] < w) & (ev["y"] < h)]
        on = np.zeros((fh, fw), int)
        off = np.zeros((fh, fw), int)
        for counts, p in ((on, 1), (off, 0)):
            sel = window[window["p"] == p]
            np.add.at(counts, (sel["y"] // scale, sel["x"] // scale), 1)
        codes = np.zeros((fh, fw), np.uint8)
        codes[on > off] = 1
        codes[off > on] = 2
        codes[(on == off) & (on > 0)] = 3
        out.append(codes)
    return out


@pytest.mark.parametrize("order", ["sorted", "shuffled"])
@pytest.mark.parametrize("limit", [None, 40 * 30 * 16 * 2 * 3])  # the latter: 3 frames a pass
@pytest.mark.parametrize("scale", [1, 3])
def test_frames_match_numpy(tmp_path, monkeypatch, order, limit, scale):
    ev = random_events(20_000)
    if order == "shuffled":
        ev = ev[np.random.default_rng(1).permutation(len(ev))]
    np.save(tmp_path / "e.npy", ev)
    if limit is not None:
        monkeypatch.setattr(_render, "MEMORY_LIMIT", limit)
    reads = []
    plan = _render.make_plan(str(tmp_path / "e.npy"), "gif", n_frames=10, sensor_size=(40, 30),
                             scale=scale, chunk_size=3001)
    assert plan.ordered == (order == "sorted") and plan.frame == (-(-40 // scale), -(-30 // scale))
    counted = []
    frames = list(_render.iter_frames(str(tmp_path / "e.npy"), plan, chunk_size=3001,
                                      progress=lambda n, s: reads.append(n), counted=counted))
    expected = numpy_frames(ev, int(ev["t"].min()), plan.delta_t, 10, (40, 30), scale)
    assert len(frames) == 10
    for k in range(10):
        assert frames[k].dtype == np.uint8 and np.array_equal(frames[k], expected[k]), k
    inside = np.count_nonzero((ev["x"] < 40) & (ev["y"] < 30))
    assert counted == [inside, len(ev)]
    px = plan.frame[0] * plan.frame[1]
    group = 10 if order == "sorted" or limit is None else limit // (2 * _render.COUNT_BYTES * px)
    passes = -(-10 // min(group, 10))  # at scale 1, groups of 3 frames: 4 passes
    assert sum(reads) == passes * len(ev)


def test_columns_and_scale_on_the_command_line(tmp_path):
    PIL = pytest.importorskip("PIL.Image")
    ev = random_events(5_000, size=(40, 30))
    ev.tofile(tmp_path / "e.bin")
    result = subprocess.run([str(SCRIPT), "render", str(tmp_path / "e.bin"),
                             str(tmp_path / "g.png"), "--frames", "5", "--columns", "5",
                             "--scale", "2", "--sensor-size", "40x30", "--no-labels"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    gap = _render.GAP
    image = np.asarray(PIL.open(tmp_path / "g.png"))  # palette indices
    assert image.shape == (15, 5 * 20 + 4 * gap)
    plan_dt = -(-(int(ev["t"].max()) + 1 - int(ev["t"].min())) // 5)
    expected = numpy_frames(ev, int(ev["t"].min()), plan_dt, 5, (40, 30), scale=2)
    for k in range(5):
        assert np.array_equal(image[:, k * (20 + gap) : k * (20 + gap) + 20], expected[k]), k
    assert (image[:, 20 : 20 + gap] == 4).all()  # the gap colour


@pytest.mark.parametrize("kind,frames,size,scale,fits", [
    ("png", 1, (7000, 7000), 1, True),
    ("png", 1, (9000, 9000), 1, False),  # memory: counting a frame takes 18 bytes a pixel
    ("png", 1, (9500, 9500), 1, False),  # over Pillow's pixel limit
    ("png", 100, (1280, 720), 1, False),
    ("png", 100, (1280, 720), 2, True),
    ("gif", 1, (65535, 100), 1, True),
    ("gif", 1, (65536, 100), 1, False),
    ("gif", 500, (1280, 720), 1, True),
    ("gif", 700, (1280, 720), 1, False),  # memory: every frame of a GIF is held, twice
    ("mp4", 10**5, (8192, 4096), 1, True),
    ("mp4", 1, (8194, 100), 1, False),
    ("mp4", 1, (8192, 4400), 1, False),  # too many macroblocks
])
def test_plan_limits(kind, frames, size, scale, fits):
    plan = _render.Plan(kind=kind, t0=0, delta_t=1, n=frames, end=None, sensor=size,
                        scale=scale, columns=None, ordered=True, read=0, selected=0)
    if fits:
        _render.check_plan(plan, "out")
    else:
        with pytest.raises(_render.CommandError, match="give --scale"):
            _render.check_plan(plan, "out")
