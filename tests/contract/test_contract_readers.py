"""What every format's reader does alike, whatever the file: the formats come from the table of
formats, and each row of a table below is a fault that one of them had."""

import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io._entrance import RAW_FORMATS, REGISTRY
from ombrix.io.streaming import EVENT_DTYPE

FORMATS = [row.name for row in REGISTRY]
EXTENSION = {"evt2": ".raw", "evt2.1": ".raw", "evt3": ".raw", "dat": ".dat", "aedat4": ".aedat4", "hdf5": ".h5",
             "csv": ".csv", "npy": ".npy", "records": ".bin"}


def events(times):
    ev = np.zeros(len(times), EVENT_DTYPE)
    ev["t"] = times
    ev["x"] = np.arange(len(times)) % 600
    ev["y"] = np.arange(len(times)) % 400
    ev["p"] = np.arange(len(times)) % 2
    return ev


def written(tmp_path, fmt, ev):
    """`ev` written as a file of `fmt` (skips a format this build lacks)."""
    if fmt not in oio.FILE_FORMATS:
        pytest.skip(f"this build has no {fmt} files")
    path = tmp_path / ("events" + EXTENSION.get(fmt, ""))
    oio.write(path, ev, format=fmt, sensor_size=(640, 480))
    return path


def top_of(fmt, tmp_path):
    """The last time the format holds: 2^64-1, or 2^63-1 where its times are signed."""
    try:
        return written(tmp_path, fmt, events([2**64 - 1])) and 2**64 - 1
    except ValueError:
        return 2**63 - 1


# Known faults of one format, left to its reader's owners: the row runs and may pass.
KNOWN: dict[str, str] = {}


# Formats whose files cannot hold the last times of the range.
UNREACHABLE = {
    "es": "an Event Stream file's times are sums of deltas from 0, at most 127 us a byte: the top "
          "of the range would take 2^57 bytes",
}


@pytest.fixture(params=FORMATS)
def top_file(request, tmp_path):
    """Four events at the last four times of the format's range, one microsecond apart."""
    fmt = request.param
    if fmt in UNREACHABLE:
        pytest.skip(UNREACHABLE[fmt])
    if fmt in KNOWN:
        request.applymarker(pytest.mark.xfail(reason=KNOWN[fmt], strict=False))
    probe = tmp_path / "probe"
    probe.mkdir()
    top = top_of(fmt, probe)
    ev = events(np.arange(top - 3, top + 1, dtype=np.uint64))
    return fmt, written(tmp_path, fmt, ev), ev, top


# (start, stop) relative to the last time of the range: the events kept, by index.
TOP_RANGES = [
    ((None, None), [0, 1, 2, 3]),
    ((-2, None), [1, 2, 3]),       # no stop: the event at the last time is kept
    ((0, None), [3]),
    ((-3, 0), [0, 1, 2]),          # a stop at the last time leaves it out
    ((-3, 1), [0, 1, 2, 3]),       # a stop past every time keeps it
    ((1, None), []),               # a start past every time keeps nothing
    ((-1, -1), []),
]


@pytest.mark.parametrize("bounds, kept", TOP_RANGES, ids=[str(b) for b, _ in TOP_RANGES])
def test_ranges_at_the_top_of_the_time_range(top_file, bounds, kept):
    fmt, path, ev, top = top_file
    start, stop = (None if b is None else top + b for b in bounds)
    with oio.open(path, format=fmt) as r:
        got = r.read_all(start=start, stop=stop)
        assert np.array_equal(got, ev[kept])
        r.seek(start or 0)
        assert np.array_equal(r.read_all(), ev[ev["t"] >= (start or 0)])
    assert np.array_equal(oio.read(path, format=fmt, start=start, stop=stop), ev[kept])
    if fmt in RAW_FORMATS:  # a RAW file's intervals decoded on threads
        assert np.array_equal(oio.read(path, format=fmt, start=start, stop=stop, threads=2), ev[kept])


def test_windows_end_at_the_top_of_the_time_range(top_file):
    fmt, path, ev, _ = top_file
    with oio.open(path, format=fmt) as r:
        got = []
        for w in r.windows(1):
            got.append(w)
            assert len(got) <= 4, "windows(1) goes on past the last event"
    assert [list(w["t"]) for w in got] == [[t] for t in ev["t"]]


@pytest.mark.parametrize("fmt", FORMATS)
def test_readinto_gives_each_event_once_and_nothing_after_the_end(tmp_path, fmt):
    ev = events(np.arange(5, dtype=np.uint64) * 10)
    path = written(tmp_path, fmt, ev)
    # arrays of one place (its record is decoded aside), of the events but one, of all, and more
    for size in (1, 4, 5, 6, 9):
        with oio.open(path, format=fmt) as r:
            readinto = getattr(r._inner, "readinto", None)
            if readinto is None:
                pytest.skip(f"the {fmt} reader has no readinto()")
            got, into = [], np.zeros(size, EVENT_DTYPE)
            while n := readinto(into):
                got.append(into[:n].copy())
                assert len(got) <= 5
            assert np.array_equal(np.concatenate(got), ev), size
            for again in (1, 1, 3):
                assert readinto(np.zeros(again, EVENT_DTYPE)) == 0
