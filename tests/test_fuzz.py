"""Differential fuzzing: seeded random inputs for every kernel-backed function, compared with the
NumPy formulations of the tests, values and exception types alike.

Each test runs for its share of a time budget: OMBRIX_FUZZ_SECONDS in all (a few seconds by
default; the sanitizer run and tools/fuzz.sh give more), from the seed OMBRIX_FUZZ_SEED (0 by
default). A failure names the seed and case, which replay it.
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
from ombrix.io import streaming  # noqa: E402
from ombrix.io.ethernet import pack_events_udp  # noqa: E402
from ombrix.io.formats import decode_evt2, decode_evt3, events_to_frames, events_to_raster  # noqa: E402
from ombrix.io.pixpack import unpack_frame, unpack_frames  # noqa: E402
from ombrix.io.streaming import EVENT_DTYPE, EventBuffer  # noqa: E402
from test_streaming import StepsBuffer  # noqa: E402

SECONDS = float(os.environ.get("OMBRIX_FUZZ_SECONDS", "6"))
SEED = int(os.environ.get("OMBRIX_FUZZ_SEED", "0"))
TESTS = 7  # test functions and parameters below that share the budget


def cases(name):
    """(case number, generator) pairs for this test's share of the budget; at least 20 cases."""
    deadline = time.monotonic() + SECONDS / TESTS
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
