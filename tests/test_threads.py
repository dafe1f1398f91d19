"""The thread count of a read: one rule (argument, set_threads, OMBRIX_NUM_THREADS, automatic
by size and usable cores, one thread inside Dask and DataLoader workers), results the same for
every count, and the count used told by ombrix.io.threads_used()."""

import json
import os
import subprocess
import sys
import types

import numpy as np
import pytest
from _events import camera

import ombrix.io as oio
from ombrix.io import _threads, raw
from ombrix.io import index as oindex


@pytest.fixture(autouse=True)
def no_default(monkeypatch):
    monkeypatch.delenv(_threads.ENV, raising=False)
    oio.set_threads(None)
    yield
    oio.set_threads(None)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """RAW files of every encoding with at least 8 intervals of the default index, and an
    AEDAT 4.0 file of many packets, each with its one-thread read."""
    from ombrix.io import aedat

    folder = tmp_path_factory.mktemp("threads")
    ev = camera.camera_events(400_000, sensor_size=(640, 480), duration_us=4_000_000, seed=5)
    out = {}
    for fmt in ("evt2", "evt2.1", "evt3"):
        path = folder / f"{fmt}.raw"
        raw.write_raw(path, ev, fmt, (640, 480), fsync=False)
        assert oindex.RawIndex.build(path).n_intervals >= 8
        out[fmt] = path
    path = folder / "lz4.aedat4"
    aedat.write_aedat(str(path), ev, (640, 480), compression="lz4", packet_events=5000, fsync=False)
    out["aedat4"] = path
    return {k: (p, oio.read(p, threads=1)) for k, p in out.items()}


@pytest.mark.parametrize("fmt", ["evt2", "evt2.1", "evt3", "aedat4"])
def test_every_count_gives_the_same_events(files, fmt, monkeypatch):
    path, one = files[fmt]
    for threads in (1, 2, 3, 8):
        got = oio.read(path, threads=threads)
        assert got.dtype == one.dtype and np.array_equal(got, one), threads
        assert oio.threads_used() == threads
    # automatic on a "large" file: as many as the usable cores, at most 8
    monkeypatch.setattr(_threads, "AUTO_MIN_BYTES", 0)
    assert np.array_equal(oio.read(path), one)
    assert oio.threads_used() == min(8, _threads.usable_cores())
    # a time range decodes its intervals on the threads too, the same events as the mask
    t = one["t"]
    start, stop = int(t[len(t) // 5]), int(t[4 * len(t) // 5])
    want = one[(t >= start) & (t < stop)]
    for threads in (1, 3, None):
        assert np.array_equal(oio.read(path, start=start, stop=stop, threads=threads), want), threads


def test_a_small_file_reads_on_one_thread_unless_asked(files):
    path, one = files["evt2"]
    assert np.array_equal(oio.read(path), one) and oio.threads_used() == 1
    with oio.open(files["aedat4"][0]) as r:
        r.read_all()
        assert r.threads_used == 1


def test_the_process_default(files, monkeypatch):
    path, one = files["evt3"]
    monkeypatch.setenv(_threads.ENV, "3")
    assert np.array_equal(oio.read(path), one) and oio.threads_used() == 3
    oio.set_threads(2)  # over the variable
    assert oio.get_threads() == 2
    oio.read(path)
    assert oio.threads_used() == 2
    oio.read(path, threads=1)  # the argument over both
    assert oio.threads_used() == 1
    oio.set_threads(None)
    assert oio.get_threads() == 3


@pytest.mark.parametrize("worker", ["torch", "distributed"])
def test_workers_read_on_one_thread_unless_asked(files, worker, monkeypatch):
    if worker == "torch":
        data = types.ModuleType("torch.utils.data")
        data.get_worker_info = lambda: object()
        monkeypatch.setitem(sys.modules, "torch.utils.data", data)
    else:
        dist = types.ModuleType("distributed")
        dist.get_worker = lambda: object()
        monkeypatch.setitem(sys.modules, "distributed", dist)
    monkeypatch.setattr(_threads, "AUTO_MIN_BYTES", 0)
    path, one = files["aedat4"]
    assert np.array_equal(oio.read(path), one) and oio.threads_used() == 1
    oio.read(path, threads=4)
    assert oio.threads_used() == 4


@pytest.mark.parametrize("call, source", [
    (lambda p: oio.read(p, threads=0), "threads"),
    (lambda p: oio.read(p, threads=-2), "threads"),
    (lambda p: oio.read(p, start=0, stop=10, threads=0), "threads"),
    (lambda p: oio.set_threads(0), r"set_threads\(n\)"),
])
def test_bad_counts_name_their_source(files, call, source):
    with pytest.raises(ValueError, match=source):
        call(files["evt2"][0])


@pytest.mark.parametrize("fmt", ["evt2", "aedat4"])
@pytest.mark.parametrize("text", ["abc", "0", "-1", "2.5"])
def test_a_bad_variable_is_named(files, fmt, text, monkeypatch):
    monkeypatch.setenv(_threads.ENV, text)
    with pytest.raises(ValueError, match=_threads.ENV):
        oio.read(files[fmt][0])


def test_bad_types():
    with pytest.raises(TypeError, match="threads"):
        _threads.resolve(2.0, 0)
    with pytest.raises(TypeError, match="set_threads"):
        oio.set_threads(True)


_CHILD = """
import json, os, sys
import ombrix.io as oio
from ombrix.io import _threads
_threads.AUTO_MIN_BYTES = 0
os.sched_setaffinity(0, {0, 1})
out = {"cores": _threads.usable_cores()}
for fmt, path in json.loads(sys.argv[1]).items():
    oio.read(path)
    out[fmt] = oio.threads_used()
print(json.dumps(out))
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2
                    or not {0, 1} <= os.sched_getaffinity(0), reason="needs CPUs 0 and 1")
@pytest.mark.parametrize("env, want", [(None, 2), ("5", 5)])
def test_affinity_and_the_variable_set_the_count(files, env, want):
    paths = {k: str(files[k][0]) for k in ("evt2", "aedat4")}
    environ = {k: v for k, v in os.environ.items() if k != _threads.ENV}
    if env is not None:
        environ[_threads.ENV] = env
    proc = subprocess.run([sys.executable, "-c", _CHILD, json.dumps(paths)], capture_output=True, text=True,
                          env=environ, timeout=120)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout)
    assert got["cores"] <= 2
    assert got["evt2"] == got["aedat4"] == (min(2, got["cores"]) if env is None else want)


@pytest.mark.parametrize("files_text, want", [
    ({"cpu.max": "max 100000\n"}, None),
    ({"cpu.max": "150000 100000\n"}, 1.5),
    ({"cpu.max": "50000 100000\n"}, 0.5),
    ({"cpu.cfs_quota_us": "-1\n", "cpu.cfs_period_us": "100000\n"}, None),
    ({"cpu.cfs_quota_us": "300000\n", "cpu.cfs_period_us": "100000\n"}, 3.0),
    ({"cpu.max": "garbage"}, None),
])
def test_cgroup_quotas(tmp_path, files_text, want):
    for name, text in files_text.items():
        (tmp_path / name).write_text(text)
    names = ("cpu.max",) if "cpu.max" in files_text else ("cpu.cfs_quota_us", "cpu.cfs_period_us")
    assert _threads._quota_of(str(tmp_path), names) == want
