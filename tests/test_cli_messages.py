"""The command line's messages and edges: files of formats that are not read, forced formats,
negative times, options out of range, damaged inputs, standard input and output, the rates of
`info` and the frame count of a video."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io.streaming import EVENT_DTYPE

SCRIPT = Path(sys.executable).with_name("ombrix")
HAS_PIL = importlib.util.find_spec("PIL") is not None
HAS_H5 = importlib.util.find_spec("h5py") is not None


def run(*args, **kw):
    return subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, timeout=120, **kw)


def events(n=3000, duration=2_000_000, size=(320, 240), seed=0):
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(0, duration, n))
    ev["x"] = rng.integers(0, size[0], n)
    ev["y"] = rng.integers(0, size[1], n)
    ev["p"] = rng.integers(0, 2, n)
    return ev


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("messages")
    ev = events()
    names = ["a.raw", "a.npy", "a.h5", "a.aedat4", "a.dat", "a.csv"]
    if not HAS_H5:
        names.remove("a.h5")
    for name in names:
        oio.write(d / name, ev, sensor_size=(320, 240))
    rng = np.random.default_rng(1)
    noise = rng.integers(0, 256, 50_000, dtype=np.uint8).tobytes()
    (d / "b.bag").write_bytes(b"#ROSBAG V2.0\n" + noise)
    (d / "b.mcap").write_bytes(b"\x89MCAP0\r\n" + noise)
    (d / "b.es").write_bytes(b"Event Stream" + bytes([2, 0, 0, 4]) + noise)
    (d / "one").write_bytes(b"\xff")
    whole = (d / "a.raw").read_bytes()
    body = whole[whole.index(b"% end\n") + 6:]
    (d / "nameless.raw").write_bytes(b"% date 2026-01-01\n% end\n" + body)
    whole = (d / "a.aedat4").read_bytes()
    (d / "cut.aedat4").write_bytes(whole[: len(whole) * 2 // 3])
    whole = (d / "a.dat").read_bytes()
    (d / "cut.dat").write_bytes(whole[:-3])
    return d


ARGUMENT_WORDS = ("format=", "sensor_size=", "evt21_halves", "group=")


@pytest.mark.parametrize("args,status,line", [
    # Recognised formats that are not read are named, with no advice to force a format.
    (["info", "b.bag"], 1, "b.bag: the bag's index is damaged (a record runs past the end of the file)"),
    (["info", "b.mcap"], 1, "b.mcap: the ROS 2 bag cannot be opened"),
    (["info", "b.es"], 1, "b.es': Event Stream color events (type 4) are not read; the event_stream package"),
    # Forcing a format onto a file whose content is plainly another is refused.
    (["convert", "b.bag", "o.npy", "--input-format", "evt2"], 1,
     "b.bag: the file is a ROS bag file (its first bytes), not EVT 2.0 RAW"),
    (["info", "a.h5", "--input-format", "evt3"], 1,
     "a.h5: the file is an HDF5 file (its first bytes), not EVT 3.0 RAW; read it without "
     "--input-format"),
    (["info", "a.raw", "--input-format", "npy"], 1, "a.raw: the file is a RAW file"),
    (["info", "one"], 1, "its first bytes match none of the formats"),
    (["info", "nameless.raw"], 1, "the RAW header names no event format; give --input-format "
     "evt2, evt2.1 or evt3"),
    (["index", "nameless.raw"], 1, "give --input-format evt2, evt2.1 or evt3"),
    (["convert", "a.npy", "o.npy", "--duration", "-1s"], 2,
     "argument --duration: a time cannot be negative, got '-1s'"),
    (["render", "a.npy", "o.png", "--start", "-5ms"], 2,
     "argument --start: a time cannot be negative"),
    (["render", "a.npy", "o.png", "--frames", "5000"], 2,
     "argument --frames: a .png holds at most 1,000 frames, got 5,000"),
    (["render", "a.raw", "o.png", "--scale", "2000"], 2,
     "argument --scale: 2000 draws the whole 320x240 sensor as one pixel; give a scale below 320"),
    (["convert", "a.npy", "-"], 2, "argument OUT: standard output (-) needs --format"),
    (["index", "a.aedat4"], 1, "a.aedat4: AEDAT 4.0 files carry their own packet table; they "
     "need no saved index"),
    (["index", "a.npy"], 1, "need no saved index"),
    (["index", "a.csv"], 1, "an index is made for RAW recordings"),
])
def test_messages(files, args, status, line):
    if args[0] == "render" and not HAS_PIL:
        pytest.skip("needs Pillow")
    if "a.h5" in args and not HAS_H5:
        pytest.skip("needs h5py")
    result = run(*args, cwd=files)
    err = result.stderr.decode()
    assert result.returncode == status, err
    assert line in err and err.count("\n") == 1, err
    assert not any(w in err for w in ARGUMENT_WORDS), err
    if status == 1 and "not read" in line:
        assert "--input-format" not in err
    assert not (files / "o.npy").exists() and not (files / "o.png").exists()


def test_library_arguments_become_options():
    from ombrix.io.cli._errors import cli_text

    assert cli_text("'x.raw': the RAW header names no event format; pass format='evt2', "
                    "'evt2.1' or 'evt3'") == ("'x.raw': the RAW header names no event format; "
                                               "give --input-format evt2, evt2.1 or evt3")
    assert cli_text("unknown RAW format 'evt 9' (pass format= to override)") == \
        "unknown RAW format 'evt 9' (give --input-format to override)"


@pytest.mark.parametrize("name,counter", [("cut.aedat4", "truncated_bytes"),
                                          ("cut.dat", "partial_record")])
@pytest.mark.parametrize("command", ["info", "convert"])
def test_damaged_input_is_one_warning(files, tmp_path, name, counter, command):
    args = ["info", name] if command == "info" else ["convert", name, tmp_path / "o.npy", "-q"]
    result = run(*args, cwd=files)
    err = result.stderr.decode()
    assert result.returncode == 0, err
    warnings = [ln for ln in err.splitlines() if "cut short or damaged" in ln]
    assert len(warnings) == 1 and counter in warnings[0] and name in warnings[0], err
    assert run("convert", files / "a.npy", tmp_path / "o2.npy", "-q").stderr == b""


def test_pipes_through_standard_input_and_output(files):
    raw = (files / "a.raw").read_bytes()
    result = run("convert", "-", "-", "--format", "npy", "-q", input=raw)
    assert result.returncode == 0, result.stderr
    out = files / "piped.npy"
    out.write_bytes(result.stdout)
    try:
        assert np.array_equal(np.load(out), oio.read(files / "a.raw"))
        # Standard input read twice (a relative start needs the first event first).
        info = run("info", "-", "--json", input=result.stdout)
        assert info.returncode == 0 and b'"events": 3000' in info.stdout
        cut = run("convert", "-", "-", "--format", "csv", "--start", "+1s", "-q", input=raw)
        first = int(oio.read(files / "a.raw")["t"][0])
        n = int((oio.read(files / "a.raw")["t"] >= first + 1_000_000).sum())
        assert cut.returncode == 0 and cut.stdout.count(b"\n") == n + 1  # and the column names
    finally:
        out.unlink()


@pytest.mark.skipif(not HAS_PIL, reason="needs Pillow")
@pytest.mark.parametrize("fmt,magic", [(None, b"\x89PNG"), ("gif", b"GIF8")])
def test_render_to_standard_output(files, fmt, magic):
    extra = ["--format", fmt] if fmt else []
    result = run("render", "a.npy", "-", "-q", *extra, cwd=files)
    assert result.returncode == 0 and result.stdout.startswith(magic), result.stderr
    assert sorted(p.name for p in files.iterdir() if p.name.startswith(".")) == []


def test_standard_input_from_a_terminal_is_refused(files):
    import pty

    leader, follower = pty.openpty()
    try:
        result = run("info", "-", stdin=follower)
    finally:
        import os
        os.close(leader)
        os.close(follower)
    assert result.returncode == 1 and b"standard input (-) is a terminal" in result.stderr


@pytest.mark.parametrize("times", [np.arange(50) * 100, np.array([9_990, 9_995, 10_000, 10_004])])
def test_peak_rate_is_never_below_the_mean(tmp_path, times):
    from ombrix.io.cli import summarize

    ev = np.zeros(len(times), EVENT_DTYPE)
    ev["t"] = times
    np.save(tmp_path / "short.npy", ev)
    s = summarize(tmp_path / "short.npy")
    assert s["mean_rate"] == len(times) * 1e6 / (times[-1] - times[0])
    assert s["peak_rate"] >= s["mean_rate"]


@pytest.mark.parametrize("duration,fps,speed,frames", [("4s", 30, None, 120), ("1s", 24, None, 24),
                                                       ("1s", 25, "0.5", 50)])
def test_video_frames_fill_the_duration(tmp_path, duration, fps, speed, frames):
    av = pytest.importorskip("av")
    pytest.importorskip("PIL")
    ev = events(n=2000, duration=5_000_000, size=(64, 48))
    np.save(tmp_path / "e.npy", ev)
    args = ["--speed", speed] if speed else []
    result = run("render", tmp_path / "e.npy", tmp_path / "v.mp4", "--duration", duration,
                 "--fps", fps, "--no-labels", "-q", *args)
    assert result.returncode == 0, result.stderr
    with av.open(str(tmp_path / "v.mp4")) as c:
        assert sum(1 for _ in c.decode(video=0)) == frames


@pytest.mark.parametrize("args,status,line", [
    (["info", "a.aedat4", "--stream", "nope"], 2,
     "argument --stream: a.aedat4 has no stream 'nope'; its streams: 0 'events' (EVTS, 320x240), "
     "1 'triggers' (TRIG)"),
    (["info", "a.npy", "--stream", "1"], 2, "argument --stream: a.npy is not an AEDAT 4.0 file"),
    (["info", "a.aedat4", "--stream", "1"], 1, "stream 1 is not an event stream"),
])
def test_stream_choice(files, args, status, line):
    result = run(*args, cwd=files)
    err = result.stderr.decode()
    assert result.returncode == status and line in err and err.count("\n") == 1, err


@pytest.mark.parametrize("stream", ["events", "0"])
def test_stream_by_name_or_number(files, stream):
    result = run("info", "a.aedat4", "--stream", stream, "--json", cwd=files)
    assert result.returncode == 0 and b'"events": 3000' in result.stdout, result.stderr
