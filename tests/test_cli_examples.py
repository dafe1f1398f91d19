"""The examples as a user runs them: the folder example on bad files and bad folders."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io.streaming import EVENT_DTYPE

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "folder_on_dask.py"


def run_example(*args):
    return subprocess.run([sys.executable, str(EXAMPLE), *map(str, args)], capture_output=True,
                          text=True, timeout=120)


@pytest.fixture
def mixed(tmp_path):
    """Two good recordings and two that cannot be read."""
    data = tmp_path / "recordings"
    data.mkdir()
    ev = np.zeros(100, EVENT_DTYPE)
    ev["t"] = np.arange(100) * 10
    ev["x"] = np.arange(100) % 16
    (data / "a.bin").write_bytes(ev.tobytes())
    np.save(data / "b.npy", ev)
    (data / "c.bin").write_bytes(ev.tobytes() + b"xyz")
    np.save(data / "d.npy", np.zeros((3, 3)))
    return data


SKIPPED = [
    "folder_on_dask: skipped {d}/c.bin: 1303 bytes is not a whole number of 13-byte event records",
    "folder_on_dask: skipped {d}/d.npy: not a one-dimensional array of events (shape (3, 3), "
    "dtype float64)",
    "folder_on_dask: 2 of 4 files skipped",
]


@pytest.mark.parametrize("mode", ["--serial", "--workers=1"])
def test_bad_files_are_skipped_by_name(mixed, tmp_path, mode):
    if mode != "--serial":
        pytest.importorskip("dask.distributed")
    result = run_example(mixed, "--frames", "2", "--out", tmp_path / "out", mode)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [line.format(d=mixed) for line in SKIPPED]
    assert [line.split(":")[0] for line in result.stdout.splitlines()] == ["a.bin", "b.npy"]
    with np.load(tmp_path / "out" / "frames.npz") as frames:
        assert sorted(frames.files) == ["a.bin", "b.npy"]


@pytest.mark.parametrize("name,line", [
    ("missing", "{d}: No such file or directory"),
    ("empty", "{d}: no recordings in the folder (files of the formats " +
     ", ".join(oio.FILE_FORMATS) + ")"),
])
def test_bad_folder_is_one_line(tmp_path, name, line):
    folder = tmp_path / name
    if name == "empty":
        folder.mkdir()
        (folder / "notes.txt").write_text("not a recording")
    result = run_example(folder, "--serial")
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr == "folder_on_dask: error: " + line.format(d=folder) + "\n"


def test_every_readable_format_is_taken(tmp_path):
    """Recordings of every format, told by their content (a CSV named .txt too); notes and
    pictures are left alone, a damaged file with a recording's name is reported."""
    data = tmp_path / "recordings"
    data.mkdir()
    ev = np.zeros(400, EVENT_DTYPE)
    ev["t"] = np.arange(400) * 25
    ev["x"], ev["y"] = np.arange(400) % 32, np.arange(400) % 24
    names = ["a.raw", "b.dat", "c.aedat4", "d.h5", "e.csv", "f.npy", "g.bin"]
    if "hdf5" not in oio.FILE_FORMATS:
        names.remove("d.h5")
    for name in names:
        oio.write(data / name, ev, sensor_size=(32, 24))
    oio.write(data / "h.txt", ev, format="csv")
    (data / "notes.txt").write_text("not a recording")
    (data / "picture.png").write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(100))
    (data / "z.npy").write_bytes(b"damaged")
    result = run_example(data, "--frames", "2", "--serial")
    assert [line.split(":")[0] for line in result.stdout.splitlines()] == [*names, "h.txt"]
    assert all("400 events" in line for line in result.stdout.splitlines())
    assert result.returncode == 1
    assert result.stderr.splitlines()[0].startswith(f"folder_on_dask: skipped {data}/z.npy: ")


def test_readme_udp_example_ends_by_itself(tmp_path):
    """The documented receiving loop, fed by a sender, stops at its count."""
    import re
    import socket

    readme = (Path(__file__).resolve().parent.parent / "docs" / "guide" / "events.md").read_text()
    code = re.search(r"A typical road:\n\n```python\n(.*?)```", readme, re.S).group(1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    assert "port=5000" in code
    code = code.replace("port=5000", f"host='127.0.0.1', port={port}")
    sender = f"""
import socket, threading, numpy as np
from ombrix.io.streaming import EVENT_DTYPE
def send():
    payload = np.zeros(10, EVENT_DTYPE).tobytes()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
        while True:
            tx.sendto(payload, ("127.0.0.1", {port}))
threading.Thread(target=send, daemon=True).start()
"""
    result = subprocess.run([sys.executable, "-c", sender + code + "\nprint('done', i)"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("done ")
