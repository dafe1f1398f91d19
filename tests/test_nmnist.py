"""N-MNIST-style binary: tonic.io.read_mnist_file against our reading on files of the
documentation encoder (overflow markers included), time access, and detection by content."""

import _jaer_files as jf
import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io import _entrance


def with_markers(n, seed):
    """Events over ~40 s of a 34x34 sensor, with an overflow marker every 2^13 us, and a file."""
    ev = jf.events(n, seed=seed, width=34, height=34, span=40_000_000)
    return ev, jf.encode("nmnist", ev)


@pytest.mark.parametrize("n,seed", [(1, 0), (1000, 1), (100_000, 2)])
def test_tonic_reads_what_we_read(tmp_path, n, seed):
    tio = pytest.importorskip("tonic.io")
    ev, data = with_markers(n, seed)
    path = tmp_path / "s.bin"
    path.write_bytes(data)
    theirs = tio.read_mnist_file(str(path), dtype=np.dtype([("x", int), ("y", int), ("t", int), ("p", int)]))
    ours = oio.read(path)
    assert np.array_equal(ours, ev)
    for f in "txyp":
        assert np.array_equal(ours[f].astype(np.int64), theirs[f]), f


def test_time_access_over_markers(tmp_path):
    ev, data = with_markers(5000, 3)
    path = tmp_path / "s.bin"
    path.write_bytes(data + b"\x01\x02")  # and a partial event
    with oio.open(path, format="nmnist", sensor_size=(34, 34)) as r:
        assert r.sensor_size == (34, 34)
        for target in (int(ev["t"][2500]), 2**13, 10**9):
            r.seek(target)
            assert np.array_equal(r.read_all(), ev[ev["t"] >= target])
        assert r.counts["partial_record"] == 1
        r.seek(0)
        got = np.concatenate(list(r.windows(1_000_000)))
        assert np.array_equal(got, ev)


def test_detection_says_which_rule_decided(tmp_path):
    ev = jf.events(100, width=34, height=34)
    found = _entrance.probe(jf.nmnist(ev), "sample.bin", 500)
    assert found.format == "nmnist" and "5-byte events" in found.rule
    # A file of 13-byte records that also fits 5-byte events stays a records file.
    assert _entrance.probe(bytes(650), "r.bin", 650).format == "records"
    # Read by name: format= takes a file that detection leaves alone.
    path = tmp_path / "sample.dat"
    path.write_bytes(jf.nmnist(ev))
    assert np.array_equal(oio.read(path, format="nmnist"), ev)
