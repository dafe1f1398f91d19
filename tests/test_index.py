"""Resume points of RAW files: time ranges, seeks and threads against the mask of a full read."""

import os
import pickle
import subprocess
import sys

import numpy as np
import pytest
from _events import camera

from ombrix.io import index as oindex
from ombrix.io import raw
from ombrix.io.raw import TRIGGER_DTYPE

FORMATS = ["evt2", "evt2.1", "evt3"]
WORD = {"evt2": ("<u4", 28), "evt2.1": ("<u8", 60), "evt3": ("<u2", 12)}


def corrupt_time_highs(data: bytes, fmt: str, rng) -> bytes:
    """A few time-high words of the file set to other values: jumps and falls, which the
    decoder sets aside (glitches) or confirms (time falls)."""
    start = data.index(b"% end\n") + len(b"% end\n")
    dtype, shift = WORD[fmt]
    ws = np.dtype(dtype).itemsize
    words = np.frombuffer(data[start : start + (len(data) - start) // ws * ws], dtype).copy()
    th = np.flatnonzero((words >> shift) == 8)
    for i in rng.choice(th[5:-5], 6, replace=False):
        if fmt == "evt3":
            words[i] = 0x8000 | int(rng.integers(0, 1 << 12))
        else:
            v = 0x80000000 | int(rng.integers(0, 1 << 28))
            words[i] = v if fmt == "evt2" else (np.uint64(v) << np.uint64(32)) | (words[i] & np.uint64(0xFFFFFFFF))
    return data[:start] + words.tobytes() + data[start + words.nbytes :]


@pytest.fixture(scope="module", params=FORMATS)
def recording(request, tmp_path_factory):
    """A camera-like file with vectors, triggers, a wrap (EVT 2.x near 2^34 us, EVT 3.0 every
    16.8 s) and corrupted time-high words, with its full read."""
    fmt = request.param
    rng = np.random.default_rng(7)
    ev = camera.camera_events(40_000, sensor_size=(320, 240), duration_us=40_000_000, seed=3)
    if fmt != "evt3":
        ev["t"] += np.uint64((1 << 34) - 20_000_000)
    trig = np.zeros(60, TRIGGER_DTYPE)
    trig["t"] = np.sort(rng.integers(int(ev["t"][0]), int(ev["t"][-1]), 60))
    trig["id"] = rng.integers(0, 4, 60)
    trig["p"] = rng.integers(0, 2, 60)
    folder = tmp_path_factory.mktemp(fmt.replace(".", ""))
    clean = folder / "clean.raw"
    raw.write_raw(clean, ev, fmt, (320, 240), triggers=trig)
    path = folder / "rec.raw"
    path.write_bytes(corrupt_time_highs(clean.read_bytes(), fmt, rng))
    with raw.RawReader(path) as r:
        full, triggers, counts = r.read_all(), r.triggers, r.counts
    assert counts["wraps"] >= 1 and counts["glitches"] + counts["time_falls"] > 0 and len(triggers)
    return path, full, triggers, counts


def mask(full, start, stop):
    keep = np.ones(len(full), bool)
    if start is not None:
        keep &= full["t"] >= start
    if stop is not None:
        keep &= full["t"] < stop
    return keep


def random_ranges(full, rng, n):
    lo, hi = int(full["t"].min()), int(full["t"].max())
    out = [(None, None), (lo, None), (None, lo + 1), (hi, hi + 1), (hi + 1, None), (0, 0)]
    for _ in range(n):  # about the times of events (some are far off: corrupted time highs)
        a, b = sorted(int(full["t"][i]) + int(j) for i, j in zip(rng.integers(0, len(full), 2), rng.integers(-50, 50, 2)))
        out.append((max(a, 0), max(b, 0)))
    return out


@pytest.mark.parametrize("saved, interval", [(False, 2048), (True, 2048), (False, oindex.DEFAULT_INTERVAL)],
                         ids=["built", "saved", "long intervals"])
def test_ranges_and_seeks_equal_the_mask_of_a_full_read(recording, saved, interval, tmp_path):
    """(With long intervals, the parts of the first and last interval that a range misses are
    stepped through without records.)"""
    path, full, triggers, _ = recording
    idx = oindex.RawIndex.build(path, interval=interval)
    if saved:
        idx.save(tmp_path / "rec.idx")
        idx = tmp_path / "rec.idx"
    rng = np.random.default_rng(1)
    for start, stop in random_ranges(full, rng, 12):
        want = full[mask(full, start, stop)]
        got = raw.read_raw(path, start=start, stop=stop, index=idx)
        assert np.array_equal(got, want), (start, stop)
        ev, trig, counts = oindex.decode_raw(path, start=start, stop=stop, index=idx, threads=3)
        assert np.array_equal(ev, want)
        assert np.array_equal(trig, triggers[mask(triggers, start, stop)])
        loaded = oindex._loaded(idx)
        assert counts == oindex.decode_intervals(os.fspath(path), loaded, *loaded.intervals(start, stop))[2]
        with raw.RawReader(path, index=idx) as r:
            chunks = list(r.chunks(int(rng.integers(1, 5000)), start=start, stop=stop))
            assert all(len(c) == len(chunks[0]) for c in chunks[:-1])
            assert np.array_equal(np.concatenate(chunks) if chunks else want[:0], want)
            if start is not None and stop is not None:
                # (corrupted time-high words give some events far-off times: windows only
                # over the bounded ranges)
                windows = list(r.windows(max(1000, (stop - start) // int(rng.integers(1, 60))), start=start, stop=stop))
                assert np.array_equal(np.concatenate(windows) if windows else want[:0], want)
            if start is not None:
                r.seek(start)
                assert np.array_equal(r.read_all(), full[full["t"] >= start])
            if start is not None or stop is not None:  # (without them: the rest, here none)
                assert np.array_equal(r.read_all(start=start, stop=stop), want)


def test_seeks_without_an_index_build_one_in_memory(recording):
    path, full, _, _ = recording
    before = sorted(os.listdir(path.parent))
    rng = np.random.default_rng(2)
    with raw.RawReader(path) as r:
        for t in rng.integers(int(full["t"].min()), int(full["t"].max()), 4):
            r.seek(int(t))
            got = np.concatenate(list(r.chunks(3000)))
            assert np.array_equal(got, full[full["t"] >= t])
    assert sorted(os.listdir(path.parent)) == before  # nothing written beside the data


def test_every_point_resumes_to_the_full_decode(recording):
    path, full, _, _ = recording
    idx = oindex.RawIndex.build(path, interval=1024)
    rec = idx.points["records"].astype(np.int64)
    assert idx.n_intervals > 20 and rec[-1] == len(full)
    for i in range(idx.n_intervals):  # each interval from its own point
        ev = oindex.decode_intervals(os.fspath(path), idx, i, i + 1)[0]
        assert np.array_equal(ev, full[rec[i] : rec[i + 1]]), i
    for i in np.random.default_rng(3).choice(idx.n_intervals, 5):  # and to the end
        ev = oindex.decode_intervals(os.fspath(path), idx, int(i), idx.n_intervals)[0]
        assert np.array_equal(ev, full[rec[i] :])


@pytest.mark.parametrize("warmup", [0, 6, 4096, 1 << 16])
def test_a_pass_on_several_threads_finds_the_points_of_one(recording, warmup):
    """Ranges cut at points everywhere (every point a range start when there are more threads
    than stretches) and warm-ups from none (every guess wrong: the stretches run again from the
    exact state) to the whole file: the packed points are those of one pass, byte for byte."""
    from ombrix.io import _rawindex

    path, full, _, _ = recording
    with raw.RawReader(path) as r:
        name, data_offset, state, _ = r._start_state
    name = os.fsdecode(name)
    words = os.path.getsize(path) - data_offset
    for interval in (64, 250, 1030, words // 40, words // 7):
        one = _rawindex.scan(name, data_offset, state, interval, 1)
        for threads in (2, 5, 64):
            assert _rawindex.scan(name, data_offset, state, interval, threads, warmup) == one, (interval, threads)
    points = np.frombuffer(one, oindex.POINT_DTYPE)
    assert points["records"][-1] == len(full)


def test_threads_give_the_same_arrays_triggers_and_counts(recording):
    path, full, triggers, counts = recording
    idx = oindex.RawIndex.build(path, interval=1024)
    for threads in range(1, 9):
        ev, trig, got = oindex.decode_raw(path, index=idx, threads=threads)
        assert np.array_equal(ev, full) and np.array_equal(trig, triggers) and got == counts, threads
    assert np.array_equal(raw.read_raw(path, threads=4), full)


@pytest.mark.parametrize("cut", ["header only", "a partial word"])
def test_files_without_whole_intervals(recording, tmp_path, cut):
    path, _, _, _ = recording
    data = path.read_bytes()
    end = data.index(b"% end\n") + len(b"% end\n")
    short = tmp_path / "short.raw"
    short.write_bytes(data[:end] if cut == "header only" else data[: len(data) - 1])
    with raw.RawReader(short) as r:
        full, counts = r.read_all(), r.counts
    for threads in (1, 4):
        ev, _, got = oindex.decode_raw(short, threads=threads)
        assert np.array_equal(ev, full) and got == counts
    t = int(full["t"][len(full) // 2]) if len(full) else 0
    assert np.array_equal(raw.read_raw(short, start=t), full[full["t"] >= t])
    with raw.RawReader(short) as r:
        r.seek(t)
        assert np.array_equal(r.read_all(), full[full["t"] >= t])


def test_index_pickles_saves_and_loads(recording, tmp_path):
    path, _, _, _ = recording
    idx = oindex.RawIndex.build(path)
    assert pickle.loads(pickle.dumps(idx)) == idx
    idx.save(tmp_path / "x.idx")
    assert oindex.RawIndex.load(tmp_path / "x.idx") == idx
    assert os.path.getsize(tmp_path / "x.idx") <= 0.001 * os.path.getsize(path) + 400


def test_a_mismatched_or_damaged_index_is_refused(recording, tmp_path):
    path, full, _, _ = recording
    idx = oindex.RawIndex.build(path, interval=1024)
    other = tmp_path / "other.raw"
    raw.write_raw(other, full[:1000], "evt3", (320, 240))
    with pytest.raises(ValueError, match="does not match"):
        raw.read_raw(other, start=0, index=idx)
    with pytest.raises(ValueError, match="does not match"):
        raw.RawReader(other, index=idx)
    changed = tmp_path / "changed.raw"
    changed.write_bytes(path.read_bytes())
    idx2 = oindex.RawIndex.build(changed, interval=1024)
    data = bytearray(changed.read_bytes())
    data[len(data) // 2] ^= 0xFF
    changed.write_bytes(bytes(data))  # same size, new contents and time
    with pytest.raises(ValueError, match="does not match"):
        raw.read_raw(changed, threads=2, index=idx2)
    saved = tmp_path / "rec.idx"
    idx.save(saved)
    blob = saved.read_bytes()
    for bad in (blob[:-1], blob[:100], blob[:60] + bytes([blob[60] ^ 1]) + blob[61:], b"not an index", b""):
        saved.write_bytes(bad)
        with pytest.raises(ValueError, match="not a usable RAW index"):
            raw.read_raw(path, start=0, index=saved)


@pytest.mark.parametrize("how", ["in place", "renamed onto it"])
def test_a_file_changed_after_a_matching_read_is_refused(recording, tmp_path, monkeypatch, how):
    """A check that matched is remembered by the file's identity and times: a change after it,
    with the modification time set back, is still refused."""
    import time

    monkeypatch.setattr(oindex, "_SETTLED_NS", 0)  # (the file here was written just now)
    path, full, _, _ = recording
    copy = tmp_path / "copy.raw"
    copy.write_bytes(path.read_bytes())
    idx = oindex.RawIndex.build(copy, interval=1024)
    t = int(full["t"][len(full) // 2])
    assert np.array_equal(raw.read_raw(copy, start=t, index=idx), full[full["t"] >= t])
    st = copy.stat()
    data = bytearray(copy.read_bytes())
    data[idx.data_offset + 100] ^= 0xFF  # in the first hashed block
    time.sleep(0.05)  # past the grain of the time stamps
    if how == "in place":
        with open(copy, "r+b") as f:
            f.write(data)
    else:
        other = tmp_path / "other.raw"
        other.write_bytes(bytes(data))
        os.replace(other, copy)
    os.utime(copy, ns=(st.st_atime_ns, st.st_mtime_ns))
    with pytest.raises(ValueError, match="does not match"):
        raw.read_raw(copy, start=t, index=idx)


@pytest.mark.parametrize("kwargs, error", [
    ({"start": 10, "stop": 5}, ValueError),
    ({"start": -1}, ValueError),
    ({"stop": 1.5}, TypeError),
    ({"start": True}, TypeError),
    ({"threads": 0}, ValueError),
    ({"threads": 2.0}, TypeError),
    ({"threads": "2"}, TypeError),
    ({"index": 42}, TypeError),
])
def test_bad_arguments_are_refused(recording, kwargs, error):
    path = recording[0]
    with pytest.raises(error):
        raw.read_raw(path, **kwargs)


def test_bad_seeks_and_ranges_of_a_reader(recording):
    path = recording[0]
    with raw.RawReader(path) as r:
        for bad, error in [(-5, ValueError), (1.5, TypeError), (None, TypeError)]:
            with pytest.raises(error):
                r.seek(bad)
        with pytest.raises(ValueError):
            next(r.chunks(10, start=100, stop=50))
        with pytest.raises(ValueError):
            r.read_all(start=-1)


def test_the_entrance_reads_time_ranges_and_threads(recording, tmp_path):
    import ombrix.io as oio

    path, full, _, _ = recording
    start, stop = int(full["t"][1000]), int(full["t"][30000])
    want = full[mask(full, start, stop)]
    assert np.array_equal(oio.read(path, start=start, stop=stop), want)
    assert np.array_equal(oio.read(path, threads=3), full)
    npy = tmp_path / "x.npy"
    np.save(npy, full)
    assert np.array_equal(oio.read(npy, start=start, stop=stop), want)  # read whole and masked
    with pytest.raises(ValueError, match="threads"):
        oio.read(npy, threads=2)
    with pytest.raises(ValueError):
        oio.read(path, start=3, stop=2)


def test_the_command_writes_an_index_only_where_asked(recording, tmp_path):
    path, full, _, _ = recording
    out = tmp_path / "made.idx"
    result = subprocess.run([sys.executable, "-m", "ombrix.io", "index", str(path), "-o", str(out),
                             "--interval", "4096"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert f"{len(full):,} events" in result.stdout
    idx = oindex.RawIndex.load(out)
    assert idx.interval == 4096 and idx.n_events == len(full)
    bad = subprocess.run([sys.executable, "-m", "ombrix.io", "index", str(tmp_path / "missing.raw")],
                         capture_output=True, text=True, timeout=60)
    assert bad.returncode == 1 and "missing.raw" in bad.stderr


def resealed(blob: bytes, points_of) -> bytes:
    """A saved index with its points changed by `points_of(points)` and its checksum made
    again: a forged file, which the checksum alone does not tell."""
    import hashlib
    import json
    import struct

    body = blob[:-32]
    at = len(oindex._MAGIC) + 4
    (n,) = struct.unpack_from("<I", body, len(oindex._MAGIC))
    meta = json.loads(body[at:at + n])
    points = np.frombuffer(body[at + n:], oindex.POINT_DTYPE).copy()
    points_of(points, meta)
    body = body[:at + n] + points.tobytes()
    return body + hashlib.blake2b(body, digest_size=32).digest()


def _inflate(points, meta):
    points["records"][-1] = 32 * meta["size"] + 1


def _inflate_far(points, meta):
    points["records"][1:] = 2**62


@pytest.mark.parametrize("forge", [_inflate, _inflate_far], ids=["just past 32 a byte", "2^62 events"])
def test_a_saved_index_that_counts_more_events_than_the_file_holds_is_refused(recording, tmp_path, forge):
    path, _, _, _ = recording
    saved = tmp_path / "rec.idx"
    oindex.RawIndex.build(path, interval=4096).save(saved)
    saved.write_bytes(resealed(saved.read_bytes(), forge))
    with pytest.raises(ValueError, match="not a usable RAW index .*more than a file of"):
        raw.read_raw(path, start=0, index=saved)


def test_a_ranged_read_opens_the_file_once_after_detection(tmp_path):
    # Detection reads the first bytes; then the reader opens the file, reads its header, and
    # its index and the range are made through that one descriptor.
    import shutil

    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    path = tmp_path / "ranged.raw"
    ev = np.zeros(300_000, raw.EVENT_DTYPE)
    ev["t"] = np.arange(300_000) * 3
    raw.write_raw(path, ev, "evt3", (640, 480), fsync=False)
    code = f"import ombrix.io as oio; assert len(oio.read({str(path)!r}, start=30_000, stop=600_000)) == 190_000"
    proc = subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat", sys.executable, "-c", code],
                          capture_output=True, text=True, timeout=120)
    if proc.returncode != 0 and "ptrace" in proc.stderr:
        pytest.skip("tracing is not permitted here")
    assert proc.returncode == 0, proc.stderr[-2000:]
    opens = [line for line in proc.stderr.splitlines() if f'"{path}"' in line]
    assert len(opens) == 2, opens
