"""AEDAT 3.x: files from the documentation encoder (no package reads AEDAT 3.x here), read whole,
by chunks and by time, with skipped packet types, triggers and hostile bytes."""

import _jaer_files as jf
import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io.files.aedat3.reader import Aedat3Reader


@pytest.mark.parametrize("version", ["3.1", "3.0"])
@pytest.mark.parametrize("per,n", [(1, 3000), (7, 3000), (4096, 3000), (4096, 200_000)])
def test_round_trip_through_the_encoder(tmp_path, version, per, n):
    ev = jf.events(n, seed=per, width=346, height=260)
    path = tmp_path / "a.aedat"
    path.write_bytes(jf.aedat3(ev, per=per, version=version, source="DAVIS346B"))
    with oio.open(path) as r:
        assert (r.format, r.sensor_size, r.header["version"]) == ("aedat3", (346, 260), version)
        assert np.array_equal(r.read_all(), ev)
    with oio.open(path) as r:
        assert np.array_equal(np.concatenate(list(r.chunks(999))), ev)
    with oio.open(path) as r:
        head = next(r.chunks(1001))  # then read_all from the middle of a packet
        assert np.array_equal(np.concatenate([head, r.read_all()]), ev)
    t = ev["t"]
    a, b = int(t[500]), int(t[2500])
    assert np.array_equal(oio.read(path, start=a, stop=b), ev[(t >= a) & (t < b)])


def test_the_overflow_counter_extends_the_times(tmp_path):
    ev = jf.events(2000, seed=3, t0=2**31 - 500_000, span=10**6)  # crosses 2^31
    ev2 = jf.events(10, seed=4, t0=5 * 2**31 + 7, span=100)
    ev = np.concatenate([ev, ev2])
    path = tmp_path / "a.aedat"
    path.write_bytes(jf.aedat3(ev, per=300))
    assert np.array_equal(oio.read(path), ev)
    with oio.open(path) as r:
        r.seek(5 * 2**31)
        assert np.array_equal(r.read_all(), ev2)


@pytest.mark.parametrize("n", [1000, 100_000])
def test_skipped_packets_invalid_events_and_triggers(tmp_path, n):
    ev = jf.events(n, seed=5)
    frame = jf.packet(2, bytes(3 * 100), 100, 3)
    imu = jf.packet(3, bytes(36 * 5), 36, 5)
    special = jf.special_packet([(2, 10), (3, 20), (7, 30), (12, 40), (1, 0), (0, 50)])
    packets = jf.polarity_packets(ev, per=n // 4, invalid=[3, 600])
    data = jf.aedat3_header() + packets[0] + frame + special + packets[1] + imu + b"".join(packets[2:])
    path = tmp_path / "a.aedat"
    path.write_bytes(data)
    got, trig = oio.read(path, triggers=True)
    keep = np.ones(len(ev), bool)
    keep[[3, 600]] = False
    assert np.array_equal(got, ev[keep])
    assert trig.tolist() == [(10, 0, 1), (20, 0, 0), (30, 1, 0), (40, 3, 1)]
    with oio.open(path) as r:
        r.read_all()
        assert r.counts == {"invalid": 2, "frame": 3, "imu6": 5, "special": 1, "timestamp_reset": 1,
                            "partial_packet": 0}
        assert r.header["packets"] == {"special": 1, "polarity": 4, "frame": 1, "imu6": 1}


def test_sensor_size_from_the_source_line_or_the_argument(tmp_path):
    path = tmp_path / "a.aedat"
    path.write_bytes(jf.aedat3(jf.events(10), source="some camera"))
    assert oio.open(path).sensor_size is None
    assert oio.open(path, sensor_size=(64, 32)).sensor_size == (64, 32)


def test_truncated_and_flipped_files(tmp_path):
    ev = jf.events(1000, seed=6)
    data = jf.aedat3(ev, per=100)
    head = len(jf.aedat3_header())
    path = tmp_path / "a.aedat"
    # cut inside the 7th packet's events: the whole events before the cut are read
    cut = head + 6 * (28 + 800) + 28 + 8 * 40 + 3
    path.write_bytes(data[:cut])
    with oio.open(path) as r:
        assert np.array_equal(r.read_all(), ev[:640])
        assert r.counts["partial_packet"] == 1
    # an absurd capacity runs past the end: the packets before it are read
    bad = bytearray(data)
    bad[head + 3 * 828 + 16:head + 3 * 828 + 20] = (2**32 - 1).to_bytes(4, "little")
    path.write_bytes(bytes(bad))
    with oio.open(path) as r:
        got = r.read_all()
    assert np.array_equal(got[:300], ev[:300]) and r.counts["partial_packet"] == 1
    # polarity events of the wrong size
    bad = bytearray(data)
    bad[head + 4:head + 8] = (2).to_bytes(4, "little")
    path.write_bytes(bytes(bad))
    with pytest.raises(ValueError, match=r"a.aedat: the polarity packet at byte \d+ has events of 2 bytes"):
        oio.open(path)
    rng = np.random.default_rng(7)
    for _ in range(200):  # random bytes after the header: an error or events, no crash
        bad = np.frombuffer(data, np.uint8).copy()
        bad[rng.integers(head, len(bad), 8)] = rng.integers(0, 256, 8, dtype=np.uint8)
        path.write_bytes(bad[:rng.integers(head, len(bad))].tobytes())
        try:
            with oio.open(path) as r:
                for part in r.chunks(333):
                    assert part.dtype == ev.dtype
                r.triggers
        except ValueError as exc:
            assert "a.aedat" in str(exc)


@pytest.mark.parametrize("data,message", [
    (b"#!AER-DAT3.1\r\n#Format: RAW\r\n" + bytes(50), "has no #!END-HEADER line"),
    (b"#!AER-DAT4.0\r\n", "not an AEDAT 3.x file"),
])
def test_header_errors(tmp_path, data, message):
    path = tmp_path / "a.aedat"
    path.write_bytes(data)
    with pytest.raises(ValueError, match=message):
        Aedat3Reader(path)
