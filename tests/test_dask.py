"""The folder example on a Dask LocalCluster of 2 worker processes gives the serial results."""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from ombrix.io.streaming import EVENT_DTYPE

pytest.importorskip("dask.distributed")

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "folder_on_dask.py"


def random_events(n, size, duration, seed):
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(0, duration, n)) + seed * 1000
    ev["x"] = rng.integers(0, size[0], n)
    ev["y"] = rng.integers(0, size[1], n)
    ev["p"] = rng.integers(0, 2, n)
    return ev


@pytest.fixture
def folder(tmp_path):
    data = tmp_path / "recordings"
    data.mkdir()
    for i in range(4):
        ev = random_events(5_000 + 1_000 * i, (32 + 8 * i, 24), 200_000 * (i + 1), seed=i)
        if i % 2:
            np.save(data / f"rec{i}.npy", ev)
        else:
            (data / f"rec{i}.bin").write_bytes(ev.tobytes())
    (data / "notes.txt").write_text("not a recording")
    return data


def run_example(folder, out, *args):
    result = subprocess.run([sys.executable, str(EXAMPLE), str(folder), "--out", str(out),
                             "--frames", "5", *args], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result


def test_cluster_matches_the_serial_loop(folder, tmp_path):
    cluster = run_example(folder, tmp_path / "cluster", "--workers", "2",
                          "--threads-per-worker", "1")
    serial = run_example(folder, tmp_path / "serial", "--serial")
    assert cluster.stdout == serial.stdout and cluster.stdout.count("\n") == 4

    summaries = json.loads((tmp_path / "cluster" / "summaries.json").read_text())
    assert summaries == json.loads((tmp_path / "serial" / "summaries.json").read_text())
    assert [s["events"] for s in summaries] == [5000, 6000, 7000, 8000]

    with np.load(tmp_path / "cluster" / "frames.npz") as a, \
            np.load(tmp_path / "serial" / "frames.npz") as b:
        assert sorted(a.files) == ["rec0.bin", "rec1.npy", "rec2.bin", "rec3.npy"]
        for name in a.files:
            assert a[name].dtype == b[name].dtype == np.float32
            assert a[name].tobytes() == b[name].tobytes()
            assert a[name].shape == (5, 24, 32 + 8 * int(name[3]))
            assert a[name].sum() == 5000 + 1000 * int(name[3])


def test_large_raw_files_are_split_into_partitions(tmp_path):
    """A RAW file over --split-above is binned partition by partition (on the cluster) or chunk
    by chunk (serial), and its stack is the one of all its events at once."""
    import ombrix.io
    from ombrix.io.formats import events_to_frames

    data = tmp_path / "recordings"
    data.mkdir()
    ev = random_events(60_000, (40, 30), 3_000_000, seed=5)
    ombrix.io.write(data / "big.raw", ev, sensor_size=(40, 30))
    np.save(data / "small.npy", random_events(500, (40, 30), 10_000, seed=6))
    split = ("--split-above", "10KiB", "--blocksize", "16KiB")
    cluster = run_example(data, tmp_path / "cluster", "--workers", "2", *split)
    serial = run_example(data, tmp_path / "serial", "--serial", *split)
    assert cluster.stdout == serial.stdout
    expected = events_to_frames(ombrix.io.read(data / "big.raw"), (40, 30), 5)
    with np.load(tmp_path / "cluster" / "frames.npz") as a, \
            np.load(tmp_path / "serial" / "frames.npz") as b:
        for name in ("big.raw", "small.npy"):
            assert a[name].dtype == b[name].dtype == np.float32
            assert a[name].tobytes() == b[name].tobytes()
        assert a["big.raw"].tobytes() == expected.tobytes()


@pytest.mark.parametrize("option", ["--split-above", "--blocksize"])
def test_bad_sizes_are_usage_errors(tmp_path, option):
    result = subprocess.run([sys.executable, str(EXAMPLE), str(tmp_path), option, "12 apples"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1].endswith(
        f"error: argument {option}: expected a size such as 512MiB, got '12 apples'")
