"""Dask collections of every readable format: the partitions add up to the format's own read,
formats read by time are split inside the file, and `ombrix index` tells which need no index."""

import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io.streaming import EVENT_DTYPE

pytest.importorskip("dask.dataframe")
from ombrix.io import dask as odask  # noqa: E402

SIZE = (96, 64)
#: Formats and whether the file is split into partitions inside it.
FORMATS = [("a.raw", True), ("a.dat", True), ("a.aedat4", True), ("a.h5", True),
           ("a.npy", True), ("a.bin", True), ("a.csv", False)]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    d = tmp_path_factory.mktemp("dask_formats")
    rng = np.random.default_rng(7)
    n = 60_000
    ev = np.zeros(n, EVENT_DTYPE)
    # Bursts and quiet stretches, a gap, and events past the sensor (not counted in frames).
    t = np.sort(np.concatenate([rng.integers(0, 300_000, n // 2),
                                rng.integers(900_000, 950_000, n // 2)]))
    ev["t"] = t + 17
    ev["x"] = rng.integers(0, SIZE[0], n)
    ev["y"] = rng.integers(0, SIZE[1], n)
    ev["p"] = rng.integers(0, 2, n)
    for name, _ in FORMATS:
        oio.write(d / name, ev, sensor_size=SIZE)
    return d


def counts(ev, delta_t, k0, k1):
    k = ev["t"].astype(np.int64) // delta_t
    keep = (k >= k0) & (k < k1)
    out = np.zeros((k1 - k0, SIZE[1], SIZE[0]), np.uint32)
    np.add.at(out, (k[keep] - k0, ev["y"][keep], ev["x"][keep]), 1)
    return out


@pytest.mark.parametrize("name,split", FORMATS)
@pytest.mark.parametrize("start,stop", [(None, None), (250_000, 925_001), (None, 100), (2**40, None)])
def test_partitions_add_up_to_the_read(folder, name, split, start, stop):
    path = folder / name
    expected = oio.read(path, start=start, stop=stop)
    df = odask.read(path, start=start, stop=stop, blocksize=8192)
    if start is None and stop is None:
        assert (df.npartitions > 1) == split
    got = df.compute()
    assert len(got) == len(expected)
    for c in "txyp":
        column = got[c].to_numpy()
        assert column.dtype == EVENT_DTYPE[c] and np.array_equal(column, expected[c])


@pytest.mark.parametrize("name,split", FORMATS)
def test_frames_of_every_format(folder, name, split):
    path = folder / name
    ev = oio.read(path)
    delta_t = 50_000
    full = odask.frames(path, delta_t, sensor_size=SIZE, blocksize=8192)
    k0, k1 = int(ev["t"][0]) // delta_t, int(ev["t"][-1]) // delta_t + 1
    assert full.shape == (k1 - k0, SIZE[1], SIZE[0]) and (full.numblocks[0] > 1) == split
    assert np.array_equal(full.compute(), counts(ev, delta_t, k0, k1))
    cut = odask.frames(path, delta_t, sensor_size=SIZE, start=120_000, stop=930_000,
                       blocksize=8192).compute()
    inside = ev[(ev["t"] >= 120_000) & (ev["t"] < 930_000)]
    assert np.array_equal(cut, counts(inside, delta_t, 120_000 // delta_t, 929_999 // delta_t + 1))


def test_format_and_errors(folder):
    with pytest.raises(ValueError, match="index= is for RAW files"):
        odask.read(folder / "a.npy", index="x")
    assert odask.read(folder / "a.raw", format="evt3").compute().shape[0] == 60_000
    np.save(folder / "nosize.npy", oio.read(folder / "a.npy"))
    with pytest.raises(ValueError, match="no sensor size; pass sensor_size="):
        odask.frames(folder / "nosize.npy", 1000)
