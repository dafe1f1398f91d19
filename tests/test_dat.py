"""DAT files: ombrix.io.dat against the layout, the two independent DAT readers and writers,
and hostile files."""

import os
import struct

import numpy as np
import pytest

from ombrix.io import dat
from ombrix.io.streaming import EVENT_DTYPE

WRAP = 1 << 32


def events(t, x=None, y=None, p=None):
    n = len(t)
    ev = np.zeros(n, dtype=EVENT_DTYPE)
    ev["t"] = t
    ev["x"] = x if x is not None else np.arange(n) % 1280
    ev["y"] = y if y is not None else (np.arange(n) * 7) % 720
    ev["p"] = p if p is not None else np.arange(n) % 2
    return ev


def random_events(n, seed=0, start=0):
    rng = np.random.default_rng(seed)
    return events(
        start + np.cumsum(rng.integers(0, 50, n, dtype=np.uint64)),
        rng.integers(0, 1280, n),
        rng.integers(0, 720, n),
        rng.integers(0, 2, n),
    )


def dat_bytes(records, header=b"% Version 2\n% Width 1280\n% Height 720\n", type_size=b"\x0c\x08"):
    """A DAT file from (t32, x, y, p) records, p any 4-bit value."""
    body = b"".join(struct.pack("<II", t, x | y << 14 | p << 28) for t, x, y, p in records)
    return header + type_size + body


@pytest.fixture
def sample(tmp_path):
    ev = random_events(5000, seed=3)
    path = tmp_path / "sample.dat"
    dat.write_dat(path, ev, (1280, 720))
    return path, ev


# --- reading: the layout and its rules -----------------------------------------------------------


def test_header_sensor_size_and_layout(tmp_path):
    path = tmp_path / "a.dat"
    path.write_bytes(
        dat_bytes(
            [(10, 1279, 719, 1), (12, 0, 5, 0)],
            header=b"% Data file containing CD events\n% Version 2\n% Date 2020-01-02 03:04:05\n"
            b"% Width 1280\n% Height 720\n",
            type_size=b"\x00\x08",
        )
    )
    with dat.DatReader(path) as r:
        assert r.format == "dat"
        assert r.sensor_size == (1280, 720)
        assert r.header == {
            "Data": "file containing CD events",
            "Version": "2",
            "Date": "2020-01-02 03:04:05",
            "Width": "1280",
            "Height": "720",
        }
        got = r.read_all()
        assert len(r.triggers) == 0 and r.triggers.dtype.names == ("t", "id", "p")
    assert got.tolist() == [(10, 1279, 719, 1), (12, 0, 5, 0)]
    assert dat.DatReader(path, sensor_size=(640, 480)).sensor_size == (640, 480)


def test_wraps_are_unwrapped_and_small_falls_kept(tmp_path):
    path = tmp_path / "w.dat"
    # A fall of more than half the range is a wrap; a smaller fall is an event out of order.
    t32 = [WRAP - 10, WRAP - 3, 5, 2, (1 << 31) + 100, 40, 30]
    path.write_bytes(dat_bytes([(t, 1, 2, 1) for t in t32]))
    r = dat.DatReader(path)
    got = r.read_all()["t"].tolist()
    assert got == [WRAP - 10, WRAP - 3, WRAP + 5, WRAP + 2, WRAP + (1 << 31) + 100, 2 * WRAP + 40, 2 * WRAP + 30]
    assert r.counts == {"wraps": 2, "dropped_polarity": 0, "partial_record": 0}


def test_t0_is_added_and_bad_polarity_dropped(tmp_path):
    path = tmp_path / "t0.dat"
    path.write_bytes(dat_bytes([(0, 1, 1, 1), (7, 2, 2, 3), (9, 3, 3, 0)], header=b"% Version 2\n% T0 1002942\n"))
    r = dat.DatReader(path)
    assert r.read_all().tolist() == [(1002942, 1, 1, 1), (1002951, 3, 3, 0)]
    assert r.counts["dropped_polarity"] == 1
    assert r.sensor_size is None


def test_chunks_windows_and_read_all_agree(sample):
    path, ev = sample
    assert np.array_equal(dat.read_dat(path), ev)
    chunks = list(dat.DatReader(path).chunks(999))
    assert [len(c) for c in chunks] == [999] * 5 + [5]
    assert np.array_equal(np.concatenate(chunks), ev)
    windows = list(dat.DatReader(path).windows(1000))
    first, last = ev["t"][0] // 1000, ev["t"][-1] // 1000
    assert len(windows) == last - first + 1
    for k, w in enumerate(windows):
        assert np.all(w["t"] // 1000 == first + k)
    assert np.array_equal(np.concatenate(windows), ev)
    # The reads continue where the last stopped.
    with dat.DatReader(path) as r:
        assert r.size == path.stat().st_size
        head = next(r.chunks(100))
        into = np.zeros(1000, dtype=EVENT_DTYPE)
        assert r.readinto(into) == 1000
        rest = r.read_all()
        assert r.tell() == r.size
    assert np.array_equal(np.concatenate([head, into, rest]), ev)


def test_pipe_input(sample, tmp_path):
    path, ev = sample
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    pid = os.fork()
    if pid == 0:  # the writer, in pieces
        try:
            data = path.read_bytes()
            with open(fifo, "wb") as f:
                for i in range(0, len(data), 777):
                    f.write(data[i : i + 777])
                    f.flush()
        finally:
            os._exit(0)
    try:
        got = dat.read_dat(fifo)
    finally:
        os.waitpid(pid, 0)
    assert np.array_equal(got, ev)


# --- writing --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "t",
    [
        [],
        [0],
        [5, 5, 6],
        [WRAP - 2, WRAP + 1, WRAP + 2**30, WRAP + 2**31, WRAP + 3 * 2**30, 2 * WRAP + 3],  # wraps
        [3 * WRAP + 17, 3 * WRAP + 2**31 - 1 + 17],  # T0 = 3 * 2^32, then the largest gap
        [2**63 + 5],
    ],
)
def test_round_trip(tmp_path, t):
    ev = events(np.array(t, dtype=np.uint64))
    path = tmp_path / "r.dat"
    dat.write_dat(path, ev, (1280, 720))
    assert np.array_equal(dat.read_dat(path), ev)
    # Batch by batch, every cut gives the same file bytes but the date line.
    with dat.DatWriter(tmp_path / "b.dat", (1280, 720)) as w:
        for i in range(len(ev)):
            w.write(ev[i : i + 1])

    def undated(p):
        return [line for line in p.read_bytes().split(b"\n") if not line.startswith(b"% Date ")]

    assert undated(tmp_path / "b.dat") == undated(path)
    header = dat.DatReader(path).header
    assert ("T0" in header) == (len(t) > 0 and t[0] >= WRAP)


def test_writer_header_and_no_sensor(tmp_path):
    path = tmp_path / "n.dat"
    dat.write_dat(path, events([1, 2], x=[16383, 0], y=[0, 16383]))
    data = path.read_bytes()
    assert data.startswith(b"% Data file containing CD events\n% Version 2\n% Date ")
    assert b"Width" not in data and data[-18:-16] == b"\x0c\x08"
    assert dat.read_dat(path)[["x", "y"]].tolist() == [(16383, 0), (0, 16383)]


@pytest.mark.parametrize(
    "ev, size, message",
    [
        (events([5, 4]), (1280, 720), "t of event 1 is 4, less than the time 5 before it"),
        (events([5, 5 + 2**31]), (1280, 720), "t of event 1 is 2147483653, 2^31 us or more after the time 5"),
        (events([5], x=[1280]), (1280, 720), "x of event 0 is 1280, outside the sensor's 0..1279"),
        (events([5], y=[16384]), None, "y of event 0 is 16384, outside the DAT range 0..16383"),
        (events([5], p=[2]), (1280, 720), "p of event 0 is 2, not 0 or 1"),
    ],
)
def test_bad_batches_are_refused_whole(tmp_path, ev, size, message):
    path = tmp_path / "bad.dat"
    with pytest.raises(ValueError, match=message.replace("^", r"\^").replace("(", r"\(")):
        dat.write_dat(path, ev, size)
    assert not path.exists() and not list(tmp_path.iterdir())
    good = events([1, 2])
    with dat.DatWriter(path, size) as w:
        w.write(good)
        with pytest.raises(ValueError, match="event"):
            w.write(ev if ev["t"][0] >= 2 else ev[1:])
        w.write(events([3]))
    assert dat.read_dat(path)["t"].tolist() == [1, 2, 3]


def test_writer_refusals(tmp_path):
    path = tmp_path / "x.dat"
    with pytest.raises(ValueError, match="holds no triggers"):
        dat.write_dat(path, events([1]), triggers=np.zeros(1, dtype=dat.TRIGGER_DTYPE))
    dat.write_dat(path, events([1]), triggers=np.zeros(0, dtype=dat.TRIGGER_DTYPE))
    for size in [(0, 5), (16385, 5), (1.5, 2)]:
        with pytest.raises((ValueError, TypeError), match="sensor_size"):
            dat.DatWriter(path, size)
    with pytest.raises(RuntimeError):
        with dat.DatWriter(tmp_path / "gone.dat") as w:
            w.write(events([1]))
            raise RuntimeError
    assert not (tmp_path / "gone.dat").exists()
    w = dat.DatWriter(path)
    w.close()
    with pytest.raises(ValueError, match="closed"):
        w.write(events([1]))


# --- the independent readers and writers -------------------------------------------------------


@pytest.mark.parametrize("zero_t0", [False, True])
def test_faery_round_trips(tmp_path, zero_t0):
    faery = pytest.importorskip("faery")
    ev = random_events(3000, seed=5, start=1_002_942)
    packet = np.zeros(len(ev), dtype=faery.EVENTS_DTYPE)
    for f in ("t", "x", "y"):
        packet[f] = ev[f]
    packet["on"] = ev["p"].astype(bool)
    theirs = tmp_path / "faery.dat"
    faery.events_stream_from_array(packet, (1280, 720)).to_file(theirs, version="dat2", zero_t0=zero_t0)
    r = dat.DatReader(theirs)
    assert np.array_equal(r.read_all(), ev) and r.sensor_size == (1280, 720)
    ours = tmp_path / "ours.dat"
    big = ev.copy()
    big["t"] += 5 * WRAP  # past the 32-bit range: the T0 line carries it
    dat.write_dat(ours, big, (1280, 720))
    back = np.concatenate(list(faery.events_stream_from_file(ours)))
    assert np.array_equal(back["t"], big["t"]) and np.array_equal(back["x"], big["x"])
    assert np.array_equal(back["y"], big["y"]) and np.array_equal(back["on"], big["p"].astype(bool))


def test_faery_version_1(tmp_path):
    faery = pytest.importorskip("faery")
    ev = random_events(2000, seed=8)
    ev["x"] %= 512
    ev["y"] %= 256
    packet = np.zeros(len(ev), dtype=faery.EVENTS_DTYPE)
    for f in ("t", "x", "y"):
        packet[f] = ev[f]
    packet["on"] = ev["p"].astype(bool)
    path = tmp_path / "v1.dat"
    faery.events_stream_from_array(packet, (512, 256)).to_file(path, version="dat1", zero_t0=False)
    r = dat.DatReader(path)
    assert r.header["Version"] == "1" and r.sensor_size == (512, 256)
    assert np.array_equal(r.read_all(), ev)


def test_expelliarmus_round_trips(tmp_path):
    expelliarmus = pytest.importorskip("expelliarmus")
    ev = random_events(3000, seed=6)
    ours = tmp_path / "ours.dat"
    dat.write_dat(ours, ev, (1280, 720))
    back = expelliarmus.Wizard(encoding="dat", fpath=str(ours)).read()
    for f in ("t", "x", "y", "p"):
        assert np.array_equal(back[f], ev[f])
    theirs = tmp_path / "theirs.dat"
    w = expelliarmus.Wizard(encoding="dat")
    arr = np.zeros(len(ev), dtype=back.dtype)
    for f in ("t", "x", "y", "p"):
        arr[f] = ev[f]
    w.save(str(theirs), arr)
    assert np.array_equal(dat.read_dat(theirs), ev)


# --- hostile files ----------------------------------------------------------------------------


def test_truncated_files_give_their_whole_records(sample, tmp_path):
    path, ev = sample
    data = path.read_bytes()
    start = len(data) - 8 * len(ev)
    cut = tmp_path / "cut.dat"
    rng = np.random.default_rng(11)
    for n in [0, start - 2, start - 1, start, start + 1, *rng.integers(start, len(data), 20)]:
        cut.write_bytes(data[:n])
        if n == start - 1:
            with pytest.raises(ValueError, match="ends inside its event type and size bytes"):
                dat.read_dat(cut)
            continue
        if n < start - 2:  # the header itself cut: whatever it says, no events
            r = dat.DatReader(cut)
            assert len(r.read_all()) == 0 or r.header
            continue
        r = dat.DatReader(cut)
        got = r.read_all()
        whole = max(0, (n - start) // 8)
        assert np.array_equal(got, ev[:whole])
        assert r.counts["partial_record"] == int((n - start) % 8 != 0 and n > start)


@pytest.mark.parametrize(
    "header, type_size, message",
    [
        (b"% Version 2\n% T0 abc\n", b"\x0c\x08", "T0 'abc' is not a time"),
        (b"% Version 2\n% T0 18446744073709551616\n", b"\x0c\x08", "is not a time"),
        (b"% Version 2\n", b"\x0c\x10", "event size is 16 bytes, not 8"),
        (b"% Version 3\n", b"\x0c\x08", "DAT version '3' is not read"),
        (b"% Version 2\n", b"\x01\x08", "event type 0x01 is not one of CD events"),
        (b"% " + b"x" * (1 << 20) + b"\n", b"\x0c\x08", "no binary data start within the first 1 MiB"),
    ],
)
def test_absurd_headers_are_clear_errors(tmp_path, header, type_size, message):
    path = tmp_path / "h.dat"
    path.write_bytes(header + type_size + b"\x00" * 16)
    with pytest.raises(ValueError, match=message):
        dat.read_dat(path)


def test_absurd_sizes_are_passed_over(tmp_path):
    path = tmp_path / "s.dat"
    path.write_bytes(dat_bytes([(1, 2, 3, 1)], header=b"% Width 99999999\n% Height -3\n"))
    assert dat.DatReader(path).sensor_size is None


def test_flipped_bytes_never_crash(sample, tmp_path):
    path, ev = sample
    data = bytearray(path.read_bytes())
    rng = np.random.default_rng(12)
    bad = tmp_path / "flip.dat"
    for _ in range(60):
        d = bytearray(data)
        for i in rng.integers(0, len(d), rng.integers(1, 8)):
            d[i] ^= 1 << int(rng.integers(0, 8))
        bad.write_bytes(bytes(d))
        try:
            r = dat.DatReader(bad)
            got = r.read_all()
        except ValueError:
            continue
        # Every record gives an event or a count; none gives more.
        assert len(got) + r.counts["dropped_polarity"] <= len(ev) + 1
        assert got.dtype == EVENT_DTYPE


# --- time access: seeks and ranges on sparse and wrapping files -----------------------------


def unwrapped(t32):
    """The reader's times of 32-bit record times, by its rule written in NumPy: a fall of more
    than half the range is a wrap."""
    t32 = np.asarray(t32, np.int64)
    wraps = np.zeros(len(t32), np.int64)
    wraps[1:] = np.cumsum(np.diff(t32) < -(1 << 31))
    return (wraps << 32) + t32


def record_file(path, t32, header=b"% Version 2\n"):
    words = np.zeros((len(t32), 2), "<u4")
    words[:, 0] = np.asarray(t32, np.uint64) & np.uint64(0xFFFFFFFF)
    words[:, 1] = (np.arange(len(t32)) % 1000) | ((np.arange(len(t32)) % 2) << 28)
    path.write_bytes(header + b"\x0c\x08" + words.tobytes())


def sparse_files(tmp_path, kind):
    """(path, full read) of a file whose strides of 4,096 records span one or many wraps."""
    rng = np.random.default_rng(sum(map(ord, kind)))
    path = tmp_path / f"{kind}.dat"
    if kind == "quiet scene":  # about 0.8 events a second: one wrap every ~3,500 events
        ev = events(5 * WRAP + 123 + np.cumsum(rng.integers(0, 2_500_000, 12_000)).astype(np.uint64))
        dat.write_dat(path, ev, (1280, 720))
    elif kind == "gaps near half the range":  # the largest gaps DatWriter takes: a wrap every 3 events
        ev = events(np.cumsum(rng.integers(0, (1 << 31) - 1, 9_000)).astype(np.uint64))
        dat.write_dat(path, ev, (1280, 720))
    else:  # 32-bit times that only rise (past half the range too) or wrap (fall past it)
        t32, w = [], 7
        for u in rng.random(9_000):
            if u < 0.3 and w > (1 << 31):
                w = int(rng.integers(0, w - (1 << 31)))  # a wrap
            elif u < 0.6:
                w = int(rng.integers(w, 1 << 32))
            else:
                w = min(w + int(rng.integers(0, 3)), (1 << 32) - 1)
            t32.append(w)
        record_file(path, t32)
        assert np.all(np.diff(unwrapped(t32)) >= 0)
    full = dat.read_dat(path)
    return path, full


@pytest.mark.parametrize("kind", ["quiet scene", "gaps near half the range", "rises and wraps only"])
def test_seeks_and_ranges_are_exact_on_sparse_and_wrapping_files(tmp_path, kind):
    path, full = sparse_files(tmp_path, kind)
    t = full["t"].astype(object)
    rng = np.random.default_rng(5)
    picks = [int(t[i]) + int(d) for i, d in zip(rng.integers(0, len(t), 30), rng.integers(-3, 4, 30))]
    bounds = [(a, b) for a, b in zip(picks, rng.permutation(picks)) if a <= b] + [(int(t[0]), None), (0, int(t[-1]))]
    with dat.DatReader(path) as r:
        for start, stop in bounds:
            keep = (full["t"] >= start) & (True if stop is None else full["t"] < stop)
            assert np.array_equal(r.read_all(start=start, stop=stop), full[keep]), (start, stop)
        for at in picks[:10]:
            r.seek(at)
            first = next(r.chunks(50), full[:0])
            assert np.array_equal(first, full[full["t"] >= at][:50])


@pytest.mark.parametrize("n", [1, 2, 4095, 4097, 600_001])  # (the pass reads 524,288 records a block)
@pytest.mark.parametrize("stride", [1, 7, 4096])
def test_the_sample_gives_the_times_of_a_full_read(tmp_path, n, stride):
    # Any words, small falls included: the sampled times are those of the reader's decoding.
    rng = np.random.default_rng(n + stride)
    kind = rng.random(n)
    steps = np.where(kind < 0.2, rng.integers(-(1 << 32), 1 << 32, n), rng.integers(-5, 50, n))
    t32 = (np.cumsum(steps) + (1 << 40)) & 0xFFFFFFFF
    path = tmp_path / "words.dat"
    record_file(path, t32, header=b"% Version 2\n% T0 4294967296\n")
    want = unwrapped(t32)
    assert np.array_equal(dat.read_dat(path)["t"].astype(np.int64), want + WRAP)
    at = np.arange(0, n, stride)
    if at[-1] != n - 1:
        at = np.append(at, n - 1)
    with dat.DatReader(path) as r, open(path, "rb") as f:
        count, packed = r._sample(f.fileno(), stride)
    assert count == n
    assert np.array_equal(np.frombuffer(packed, "<u8").astype(np.int64), want[at])


def test_a_seek_sees_the_records_appended_since_the_last(tmp_path):
    # The pass over the times is kept while the file stays as it was, and made again when
    # it has grown.
    path = tmp_path / "growing.dat"
    t32 = np.arange(0, 50_000, 10, dtype=np.int64)
    record_file(path, t32)
    with dat.DatReader(path) as r:
        r.seek(40_000)
        assert r.read_all()["t"][0] == 40_000
        with open(path, "ab") as f:  # 5,000 more records, their times going on
            more = np.arange(50_000, 100_000, 10, dtype=np.int64)
            f.write(b"".join(struct.pack("<II", int(t), 0) for t in more))
        os.utime(path, ns=(0, 10**18))  # (a coarse clock may leave the time as it was)
        got = r.read_all(start=60_000, stop=70_000)["t"]  # (a stale pass would end it at 50,000)
        assert np.array_equal(got, np.arange(60_000, 70_000, 10))
