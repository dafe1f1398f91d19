"""Event Stream 2.x: differential against event_stream both ways (its Encoder's files read
here, our files read by its Decoder and IndexedDecoder, byte for byte equal to its Encoder's),
ATIS streams, generic events, seeks through the keyframes, the writer's checks and hostile
files."""

import os
import threading

import numpy as np
import pytest
from _events import camera as _camera

import ombrix.io as oio
from ombrix.io.files.es import _es, read_generic
from ombrix.io.streaming import EVENT_DTYPE

try:
    import event_stream
except ImportError:  # (the sanitizer's environment): the tests of our own files still run
    event_stream = None
needs_peer = pytest.mark.skipif(event_stream is None, reason="needs the event_stream package")


SIZE = (640, 480)


def random_events(n, seed, size=SIZE, gaps=(0, 300)):
    """Sorted events with gaps drawn from `gaps`, many equal times, and the sensor's edges."""
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, EVENT_DTYPE)
    steps = rng.integers(*gaps, n)
    steps[rng.random(n) < 0.3] = 0
    ev["t"] = np.cumsum(steps)
    ev["x"] = rng.integers(0, size[0], n)
    ev["y"] = rng.integers(0, size[1], n)
    ev["x"][::7] = size[0] - 1
    ev["y"][::11] = size[1] - 1
    ev["x"][::13] = 0
    ev["p"] = rng.integers(0, 2, n)
    return ev


EVENT_SETS = {
    "random": lambda: random_events(20_000, 1),
    "large gaps": lambda: random_events(3_000, 2, gaps=(0, 5_000_000)),  # runs of overflow bytes
    "deltas at 126/127": lambda: fixed_gaps([0, 126, 127, 128, 253, 254, 255, 127 * 1000, 1]),
    "camera": lambda: _camera.camera_events(50_000, SIZE, duration_us=2_000_000),
    "widest sensor": lambda: random_events(5_000, 3, size=(65535, 65535)),
}


def fixed_gaps(gaps):
    ev = np.zeros(len(gaps), EVENT_DTYPE)
    ev["t"] = np.cumsum(gaps)
    ev["x"] = np.arange(len(gaps))
    ev["p"] = np.arange(len(gaps)) % 2
    return ev


def as_peer(ev, dtype=None):
    out = np.zeros(len(ev), dtype or event_stream.dvs_dtype)
    for f in ("t", "x", "y"):
        out[f] = ev[f]
    out["on"] = ev["p"].astype(bool)
    return out


def peer_read(path):
    parts = list(event_stream.Decoder(str(path)))
    return np.concatenate(parts) if parts else np.zeros(0, event_stream.dvs_dtype)


def same(ours, theirs):
    return (len(ours) == len(theirs) and np.array_equal(ours["t"], theirs["t"].astype(np.uint64))
            and np.array_equal(ours["x"], theirs["x"]) and np.array_equal(ours["y"], theirs["y"])
            and np.array_equal(ours["p"], theirs["p"].astype(np.uint8)))


def peer_write(path, records, kind="dvs", size=SIZE):
    with event_stream.Encoder(str(path), kind, *size) as enc:
        enc.write(records)


def header(kind=1, size=(10, 10), version=(2, 0, 0)):
    return b"Event Stream" + bytes([*version, kind]) + size[0].to_bytes(2, "little") + size[1].to_bytes(2, "little")


def dvs(delta, x, y, on=1):
    return bytes([(delta << 1) | on]) + x.to_bytes(2, "little") + y.to_bytes(2, "little")


# --- both ways against event_stream --------------------------------------------------------------


@needs_peer
@pytest.mark.parametrize("name", EVENT_SETS)
def test_both_ways_against_event_stream(tmp_path, name):
    ev = EVENT_SETS[name]()
    size = (65535, 65535) if name == "widest sensor" else SIZE
    theirs, ours = tmp_path / "theirs.es", tmp_path / "ours.es"
    peer_write(theirs, as_peer(ev), size=size)
    got = oio.read(theirs)
    assert got.dtype == EVENT_DTYPE and np.array_equal(got, ev)
    with oio.open(theirs) as r:
        assert r.sensor_size == size and r.format == "es"
    assert np.array_equal(_es.read_es(theirs), ev)
    _es.write_es(ours, ev, size)
    assert ours.read_bytes() == theirs.read_bytes()  # the same encoding, byte for byte
    assert same(ev, peer_read(ours))


@needs_peer
def test_our_files_through_the_indexed_decoder(tmp_path):
    ev = random_events(30_000, 4, gaps=(0, 2000))
    path = tmp_path / "o.es"
    oio.write(path, ev, sensor_size=SIZE)
    dec = event_stream.IndexedDecoder(str(path), 5000)
    whole = np.concatenate([dec.chunk(i) for i in range(dec.keyframes())])
    assert same(ev, whole)


@needs_peer
def test_atis_streams_against_event_stream(tmp_path):
    rng = np.random.default_rng(5)
    n = 20_000
    rec = np.zeros(n, event_stream.atis_dtype)
    rec["t"] = np.cumsum(rng.integers(0, 400, n) * (rng.random(n) < 0.7))
    rec["x"] = rng.integers(0, 304, n)
    rec["y"] = rng.integers(0, 240, n)
    rec["exposure"] = rng.random(n) < 0.4
    rec["polarity"] = rng.integers(0, 2, n)
    path = tmp_path / "atis.es"
    peer_write(path, rec, "atis", (304, 240))
    theirs = np.concatenate(list(event_stream.Decoder(str(path))))
    for stream, exposure in ((None, False), ("change", False), ("exposure", True)):
        with oio.open(path, stream=stream) as r:
            got = r.read_all()
            keep = theirs[theirs["exposure"] == exposure]
            assert np.array_equal(got["t"], keep["t"]) and np.array_equal(got["x"], keep["x"])
            assert np.array_equal(got["y"], keep["y"]) and np.array_equal(got["p"], keep["polarity"])
            skipped = r.counts["skipped_change" if exposure else "skipped_exposure"]
            assert skipped == n - len(keep)
            assert r.header["type"] == "atis" and r.header["stream"] == ("exposure" if exposure else "change")


@needs_peer
def test_generic_events_against_event_stream(tmp_path):
    rng = np.random.default_rng(6)
    n = 2_000
    rec = np.zeros(n, event_stream.generic_dtype)
    rec["t"] = np.cumsum(rng.integers(0, 600, n))
    # (event_stream's Encoder writes an empty payload without its size byte, and a payload only
    # up to its first zero byte, after the whole one's size: neither here)
    rec["bytes"] = [rng.integers(1, 256, int(k), dtype=np.uint8).tobytes() for k in rng.integers(1, 300, n)]
    path = tmp_path / "g.es"
    peer_write(path, rec, "generic", (0, 0))
    t, offsets, data = read_generic(path)
    assert t.dtype == np.uint64 and np.array_equal(t, rec["t"])
    assert [data[a:b] for a, b in zip(offsets[:-1], offsets[1:])] == list(rec["bytes"])
    with pytest.raises(ValueError, match=r"generic events \(type 0\) .*read_generic\(\) gives"):
        oio.open(path)
    oio.write(tmp_path / "d.es", random_events(5, 0))
    with pytest.raises(ValueError, match="holds dvs events, not generic ones"):
        read_generic(tmp_path / "d.es")


def test_reset_bytes_change_no_time(tmp_path):
    """As event_stream reads them: a reset (0xFE) between an overflow and an event."""
    body = dvs(5, 1, 1) + b"\xfe" + dvs(2, 2, 2) + b"\xff\xfe\xff" + dvs(0, 3, 3)
    path = tmp_path / "r.es"
    path.write_bytes(header() + body)
    with oio.open(path) as r:
        assert r.read_all()["t"].tolist() == [5, 7, 261]
        assert r.counts == {"overflows": 2, "resets": 2, "outside": 0, "partial_event": 0}
    if event_stream is not None:
        assert peer_read(path)["t"].tolist() == [5, 7, 261]


# --- seeks and ranges through the keyframes -------------------------------------------------------


@pytest.fixture(scope="module")
def long_file(tmp_path_factory):
    ev = random_events(200_000, 7, gaps=(0, 600))  # ~1 MB: keyframes every 64 KiB
    ev["t"][150_000:] += 10_000_000  # a long gap of overflow bytes across keyframes
    path = tmp_path_factory.mktemp("es") / "long.es"
    oio.write(path, ev, sensor_size=SIZE)
    return path, ev


def test_seeks_and_ranges_match_a_filter(long_file):
    path, ev = long_file
    t = ev["t"]
    rng = np.random.default_rng(8)
    points = [0, 1, int(t[-1]), int(t[-1]) + 1, int(t[150_000]), int(t[150_000]) - 1,
              *map(int, rng.integers(0, int(t[-1]), 12))]
    with oio.open(path) as r:
        frames = r.keyframes()
        assert len(frames) > 10 and frames[0] == (20, 0)
        assert all(a[0] < b[0] and a[1] <= b[1] for a, b in zip(frames, frames[1:]))
        for start in points:
            r.seek(start)
            assert np.array_equal(r.read_all(), ev[t >= start])
        for start, stop in map(sorted, zip(points, points[3:] + points[:3])):
            assert np.array_equal(r.read_all(start=start, stop=stop), ev[(t >= start) & (t < stop)])
        lo, hi = points[6] - 5000, points[6]
        chunks = list(r.chunks(999, start=lo, stop=hi))
        want = ev[(t >= lo) & (t < hi)]
        assert np.array_equal(np.concatenate(chunks) if chunks else ev[:0], want)
        assert r.keyframes() == frames  # made once


# --- the writer -----------------------------------------------------------------------------------


def test_the_writer_takes_its_sizes_from_the_events_without_sensor_size(tmp_path):
    ev = random_events(1000, 9, size=(300, 200))
    path = tmp_path / "o.es"
    with oio.open(path, "w") as w:
        w.write(ev[:400])
        w.write(ev[400:])
    with oio.open(path) as r:
        assert r.sensor_size == (int(ev["x"].max()) + 1, int(ev["y"].max()) + 1)
        assert np.array_equal(r.read_all(), ev)
    oio.write(path, ev[:0])
    with oio.open(path) as r:
        assert r.sensor_size is None and len(r.read_all()) == 0
    # Into a FIFO: the file is spooled, its header completed, then sent.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    box = []
    thread = threading.Thread(target=lambda: box.append(fifo.read_bytes()), daemon=True)
    thread.start()
    oio.write(fifo, ev, format="es")
    thread.join(60)
    path.write_bytes(box[0])
    with oio.open(path) as r:
        assert r.sensor_size == (int(ev["x"].max()) + 1, int(ev["y"].max()) + 1)
        assert np.array_equal(r.read_all(), ev)


@pytest.mark.parametrize("times,first,message", [
    ([5, 4], None, r"^t of event 1 is 4, less than the time 5 before it"),
    ([2**37], None, r"^t of event 0 is 137438953472, 2\^37 us or more after the time 0 before it"),
    ([10, 10 + 2**37], None, r"^t of event 1 is 137438953482, 2\^37 us or more"),
    ([3], [9], r"^t of event 0 is 3, less than the time 9 before it"),  # across batches
])
def test_the_writer_refuses_times_it_cannot_code(tmp_path, times, first, message):
    path = tmp_path / "o.es"
    with oio.open(path, "w", sensor_size=SIZE) as w:
        if first:
            w.write(fixed_gaps(first))
        with pytest.raises(ValueError, match=message):
            w.write(fixed_gaps(np.diff(times, prepend=0)))
        w.write(fixed_gaps([100]))  # the refused batch wrote nothing
    assert len(oio.read(path)) == 1 + bool(first)


def test_a_long_gap_is_written_in_blocks(tmp_path):
    ev = fixed_gaps([3, 2**31, 1])  # 16.9 M overflow bytes: more than a block of the sink
    path = tmp_path / "o.es"
    oio.write(path, ev, sensor_size=SIZE)
    assert path.stat().st_size == 20 + 3 * 5 + 2**31 // 127
    assert np.array_equal(oio.read(path), ev)


# --- bad and hostile files -------------------------------------------------------------------------


@pytest.mark.parametrize("data,message", [
    (b"Event Stream\x02\x00", r"the Event Stream file ends inside its header"),
    (header()[:18], r"the Event Stream file ends inside its header"),
    (header(version=(1, 0, 0)), r"Event Stream version 1\.0\.0 is not read \(version 2\.x is\)"),
    (header(version=(3, 1, 0)), r"Event Stream version 3\.1\.0 is not read"),
    (header(kind=4), r"Event Stream color events \(type 4\) are not read; the event_stream package reads them"),
    (header(kind=3), r"Event Stream display events \(type 3\) are not read"),
    (header(kind=9), r"the Event Stream type byte is 9, not one of 0 to 4"),
])
def test_headers_that_are_refused(tmp_path, data, message):
    path = tmp_path / "bad.es"
    path.write_bytes(data)
    with pytest.raises(ValueError, match=rf"^'{path}': {message}"):
        oio.open(path, format="es")


def test_a_stream_the_file_has_not(tmp_path):
    path = tmp_path / "o.es"
    oio.write(path, random_events(10, 0), sensor_size=SIZE)
    with pytest.raises(ValueError, match="stream='exposure' needs an ATIS file"):
        oio.open(path, stream="exposure")
    with pytest.raises(ValueError, match="stream must be 'change', 'exposure' or None, got 'td'"):
        oio.open(path, stream="td")


def test_cut_and_outside_events_are_counted(tmp_path):
    body = dvs(1, 1, 1) + dvs(1, 10, 1) + dvs(1, 1, 10) + b"\xff" + dvs(3, 9, 9) + dvs(1, 2, 2)[:3]
    path = tmp_path / "c.es"
    path.write_bytes(header() + body)
    with oio.open(path) as r:
        got = r.read_all()
        assert got["t"].tolist() == [1, 133] and got["x"].tolist() == [1, 9]
        assert r.counts == {"overflows": 1, "resets": 0, "outside": 2, "partial_event": 1}


@pytest.mark.parametrize("seed", range(6))
def test_damaged_files_read_without_a_crash(tmp_path, seed):
    """Truncated and flipped files give events inside the sensor, in time order, or nothing."""
    rng = np.random.default_rng(seed)
    path = tmp_path / "o.es"
    oio.write(path, random_events(3000, seed, size=(64, 48)), sensor_size=(64, 48))
    data = bytearray(path.read_bytes())
    data = data[: int(rng.integers(20, len(data)))]
    for i in rng.integers(20, len(data), 40):
        data[i] ^= 1 << int(rng.integers(0, 8))
    path.write_bytes(bytes(data))
    with oio.open(path) as r:
        got = r.read_all()
        r.seek(int(rng.integers(0, 1000)))
        r.read_all()
    assert np.all(got["x"] < 64) and np.all(got["y"] < 48) and np.all(np.diff(got["t"].astype(np.int64)) >= 0)
    (tmp_path / "a.es").write_bytes(header(kind=2, size=(64, 48)) + rng.bytes(5000))
    for stream in ("change", "exposure"):
        with oio.open(tmp_path / "a.es", stream=stream) as r:
            assert np.all(r.read_all()["x"] < 64)
            r.seek(int(rng.integers(0, 5000)))
            list(r.windows(100))
    (tmp_path / "g.es").write_bytes(b"Event Stream\x02\x00\x00\x00" + rng.bytes(3000))
    t, offsets, data = read_generic(tmp_path / "g.es")
    assert len(offsets) == len(t) + 1 and offsets[-1] == len(data)
