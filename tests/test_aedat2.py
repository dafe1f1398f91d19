"""AEDAT 2.0: files from the documentation encoder, each chip class's layout, APS and IMU samples
skipped, the 32-bit time unwrapped, tonic's DAVIS346 reader as a cross-check, hostile bytes."""

import os
import subprocess
import sys

import _jaer_files as jf
import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io.streaming import EVENT_DTYPE


@pytest.mark.parametrize("chip", list(jf.CHIP_CLASSES))
def test_round_trip_for_each_chip_class(tmp_path, chip):
    w, h = jf.WIDTHS[chip], jf.HEIGHTS[chip]
    ev = jf.events(5000, seed=len(chip), width=w, height=h)
    path = tmp_path / "a.aedat"
    path.write_bytes(jf.aedat2(ev, chip))
    with oio.open(path) as r:
        assert (r.format, r.sensor_size, r.header["chip"]) == ("aedat2", (w, h), chip)
        assert np.array_equal(np.concatenate(list(r.chunks(777))), ev)
    t = ev["t"]
    a, b = int(t[1000]), int(t[4000])
    assert np.array_equal(oio.read(path, start=a, stop=b), ev[(t >= a) & (t < b)])


def test_tonic_davis346_reader_agrees(tmp_path):
    tio = pytest.importorskip("tonic.io")
    ev = jf.events(3000, seed=9, width=346, height=260)
    path = tmp_path / "a.aedat"
    path.write_bytes(jf.aedat2(ev, "davis346"))
    size, _, theirs = tio.read_davis_346(str(path))
    ours = oio.read(path)
    assert tuple(size) == (346, 260)
    for f, g in (("t", "t"), ("x", "x"), ("y", "y"), ("p", "p")):
        assert np.array_equal(ours[f].astype(np.int64), theirs[g].astype(np.int64)), f


def test_aps_and_imu_samples_are_skipped_and_counted(tmp_path):
    ev = jf.events(100, seed=2, width=240, height=180)
    t = int(ev["t"][-1])
    extra = [(1 << 31 | 5, t), (1 << 31 | 1 << 10, t), (1 << 10, t), (200 << 22, t)] + \
        [(a, t + 1) for a in jf.aedat2_addresses(ev[:3], "davis240")]
    path = tmp_path / "a.aedat"
    path.write_bytes(jf.aedat2(ev, "davis240", extra=extra) + b"\x01\x02\x03")
    with oio.open(path) as r:
        got = r.read_all()
        assert r.counts == {"aps": 1, "imu": 2, "other": 1, "wraps": 0, "partial_record": 1}
    assert np.array_equal(got[:100], ev) and len(got) == 103 and (got["t"][100:] == t + 1).all()


def test_the_32_bit_time_is_unwrapped_and_seeks_after_wraps(tmp_path):
    parts = [jf.events(400, seed=k, width=128, height=128, t0=k * 2**31 + 1000, span=2**30) for k in range(6)]
    ev = np.concatenate(parts)
    path = tmp_path / "a.aedat"
    path.write_bytes(jf.aedat2(ev, "dvs128"))
    with oio.open(path) as r:
        assert np.array_equal(r.read_all(), ev)
        assert r.counts["wraps"] == 2
        for target in (int(ev["t"][2100]), 2**32 + 5, 3 * 2**31):
            r.seek(target)
            assert np.array_equal(r.read_all(), ev[ev["t"] >= target])


def test_chip_class_and_chip_argument(tmp_path):
    ev = jf.events(50, seed=1, width=240, height=180)
    path = tmp_path / "a.aedat"
    path.write_bytes(jf.aedat2(ev, "davis240", chip_class="org.example.SomeSensor"))
    with pytest.raises(ValueError, match=r"a.aedat: the AEDAT 2.0 header names the chip class "
                                         r"'org.example.SomeSensor'.*give chip="):
        oio.open(path)
    assert np.array_equal(oio.read(path, chip="davis240"), ev)
    # a header line that is not ASCII (a user's name) is still a header line
    path.write_bytes(jf.aedat2(ev, "davis240").replace(b"# End", "# Auteur: Zoë\r\n# End".encode()))
    assert np.array_equal(oio.read(path), ev)
    path.write_bytes(jf.aedat2(ev, "davis240", chip_class=None).replace(b"# AEChip: ", b"# Chip? "))
    with pytest.raises(ValueError, match="names no chip class"):
        oio.open(path)
    with pytest.raises(ValueError, match="chip must be one of"):
        oio.open(path, chip="davis999")


def test_hostile_bytes(tmp_path):
    ev = jf.events(2000, seed=4, width=346, height=260)
    data = jf.aedat2(ev, "davis346")
    path = tmp_path / "a.aedat"
    rng = np.random.default_rng(8)
    for _ in range(100):
        bad = np.frombuffer(data, np.uint8).copy()
        bad[rng.integers(12, len(bad), 16)] = rng.integers(0, 256, 16, dtype=np.uint8)
        path.write_bytes(bad[:rng.integers(12, len(bad))].tobytes())
        try:
            with oio.open(path) as r:
                n = sum(len(c) for c in r.chunks(500))
                assert n <= len(ev)
        except ValueError as exc:
            assert "a.aedat" in str(exc)


def numpy_davis(records, width, height):
    """The DAVIS decoding rules in NumPy: unwrapped times, samples and addresses past the sensor
    dropped, columns and rows mirrored."""
    a = records["a"].astype(np.int64)
    t = records["t"].astype(np.int64)
    wraps = np.concatenate(([0], np.cumsum(np.diff(t) < -(1 << 31))))
    fx, fy = (a >> 12) & 0x3FF, (a >> 22) & 0x1FF
    keep = ((a >> 10) & 1 == 0) & ((a >> 31) & 1 == 0) & (fx < width) & (fy < height)
    out = np.zeros(int(keep.sum()), EVENT_DTYPE)
    out["t"] = (t + (wraps << 32))[keep]
    out["x"] = (width - 1 - fx)[keep]
    out["y"] = (height - 1 - fy)[keep]
    out["p"] = ((a >> 11) & 1)[keep]
    return out


@pytest.mark.parametrize("seed", range(4))
def test_davis_decoding_against_numpy(tmp_path, seed):
    rng = np.random.default_rng(seed)
    n = 20_000 if seed < 2 else 150_000  # (a large read_all decodes into a new mapping)
    rec = np.zeros(n, [("a", ">u4"), ("t", ">u4")])
    x, y = rng.integers(0, 400, n), rng.integers(0, 300, n)  # some past the 346x260 sensor
    a = (x << 12) | (y << 22) | (rng.integers(0, 2, n) << 11)
    odd = rng.random(n)
    a[odd < 0.05] |= 1 << 31
    a[(odd > 0.05) & (odd < 0.08)] |= 1 << 10
    rec["a"] = a
    t = np.cumsum(rng.integers(0, 2**28, n)) % 2**32  # wraps of the 32-bit time
    if seed % 2:
        t = np.cumsum(rng.integers(0, 50, n))  # long runs of events: the paired path
    rec["t"] = t
    path = tmp_path / "a.aedat"
    path.write_bytes(b"#!AER-DAT2.0\r\n# AEChip: eu.seebetter.ini.chips.davis.Davis346B\r\n" + rec.tobytes())
    expected = numpy_davis(rec, 346, 260)
    with oio.open(path) as r:
        head = next(r.chunks(1000))  # the chunked road, then read_all from there
        assert np.array_equal(np.concatenate([head, r.read_all()]), expected)
        assert r.read_all().size == 0
        samples = r.counts
    a = rec["a"].astype(np.int64)
    assert samples["imu"] == np.count_nonzero((a >> 10) & 1)
    assert samples["aps"] == np.count_nonzero(((a >> 31) & 1) & ~((a >> 10) & 1))
    with oio.open(path) as r:  # chunk boundaries anywhere
        assert np.array_equal(np.concatenate(list(r.chunks(9973))), expected)


def test_the_sse2_path_alone_decodes_the_same(tmp_path):
    # Processors without SSSE3 take the SSE2 path (chosen once per process: a child decodes).
    path = tmp_path / "a.aedat"
    ev = jf.events(200_000, seed=11, width=346, height=260)
    path.write_bytes(jf.aedat2(ev, "davis346"))
    code = ("import sys, numpy as np, ombrix.io as oio; "
            f"np.save(sys.argv[1], oio.read({str(path)!r}))")
    env = dict(os.environ, OMBRIX_KERNELS_NO_AVX2="1")
    subprocess.run([sys.executable, "-c", code, str(tmp_path / "got.npy")], env=env, check=True, timeout=120)
    assert np.array_equal(np.load(tmp_path / "got.npy"), ev)
    assert np.array_equal(oio.read(path), ev)
