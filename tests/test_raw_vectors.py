"""ombrix.io.raw on camera-like streams: EVT 3.0 vector words (VECT_12, VECT_8) and EVT 2.1
masks, where a camera's rows of neighbouring pixels put most events.

The native decoder is checked against the reference formulation of _ref_raw on seeded
camera-like streams (bench/_camera.py, written by our encoder and by the reference encoder,
with vector and base words mixed in), decoded in random pieces cut at word boundaries, and
on every vector mask value at base columns near the right edge of the sensor and of the
11-bit field."""

import signal

import numpy as np
import pytest
from _events import camera
from _ref_raw import encode_evt2, encode_evt3, encode_evt21, raw_header, ref_decode, words21_bytes

from ombrix.io import raw
from ombrix.io.streaming import EVENT_DTYPE

WORD = {"evt2": 4, "evt2.1": 8, "evt3": 2}


def decode_in_pieces(fmt, data, rng, halves=False):
    """Decodes `data` with one EvtDecoder fed in random pieces cut at word boundaries."""
    size = WORD[fmt]
    nwords = len(data) // size
    cuts = np.unique(rng.integers(0, nwords + 1, size=max(1, nwords // 50))) * size
    d = raw.EvtDecoder(fmt, evt21_halves=halves)
    view = memoryview(data)
    got = [d.decode(view[a:b]) for a, b in zip([0, *cuts], [*cuts, len(data)])]
    return np.concatenate(got), d


def vector_rich_noise(rng, n):
    """EVT 3.0 words mostly of the vector kinds (y, base, VECT_12, VECT_8), with time words,
    single events and a few others between them: runs of vector words without a base, vector
    words before any y or base, a base x near the field's top."""
    kinds = np.array([0x0, 0x2, 0x3, 0x4, 0x5, 0x6, 0x8, 0xA, 0xE, 0x7, 0x1])
    prob = np.array([10, 6, 10, 25, 20, 8, 2, 1, 0.5, 0.5, 0.5])
    k = rng.choice(kinds, size=n, p=prob / prob.sum())
    v = rng.integers(0, 1 << 12, size=n)
    th = np.flatnonzero(k == 0x8)
    v[th] = np.minimum(np.arange(len(th)) // 4, 0xFFF)  # rising time highs
    return ((k << 12) | v).astype("<u2").tobytes()


@pytest.mark.parametrize("seed", range(3))
def test_camera_streams_decode_as_the_reference_in_any_pieces(seed):
    rng = np.random.default_rng(seed)
    ev = camera.camera_events(30_000, duration_us=1_000_000 + 2_000_000 * seed, seed=seed)
    enc = raw.EvtEncoder("evt3")
    ours = enc.encode(ev) + enc.finish()
    # the streams are what they are meant to be: most events in vector words
    assert camera.evt3_vector_share_of(ours) > 0.55
    streams = [
        ours,
        encode_evt3(ev),
        # a camera stream with vector-rich noise spliced in at word boundaries
        ours[: len(ours) // 4 * 2] + vector_rich_noise(rng, 8000) + ours[len(ours) // 4 * 2 :],
    ]
    for i, data in enumerate(streams):
        ref_ev, ref_tr, ref_counts = ref_decode("evt3", data)
        got, d = decode_in_pieces("evt3", data, rng)
        assert got.dtype == EVENT_DTYPE
        np.testing.assert_array_equal(got, ref_ev)
        np.testing.assert_array_equal(d.triggers, ref_tr)
        assert d.counts == ref_counts
        if i < 2:
            np.testing.assert_array_equal(got, ev)


@pytest.mark.parametrize("halves", [False, True])
def test_camera_streams_in_evt21_decode_as_the_reference(halves):
    rng = np.random.default_rng(11)
    ev = camera.camera_events(30_000, duration_us=2_000_000, seed=4)
    enc = raw.EvtEncoder("evt2.1", evt21_halves=halves)
    ours = enc.encode(ev) + enc.finish()
    # random masks at random columns, spliced in (masks of every density, x up to 2047)
    m = 3000
    words = (
        (rng.integers(0, 2, m, dtype=np.uint64) << np.uint64(60))
        | (rng.integers(0, 64, m, dtype=np.uint64) << np.uint64(54))
        | (rng.integers(0, 2048, m, dtype=np.uint64) << np.uint64(43))
        | (rng.integers(0, 2048, m, dtype=np.uint64) << np.uint64(32))
        | (rng.integers(0, 1 << 32, m, dtype=np.uint64) >> rng.integers(0, 32, m, dtype=np.uint64))
    )
    cut = len(ours) // 16 * 8
    for data in (ours, encode_evt21(ev, halves), ours[:cut] + words21_bytes(words, halves) + ours[cut:]):
        ref_ev, ref_tr, ref_counts = ref_decode("evt2.1", data, halves)
        got, d = decode_in_pieces("evt2.1", data, rng, halves)
        np.testing.assert_array_equal(got, ref_ev)
        assert d.counts == ref_counts
    np.testing.assert_array_equal(decode_in_pieces("evt2.1", ours, rng, halves)[0], ev)


def test_camera_streams_in_evt2_decode_as_the_reference():
    # The decoder takes a camera's CD and time-high words in groups of several words; the
    # groups meet triggers, other words, time highs that jump, fall or wrap, spliced in at
    # word boundaries.
    rng = np.random.default_rng(12)
    ev = camera.camera_events(30_000, duration_us=2_000_000, seed=6)
    enc = raw.EvtEncoder("evt2")
    ours = enc.encode(ev) + enc.finish()
    m = 3000
    kinds = rng.choice(np.array([0x0, 0x1, 0x8, 0xA, 0xE, 0xF, 0x3]), size=m, p=[0.4, 0.4, 0.1, 0.04, 0.02, 0.02, 0.02])
    low = rng.integers(0, 1 << 28, m)
    th = np.flatnonzero(kinds == 0x8)
    # rising by small steps mostly, now and then a jump, a fall or the wrap at 2^28
    low[th] = (0x0FFFFF00 + np.cumsum(rng.choice([0, 1, 2, 1 << 26, -(1 << 20)], size=len(th),
                                                 p=[0.4, 0.4, 0.1, 0.05, 0.05]))) % (1 << 28)
    noise = ((kinds.astype(np.int64) << 28) | low).astype("<u4").tobytes()
    cut = len(ours) // 8 * 4
    for data in (ours, encode_evt2(ev), ours[:cut] + noise + ours[cut:]):
        ref_ev, ref_tr, ref_counts = ref_decode("evt2", data)
        got, d = decode_in_pieces("evt2", data, rng)
        np.testing.assert_array_equal(got, ref_ev)
        np.testing.assert_array_equal(d.triggers, ref_tr)
        assert d.counts == ref_counts
    np.testing.assert_array_equal(decode_in_pieces("evt2", ours, rng)[0], ev)


def every_mask_stream(kind, width, base_x):
    """Time high, time low, y, then for every mask value a base word at `base_x` (polarity
    alternating) and one vector word of `kind` with that mask."""
    masks = np.arange(1 << width)
    words = [0x8001, 0x6234, 0x0000 | 719]
    per = np.empty((len(masks), 2), dtype=np.int64)
    per[:, 0] = 0x3000 | ((masks & 1) << 11) | base_x
    per[:, 1] = (kind << 12) | masks
    return np.concatenate((words, per.ravel())).astype("<u2").tobytes(), masks


@pytest.mark.parametrize("kind, width", [(0x5, 8), (0x4, 12)])
@pytest.mark.parametrize("base_x", [1280 - 12, 1279, 2047])
def test_every_vector_mask_near_the_right_edge(kind, width, base_x, tmp_path):
    data, masks = every_mask_stream(kind, width, base_x)
    # the expected events, in NumPy: for each mask its set bits, lowest first
    bits = (masks[:, None] >> np.arange(width)) & 1
    which, col = np.nonzero(bits)
    exp = np.zeros(len(which), dtype=EVENT_DTYPE)
    exp["t"] = (1 << 12) | 0x234
    exp["x"] = base_x + col
    exp["y"] = 719
    exp["p"] = masks[which] & 1
    got, d = decode_in_pieces("evt3", data, np.random.default_rng(width + base_x))
    np.testing.assert_array_equal(got, exp)
    assert sum(d.counts.values()) == 0
    np.testing.assert_array_equal(ref_decode("evt3", data)[0], exp)
    # the same words through the file reader (its own buffer sizes)
    path = tmp_path / "masks.raw"
    path.write_bytes(raw_header("EVT3") + data)
    np.testing.assert_array_equal(raw.read_raw(path), exp)


def test_vector_words_whose_base_grows_past_the_field():
    # A base and then 5500 VECT_12 words: the base grows past 2^16, where x wraps in its
    # 16-bit field; a vector word before any base and one before any y are counted.
    rng = np.random.default_rng(3)
    masks = rng.integers(0, 1 << 12, 5500)
    head = [0x8001, 0x6010, 0x4FFF, 0x0000 | 5, 0x3000 | 2000]
    data = np.concatenate((head, (0x4 << 12) | masks, [0x5000 | 0xFF])).astype("<u2").tobytes()
    ref_ev, _, ref_counts = ref_decode("evt3", data)
    got, d = decode_in_pieces("evt3", data, rng)
    np.testing.assert_array_equal(got, ref_ev)
    assert d.counts == ref_counts and ref_counts["dropped_unknown_base"] == 12
    assert got["x"].max() > 60000 and got["x"].min() < 100



def test_vector_runs_after_a_row_start_cut_at_every_word():
    # Rows started by a y and a base word (a time-low word before them or not) and followed
    # by one to five vector words of both kinds, some rows with single events after them;
    # the stream is cut at every word boundary.
    rng = np.random.default_rng(5)
    words = [0x8001]
    for k in range(40):
        if k % 2:
            words.append(0x6000 | int(rng.integers(1 << 12)))
        words += [int(rng.integers(720)), 0x3000 | int(rng.integers(2)) << 11 | int(rng.integers(1200))]
        words += [int(rng.choice([0x4, 0x5])) << 12 | int(rng.integers(1 << 12)) for _ in range(1 + k % 5)]
        if k % 3 == 0:
            words += [0x0000 | 7, 0x2000 | 100, 0x2800 | 101]
    data = np.array(words, dtype="<u2").tobytes()
    ref_ev, _, ref_counts = ref_decode("evt3", data)
    assert len(ref_ev) > 500 and sum(ref_counts.values()) == 0
    for cut in range(0, len(data) + 1, 2):
        d = raw.EvtDecoder("evt3")
        got = np.concatenate([d.decode(data[:cut]), d.decode(data[cut:])])
        np.testing.assert_array_equal(got, ref_ev)
        assert d.counts == ref_counts

# --- readinto(), tell() and size ------------------------------------------------------------


@pytest.fixture(scope="module")
def camera_files(tmp_path_factory):
    ev = camera.camera_events(40_000, duration_us=3_000_000, seed=9)
    d = tmp_path_factory.mktemp("camera")
    paths = {}
    for fmt in ("evt2", "evt2.1", "evt3"):
        paths[fmt] = d / f"cam.{fmt}.raw"
        raw.write_raw(paths[fmt], ev, fmt)
    return ev, paths


@pytest.mark.parametrize("fmt", ["evt2", "evt2.1", "evt3"])
@pytest.mark.parametrize("size", [1, 7, 1 << 20])
def test_readinto_gives_the_events_of_read_all(camera_files, fmt, size):
    ev, paths = camera_files
    buf = np.zeros(size + 2, dtype=EVENT_DTYPE)
    guard = buf[size:].copy()
    view = buf[:size]
    got = []
    with raw.RawReader(paths[fmt]) as r:
        assert r.tell() < 200 and r.size == paths[fmt].stat().st_size
        progress = [r.tell()]
        while n := r.readinto(view):
            assert 0 < n <= size
            got.append(view[:n].copy())
            progress.append(r.tell())
        assert r.readinto(view) == 0
        assert progress == sorted(progress) and progress[-1] == r.size
    np.testing.assert_array_equal(np.concatenate(got), ev)
    # nothing written beyond the array
    np.testing.assert_array_equal(buf[size:], guard)
    # readinto, chunks and read_all mix on one reader
    with raw.RawReader(paths[fmt]) as r:
        head = np.zeros(5, dtype=EVENT_DTYPE)
        assert r.readinto(head) == 5
        rest = r.read_all()
    np.testing.assert_array_equal(np.concatenate((head, rest)), ev)


def test_readinto_refuses_other_arrays(camera_files):
    _, paths = camera_files
    other = np.dtype([("t", "<u8"), ("x", "<u2"), ("y", "<u2"), ("q", "u1")])
    readonly = np.zeros(4, dtype=EVENT_DTYPE)
    readonly.flags.writeable = False
    cases = [
        (bytearray(130), TypeError, "must be a NumPy array of EVENT_DTYPE, not bytearray"),
        (np.zeros(10, dtype=np.uint8), TypeError, "must be an array of EVENT_DTYPE, got dtype"),
        (np.zeros(10, dtype=other), TypeError, "must be an array of EVENT_DTYPE, got dtype"),
        (np.zeros((2, 3), dtype=EVENT_DTYPE), ValueError, "must be one-dimensional, got 2 dimensions"),
        (np.zeros(10, dtype=EVENT_DTYPE)[::2], ValueError, "must be contiguous"),
        (readonly, ValueError, "must be writeable"),
    ]
    with raw.RawReader(paths["evt3"]) as r:
        for arr, exc, msg in cases:
            with pytest.raises(exc, match=msg):
                r.readinto(arr)
        assert r.readinto(np.zeros(0, dtype=EVENT_DTYPE)) == 0
        assert len(r.read_all()) == 40_000  # nothing was lost to the refused calls
    with pytest.raises(ValueError, match="closed"):
        r.readinto(np.zeros(3, dtype=EVENT_DTYPE))


def test_ctrl_c_during_readinto_loses_nothing(tmp_path, alarm):
    ev = camera.camera_events(2_000_000, seed=5)
    path = tmp_path / "long.raw"
    raw.write_raw(path, ev)
    buf = np.empty(len(ev) + 10, dtype=EVENT_DTYPE)
    # readinto of the whole file is one long native read, which Ctrl-C stops between blocks;
    # the events already in the array are given by the next read. A signal that comes just
    # after the read has returned raises in Python and drops the count there, leaving the
    # reader at its end: that try did not interrupt the read.
    for delay in (0.002, 0.001, 0.0005, 0.0002):
        r = raw.RawReader(path)
        head = np.zeros(3, dtype=EVENT_DTYPE)
        assert r.readinto(head) == 3
        try:
            alarm.start(delay)
            r.readinto(buf)
        except KeyboardInterrupt:
            alarm.armed = False
            n = r.readinto(buf)
            rest = r.read_all()
            if n or len(rest):
                break
        finally:
            alarm.armed = False
            signal.setitimer(signal.ITIMER_REAL, 0)
    else:
        pytest.skip("every read ended before the signal")
    np.testing.assert_array_equal(np.concatenate((head, buf[:n], rest)), ev)
