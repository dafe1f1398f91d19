"""`ombrix render IN out.mp4`: H.264 video decoded back through PyAV; time labels on video,
GIF and grid frames."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from ombrix.io.streaming import EVENT_DTYPE

SCRIPT = Path(sys.executable).with_name("ombrix")
SIZE = (128, 96)
DT = 10_000  # a frame of 10 ms


def run(*args, check=0):
    result = subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == check, result.stderr
    return result


def block_events(n_frames=12, seed=0):
    """In frame k, an ON square of 32x32 pixels and an OFF square, at places that move with k
    (multiples of 16, so that the encoder's colour blocks do not straddle their edges)."""
    rng = np.random.default_rng(seed)
    parts = []
    for k in range(n_frames):
        for p, (x0, y0) in ((1, (16 * (k % 5), 0)), (0, (64, 16 + 16 * (k % 4)))):
            yy, xx = np.mgrid[y0 : y0 + 32, x0 : x0 + 32]
            ev = np.zeros(yy.size, EVENT_DTYPE)
            ev["t"] = k * DT + rng.integers(0, DT, yy.size)
            ev["x"], ev["y"], ev["p"] = xx.ravel(), yy.ravel(), p
            parts.append(ev)
    ev = np.concatenate(parts)
    return ev[np.argsort(ev["t"], kind="stable")]


def expected_rgb(ev, k):
    from ombrix.io.cli._render import BACKGROUND, OFF_COLOUR, ON_COLOUR

    w, h = SIZE
    window = ev[(ev["t"] >= k * DT) & (ev["t"] < (k + 1) * DT)]
    out = np.empty((h, w, 3), np.uint8)
    out[:] = BACKGROUND
    on, off = window[window["p"] == 1], window[window["p"] == 0]
    out[off["y"], off["x"]] = OFF_COLOUR
    out[on["y"], on["x"]] = ON_COLOUR  # the squares do not overlap
    return out


@pytest.fixture
def video_input(tmp_path):
    pytest.importorskip("PIL")
    ev = block_events()
    ev["t"][0] = 0  # frame 0 starts at t = 0
    ev.tofile(tmp_path / "blocks.bin")
    return tmp_path / "blocks.bin", ev


def decode(path):
    av = pytest.importorskip("av")
    with av.open(str(path)) as container:
        stream = container.streams.video[0]
        rate = stream.average_rate
        frames = [f.to_ndarray(format="rgb24") for f in container.decode(stream)]
    return rate, frames


def test_video_decodes_back(video_input, tmp_path):
    pytest.importorskip("av")
    path, ev = video_input
    result = run("render", path, tmp_path / "v.mp4", "--delta-t", "10ms", "--fps", "25",
                 "--sensor-size", "128x96", "--no-labels")
    assert "12 frame(s) of 10,000 us from t = 0 us" in result.stderr
    rate, frames = decode(tmp_path / "v.mp4")
    assert rate == 25 and len(frames) == 12
    assert all(f.shape == (96, 128, 3) for f in frames)
    for k in (0, 5, 11):
        diff = np.abs(frames[k].astype(int) - expected_rgb(ev, k).astype(int))
        assert diff.mean() < 4 and np.percentile(diff, 99) < 40, (k, diff.mean())
    assert sorted(p.name for p in tmp_path.iterdir()) == ["blocks.bin", "v.mp4"]


def test_video_speed_sets_the_frames(video_input, tmp_path):
    """Without --delta-t or --frames, a frame shows speed / fps of the recording: 0.25 at
    25 frames a second is 10 ms a frame; an odd size is padded to the even one the encoder
    needs."""
    pytest.importorskip("av")
    path, _ = video_input
    result = run("render", path, tmp_path / "s.mp4", "--speed", "0.25", "--fps", "25",
                 "--sensor-size", "127x95", "-q")
    assert result.stderr == ""
    rate, frames = decode(tmp_path / "s.mp4")
    assert rate == 25 and len(frames) == 12 and frames[0].shape == (96, 128, 3)


def label_pixels(image):
    from ombrix.io.cli._render import LABEL_COLOUR

    corner = image[:16, :100].reshape(-1, 3).astype(int)
    return int((np.abs(corner - LABEL_COLOUR).sum(axis=1) < 60).sum())


@pytest.mark.parametrize("out", ["g.png", "a.gif", "v.mp4"])
def test_every_frame_has_a_time_label(video_input, tmp_path, out):
    from PIL import Image

    if out.endswith(".mp4"):
        pytest.importorskip("av")
    path, ev = video_input
    for labels in ([], ["--no-labels"]):
        run("render", path, tmp_path / out, "--frames", "4", "--delta-t", "10ms",
            "--sensor-size", "128x96", "-q", *labels)
        if out.endswith(".mp4"):
            frames = decode(tmp_path / out)[1]
        elif out.endswith(".gif"):
            with Image.open(tmp_path / out) as image:
                frames = []
                for k in range(image.n_frames):
                    image.seek(k)
                    frames.append(np.asarray(image.convert("RGB")))
        else:
            grid = np.asarray(Image.open(tmp_path / out).convert("RGB"))
            frames = [grid[r * 98 : r * 98 + 96, c * 130 : c * 130 + 128]
                      for r in range(2) for c in range(2)]
        assert len(frames) == 4
        counts = [label_pixels(f) for f in frames]
        if labels:
            assert counts == [0, 0, 0, 0]
        else:
            assert all(c > 20 for c in counts), counts
    # Labels differ from frame to frame: the times are not the same.
    from ombrix.io.cli._render import Labeller

    labeller = Labeller((128, 96))
    a = labeller.mask("t = 0.000000 s")
    b = labeller.mask("t = 0.010000 s")
    assert a is not None and a.shape == b.shape and not np.array_equal(a, b)


def test_video_without_pyav_names_the_extra(video_input, tmp_path):
    path, _ = video_input
    code = ("import sys; sys.modules['av'] = None; sys.argv = ['ombrix'] + sys.argv[1:];"
            "from ombrix.io.cli import run; run()")
    result = subprocess.run([sys.executable, "-c", code, "render", str(path),
                             str(tmp_path / "v.mp4")], capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr == ("ombrix: error: render to video needs the 'av' package, which is "
                             "not installed: pip install 'ombrix-io[video]'\n")
    assert not (tmp_path / "v.mp4").exists()
