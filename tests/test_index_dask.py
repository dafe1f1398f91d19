"""ombrix.io.dask on a LocalCluster of 2 worker processes gives the serial results."""

import numpy as np
import pytest

from ombrix.io import raw
from ombrix.io.streaming import EVENT_DTYPE

distributed = pytest.importorskip("dask.distributed")
pytest.importorskip("pandas")
odask = pytest.importorskip("ombrix.io.dask")


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as c, distributed.Client(c) as client:
        yield client


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    rng = np.random.default_rng(5)
    n = 60_000
    ev = np.zeros(n, EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(1_000, 30_000_000, n))  # two EVT 3.0 wraps
    ev["x"], ev["y"], ev["p"] = rng.integers(0, 64, n), rng.integers(0, 48, n), rng.integers(0, 2, n)
    path = tmp_path_factory.mktemp("dask") / "rec.raw"
    raw.write_raw(path, ev, "evt3", (64, 48))
    return path, raw.read_raw(path)


def serial_frames(full, dt, k0, n):
    out = np.zeros((n, 48, 64), np.uint32)
    k = (full["t"] // dt).astype(np.int64) - k0
    keep = (k >= 0) & (k < n)
    np.add.at(out, (k[keep], full["y"][keep].astype(int), full["x"][keep].astype(int)), 1)
    return out


@pytest.mark.parametrize("start, stop", [(None, None), (4_000_321, 17_777_777)])
def test_dataframe_and_frames_equal_the_serial_results(cluster, recording, start, stop):
    path, full = recording
    keep = np.ones(len(full), bool)
    if start is not None:
        keep = (full["t"] >= start) & (full["t"] < stop)
    want = full[keep]
    ddf = odask.read(path, start=start, stop=stop, blocksize=20_000)
    assert ddf.npartitions > 3
    df = ddf.compute()
    assert [df[c].dtype for c in "txyp"] == [EVENT_DTYPE[c] for c in "txyp"]
    for c in "txyp":
        assert np.array_equal(df[c].to_numpy(), want[c])
    dt = 1_000_000
    stack = odask.frames(path, dt, start=start, stop=stop, blocksize=20_000)
    assert stack.numblocks[0] > 1
    k0 = int(want["t"][0] // dt) if start is None else start // dt
    n = (int(want["t"][-1] if stop is None else stop - 1) // dt) - k0 + 1
    assert np.array_equal(stack.compute(), serial_frames(want, dt, k0, n))


def test_bad_arguments(recording):
    path, _ = recording
    with pytest.raises(ValueError):
        odask.read(path, start=5, stop=1)
    with pytest.raises(TypeError):
        odask.frames(path, 1.5)
    with pytest.raises(ValueError):
        odask.frames(path, 0)
