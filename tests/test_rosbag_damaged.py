"""Damaged ROS bags and messages: truncated files, flipped bytes, absurd counts, times before
1970, a bag that was never closed. Each gives the events of what is whole or one ValueError
naming the file, never a crash. The bags are written by our writer (ROS 2 ones only where
rosbags is installed), so that these run in the sanitizer's environment too."""

import importlib.util
import struct

import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io.files.rosbag._rosmsg import decode_chunk, decode_messages, encode_messages
from ombrix.io.streaming import EVENT_DTYPE

HAS_ROSBAGS = importlib.util.find_spec("rosbags") is not None
HAS_LZ4 = importlib.util.find_spec("lz4") is not None


def events(n=2000, seed=8):
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(0, 3_000_000, n)) + 1_700_000_000 * 10**6
    ev["x"] = rng.integers(0, 346, n)
    ev["y"] = rng.integers(0, 260, n)
    ev["p"] = rng.integers(0, 2, n)
    return ev


KINDS = [
    pytest.param(".bag", {}, id="ros1"),
    pytest.param(".bag", {"compression": "bz2"}, id="ros1-bz2"),
    pytest.param(".bag", {"compression": "lz4"}, id="ros1-lz4",
                 marks=pytest.mark.skipif(not HAS_LZ4, reason="needs lz4")),
    pytest.param(".mcap", {}, id="ros2-mcap", marks=pytest.mark.skipif(not HAS_ROSBAGS, reason="needs rosbags")),
    pytest.param(".db3", {}, id="ros2-sqlite3", marks=pytest.mark.skipif(not HAS_ROSBAGS, reason="needs rosbags")),
]


@pytest.mark.parametrize("ext,options", KINDS)
def test_truncated_and_flipped_bags(tmp_path, ext, options):
    ev = events()
    good = tmp_path / ("good" + ext)
    oio.write(good, ev, sensor_size=(346, 260), message_events=50, **options)
    data = good.read_bytes()
    path = tmp_path / ("damaged" + ext)

    def read_or_refuse():
        try:
            got = oio.read(path)
        except ValueError as exc:
            assert str(path) in str(exc), exc
            return
        assert len(got) <= len(ev)

    for cut in (20, 100, 4200, len(data) // 2, len(data) - 10):
        path.write_bytes(data[:cut])
        read_or_refuse()
    rng = np.random.default_rng(1)
    start = 4200 if ext == ".bag" else 100  # past a ROS 1 bag's header record
    for _ in range(30):
        bad = bytearray(data)
        for i in rng.integers(start, len(data), 4):
            bad[i] ^= 1 << int(rng.integers(0, 8))
        path.write_bytes(bytes(bad))
        read_or_refuse()


@pytest.mark.parametrize("cdr", [False, True], ids=["ros1", "cdr"])
def test_messages_that_do_not_fit_are_refused(cdr):
    ev = events(10)
    (msg,) = encode_messages(ev, np.zeros(1, np.int64), cdr, b"cam", 346, 260, 0)
    got, rounded, w, h = decode_messages([msg], cdr)
    assert np.array_equal(got, ev) and (rounded, w, h) == (0, 346, 260)
    count_at = msg.index(struct.pack("<III", 260, 346, 10)) + 8
    for count in (11, 1000, 2**32 - 1):
        bad = bytearray(msg)
        bad[count_at:count_at + 4] = count.to_bytes(4, "little")
        with pytest.raises(ValueError, match="ends inside its fields"):
            decode_messages([bytes(bad)], cdr)
    for cut in range(0, len(msg), 5):
        with pytest.raises(ValueError):
            decode_messages([msg[:cut]], cdr)
    if cdr:
        with pytest.raises(ValueError, match="no CDR encapsulation header"):
            decode_messages([b"\x07\x07" + msg[2:]], cdr)
        bad = bytearray(msg)  # the second event's seconds, negative
        at = count_at + 4 + 14 + 6
        assert int.from_bytes(bad[at:at + 4], "little") == ev["t"][1] // 10**6
        bad[at:at + 4] = (2**32 - 1).to_bytes(4, "little")
        with pytest.raises(ValueError, match="before 1970"):
            decode_messages([bytes(bad)], cdr)


def test_chunk_records_that_do_not_fit_are_refused():
    for chunk in (b"\x10\x00\x00\x00op=\x02", b"\x07\x00\x00\x00\x03\x00\x00\x00op=\x02\x00\x00\x00\x00",
                  b"\x08\x00\x00\x00\x04\x00\x00\x00op\x02\x02\x00\x00\x00\x00", b"\x01\x00"):
        with pytest.raises(ValueError, match="record whose header or length does not fit"):
            decode_chunk(chunk, b"\x01")
    with pytest.raises(ValueError, match="out must be a writeable contiguous event array of 0 events"):
        decode_chunk(b"", b"\x01", False, np.zeros(3, EVENT_DTYPE))


def test_nanoseconds_round_to_the_nearest_microsecond_ties_to_even():
    ev = np.zeros(1, EVENT_DTYPE)
    (msg,) = encode_messages(ev, np.zeros(1, np.int64), False, b"", 1, 1, 0)
    at = len(msg) - 5  # the event's nanoseconds (then its polarity)
    for nsec, us, rounded in ((0, 0, 0), (499, 0, 1), (500, 0, 1), (501, 1, 1), (1500, 2, 1), (2500, 2, 1),
                              (999_999_999, 1_000_000, 1)):
        bad = bytearray(msg)
        bad[at:at + 4] = nsec.to_bytes(4, "little")
        got, n, _, _ = decode_messages([bytes(bad)], False)
        assert (int(got["t"][0]), n) == (us, rounded), nsec


def test_an_unindexed_or_old_bag_says_what_to_do(tmp_path):
    oio.write(tmp_path / "a.bag", events(100))
    data = (tmp_path / "a.bag").read_bytes()
    # A recording that was never closed: its header's index_pos is 0.
    cut = tmp_path / "open.bag"
    i = data.index(b"index_pos=") + 10
    cut.write_bytes(data[:i] + bytes(8) + data[i + 8:])
    with pytest.raises(ValueError, match=r"open\.bag: the bag has no index .*`rosbag reindex` writes one"):
        oio.read(cut)
    old = tmp_path / "old.bag"
    old.write_bytes(b"#ROSBAG V1.2\n" + bytes(100))
    with pytest.raises(ValueError, match=r"old\.bag: a ROS bag of version '1\.2'; bags of version 2\.0 are read"):
        oio.read(old)


def test_random_bytes_never_crash_the_decoders():
    """Seeded random messages and chunks, and valid ones with bytes flipped: events or a
    ValueError (the sanitizer run checks that no byte outside them is touched)."""
    rng = np.random.default_rng(3)
    ev = events(40)
    starts = np.array([0, 13, 30], np.int64)
    valid = {cdr: encode_messages(ev, starts, cdr, b"frame", 346, 260, 0) for cdr in (False, True)}
    for _ in range(400):
        cdr = bool(rng.integers(0, 2))
        if rng.integers(0, 2):
            msg = rng.bytes(int(rng.integers(0, 120)))
        else:
            msg = bytearray(valid[cdr][int(rng.integers(0, 3))])
            for i in rng.integers(0, len(msg), 3):
                msg[i] = int(rng.integers(0, 256))
            msg = bytes(msg[:int(rng.integers(0, len(msg) + 1))])
        for call in (lambda: decode_messages([msg], cdr), lambda: decode_chunk(msg, b"\x01" * 4)):
            try:
                got = call()[0]
            except ValueError:
                continue
            assert got.dtype == EVENT_DTYPE and len(got) <= len(msg) // 13
