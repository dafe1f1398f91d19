"""Time access of the DAT, HDF5, NumPy, record and CSV readers: seek(t) and the start/stop of
read_all, chunks and windows against the mask of a full read."""

import os

import numpy as np
import pytest
from _events import camera

import ombrix.io as oio
from ombrix.io.streaming import EVENT_DTYPE

FORMATS = {"dat": ".dat", "hdf5": ".h5", "npy": ".npy", "records": ".bin", "csv": ".csv"}
WRAP = 1 << 32
BURSTS = 12
BURST_EVENTS = 3000
GAP = 750_000_000  # between the bursts' starts: below half the 32-bit range, as DAT needs


def wrapping_stream(seed=7):
    """Bursts of camera-like events 750 s apart, from 2^32 + 5*10^8 us on: a DAT file counts
    its times from T0 = 2^32, and its 32-bit times wrap twice."""
    parts = []
    for k in range(BURSTS):
        part = camera.camera_events(BURST_EVENTS, sensor_size=(640, 480), duration_us=300_000, seed=seed + k)
        part["t"] += np.uint64(WRAP + 500_000_000 + k * GAP)
        parts.append(part)
    return np.concatenate(parts)


@pytest.fixture(scope="module")
def stream():
    return wrapping_stream()


@pytest.fixture(scope="module", params=list(FORMATS))
def recording(request, tmp_path_factory, stream):
    fmt = request.param
    if fmt not in oio.FILE_FORMATS:
        pytest.skip(f"this build reads no {fmt} files")
    path = tmp_path_factory.mktemp("seek") / ("events" + FORMATS[fmt])
    # (HDF5 in small chunks: a bisection probes several before it reads its last one whole)
    options = {"chunk_size": 1000} if fmt == "hdf5" else {}
    oio.write(path, stream, format=fmt, sensor_size=(640, 480), **options)
    full = oio.read(path, format=fmt)
    assert np.array_equal(full, stream)
    return fmt, path, full


def mask(full, start, stop):
    keep = np.ones(len(full), bool)
    if start is not None:
        keep &= full["t"] >= start
    if stop is not None:
        keep &= full["t"] < stop
    return full[keep]


def windows_of(events, dt):
    """The windows a reader gives of sorted `events`: from the first event's window to the
    last's, empty ones included."""
    if not len(events):
        return []
    k = events["t"] // np.uint64(dt)
    return [events[k == w] for w in range(int(k[0]), int(k[-1]) + 1)]


def same(got, want):
    assert got.dtype == EVENT_DTYPE
    assert np.array_equal(got, want)


def ranges(full, rng, n=14):
    """(start, stop) pairs: random ones at and beside event times, inside one burst and across
    the wraps, open ends, empty ranges, before the first and after the last event."""
    t = full["t"].astype(np.int64)
    first, last = int(t[0]), int(t[-1])
    out = [(None, None), (None, first), (0, first + 1), (last, None), (last + 1, None), (first, first),
           (WRAP * 2, WRAP * 2 + 100_000), (None, WRAP * 3), (WRAP * 3 - 5, WRAP * 3 + GAP)]
    for _ in range(n):
        a, b = sorted(int(v) + int(d) for v, d in zip(rng.choice(t, 2), rng.integers(-1, 2, 2)))
        out.append((max(a, 0), b))
    for _ in range(4):  # a short range inside a burst
        a = int(rng.choice(t))
        out.append((a, a + int(rng.integers(1, 20_000))))
    out += [(None, int(rng.choice(t))), (int(rng.choice(t)), None)]
    return out


def test_ranges_equal_the_mask_of_a_full_read(recording):
    fmt, path, full = recording
    rng = np.random.default_rng(11)
    for start, stop in ranges(full, rng):
        want = mask(full, start, stop)
        same(oio.read(path, format=fmt, start=start, stop=stop), want)
        if start is None and stop is None:
            continue  # no range: a reader goes on where it stood
        with oio.open(path, format=fmt) as r:
            next(iter(r.chunks(100)))  # a range moves the reader wherever it stood
            same(r.read_all(start=start, stop=stop), want)
            same(r.read_all(), want[:0])  # the stop holds until the next seek
            n = int(rng.integers(1, 700))
            parts = list(r.chunks(n, start=start, stop=stop))
            assert all(len(p) == n for p in parts[:-1])
            same(np.concatenate(parts) if parts else want[:0], want)
            if len(want):
                dt = max(1000, int(want["t"][-1] - want["t"][0]) // 40)
                got = list(r.windows(dt, start=start, stop=stop))
                expected = windows_of(want, dt)
                assert len(got) == len(expected)
                for g, e in zip(got, expected):
                    same(g, e)


def test_seeks_forwards_and_backwards(recording):
    fmt, path, full = recording
    rng = np.random.default_rng(5)
    t = full["t"]
    points = [int(v) for v in rng.choice(t, 6)] + [0, int(t[0]), int(t[-1]), int(t[-1]) + 1, WRAP * 2 + 1]
    with oio.open(path, format=fmt) as r:
        same(r.read_all(start=int(t[100]), stop=int(t[200])), mask(full, int(t[100]), int(t[200])))
        for at in points:  # in this order: forwards, backwards, to the ends, beyond
            r.seek(at)  # clears the stop of the range before
            want = full[t >= at]
            head = next(iter(r.chunks(50)), want[:0])
            same(head, want[:50])
            same(r.read_all(), want[50:])
        r.seek(int(t[-1]))
        r.seek(int(t[5000]))
        same(np.concatenate(list(r.chunks(1234))), full[t >= t[5000]])
    if fmt == "dat":  # the file crosses two wraps of its 32-bit times, counted from T0
        with oio.open(path) as r:
            assert r.header["T0"].strip() == str(WRAP)
            r.read_all()
            assert r.counts["wraps"] == 2


def test_out_of_order_times_after_a_seek_are_dropped(tmp_path):
    # A seek drops the later events before its time, as RawReader's does; a CSV file (read
    # from its start and masked) keeps exactly those of a full read with t >= t0.
    ev = wrapping_stream()[:4000]
    ev["t"] -= ev["t"][0]
    ev[3000:3010]["t"] = 5
    for fmt in ("csv", "hdf5", "npy", "records"):
        if fmt not in oio.FILE_FORMATS:
            continue
        path = tmp_path / ("late" + FORMATS[fmt])
        oio.write(path, ev, format=fmt)
        with oio.open(path, format=fmt) as r:
            r.seek(int(ev["t"][1000]))
            same(r.read_all(), ev[ev["t"] >= ev["t"][1000]])
            if fmt == "csv":  # exact for any order: the whole file is masked
                for start, stop in [(None, 6), (5, 6), (4, int(ev["t"][2000]))]:
                    same(r.read_all(start=start, stop=stop), mask(ev, start, stop))


BAD = [
    ("read_all", {"start": 5, "stop": 4}, ValueError, "start must be <= stop, got start=5, stop=4"),
    ("read_all", {"start": -1}, ValueError, "start must be >= 0, got -1"),
    ("chunks", {"stop": 1.5}, TypeError, "stop must be an int time in microseconds or None, got float"),
    ("windows", {"start": True}, TypeError, "start must be an int time in microseconds or None, got bool"),
    ("seek", -1, ValueError, "t must be >= 0, got -1"),
    ("seek", 2.0, TypeError, "t must be an int time in microseconds, got float"),
    ("seek", True, TypeError, "t must be an int time in microseconds, got bool"),
]


@pytest.mark.parametrize("method, args, kind, message", BAD)
def test_bad_arguments(recording, method, args, kind, message):
    fmt, path, full = recording
    with oio.open(path, format=fmt) as r:
        call = getattr(r, method)
        with pytest.raises(kind) as info:
            if method == "seek":
                call(args)
            elif method == "read_all":
                call(**args)
            else:
                call(1000, **args)
        assert str(info.value) == message
        same(r.read_all(), full)  # nothing moved


@pytest.mark.parametrize("fmt", ["dat", "csv"])
def test_a_pipe_cannot_seek(tmp_path, fmt):
    from ombrix.io import dat, text

    path = tmp_path / ("short" + FORMATS[fmt])
    oio.write(path, wrapping_stream()[:100], format=fmt)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    pid = os.fork()
    if pid == 0:
        try:
            with open(fifo, "wb") as f:
                f.write(path.read_bytes())
        finally:
            os._exit(0)
    try:
        cls = dat.DatReader if fmt == "dat" else text.CsvReader
        with cls(fifo) as r:
            with pytest.raises(ValueError, match="seeking needs a regular file"):
                r.seek(10)
            assert len(r.read_all()) == 100
    finally:
        os.waitpid(pid, 0)
