"""The `ombrix` command, run as the installed entry point in subprocesses on files made here."""

import importlib.util
import json
import os
import pty
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from ombrix.io.cli import summarize
from ombrix.io.streaming import EVENT_DTYPE

SCRIPT = Path(sys.executable).with_name("ombrix")

try:
    from ombrix.io import raw
except ImportError:
    raw = None
needs_raw = pytest.mark.skipif(raw is None, reason="this build has no ombrix.io.raw")
writes_raw = raw is not None and hasattr(raw, "write_raw")
needs_writer = pytest.mark.skipif(not writes_raw, reason="this build cannot write RAW files")


def run(*args, check=None, **kw):
    result = subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, text=True,
                            timeout=120, **kw)
    if check is not None:
        assert result.returncode == check, result.stderr
    return result


def events(rows):
    return np.array(rows, dtype=EVENT_DTYPE)


def random_events(n, size=(64, 48), duration=2_000_000, seed=0):
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(0, duration, n))
    ev["x"] = rng.integers(0, size[0], n)
    ev["y"] = rng.integers(0, size[1], n)
    ev["p"] = rng.integers(0, 2, n)
    return ev


def write(path, ev, sensor=(64, 48), triggers=None):
    """A file of the events, its format told by its name; RAW files (EVT 2.0) come from the
    reference encoder of the tests, so the reader's side is tested apart from our writer."""
    if str(path).endswith(".npy"):
        np.save(path, ev)
    elif str(path).endswith(".raw"):
        from _ref_raw import encode_evt2, raw_header

        Path(path).write_bytes(raw_header("EVT2", *sensor) + encode_evt2(ev, triggers))
    else:
        Path(path).write_bytes(ev.tobytes())
    return path


def read(path):
    path = str(path)
    if path.endswith(".npy"):
        return np.load(path)
    if path.endswith(".raw"):
        return raw.read_raw(path)
    return np.fromfile(path, EVENT_DTYPE)


# Six events with known figures: windows of 10 ms hold 2, 3 and 1 events.
KNOWN = events([(100, 1, 2, 1), (5000, 3, 4, 0), (15000, 5, 6, 1), (15001, 63, 0, 1),
                (15002, 0, 47, 0), (40000, 7, 8, 1)])


@pytest.mark.parametrize("args", [[], ["info"], ["convert"], ["render"]])
def test_help_at_every_level(args):
    result = run(*args, "--help", check=0)
    assert result.stdout.startswith("usage: ombrix")
    assert result.stderr == ""


def test_module_runs_the_command():
    result = subprocess.run([sys.executable, "-m", "ombrix.io", "info", "--help"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and "usage: ombrix info" in result.stdout


TRIGGERS = np.array([(50, 0, 1), (20000, 1, 0)], dtype=[("t", "<u8"), ("id", "u1"), ("p", "u1")])


@pytest.mark.parametrize("name", ["known.bin", "known.npy", pytest.param("known.raw", marks=needs_raw)])
def test_info_figures(tmp_path, name):
    path = write(tmp_path / name, KNOWN, sensor=(640, 480), triggers=TRIGGERS)
    [s] = json.loads(run("info", path, "--json", check=0).stdout)
    assert s["events"] == 6 and s["extent"] == [64, 48]
    assert (s["first_t"], s["last_t"], s["duration_us"]) == (100, 40000, 39900)
    assert s["peak_events_per_10ms"] == 3 and s["peak_rate"] == 300.0
    assert s["mean_rate"] == pytest.approx(6e6 / 39900)
    if name.endswith(".raw"):
        assert (s["format"], s["sensor_size"], s["triggers"]) == ("evt2", [640, 480], 2)
        assert s["counts"] and set(s["counts"].values()) == {0}
    else:
        fmt = {"bin": "records", "npy": "npy"}[name[-3:]]  # the entrance's format names
        assert (s["format"], s["sensor_size"], s["triggers"]) == (fmt, None, None)
    text = run("info", path, check=0).stdout
    for figure in ["6", "40,000 us", "39,900 us", "300 ev/s (3 events in 10 ms)"]:
        assert figure in text


@pytest.mark.parametrize("order", ["sorted", "shuffled"])
@pytest.mark.parametrize("chunk", [3, 1000, 10**6])
def test_info_rates_any_chunking(tmp_path, order, chunk):
    ev = random_events(5000, duration=300_000, seed=3)
    ev["t"][2000:] += 10**9  # a gap of a quarter of an hour
    if order == "shuffled":
        ev = ev[np.random.default_rng(1).permutation(len(ev))]
    path = write(tmp_path / "e.bin", ev)
    s = summarize(str(path), chunk_size=chunk)
    _, counts = np.unique(ev["t"] // 10_000, return_counts=True)
    assert s["peak_events_per_10ms"] == counts.max()
    assert (s["t_min"], s["t_max"]) == (ev["t"].min(), ev["t"].max())
    assert (s["first_t"], s["last_t"]) == (ev["t"][0], ev["t"][-1])
    assert s["ordered"] == (order == "sorted")


def test_empty_file(tmp_path):
    (tmp_path / "empty.bin").write_bytes(b"")
    [s] = json.loads(run("info", tmp_path / "empty.bin", "--json", check=0).stdout)
    assert (s["events"], s["first_t"], s["duration_us"], s["mean_rate"]) == (0, None, None, None)
    run("convert", tmp_path / "empty.bin", tmp_path / "empty.npy", check=0)
    out = np.load(tmp_path / "empty.npy")
    assert out.shape == (0,) and out.dtype == EVENT_DTYPE


def test_info_several_files_one_missing(tmp_path):
    good = write(tmp_path / "a.bin", KNOWN)
    result = run("info", good, tmp_path / "missing.bin", good, "--json")
    assert result.returncode == 1
    assert [s["events"] for s in json.loads(result.stdout)] == [6, 6]
    assert result.stderr.count("\n") == 1 and "missing.bin" in result.stderr


@pytest.mark.parametrize("src,dst,cut", [
    pytest.param("a.raw", "b.npy", ["--start", "500000", "--duration", "250000"], marks=needs_raw),
    pytest.param("a.raw", "b.bin", [], marks=needs_raw),
    ("a.bin", "b.npy", []),
    ("a.npy", "b.bin", []),
    ("a.npy", "b.npy", ["--start", "500000"]),
    ("a.bin", "b.npy", ["--start", "500000", "--duration", "250000"]),
    ("a.npy", "b.bin", ["--duration", "300"]),  # from the first event
    ("a.bin", "b.bin", ["--start", "1999999"]),
])
def test_convert_record_files(tmp_path, src, dst, cut):
    ev = random_events(30_000)
    write(tmp_path / src, ev)
    run("convert", tmp_path / src, tmp_path / dst, "--chunk-size", "4096", *cut, check=0)
    start = int(cut[cut.index("--start") + 1]) if "--start" in cut else int(ev["t"][0])
    end = start + int(cut[cut.index("--duration") + 1]) if "--duration" in cut else 2**64 - 1
    expected = ev[(ev["t"] >= start) & (ev["t"] < end)]
    out = read(tmp_path / dst)
    assert out.dtype == EVENT_DTYPE and np.array_equal(out, expected)
    assert sorted(os.listdir(tmp_path)) == sorted([src, dst])


def test_convert_npy_of_other_field_types(tmp_path):
    other = np.dtype([("p", "i1"), ("x", "<i4"), ("y", ">u2"), ("t", "<i8")])
    ev = random_events(100)
    arr = np.zeros(len(ev), other)
    for name in EVENT_DTYPE.names:
        arr[name] = ev[name]
    np.save(tmp_path / "o.npy", arr)
    run("convert", tmp_path / "o.npy", tmp_path / "e.bin", "--chunk-size", "7", check=0)
    assert np.array_equal(read(tmp_path / "e.bin"), ev)


@needs_writer
@pytest.mark.parametrize("fmt", ["evt2", "evt2.1", "evt3"])
def test_convert_raw_round_trip(tmp_path, fmt):
    ev = random_events(20_000)
    write(tmp_path / "a.bin", ev)
    run("convert", tmp_path / "a.bin", tmp_path / "a.raw", "--format", fmt,
        "--sensor-size", "64x48", "--chunk-size", "3000", check=0)
    [s] = json.loads(run("info", tmp_path / "a.raw", "--json", check=0).stdout)
    assert (s["format"], s["sensor_size"], s["events"]) == (fmt, [64, 48], len(ev))
    run("convert", tmp_path / "a.raw", tmp_path / "b.raw", "--format", "evt3",
        "--start", "1000", "--duration", "900000", check=0)
    run("convert", tmp_path / "b.raw", tmp_path / "b.npy", check=0)
    back = read(tmp_path / "b.npy")
    cut = ev[(ev["t"] >= 1000) & (ev["t"] < 901000)]
    assert len(back) == len(cut)
    for field in EVENT_DTYPE.names:  # the order within one timestamp is the encoder's
        key = np.lexsort((back["p"], back["x"], back["y"], back["t"]))
        ref = np.lexsort((cut["p"], cut["x"], cut["y"], cut["t"]))
        assert np.array_equal(back[field][key], cut[field][ref])


@needs_writer
def test_convert_raw_keeps_triggers_in_the_cut(tmp_path):
    ev = random_events(10_000, duration=100_000)
    triggers = np.zeros(50, raw.TRIGGER_DTYPE)
    triggers["t"] = np.arange(50) * 1999 + 3
    triggers["id"] = np.arange(50) % 3
    triggers["p"] = np.arange(50) % 2
    write(tmp_path / "a.raw", ev, triggers=triggers)
    run("convert", tmp_path / "a.raw", tmp_path / "b.raw", "--format", "evt2", "--chunk-size",
        "333", "--start", "5000", "--duration", "50000", check=0)
    with raw.RawReader(str(tmp_path / "b.raw")) as reader:
        back = reader.read_all()
        kept = reader.triggers.copy()
    assert len(back) == np.count_nonzero((ev["t"] >= 5000) & (ev["t"] < 55000))
    expected = triggers[(triggers["t"] >= 5000) & (triggers["t"] < 55000)]
    assert np.array_equal(kept.astype(expected.dtype), expected)
    [s] = json.loads(run("info", tmp_path / "b.raw", "--json", check=0).stdout)
    assert s["triggers"] == len(expected) and s["format"] == "evt2"


def peak_rss_kib(args):
    """Runs the command and returns its exit status and its own peak resident size."""
    proc = subprocess.Popen([str(SCRIPT), *map(str, args)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.stderr.close()
    return proc.returncode, usage.ru_maxrss


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="under AddressSanitizer the resident size counts its quarantine")
@pytest.mark.parametrize("src,dst", [
    ("in.bin", "out.npy"),
    ("in.npy", "out.bin"),
    pytest.param("in.raw", "out.npy", marks=needs_raw),
    pytest.param("in.bin", "out.raw", marks=needs_writer),
])
def test_convert_memory_is_bounded_by_a_chunk(tmp_path, src, dst):
    chunk = 50_000  # 650 kB of records
    big = random_events(2_000_000, size=(640, 480), duration=60_000_000, seed=5)  # 26 MB
    write(tmp_path / ("big" + src), big, sensor=(640, 480))
    write(tmp_path / ("small" + src), big[:chunk], sensor=(640, 480))
    extra = ["--format", "evt3", "--sensor-size", "640x480"] if dst.endswith(".raw") else []
    base = peak_rss_kib(["convert", tmp_path / ("small" + src), tmp_path / ("s" + dst),
                         "--chunk-size", chunk, "-q", *extra])
    large = peak_rss_kib(["convert", tmp_path / ("big" + src), tmp_path / dst,
                          "--chunk-size", chunk, "-q", *extra])
    assert base[0] == 0 and large[0] == 0
    grown_kib = large[1] - base[1]
    assert grown_kib * 1024 < big.nbytes / 4, (base, large)
    assert len(read(tmp_path / dst)) == len(big)


# Events on a 6x4 sensor: ON at (1, 0), OFF at (2, 1), a tie at (3, 2), two ON and one OFF at
# (0, 3), and one event outside the sensor.
PIXELS = events([(10, 1, 0, 1), (20, 2, 1, 0), (30, 3, 2, 1), (40, 3, 2, 0), (50, 0, 3, 1),
                 (60, 0, 3, 0), (70, 0, 3, 1), (80, 9, 9, 1)])


def rgb(path, frame=0):
    from PIL import Image

    image = Image.open(path)
    image.seek(frame)
    return image.size, np.asarray(image.convert("RGB"))


def expected_picture(ev, size):
    from ombrix.io.cli._render import BACKGROUND, OFF_COLOUR, ON_COLOUR, TIE_COLOUR

    w, h = size
    on = np.zeros((h, w), int)
    off = np.zeros((h, w), int)
    inside = (ev["x"] < w) & (ev["y"] < h)
    np.add.at(on, (ev["y"][inside & (ev["p"] == 1)], ev["x"][inside & (ev["p"] == 1)]), 1)
    np.add.at(off, (ev["y"][inside & (ev["p"] == 0)], ev["x"][inside & (ev["p"] == 0)]), 1)
    out = np.empty((h, w, 3), np.uint8)
    out[:] = BACKGROUND
    out[on > off] = ON_COLOUR
    out[off > on] = OFF_COLOUR
    out[(on == off) & (on > 0)] = TIE_COLOUR
    return out


@pytest.fixture
def pixels(tmp_path):
    pytest.importorskip("PIL")
    return write(tmp_path / "pixels.bin", PIXELS)


@pytest.mark.parametrize("name,args", [("pixels.bin", ["--sensor-size", "6x4"]),
                                       pytest.param("pixels.raw", [], marks=needs_raw)])
def test_render_png_colours_where_the_events_are(tmp_path, name, args):
    pytest.importorskip("PIL")
    path = write(tmp_path / name, PIXELS, sensor=(6, 4))  # the RAW header gives the size
    run("render", path, tmp_path / "one.png", *args, check=0)
    size, image = rgb(tmp_path / "one.png")
    assert size == (6, 4)
    assert np.array_equal(image, expected_picture(PIXELS, (6, 4)))


def test_render_grid_and_gif_frames(tmp_path, pixels):
    from ombrix.io.cli._render import GAP, GAP_COLOUR

    # Frames of 20 us from t = 10: [10, 30), [30, 50), [50, 70), [70, 90).
    run("render", pixels, tmp_path / "grid.png", "--delta-t", "20", "--sensor-size", "6x4",
        check=0)
    size, image = rgb(tmp_path / "grid.png")
    assert size == (2 * 6 + GAP, 2 * 4 + GAP)
    for k in range(4):
        r, c = divmod(k, 2)
        tile = image[r * (4 + GAP) : r * (4 + GAP) + 4, c * (6 + GAP) : c * (6 + GAP) + 6]
        window = PIXELS[(PIXELS["t"] >= 10 + 20 * k) & (PIXELS["t"] < 30 + 20 * k)]
        assert np.array_equal(tile, expected_picture(window, (6, 4))), k
    assert (image[4 : 4 + GAP, :] == GAP_COLOUR).all()

    run("render", pixels, tmp_path / "anim.gif", "--delta-t", "20", "--frames", "3",
        "--start", "30", "--sensor-size", "6x4", check=0)
    from PIL import Image

    assert Image.open(tmp_path / "anim.gif").n_frames == 3
    for k in range(3):
        size, image = rgb(tmp_path / "anim.gif", k)
        window = PIXELS[(PIXELS["t"] >= 30 + 20 * k) & (PIXELS["t"] < 50 + 20 * k)]
        assert size == (6, 4) and np.array_equal(image, expected_picture(window, (6, 4))), k


def test_render_frames_split_the_span(tmp_path, pixels):
    # 8 events from t = 10 to 80: a span of 71 us in 2 frames of 36 us.
    result = run("render", pixels, tmp_path / "two.png", "--frames", "2", "--sensor-size", "6x4",
                 check=0)
    assert "2 frame(s) of 36 us from t = 10 us" in result.stderr
    size, image = rgb(tmp_path / "two.png")
    assert np.array_equal(image[:, :6], expected_picture(PIXELS[PIXELS["t"] < 46], (6, 4)))
    assert np.array_equal(image[:, 6 + 2 :], expected_picture(PIXELS[PIXELS["t"] >= 46], (6, 4)))
    # A duration counts from the first event when no start is given.
    result = run("render", pixels, tmp_path / "cut.png", "--frames", "2", "--duration", "40",
                 "--sensor-size", "6x4", check=0)
    assert "2 frame(s) of 20 us from t = 10 us, 4 events" in result.stderr


def test_progress_bar_only_on_a_terminal(tmp_path):
    pytest.importorskip("tqdm")
    write(tmp_path / "a.bin", random_events(50_000))
    for quiet, expect_bar in [([], True), (["--quiet"], False)]:
        leader, follower = pty.openpty()
        proc = subprocess.Popen([str(SCRIPT), "convert", tmp_path / "a.bin", tmp_path / "b.npy",
                                 "--chunk-size", "1000", *quiet],
                                stdout=subprocess.DEVNULL, stderr=follower)
        os.close(follower)
        seen = b""
        while True:
            try:
                data = os.read(leader, 4096)
            except OSError:  # the terminal is gone once the child has exited
                break
            if not data:
                break
            seen += data
        os.close(leader)
        assert proc.wait(60) == 0
        assert (b"ev/s" in seen or b"it/s" in seen or b"%|" in seen) == expect_bar, seen
    # Not a terminal: no bar either.
    result = run("convert", tmp_path / "a.bin", tmp_path / "c.npy", "--chunk-size", "1000", check=0)
    assert "%|" not in result.stderr and result.stderr.count("\n") == 1


@pytest.fixture
def files(tmp_path):
    write(tmp_path / "a.bin", KNOWN)
    (tmp_path / "partial.bin").write_bytes(KNOWN.tobytes() + b"xyz")
    np.save(tmp_path / "matrix.npy", np.zeros((3, 3)))
    (tmp_path / "outdir").mkdir()
    (tmp_path / "header.raw").write_bytes(b"% format EVT9;width=4;height=4\n% end\n" + bytes(64))
    return tmp_path


@pytest.mark.parametrize("args,status,text", [
    (["info", "missing.bin"], 1, "missing.bin: No such file or directory"),
    (["info", "."], 1, "Is a directory"),
    (["info", "partial.bin"], 1, "not a whole number of 13-byte event records"),
    (["info", "matrix.npy"], 1, "not a one-dimensional array of events"),
    (["convert", "a.bin", "out.xyz"], 1, "give --format"),
    (["convert", "a.bin", "a.bin", "--format", "bin"], 1, "the output is the input file"),
    (["convert", "a.bin", "no/such/dir/out.npy"], 1, "No such file or directory"),
    (["convert", "partial.bin", "out.npy"], 1, "not a whole number"),
    (["convert", "a.bin", "outdir", "--format", "npy"], 1, "outdir: Is a directory"),
    (["render", "a.bin", "out.jpg"], 1, "must be a .png, a .gif or a .mp4"),
    pytest.param(["render", "a.bin", "out.png", "--delta-t", "1"], 1, "more than 1,000",
                 marks=pytest.mark.skipif(importlib.util.find_spec("PIL") is None,
                                          reason="needs Pillow")),
    (["convert", "a.bin", "out.npy", "--format", "evt4"], 2, "invalid choice: 'evt4'"),
    (["convert", "a.bin", "out.npy", "--start", "-5"], 2, "--start"),
    (["render", "a.bin", "out.png", "--sensor-size", "12"], 2, "WIDTHxHEIGHT"),
    (["convert", "a.bin"], 2, "required: OUT"),
    (["frob"], 2, "invalid choice: 'frob'"),
    (["info"], 2, "required: FILE"),
    (["info", "a.bin", "--colour"], 2, "unrecognized arguments: --colour"),
] + ([(["info", "header.raw"], 1, "EVT9")] if raw else []))
def test_errors_are_one_line(files, args, status, text):
    result = run(*args, cwd=files)
    assert result.returncode == status
    assert result.stderr.count("\n") == 1 and text in result.stderr, result.stderr
    assert "Traceback" not in result.stderr and result.stdout == ""
    assert not [n for n in os.listdir(files) if n.startswith("out.") or n.endswith(".part")]


def test_missing_extra_names_it(tmp_path):
    write(tmp_path / "a.bin", KNOWN)
    code = ("import sys; sys.modules['PIL'] = None; sys.argv = ['ombrix'] + sys.argv[1:];"
            "from ombrix.io.cli import run; run()")
    result = subprocess.run([sys.executable, "-c", code, "render", str(tmp_path / "a.bin"),
                             str(tmp_path / "a.png")], capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert "Pillow" in result.stderr and "ombrix-io[viz]" in result.stderr
    assert result.stderr.count("\n") == 1 and not (tmp_path / "a.png").exists()
