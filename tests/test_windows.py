"""Time ranges read on one open RAW reader with its index: the events of the mask of a full
read, the reader left with the counts, triggers and position of the sequential steps, from the
file the reader opened; and a fresh read with a matching index."""

import os

import numpy as np
import pytest
from _events import camera

import ombrix.io as oio
from ombrix.io import index as oindex
from ombrix.io import raw
from ombrix.io.raw import TRIGGER_DTYPE


@pytest.fixture(scope="module", params=["evt2", "evt2.1", "evt3"])
def recording(request, tmp_path_factory):
    """A camera-like file with triggers and a partial word at its end, its full read and an
    index of short intervals (a range spans several)."""
    fmt = request.param
    rng = np.random.default_rng(4)
    ev = camera.camera_events(60_000, sensor_size=(320, 240), duration_us=6_000_000, seed=2)
    trig = np.zeros(40, TRIGGER_DTYPE)
    trig["t"] = np.sort(rng.integers(0, 6_000_000, 40))
    trig["id"] = rng.integers(0, 4, 40)
    path = tmp_path_factory.mktemp(fmt.replace(".", "")) / "rec.raw"
    raw.write_raw(path, ev, fmt, (320, 240), triggers=trig, fsync=False)
    with open(path, "ab") as f:
        f.write(b"\x01")  # a partial word
    with raw.RawReader(path) as r:
        full = r.read_all()
    return path, full, oindex.RawIndex.build(path, interval=4096)


def chunked(r, a, b):
    """The events of [a, b) by the steps that chunks() takes (no decode from the index)."""
    return np.concatenate(list(r.chunks(7000, start=a, stop=b)) or [np.empty(0, raw.EVENT_DTYPE)])


def test_ranges_on_one_reader_match_the_sequential_steps(recording):
    path, full, idx = recording
    t = full["t"]
    rng = np.random.default_rng(9)
    ranges = [tuple(sorted(map(int, rng.integers(0, int(t[-1]) + 10, 2)))) for _ in range(6)]
    ranges += [(0, 1), (int(t[-1]), int(t[-1]) + 1), (1_000_000, None), (None, 2_000_000)]
    with raw.RawReader(path) as whole:
        whole.read_all()
        all_triggers = whole.triggers
    triggers = []
    with raw.RawReader(path, index=idx) as ref, raw.RawReader(path, index=idx) as r:
        for a, b in ranges:
            tt = all_triggers["t"]
            triggers.append(all_triggers[(tt >= (a or 0)) & (tt < (b if b is not None else 2**63))])
            want = chunked(ref, a, b)
            got = r.read_all(start=a, stop=b)
            keep = (t >= (a or 0)) & (t < (b if b is not None else 2**63))
            assert np.array_equal(got, full[keep]) and np.array_equal(got, want), (a, b)
            assert r.counts == ref.counts, (a, b)
            # the triggers of the ranges read, in order (those of the other words decoded
            # are not kept)
            assert np.array_equal(r.triggers, ref.triggers), (a, b)
            assert np.array_equal(r.triggers, np.concatenate(triggers)), (a, b)
            assert len(r.read_all()) == len(ref.read_all()) == 0  # it ends at the range's end
        # a seek moves it again
        r.seek(3_000_000)
        assert np.array_equal(r.read_all(), full[t >= 3_000_000])


def test_a_reader_reads_the_file_it_opened(recording, tmp_path):
    """Its index was checked once, against the file it holds open: a file put in its place
    later is not read with it."""
    path, full, _ = recording
    mine = tmp_path / "rec.raw"
    mine.write_bytes(path.read_bytes())
    idx = oindex.RawIndex.build(mine)
    fds = len(os.listdir("/proc/self/fd"))
    with raw.RawReader(mine, index=idx) as r:
        first = r.read_all(start=1_000_000, stop=2_000_000)
        other = tmp_path / "other.raw"
        raw.write_raw(other, full[::3], "evt3" if r.format != "evt3" else "evt2", (320, 240), fsync=False)
        os.replace(other, mine)
        for _ in range(20):
            assert np.array_equal(r.read_all(start=1_000_000, stop=2_000_000), first)
    assert len(os.listdir("/proc/self/fd")) == fds  # (every descriptor it made was closed)
    with pytest.raises(ValueError, match="does not match"):
        oio.read(mine, start=0, stop=10, index=idx)


def test_a_fresh_read_with_an_index(recording, tmp_path):
    path, full, idx = recording
    t = full["t"]
    want = full[(t >= 2_000_000) & (t < 2_500_000)]
    saved = tmp_path / "rec.idx"
    idx.save(saved)
    for index in (idx, saved, str(saved)):
        assert np.array_equal(oio.read(path, start=2_000_000, stop=2_500_000, index=index), want)
    # an index of another file: refused, as before
    other = tmp_path / "other.raw"
    raw.write_raw(other, full[:100], "evt2", (320, 240), fsync=False)
    with pytest.raises(ValueError, match="does not match"):
        oio.read(other, start=0, stop=10, index=idx)
    with pytest.raises(TypeError, match="index"):
        oio.read(path, start=0, stop=10, index=3)
