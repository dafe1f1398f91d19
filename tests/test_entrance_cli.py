"""The command line through the entrance: a newcomer's files, each a row, pipes, --input-format
and conversions between formats."""

import importlib.util
import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io.streaming import EVENT_DTYPE

SCRIPT = Path(sys.executable).with_name("ombrix")
HAS_RAW = importlib.util.find_spec("ombrix.io.raw") is not None
HAS_CSV = "csv" in oio.FILE_FORMATS
TRIGGER = np.dtype([("t", "<u8"), ("id", "u1"), ("p", "u1")])
pytestmark = pytest.mark.skipif(not HAS_RAW, reason="this build has no ombrix.io.raw")


def events(n=3000, seed=0):
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(10_000, 2_000_000, n))
    ev["x"] = rng.integers(0, 64, n)
    ev["y"] = rng.integers(0, 48, n)
    ev["p"] = rng.integers(0, 2, n)
    return ev


EV = events()


def canon(ev):
    return ev[np.lexsort((ev["p"], ev["x"], ev["y"], ev["t"]))]


def run(*args, **kw):
    return subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, text=True,
                          timeout=120, **kw)


def raw_file(path, fmt="evt2", triggers=None):
    oio.write(path.with_suffix(".tmp.raw"), EV, format=fmt, sensor_size=(64, 48),
              triggers=triggers)
    path.with_suffix(".tmp.raw").rename(path)
    return path


def cut_csv(path):
    oio.write(path.with_suffix(".tmp.csv"), EV)
    data = path.with_suffix(".tmp.csv").read_bytes()
    path.with_suffix(".tmp.csv").unlink()
    cut = 13_000
    while data[cut - 1:cut] in (b",", b"\n") or data[cut:cut + 1] == b"\n":
        cut += 1  # end inside a number, so the last row is short of fields (an interrupted copy)
    path.write_bytes(data[:cut])
    return path


# (file name, how to make it, exit status, what stdout's JSON or stderr's line holds)
NEWCOMER = [
    ("x.bin", lambda p: raw_file(p), 0, {"format": "evt2", "events": len(EV),
                                         "first_t": int(EV["t"][0])}),
    ("x.npy", lambda p: raw_file(p, "evt3"), 0, {"format": "evt3", "events": len(EV)}),
    ("x.raw", lambda p: p.write_bytes(b""), 1, "x.raw: the file is empty"),
    ("x.raw", lambda p: p.write_bytes(np.random.default_rng(0).bytes(4000)), 1,
     "x.raw: not an event file this package recognises (its first bytes match none of the "
     "formats); if it is one, name its format with --input-format"),
    ("x.bin", lambda p: p.write_bytes(np.random.default_rng(0).bytes(4001)), 1,
     "not a whole number of 13-byte event records"),
    # A CSV file cut inside its last row gives its whole rows (the cut one is counted).
    pytest.param("x.csv", cut_csv, 0, {"format": "csv"}, marks=pytest.mark.skipif(
        not HAS_CSV, reason="this build has no CSV module")),
]


@pytest.mark.parametrize("name,make,status,expected", NEWCOMER)
def test_newcomer_files(tmp_path, name, make, status, expected):
    path = tmp_path / name
    make(path)
    result = run("info", path, "--json")
    assert result.returncode == status, result.stderr
    if status == 0:
        [s] = json.loads(result.stdout)
        assert expected.items() <= s.items()
        if s.get("counts", {}).get("truncated_bytes"):
            # a cut file is read, with one line that says so
            assert result.stderr.count("\n") == 1 and "cut short" in result.stderr, result.stderr
        else:
            assert result.stderr == ""
    else:
        assert result.stderr.count("\n") == 1 and expected in result.stderr, result.stderr
        assert "Traceback" not in result.stderr


def test_render_of_a_cut_csv_draws_nothing_wrong(tmp_path):
    pytest.importorskip("PIL")
    if not HAS_CSV:
        pytest.skip("this build has no CSV module")
    path = cut_csv(tmp_path / "x.csv")
    whole = oio.read(path)  # the rows before the one the cut leaves short
    assert np.array_equal(whole, EV[:len(whole)]) and len(whole) == path.read_bytes().count(b"\n") - 1
    result = run("render", path, tmp_path / "x.png")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "x.png").exists()


def test_info_and_render_read_a_pipe(tmp_path):
    raw_file(tmp_path / "a.raw")
    shell = f"cat '{tmp_path / 'a.raw'}' | '{SCRIPT}' info --json /dev/stdin"
    result = subprocess.run(shell, shell=True, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    [s] = json.loads(result.stdout)
    assert (s["format"], s["events"], s["sensor_size"]) == ("evt2", len(EV), [64, 48])
    if importlib.util.find_spec("PIL") is not None:  # two passes over one pipe
        shell = (f"cat '{tmp_path / 'a.raw'}' | '{SCRIPT}' render -q /dev/stdin "
                 f"'{tmp_path / 'a.png'}'")
        result = subprocess.run(shell, shell=True, capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        assert (tmp_path / "a.png").stat().st_size > 0


def test_input_format_overrides_detection(tmp_path):
    (tmp_path / "r.dat").write_bytes(EV.tobytes())
    result = run("info", tmp_path / "r.dat", "--json", "--input-format", "bin")
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)[0]["events"] == len(EV)
    body = raw_file(tmp_path / "a.raw", "evt3").read_bytes().split(b"% end\n", 1)[1]
    (tmp_path / "s.evt").write_bytes(body)
    assert run("info", tmp_path / "s.evt").returncode == 1
    result = run("convert", "-q", tmp_path / "s.evt", tmp_path / "s.npy", "--input-format", "evt3")
    assert result.returncode == 0, result.stderr
    assert np.array_equal(canon(np.load(tmp_path / "s.npy")), canon(EV))
    result = run("info", tmp_path / "s.npy", "--evt21-halves", "1")
    assert result.returncode == 1 and "--evt21-halves" in result.stderr


def test_convert_says_what_the_target_cannot_hold(tmp_path):
    trig = np.array([(20_000, 1, 1), (30_000, 2, 0)], TRIGGER)
    raw_file(tmp_path / "a.raw", "evt3", trig)
    result = run("convert", "-q", tmp_path / "a.raw", tmp_path / "b.npy")
    assert result.returncode == 0
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and "b.npy: not kept in the NumPy .npy output: 2 triggers" in lines[0]
    assert np.array_equal(canon(np.load(tmp_path / "b.npy")), canon(EV))
    # RAW to RAW keeps the triggers and the input header's keys, rewriting only those of the
    # encoding.
    data = (tmp_path / "a.raw").read_bytes()
    keys = b"% serial_number 00ab0042\n% camera_integrator_name Acme\n% date 2020-01-02 03:04:05\n"
    head, body = data.split(b"% end\n", 1)
    head = b"".join(line + b"\n" for line in head.split(b"\n") if line and not line.startswith(b"% date"))
    (tmp_path / "k.raw").write_bytes(head + keys + b"% end\n" + body)
    result = run("convert", "-q", tmp_path / "k.raw", tmp_path / "c.raw", "--format", "evt2")
    assert result.returncode == 0 and result.stderr == "", result.stderr
    with oio.open(tmp_path / "c.raw") as r:
        assert np.array_equal(canon(r.read_all()), canon(EV))
        assert r.format == "evt2" and np.array_equal(r.triggers, trig)
        header = r.header
    assert header["serial_number"] == "00ab0042" and header["camera_integrator_name"] == "Acme"
    assert header["date"] == "2020-01-02 03:04:05"
    assert header["evt"] == "2.0" and header["format"].startswith("EVT2;")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.raw", "b.npy", "c.raw", "k.raw"]


@pytest.mark.parametrize("chain", [
    ("a.raw", "b.h5", "c.npy", "d.bin", "e.raw"),
    ("a.raw", "b.csv", "c.dat", "d.raw"),
])
def test_convert_between_formats(tmp_path, chain):
    for name in chain:
        fmt = oio._entrance.format_for_name(name)
        if fmt not in oio.FILE_FORMATS or (fmt == "hdf5" and not importlib.util.find_spec("h5py")):
            pytest.skip(f"this build does not write {name}")
    raw_file(tmp_path / chain[0], "evt3")
    for src, dst in zip(chain, chain[1:]):
        result = run("convert", "-q", tmp_path / src, tmp_path / dst, "--sensor-size", "64x48")
        assert result.returncode == 0, result.stderr
    assert np.array_equal(canon(oio.read(tmp_path / chain[-1])), canon(EV))
