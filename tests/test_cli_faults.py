"""The command line as a newcomer meets it: each fault found so far as a row of command lines,
with its exact line on standard error, its exit status and the files it leaves; signals in
the middle of the work; honest progress; times with units."""

import importlib.util
import json
import os
import pty
import resource
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from ombrix.io.streaming import EVENT_DTYPE

SCRIPT = Path(sys.executable).with_name("ombrix")
HAS_PIL = importlib.util.find_spec("PIL") is not None
HAS_AV = importlib.util.find_spec("av") is not None
try:
    from ombrix.io import raw
except ImportError:
    raw = None
needs_pil = pytest.mark.skipif(not HAS_PIL, reason="needs Pillow")
needs_raw = pytest.mark.skipif(raw is None or not hasattr(raw, "write_raw"),
                               reason="this build cannot write RAW files")


def run(*args, cwd=None, **kw):
    return subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, text=True,
                          timeout=120, cwd=cwd, **kw)


def recording(n=2000, duration=200_000_000, gap=(100_000_000, 122_000_000), seed=0):
    """Events over 200 s with a 22 s gap, on coordinates of a 1280x720 sensor."""
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, EVENT_DTYPE)
    t = np.sort(rng.integers(0, duration - (gap[1] - gap[0]), n))
    t[t >= gap[0]] += gap[1] - gap[0]
    ev["t"] = t
    ev["x"] = rng.integers(0, 1280, n)
    ev["y"] = rng.integers(0, 720, n)
    ev["p"] = rng.integers(0, 2, n)
    return ev


def dropping_raw(path):
    """An EVT 2.0 recording whose first event comes before any time-high word (the reader
    drops it and counts it), then two events it keeps."""
    from _ref_raw import raw_header

    def cd(p, t_low, x, y):
        return struct.pack("<I", (p << 28) | (t_low << 22) | (x << 11) | y)

    time_high = struct.pack("<I", 0x8 << 28)
    data = raw_header("EVT2", 64, 48) + cd(1, 1, 3, 4) + time_high + cd(1, 2, 5, 6) + cd(0, 3, 7, 8)
    Path(path).write_bytes(data)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    base = tmp_path_factory.mktemp("faults")
    recording().tofile(base / "rec.bin")
    np.save(base / "order.npy", np.array([(5, 0, 0, 1), (3, 1, 1, 0)], EVENT_DTYPE))
    if raw is not None:
        dropping_raw(base / "drops.raw")
    return base


@pytest.fixture
def work(folder, tmp_path):
    """A fresh folder holding links to the module's input files."""
    for name in os.listdir(folder):
        (tmp_path / name).symlink_to(folder / name)
    return tmp_path


def new_files(path, inputs):
    return sorted(set(os.listdir(path)) - set(inputs))


BIG = ["--sensor-size", "1280x720"]
GRID = "a grid of {n} frames of 1280x720 is {w}x{h} pixels, more than the 89,478,485 pixels " \
       "a picture may have; give --scale {s} or fewer --frames"

# (arguments, exit status, the line on standard error, the files left beside the inputs)
FAULTS = [
    # A GIF frame longer than a GIF holds: capped, with a warning.
    pytest.param(["render", "rec.bin", "b.gif", "--frames", "2", "--no-labels", "-q", *BIG], 0,
                 "", ["b.gif"], marks=needs_pil, id="gif-two-frames"),
    pytest.param(["render", "rec.bin", "b.gif", "--delta-t", "700s", "-q", *BIG], 0,
                 "ombrix: warning: b.gif: a frame of 700,000,000 us is shown for 655.35 s, the "
                 "longest a GIF holds; give --speed to play faster", ["b.gif"],
                 marks=needs_pil, id="gif-long-frame"),
    # Huge pictures are refused before anything is allocated, with the option that helps.
    pytest.param(["render", "rec.bin", "b.png", "--sensor-size", "65536x65536"], 1,
                 "ombrix: error: b.png: a picture is 65536x65536 pixels, more than the "
                 "89,478,485 pixels a picture may have; give --scale 9", [],
                 marks=needs_pil, id="png-geometry-65536"),
    pytest.param(["render", "rec.bin", "b.png", "--sensor-size", "20000x20000"], 1,
                 "ombrix: error: b.png: a picture is 20000x20000 pixels, more than the "
                 "89,478,485 pixels a picture may have; give --scale 3", [],
                 marks=needs_pil, id="png-geometry-20000"),
    pytest.param(["render", "rec.bin", "b.png", "--delta-t", "1s", *BIG], 1,
                 "ombrix: error: b.png: " + GRID.format(n=200, w=19228, h=10106, s=2), [],
                 marks=needs_pil, id="png-grid-200"),
    pytest.param(["render", "rec.bin", "b.png", "--frames", "1000", *BIG], 1,
                 "ombrix: error: b.png: " + GRID.format(n=1000, w=41022, h=23102, s=4), [],
                 marks=needs_pil, id="png-grid-1000"),
    pytest.param(["render", "rec.bin", "b.gif", "--frames", "1000", *BIG], 1,
                 "ombrix: error: b.gif: 1000 frames of 1280x720 need 1,774 MiB, more than the "
                 "1,024 MiB a drawing may take; give --scale 2 or fewer --frames", [],
                 marks=needs_pil, id="gif-1000-frames"),
    pytest.param(["render", "rec.bin", "b.mp4", "--sensor-size", "9000x200"], 1,
                 "ombrix: error: b.mp4: a video frame of 9000x200 pixels is larger than H.264 "
                 "holds (at most 8192 a side and 35,651,584 pixels); give --scale 2", [],
                 marks=pytest.mark.skipif(not (HAS_PIL and HAS_AV), reason="needs Pillow and av"),
                 id="mp4-too-wide"),
    # Errors name the user's own path, and the right file.
    (["convert", "rec.bin", "nofolder/x.npy"], 1,
     "ombrix: error: nofolder/x.npy: No such file or directory", []),
    (["convert", "rec.bin", "nofolder/x.bin"], 1,
     "ombrix: error: nofolder/x.bin: No such file or directory", []),
    pytest.param(["convert", "rec.bin", "nofolder/x.raw", "--format", "evt3"], 1,
                 "ombrix: error: nofolder/x.raw: No such file or directory", [],
                 marks=needs_raw),
    pytest.param(["render", "rec.bin", "nofolder/x.png", *BIG], 1,
                 "ombrix: error: nofolder/x.png: No such file or directory", [], marks=needs_pil),
    pytest.param(["render", "rec.bin", "nofolder/x.gif", *BIG], 1,
                 "ombrix: error: nofolder/x.gif: No such file or directory", [], marks=needs_pil),
    (["convert", "rec.bin", "rec.bin/x.npy"], 1,
     "ombrix: error: rec.bin/x.npy: Not a directory", []),
    pytest.param(["convert", "rec.bin", "o.raw", "--format", "evt3", "--sensor-size",
                  "4000x4000"], 1,
                 "ombrix: error: o.raw: sensor_size must be (width, height) with each from 1 to "
                 "2048, got (4000, 4000)", [], marks=needs_raw),
    (["convert", "rec.bin", "o.raw", "--sensor-size", "70000x10"], 2,
     "ombrix convert: error: argument --sensor-size: expected WIDTHxHEIGHT from 1x1 to "
     "65536x65536, got '70000x10' (see 'ombrix convert --help')", []),
    # Empty cuts and dropped events: a warning, exit 0.
    (["convert", "rec.bin", "o.npy", "--start", "999s", "-q"], 0,
     "ombrix: warning: o.npy: no event from 999,000,000 us; the output holds none", ["o.npy"]),
    pytest.param(["render", "rec.bin", "o.png", "--start", "+300s", "--duration", "1s", "-q",
                  "--sensor-size", "64x48"], 0,
                 "ombrix: warning: o.png: no event from 300,000,xxx us for 1,000,000 us; the "
                 "frames are blank", ["o.png"], marks=needs_pil, id="render-empty-cut"),
    pytest.param(["convert", "drops.raw", "o.npy", "-q"], 0,
                 "ombrix: warning: drops.raw: the reader dropped events "
                 "(dropped_before_time_high 1)", ["o.npy"],
                 marks=pytest.mark.skipif(raw is None, reason="no RAW support"), id="dropped"),
    # Times past the largest one, and bad times.
    (["convert", "rec.bin", "o.npy", "--start", "5", "--duration", str(2**64 - 1), "-q"], 0,
     "", ["o.npy"]),
    (["convert", "rec.bin", "o.npy", "--start", "2**64"], 2,
     "ombrix convert: error: argument --start: expected a time such as 1500 (us), 1.5s, 200ms "
     "or 30us, got '2**64' (see 'ombrix convert --help')", []),
    (["convert", "rec.bin", "o.npy", "--start", "18446744073709551616"], 2,
     "ombrix convert: error: argument --start: expected a time below 2**64 us, got "
     "'18446744073709551616' (see 'ombrix convert --help')", []),
    (["convert", "rec.bin", "o.npy", "--duration", "+2s"], 2,
     "ombrix convert: error: argument --duration: a duration counts from the start, got '+2s' "
     "(see 'ombrix convert --help')", []),
    (["convert", "rec.bin", "o.npy", "--start", "1.5us"], 2,
     "ombrix convert: error: argument --start: '1.5us' is not a whole number of microseconds "
     "(see 'ombrix convert --help')", []),
    (["convert", "rec.bin", "o.npy", "--start", "3d"], 2,
     "ombrix convert: error: argument --start: unknown unit 'd' in '3d'; use us, ms, s, min or h "
     "(see 'ombrix convert --help')", []),
    # Events that all lie outside the sensor: blank frames, said so.
    pytest.param(["render", "rec.bin", "o.png", "--sensor-size", "2x2", "-q"], 0,
                 "ombrix: warning: o.png: the 2,000 events selected lie outside the 2x2 sensor; "
                 "the frames are blank", ["o.png"], marks=needs_pil, id="outside-the-sensor"),
    pytest.param(["render", "rec.bin", "o.png", "--delta-t", "0s"], 2,
                 "ombrix render: error: argument --delta-t: expected a time more than 0 "
                 "(see 'ombrix render --help')", [], marks=needs_pil),
    pytest.param(["render", "rec.bin", "o.mp4", "--speed", "1e300"], 1,
                 "ombrix: error: --speed 1e+300 at 30 frames a second makes frames of 3.33e+304 "
                 "us, longer than any recording", [],
                 marks=pytest.mark.skipif(not (HAS_PIL and HAS_AV), reason="needs av"),
                 id="video-speed-overflow"),
    (["render", "rec.bin", "o.png", "--scale", "70000"], 2,
     "ombrix render: error: argument --scale: expected a scale from 1 to 65536, got '70000' "
     "(see 'ombrix render --help')", []),
    (["render", "rec.bin", "o.mp4", "--fps", "1e-300"], 2,
     "ombrix render: error: argument --fps: expected 0.001 to 1000 frames a second, got "
     "'1e-300' (see 'ombrix render --help')", []),
    pytest.param(["render", "rec.bin", "o.gif", "--fps", "10"], 2,
                 "ombrix render: error: argument --fps: is for a video (.mp4), not a .gif "
                 "(see 'ombrix render --help')", [], marks=needs_pil, id="fps-on-a-gif"),
    pytest.param(["render", "rec.bin", "o.gif", "--columns", "3"], 2,
                 "ombrix render: error: argument --columns: is for a PNG grid, not a .gif "
                 "(see 'ombrix render --help')", [], marks=needs_pil, id="columns-on-a-gif"),
    pytest.param(["render", "rec.bin", "o.png", "--speed", "2"], 2,
                 "ombrix render: error: argument --speed: is for a GIF or a video, not a .png "
                 "(see 'ombrix render --help')", [], marks=needs_pil, id="speed-on-a-png"),
    pytest.param(["render", "rec.bin", "o.mp4", "--fps", "10", "--speed", "2", "--frames", "3"],
                 2, "ombrix render: error: give at most two of --fps, --speed and --delta-t or "
                 "--frames (see 'ombrix render --help')", [], marks=pytest.mark.skipif(not (HAS_PIL and HAS_AV), reason="needs av"),
                 id="video-overdetermined"),
]


@pytest.mark.parametrize("args,status,line,left", FAULTS)
def test_fault(work, args, status, line, left):
    inputs = os.listdir(work)
    result = run(*args, cwd=work)
    assert result.returncode == status, result.stderr
    if "xxx" in line:  # the first event's time is the file's
        first = int(np.fromfile(work / "rec.bin", EVENT_DTYPE, count=1)["t"][0])
        line = line.replace("300,000,xxx", f"{300_000_000 + first:,}")
    assert result.stderr == (line + "\n" if line else ""), result.stderr
    assert "Traceback" not in result.stderr
    assert new_files(work, inputs) == left


@needs_pil
def test_gif_delays_are_capped(work):
    from PIL import Image

    run("render", "rec.bin", "b.gif", "--frames", "2", "--speed", "0.01", "-q", *BIG, cwd=work)
    with Image.open(work / "b.gif") as image:
        assert image.n_frames == 2
        delays = []
        for k in range(2):
            image.seek(k)
            delays.append(image.info["duration"])
    assert delays == [655_350, 655_350]
    # A playback speed shortens the frames: 100 s frames at 1000x are shown for 100 ms.
    run("render", "rec.bin", "c.gif", "--frames", "2", "--speed", "1000", "-q", *BIG, cwd=work)
    with Image.open(work / "c.gif") as image:
        assert image.info["duration"] == 100


def test_file_size_limit_names_the_output(work):
    """Under a file-size limit the write fails, and the output is named."""
    limit = 4096

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    commands = [["convert", "rec.bin", "o.npy"], ["convert", "rec.bin", "o.bin"]]
    if raw is not None and hasattr(raw, "write_raw"):
        commands.append(["convert", "rec.bin", "o.raw"])
    if HAS_PIL:
        commands.append(["render", "rec.bin", "o.png", *BIG])
    if HAS_PIL and HAS_AV:
        commands.append(["render", "rec.bin", "o.mp4", "--frames", "100", *BIG])
    for command in commands:
        out = command[2]
        result = subprocess.run([str(SCRIPT), *command], capture_output=True,
                                text=True, cwd=work, preexec_fn=small_files, timeout=60)
        assert result.returncode == 1
        assert result.stderr == f"ombrix: error: {out}: File too large\n"
    assert new_files(work, ["rec.bin", "order.npy", "drops.raw"]) == []


def test_version():
    from importlib.metadata import version

    result = run("--version")
    assert result.returncode == 0 and result.stdout == f"ombrix {version('ombrix-io')}\n"


def test_info_order_within_one_window(work):
    """Times [5, 3] are out of order although they share a window of the peak rate."""
    [s] = json.loads(run("info", "order.npy", "--json", cwd=work).stdout)
    assert s["ordered"] is False and (s["t_min"], s["t_max"]) == (3, 5)


@pytest.mark.parametrize("cut,lo,hi", [
    (["--start", "1.5s"], 1_500_000, None),
    (["--start", "1500000"], 1_500_000, None),
    (["--start", "1500ms", "--duration", "200ms"], 1_500_000, 1_700_000),
    (["--start", "0.5min", "--duration", "2500us"], 30_000_000, 30_002_500),
    (["--start", "0.01h", "--duration", "2.5ms"], 36_000_000, 36_002_500),
    (["--start", "+2s", "--duration", "3s"], "first+2000000", "first+5000000"),
    (["--duration", "1s"], "first", "first+1000000"),
])
def test_times_with_units_and_offsets(tmp_path, cut, lo, hi):
    rng = np.random.default_rng(2)
    ev = np.zeros(20_000, EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(0, 40_000_000, len(ev))) + 123_456
    ev.tofile(tmp_path / "a.bin")
    first = int(ev["t"][0])

    def value(v):
        if isinstance(v, str):
            return first + (int(v.split("+")[1]) if "+" in v else 0)
        return v

    lo, hi = value(lo), value(hi)
    result = run("convert", tmp_path / "a.bin", tmp_path / "b.npy", "-q", *cut)
    assert result.returncode == 0, result.stderr
    keep = ev["t"] >= lo
    if hi is not None:
        keep &= ev["t"] < hi
    assert np.array_equal(np.load(tmp_path / "b.npy"), ev[keep])


# ---------------------------------------------------------------------------------------------
# Signals


def signalled(args, folder, sig):
    """Runs the command, sends `sig` once its temporary output exists, and returns the exit
    status, the files new in the folder meanwhile and at the end, and its standard error."""
    before = set(os.listdir(folder))
    proc = subprocess.Popen([str(SCRIPT), *map(str, args)], cwd=folder,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seen = set()
    deadline = time.monotonic() + 60
    while not seen and proc.poll() is None and time.monotonic() < deadline:
        seen = set(os.listdir(folder)) - before
        time.sleep(0.002)
    proc.send_signal(sig)
    err = proc.communicate(timeout=60)[1]
    return proc.returncode, seen, sorted(set(os.listdir(folder)) - before), err


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """3 M events (39 MB), read in small chunks so the work lasts long enough to be cut."""
    base = tmp_path_factory.mktemp("signals")
    rng = np.random.default_rng(4)
    ev = np.zeros(3_000_000, EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(0, 30_000_000, len(ev)))
    ev["x"] = rng.integers(0, 320, len(ev))
    ev["y"] = rng.integers(0, 240, len(ev))
    ev["p"] = rng.integers(0, 2, len(ev))
    ev.tofile(base / "large.bin")
    if raw is not None and hasattr(raw, "write_raw"):
        raw.write_raw(str(base / "large.raw"), ev, format="evt3", sensor_size=(320, 240))
    return base


SIGNAL_CASES = [
    ("large.bin", "out.npy", []),
    ("large.bin", "out.bin", []),
    pytest.param("large.raw", "out.raw", [], marks=needs_raw),
    pytest.param("large.bin", "out.mp4", ["--fps", "100", "--sensor-size", "320x240"],
                 marks=pytest.mark.skipif(not (HAS_PIL and HAS_AV), reason="needs av")),
]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["TERM", "HUP"])
@pytest.mark.parametrize("src,out,extra", SIGNAL_CASES)
def test_signal_removes_the_temporary_output(large, sig, src, out, extra):
    command = "render" if out.endswith(".mp4") else "convert"
    status, seen, left, err = signalled([command, src, out, "--chunk-size", "1000", *extra],
                                        large, sig)
    assert seen, "the command ended before its output appeared"
    assert status == 128 + sig, err
    assert err == f"ombrix: terminated by {signal.Signals(sig).name}\n"
    assert left == []


# ---------------------------------------------------------------------------------------------
# Progress


def terminal_output(args, cwd):
    """The command's standard error as a terminal shows it."""
    leader, follower = pty.openpty()
    proc = subprocess.Popen([str(SCRIPT), *map(str, args)], cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=follower)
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
    return seen.decode(errors="replace").replace("\r", "\n")


@pytest.mark.skipif(importlib.util.find_spec("tqdm") is None, reason="needs tqdm")
def test_progress_counts_each_event_once(large):
    if HAS_PIL:
        text = terminal_output(["render", "large.bin", "p.png", "--frames", "4",
                                "--chunk-size", "20000"], large)
        render = [line for line in text.split("\n") if line.startswith("render:")]
        assert render and all("/3.00M" in line for line in render), render
    if raw is not None and (large / "large.raw").exists():
        size = (large / "large.raw").stat().st_size
        text = terminal_output(["convert", "large.raw", "p.npy", "--chunk-size", "20000"], large)
        bars = [line for line in text.split("\n") if line.startswith("convert:")]
        shown = f"/{size / 2**20:.1f}M"  # the file's size, in MiB
        assert bars and all(shown in line and "%|" in line for line in bars), (shown, bars)


@pytest.mark.parametrize("error,line", [
    ("TypeError('an internal fault')", "ombrix: error: rec.bin: TypeError: an internal fault"),
    ("MemoryError()", "ombrix: error: rec.bin: out of memory"),
])
def test_unexpected_errors_are_one_line(work, error, line):
    """A failure nobody foresaw is still one line and status 1, never a traceback."""
    code = ("import sys; import ombrix.io.cli._convert as c\n"
            f"def fail(*a, **k): raise {error}\n"
            "c.convert = fail\n"
            "from ombrix.io.cli import main; sys.exit(main(sys.argv[1:]))")
    result = subprocess.run([sys.executable, "-c", code, "convert", "rec.bin", "o.npy"],
                            capture_output=True, text=True, cwd=work, timeout=60)
    assert result.returncode == 1 and result.stderr == line + "\n"
