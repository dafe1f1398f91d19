"""Differential fuzzing: seeded random inputs for every kernel-backed function, compared with the
NumPy formulations of the tests, values and exception types alike; and mutation fuzzing of the
file readers (DAT, CSV, AEDAT 4.0 with mutations that follow its packets, saved RAW indexes)
from files our writers make, which must give events or a clean error whatever the bytes.

Each differential test runs for its share of a time budget: OMBRIX_FUZZ_SECONDS in all (a few
seconds by default; the sanitizer run and tools/fuzz.sh give more), and each mutation test for
a fourteenth of it more; from the seed OMBRIX_FUZZ_SEED (0 by default). A failure names the
seed and case, which replay it.
"""

import os
import struct
import sys
import time
import zlib

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
import _ref_pixpack as ref_pixpack  # noqa: E402
from _ref_formats import (  # noqa: E402
    exact_bins,
    frame_bins,
    ref_decode_evt2,
    ref_decode_evt3,
    ref_events_to_frames,
    ref_events_to_raster,
)
from test_streaming import StepsBuffer  # noqa: E402

from ombrix.io import streaming  # noqa: E402
from ombrix.io.ethernet import pack_events_udp  # noqa: E402
from ombrix.io.formats import decode_evt2, decode_evt3, events_to_frames, events_to_raster  # noqa: E402
from ombrix.io.pixpack import unpack_frame, unpack_frames  # noqa: E402
from ombrix.io.streaming import EVENT_DTYPE, EventBuffer  # noqa: E402

SECONDS = float(os.environ.get("OMBRIX_FUZZ_SECONDS", "6"))
SEED = int(os.environ.get("OMBRIX_FUZZ_SEED", "0"))
TESTS = 7  # the differential test functions and parameters below that share the budget
MUTATION_SHARE = 1 / 14  # of the budget, for each of the five mutation fuzz tests, on top of it


def cases(name, share=1 / TESTS):
    """(case number, generator) pairs for this test's share of the budget; at least 20 cases."""
    deadline = time.monotonic() + SECONDS * share
    i = 0
    while i < 20 or time.monotonic() < deadline:
        yield i, np.random.default_rng([SEED, zlib.crc32(name.encode()), i])
        i += 1


def outcome(fn, *args):
    """What a call gives, as comparable data: the exception type, or the result's image."""
    try:
        r = fn(*args)
    except Exception as e:  # noqa: BLE001 - the type is compared
        return type(e)
    if isinstance(r, np.ndarray):
        return r.dtype, r.shape, r.tobytes()
    return r


def check(name, i, got, expected):
    assert got == expected, f"{name}: case {i} of seed {SEED} differs"


# --- inputs ---------------------------------------------------------------------------------

def words(rng, word_size, kinds):
    """Random words, their type nibbles mostly from `kinds`; now and then a ragged length."""
    n = int(rng.choice([rng.integers(0, 40), rng.integers(0, 3000)]))
    raw = rng.integers(0, 256, n * word_size, dtype=np.uint8)
    if rng.random() < 0.8 and n:
        top = raw[word_size - 1::word_size]
        top[:] = (rng.choice(kinds, len(top)) << 4) | (top & 0x0F)
    data = raw.tobytes()
    if rng.random() < 0.1:
        data += bytes(int(rng.integers(1, word_size)))
    return data


FIELD_TYPES = {
    "t": ["<u8", ">u8", "<i8", "<u4", "<i4", "<u2"],
    "x": ["<u2", ">u2", "<i2", "<i4", "<u4", "<i8", "u1"],
    "y": ["<u2", ">u2", "<i2", "<i4", "<u4", "<i8", "u1"],
    "p": ["u1", "i1", "<u2", "?"],
}


def record_type(rng):
    if rng.random() < 0.4:
        return EVENT_DTYPE
    names = ["t", "x", "y", "p"]
    if rng.random() < 0.3:
        rng.shuffle(names)
    fields = [(n, str(rng.choice(FIELD_TYPES[n]))) for n in names]
    if rng.random() < 0.2:
        fields.insert(int(rng.integers(0, 5)), ("pad", "<f4"))
    return np.dtype(fields, align=bool(rng.random() < 0.3))


def event_array(rng, n=None, dtype=None):
    """Random events of a random record type, as a contiguous array or a view (strided,
    reversed, a column of a 2-D array)."""
    dtype = record_type(rng) if dtype is None else dtype
    n = int(rng.choice([rng.integers(0, 5), rng.integers(0, 400)])) if n is None else n
    step = int(rng.choice([1, 1, 1, 2, 3, -1]))
    base = np.zeros(n * abs(step) + 3, dtype=dtype)
    for name in ("t", "x", "y", "p"):
        info = np.iinfo(dtype[name]) if dtype[name].kind in "iu" else None
        lo, hi = (0, 2) if info is None else (max(info.min, -50), min(info.max, 100))
        if name == "t" and info is not None and rng.random() < 0.5:
            lo, hi = info.min, info.max
        base[name] = rng.integers(lo, hi, len(base), endpoint=True, dtype=np.int64 if hi < 2**63 else np.uint64)
    if step > 0:
        view = base[1:1 + n * step:step]
    else:
        view = base[n:0:-1] if n else base[:0]
    if rng.random() < 0.1 and n % 2 == 0:
        view = view.reshape(2, -1) if n else view
    return view


# --- the functions ---------------------------------------------------------------------------

def test_fuzz_decoders():
    for i, rng in cases("decoders"):
        raw2 = words(rng, 4, [0, 0, 0, 1, 8, 0xA, 0xE])
        check("decode_evt2", i, outcome(decode_evt2, raw2), outcome(ref_decode_evt2, raw2, EVENT_DTYPE))
        raw3 = words(rng, 2, [0, 1, 2, 3, 5, 8, 0xA, 0xA, 0xC])
        check("decode_evt3", i, outcome(decode_evt3, raw3), outcome(ref_decode_evt3, raw3, EVENT_DTYPE))


def exact_rule(t, n):
    return exact_bins(t.ravel(), n).reshape(t.shape)


def test_fuzz_frames_and_raster():
    for i, rng in cases("frames"):
        ev = event_array(rng)
        size = (int(rng.integers(0, 40)), int(rng.integers(0, 40)))
        n_frames = int(rng.choice([1, 2, 3, 7, 0]))
        accumulate = bool(rng.random() < 0.5)
        # integer times are binned exactly on their values, whatever their width
        rule = exact_rule if ev.dtype["t"].kind in "iu" else frame_bins
        expected = ValueError if n_frames < 1 else outcome(ref_events_to_frames, ev, size, n_frames, accumulate, rule)
        check("events_to_frames", i, outcome(events_to_frames, ev, size, n_frames, accumulate), expected)
        n_neurons, bins = int(rng.integers(1, 300)), int(rng.integers(1, 20))
        check("events_to_raster", i, outcome(events_to_raster, ev, n_neurons, bins),
              outcome(ref_events_to_raster, ev, n_neurons, bins, rule))


def test_fuzz_unpackers():
    for i, rng in cases("unpackers"):
        width, height = int(rng.integers(0, 60)), int(rng.integers(0, 30))
        frame = width * height // 4
        n = int(rng.choice([frame, frame * int(rng.integers(1, 6)), rng.integers(0, 2 * frame + 8)]))
        data = ref_pixpack.random_frames(rng, n, activity=float(rng.choice([0.01, 0.2, 0.9])), unused=0.05) \
            if rng.random() < 0.7 else rng.integers(0, 256, n, dtype=np.uint8).tobytes()
        ts = int(rng.choice([0, rng.integers(0, 2**40), -1, 2**64 - 1]))
        check("unpack_frame", i, outcome(unpack_frame, data, width, height, ts),
              outcome(ref_pixpack.unpack_frame, data, width, height, ts))
        interval, start = int(rng.choice([1000, 0, 7, -3])), int(rng.choice([0, 5, 2**31]))
        check("unpack_frames", i, outcome(unpack_frames, data, width, height, interval, start),
              outcome(ref_pixpack.unpack_frames, data, width, height, interval, start))


def pack_steps(events, max_per_packet):
    packets = []
    for k in range(0, len(events), max_per_packet):
        chunk = events[k:k + max_per_packet]
        packets.append(struct.pack("<I", len(chunk)) + chunk.tobytes())
    return packets


def test_fuzz_packing():
    for i, rng in cases("packing"):
        ev = event_array(rng, dtype=EVENT_DTYPE if rng.random() < 0.6 else None)
        m = int(rng.choice([1, 7, 1000, len(ev) or 1, len(ev) + 1, 0, -2]))
        check("pack_events_udp", i, outcome(pack_events_udp, ev, m), outcome(pack_steps, ev, m))


def test_fuzz_event_buffer():
    for i, rng in cases("buffer"):
        capacity = int(rng.choice([0, 1, 3, 16]))
        native, steps = EventBuffer(capacity), StepsBuffer()
        steps._buffer, steps._size, steps._capacity = np.empty(capacity, dtype=EVENT_DTYPE), 0, capacity
        tampered = False
        for _ in range(int(rng.integers(1, 8))):
            ev = event_array(rng, n=int(rng.integers(0, 40)), dtype=EVENT_DTYPE if rng.random() < 0.6 else None)
            if rng.random() < 0.15:  # an attribute set from outside
                attr = str(rng.choice(["_size", "_capacity"]))
                value = int(rng.choice([-3, 0, 5, 2**62, 2**70]))
                setattr(native, attr, value)
                setattr(steps, attr, value)
                tampered = True
            got, expected = outcome(native.append, ev), outcome(steps.append, ev)
            check("EventBuffer.append", i, got, expected)
            assert (native._size, native._capacity) == (steps._size, steps._capacity)
            # records never written (past _size, or skipped by a size set from outside) are undefined
            if not tampered and 0 <= steps._size <= len(steps._buffer):
                assert native._buffer[:native._size].tobytes() == steps._buffer[:steps._size].tobytes()


@pytest.mark.parametrize("dtype", [EVENT_DTYPE, EVENT_DTYPE.newbyteorder(">")])
def test_fuzz_decoders_into_other_record_types(monkeypatch, dtype):
    # the column road of the decoders, for a rebound EVENT_DTYPE
    from ombrix.io import formats

    monkeypatch.setattr(formats, "EVENT_DTYPE", dtype)
    for i, rng in cases("decoders other"):
        raw = words(rng, 2, [0, 1, 2, 0xA, 0xA])
        check("decode_evt3", i, outcome(decode_evt3, raw), outcome(ref_decode_evt3, raw, dtype))
        raw = words(rng, 4, [0, 0, 1])
        check("decode_evt2", i, outcome(decode_evt2, raw), outcome(ref_decode_evt2, raw, dtype))
    assert streaming.EVENT_DTYPE is EVENT_DTYPE


# --- mutation fuzz of the file readers --------------------------------------------------------

INTERESTING = [0, 1, 7, 8, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 2**31 - 1, 2**31, 2**32 - 1]


def pick(rng, seq):
    """One item of `seq`, as it is (rng.choice would make one NumPy type of mixed items)."""
    return seq[int(rng.integers(0, len(seq)))]


def mutated(rng, data: bytes, keep: int = 0) -> bytes:
    """`data` after one to a few random edits past its first `keep` bytes: bits flipped, bytes or
    32-bit words set to edge values, runs inserted, deleted or repeated, the end cut."""
    d = bytearray(data)
    for _ in range(int(rng.integers(1, 5))):
        if len(d) <= keep:
            d += bytes(rng.integers(0, 256, 8, dtype=np.uint8))
        i = int(rng.integers(keep, len(d)))
        op = int(rng.integers(0, 7))
        if op == 0:
            d[i] ^= 1 << int(rng.integers(0, 8))
        elif op == 1:
            d[i] = pick(rng, [0, 0xFF, 0x7F, 0x80, ord(","), ord("\n"), ord("-"), ord("9")])
        elif op == 2:
            d[i:i + 4] = struct.pack("<I", pick(rng, INTERESTING))[:len(d) - i]
        elif op == 3:
            d[i:i] = bytes(rng.integers(0, 256, int(rng.integers(1, 16)), dtype=np.uint8))
        elif op == 4:
            del d[i:i + int(rng.integers(1, 64))]
        elif op == 5:
            j = int(rng.integers(keep, len(d)))
            d[j:j] = d[i:i + int(rng.integers(1, 256))]
        else:
            del d[i:]
    return bytes(d)


def read_every_way(open_reader, rng):
    """Everything a reader gives of a file: a full read, chunks, windows and a range; events, or
    a ValueError or OSError (a damaged file). Returns the event counts (None on an error)."""
    got = []
    for way in ("all", "chunks", "windows", "range"):
        try:
            with open_reader() as r:
                if way == "all":
                    parts = [r.read_all()]
                elif way == "chunks":
                    parts = list(r.chunks(int(rng.integers(1, 500))))
                elif way == "windows":
                    parts = [w for w, _ in zip(r.windows(pick(rng, [1, 997, 10**6, 2**40])), range(2000))]
                else:
                    start = int(rng.integers(0, 2**33))
                    parts = [r.read_all(start=start, stop=start + int(rng.integers(0, 2**33)))]
                    r.seek(int(rng.integers(0, 2**34)))
                    parts.append(r.read_all())
                _ = r.counts, r.triggers
        except (ValueError, OSError):
            got.append(None)
            continue
        for part in parts:
            assert part.dtype == streaming.EVENT_DTYPE and part.ndim == 1
        got.append(sum(len(part) for part in parts))
    return got


@pytest.fixture(scope="module")
def seed_files(tmp_path_factory):
    """Files of each parser, as our writers make them."""
    from ombrix.io import aedat, dat, raw, text
    from ombrix.io.index import RawIndex

    folder = tmp_path_factory.mktemp("seeds")
    rng = np.random.default_rng(SEED)
    n = 600
    ev = np.zeros(n, EVENT_DTYPE)
    ev["t"] = (1 << 32) - 5000 + np.cumsum(rng.integers(0, 40, n))  # a wrap of the 32-bit time inside
    ev["x"] = rng.integers(0, 640, n)
    ev["y"] = rng.integers(0, 480, n)
    ev["p"] = rng.integers(0, 2, n)
    trig = np.zeros(5, raw.TRIGGER_DTYPE)
    trig["t"] = np.sort(rng.choice(ev["t"], 5))
    files = {}
    files["dat"] = folder / "s.dat"
    dat.write_dat(files["dat"], ev, (640, 480))
    files["csv"] = folder / "s.csv"
    text.write_csv(files["csv"], ev)
    for compression in ("none", "lz4"):
        files[f"aedat {compression}"] = folder / f"s-{compression}.aedat4"
        with aedat.AedatWriter(files[f"aedat {compression}"], (640, 480), compression=compression,
                               packet_events=64) as w:
            w.write(ev, trig)
    files["raw"] = folder / "s.raw"
    raw.write_raw(files["raw"], ev, "evt3", (640, 480), triggers=trig)
    files["index"] = folder / "s.idx"
    RawIndex.build(files["raw"], interval=256).save(files["index"])
    return files


@pytest.mark.parametrize("kind", ["dat", "csv"])
def test_fuzz_mutated_dat_and_csv_files(seed_files, tmp_path, kind):
    from ombrix.io import dat, text

    data = seed_files[kind].read_bytes()
    keep = data.index(b"\x0c\x08") + 2 if kind == "dat" else 0
    reader = dat.DatReader if kind == "dat" else text.CsvReader
    path = tmp_path / f"m.{kind}"
    for i, rng in cases(f"mutated {kind}", MUTATION_SHARE):
        # (the DAT header a third of the time, its records otherwise)
        path.write_bytes(mutated(rng, data, 0 if rng.random() < 0.3 else keep))
        counts = read_every_way(lambda: reader(path), rng)
        if kind == "dat" and counts[0] is not None:
            assert counts[0] <= len(data)  # no record gives more than one event


def aedat_packets(data: bytes):
    """The (offset, size) of the packets of an AEDAT 4.0 file: after the version line and the
    size-prefixed IOHeader, 8-byte headers (stream id, size) each followed by its content; the
    walk stops at the first header whose content would pass the end (the data table)."""
    at = len(b"#!AER-DAT4.0\r\n")
    (head,) = struct.unpack_from("<I", data, at)
    at += 4 + head
    out = []
    while at + 8 <= len(data):
        (size,) = struct.unpack_from("<I", data, at + 4)
        if at + 8 + size > len(data):
            break
        out.append((at, size))
        at += 8 + size
    return len(b"#!AER-DAT4.0\r\n"), out


def aedat_mutated(rng, data: bytes) -> bytes:
    """An edit that follows the file's structure: a packet header's size or stream id, the first
    words of a packet's FlatBuffer (size prefix, root offset, identifier, vtable) or its vector
    length, the IOHeader, packets dropped, repeated or swapped, a cut at a packet's edge; or a
    plain byte mutation."""
    header_at, packets = aedat_packets(data)
    if not packets or rng.random() < 0.15:
        return mutated(rng, data)
    d = bytearray(data)
    k = int(rng.integers(0, len(packets)))
    at, size = packets[k]
    op = int(rng.integers(0, 7))
    word = struct.pack("<I", pick(rng, INTERESTING + [size + 1, max(size - 1, 0), size * 2, max(size - 8, 0)]))
    if op == 0:
        d[at + 4:at + 8] = word
    elif op == 1:
        d[at:at + 4] = struct.pack("<i", pick(rng, [0, 1, 2, -1, 99, 2**31 - 1]))
    elif op == 2 and size >= 4:
        j = at + 8 + int(rng.integers(0, min(size, 40) - 3))
        d[j:j + 4] = word
    elif op == 3 and size >= 4:
        # the vector length: a word of the content equal to the packet's element count
        body = np.frombuffer(data[at + 8:at + 8 + size // 4 * 4], "<u4")
        hits = np.flatnonzero((body > 0) & (body <= 64))
        if len(hits):
            j = at + 8 + 4 * int(rng.choice(hits))
            d[j:j + 4] = word
    elif op == 4:
        j = header_at + int(rng.integers(0, packets[0][0] - header_at))
        d[j] = int(rng.integers(0, 256))
    elif op == 5:
        a, b = sorted(int(v) for v in rng.choice(len(packets), 2))
        one = data[packets[a][0]:packets[a][0] + 8 + packets[a][1]]
        two = data[packets[b][0]:packets[b][0] + 8 + packets[b][1]]
        choice = int(rng.integers(0, 3))
        if choice == 0:  # drop a packet
            del d[packets[a][0]:packets[a][0] + 8 + packets[a][1]]
        elif choice == 1:  # repeat one
            d[packets[b][0]:packets[b][0]] = one
        elif a != b:  # swap two
            d = bytearray(data[:packets[a][0]] + two + data[packets[a][0] + len(one):packets[b][0]] + one
                          + data[packets[b][0] + len(two):])
    else:
        del d[max(at + int(rng.integers(-3, 12)), 0):]
    return bytes(d)


@pytest.mark.parametrize("compression", ["none", "lz4"])
def test_fuzz_mutated_aedat_files(seed_files, tmp_path, compression):
    aedat = pytest.importorskip("ombrix.io.aedat")
    data = seed_files[f"aedat {compression}"].read_bytes()
    path = tmp_path / "m.aedat4"
    for i, rng in cases(f"mutated aedat {compression}", MUTATION_SHARE):
        path.write_bytes(aedat_mutated(rng, data))
        read_every_way(lambda: aedat.AedatReader(path), rng)


def test_fuzz_mutated_saved_indexes(seed_files, tmp_path):
    # A saved index is sealed by a checksum that anyone can make again: mutated points and
    # descriptions are sealed anew, so that they reach the checks and the reads behind them.
    import hashlib
    import json

    from ombrix.io import index as oindex
    from ombrix.io import raw

    blob = seed_files["index"].read_bytes()
    body = blob[:-32]
    at = len(oindex._MAGIC) + 4
    (n,) = struct.unpack_from("<I", body, len(oindex._MAGIC))
    meta, points = json.loads(body[at:at + n]), body[at + n:]
    path = tmp_path / "m.idx"
    for i, rng in cases("mutated index", MUTATION_SHARE):
        m, pts = dict(meta), points
        if rng.random() < 0.3:
            key = pick(rng, sorted(m))
            m[key] = pick(rng, [0, 1, -1, 2**63, 2**64, "evt2", None, True, 1.5, m[key], str(m[key])[::-1]])
        if rng.random() < 0.8:
            arr = np.frombuffer(pts, np.uint8).copy()
            rec = oindex.POINT_DTYPE.itemsize
            j = int(rng.integers(0, len(arr) // rec)) * rec + pick(rng, [0, 8, 16, 24, 32, 40, 90])
            value = struct.pack("<Q", pick(rng, INTERESTING + [2**63, 2**64 - 1]))
            arr[j:j + 8] = np.frombuffer(value, np.uint8)[:len(arr[j:j + 8])]
            pts = mutated(rng, arr.tobytes()) if rng.random() < 0.3 else arr.tobytes()
        text = json.dumps(m, sort_keys=True).encode()
        sealed = oindex._MAGIC + struct.pack("<I", len(text)) + text + pts
        path.write_bytes(sealed + hashlib.blake2b(sealed, digest_size=32).digest())
        for threads in (1, 3):
            try:
                got = raw.read_raw(seed_files["raw"], start=int(rng.integers(0, 2**33)), index=path, threads=threads)
                assert got.dtype == EVENT_DTYPE
            except (ValueError, OSError):
                pass
        try:
            with raw.RawReader(seed_files["raw"], index=path) as r:
                r.seek(int(rng.integers(0, 2**33)))
                r.read_all()
        except (ValueError, OSError):
            pass
