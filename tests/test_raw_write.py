"""The RAW writer of ombrix.io.raw: write_raw, RawWriter and EvtEncoder.

The native encoder is compared byte for byte with a short Python formulation of the same
steps (below), and its files are read back by the module's reader and by the independent
peers (evt3, faery), so that a fault in either the words or the formulation shows.
"""

import os
import pathlib
import pickle
import threading

import numpy as np
import pytest

from ombrix.io import raw

FORMATS = ["evt2", "evt2.1", "evt3"]
SENSOR = (1280, 720)
HOUR = 3600 * 10**6


# --- a Python formulation of the encoder ---------------------------------------------------

def writer_order(events):
    """The order a reader gives written events back in: time, then y, then p, then x."""
    return events[np.lexsort((events["x"], events["p"], events["y"], events["t"]))]


def ref_encode(events, fmt, triggers=None, halves=False):
    """The word stream the writer produces for `events` (and `triggers`), as bytes."""
    bits, shift = (12, 12) if fmt == "evt3" else (28, 6)
    mask, step = (1 << bits) - 1, 1 << (bits - 2)
    words = []
    state = {"high": None, "time": None, "y": None, "base": None}

    def high_word(v):
        return {"evt2": 0x80000000 | v, "evt2.1": (0x8 << 60) | (v << 32), "evt3": 0x8000 | v}[fmt]

    def advance(t):
        target = t >> shift
        h = state["high"]
        if h is None:
            h = target if target <= mask else 0
            words.append(high_word(h))
        while h != target:
            last = h | mask
            h = min(h + step, target) if target <= last else min(h + step, last) if h < last else h + 1
            # each word of a run but the last twice: the repeat confirms the step to a reader
            words.extend([high_word(h & mask)] * (1 if h == target else 2))
        state["high"] = h
        if fmt == "evt3" and state["time"] != t:
            words.append(0x6000 | (t & 0xFFF))
            state["time"] = t

    def chain(xs, a, first):
        """The chain of xs[a:] on 12-column windows from column `first`: where it ends, and its
        masks (each window holds an event; a repeat ends it)."""
        masks, l = [1 << (xs[a] - first)], a + 1
        while l < len(xs) and xs[l] != xs[l - 1]:
            w, bit = divmod(xs[l] - first, 12)
            if w > len(masks):
                break
            if w == len(masks):
                masks.append(0)
            masks[w] |= 1 << bit
            l += 1
        return l, masks

    def vectors(masks, first, p):
        words.extend(0x4000 | m for m in masks[:-1])
        last = masks[-1]
        words.append((0x5000 if last < 0x100 else 0x4000) | last)
        state["base"] = (p, first + 12 * (len(masks) - 1) + (8 if last < 0x100 else 12))

    def evt3_run(xs, p):
        a = 0
        while a < len(xs):
            x0 = xs[a]
            base = state["base"]
            if base is not None and base[0] == p and 0 <= x0 - base[1] < 12:
                # on the base the words before left: taken when it saves a word
                l, masks = chain(xs, a, base[1])
                if l - a >= len(masks) + 1:
                    vectors(masks, base[1], p)
                    a = l
                    continue
            if len(xs) - a >= 3:
                l, masks = chain(xs, a, x0)
                if l - a >= len(masks) + 2:
                    words.append(0x3000 | (p << 11) | x0)
                    vectors(masks, x0, p)
                    a = l
                    continue
            words.append(0x2000 | (p << 11) | x0)
            state["base"] = None  # decoders differ on the base after a single column
            a += 1

    def put_events(t, group):
        lsb = t & 63
        if fmt == "evt2":
            words.extend((p << 28) | (lsb << 22) | (x << 11) | y for x, y, p in group)
        elif fmt == "evt2.1":
            a = 0
            while a < len(group):
                x0, y, p = group[a]
                m, l = 1 << (x0 & 31), a + 1
                while (l < len(group) and group[l][1:] == (y, p) and group[l][0] != group[l - 1][0]
                       and group[l][0] >> 5 == x0 >> 5):
                    m |= 1 << (group[l][0] & 31)
                    l += 1
                words.append((p << 60) | (lsb << 54) | ((x0 & ~31) << 43) | (y << 32) | m)
                a = l
        else:
            a = 0
            while a < len(group):
                _, y, p = group[a]
                if state["y"] != y:
                    words.append(y)
                    state["y"] = y
                l = a
                while l < len(group) and group[l][1:] == (y, p):
                    l += 1
                evt3_run([g[0] for g in group[a:l]], p)
                a = l

    ev = writer_order(events)
    tr = triggers if triggers is not None else np.zeros(0, raw.TRIGGER_DTYPE)
    times = sorted(set(int(t) for t in ev["t"]) | set(int(t) for t in tr["t"]))
    for t in times:
        advance(t)
        for g in tr[tr["t"] == t]:
            id_, p = int(g["id"]), int(g["p"])
            state["base"] = None
            words.append({"evt2": 0xA0000000 | ((t & 63) << 22) | (id_ << 8) | p,
                          "evt2.1": (0xA << 60) | ((t & 63) << 54) | (id_ << 40) | (p << 32),
                          "evt3": 0xA000 | (id_ << 8) | p}[fmt])
        sel = ev[ev["t"] == t]
        put_events(t, [(int(x), int(y), int(p)) for x, y, p in zip(sel["x"], sel["y"], sel["p"])])
    if fmt == "evt2.1":
        w = np.array(words, dtype=np.uint64)
        if halves:
            return np.stack([w >> 32, w & 0xFFFFFFFF], axis=1).astype("<u4").tobytes()
        return w.astype("<u8").tobytes()
    return np.array(words, dtype="<u2" if fmt == "evt3" else "<u4").tobytes()


# --- event streams --------------------------------------------------------------------------

def make_events(t, x, y, p):
    ev = np.zeros(len(t), dtype=raw.EVENT_DTYPE)
    ev["t"], ev["x"], ev["y"], ev["p"] = t, x, y, p
    return ev


def sparse(rng, n=3000):
    """Random pixels at random times (a few share a time)."""
    return make_events(np.sort(rng.integers(0, 40_000_000, n)), rng.integers(0, 1280, n),
                       rng.integers(0, 720, n), rng.integers(0, 2, n))


def crowded(rng, n=3000):
    """Random pixels about two a microsecond: singles, pairs and triples at one time, and
    the time-high field stepping on every few events."""
    return make_events(np.sort(rng.integers(0, n // 2, n)), rng.integers(0, 1280, n),
                       rng.integers(0, 720, n), rng.integers(0, 2, n))


def bursts(rng, n=3000):
    """Camera-like bursts: at each time a few rows of neighbouring pixels, both polarities
    interleaved, repeated pixels, rows out of order, and some groups of more than 16 events
    (and of more than the 512 that the encoder's fast steps take)."""
    sizes = rng.choice([1, 2, 3, 8, 40, 130, 600], size=n // 20)
    t = np.repeat(np.cumsum(rng.integers(0, 5000, len(sizes))), sizes)[:n]
    m = len(t)
    y = np.repeat(rng.integers(0, 720, m // 5 + 1), 5)[:m]
    x = np.clip(np.repeat(rng.integers(0, 1260, m // 5 + 1), 5)[:m] + rng.integers(0, 14, m), 0, 1279)
    return make_events(t, x, y, rng.integers(0, 2, m))


def gaps(rng, n=400):
    """Long silences: a first time beyond the 34-bit wrap, 60 s and 5 h gaps."""
    ev = sparse(rng, n)
    ev["t"] = np.sort(ev["t"] % 1000)
    ev["t"][n // 4:] += 60 * 10**6
    ev["t"][n // 2:] += 5 * HOUR
    ev["t"][3 * n // 4:] += (1 << 34) + 5
    return ev


def rows_in_order(rng, n=4000):
    """A camera's rows in the writer's order: at each time runs of neighbouring pixels with
    holes, some starting where the run of the row above ended (the vector base goes on), of
    both polarities; groups of 1 to 40 events, and some of exactly 511, 512 and 513 (around
    the group size the fast steps take)."""
    sizes = np.concatenate([rng.integers(1, 41, n // 20), [511, 512, 513]])
    rng.shuffle(sizes)
    groups = []
    for g, size in enumerate(sizes):
        x, y, p = [], [], []
        while len(x) < size:
            if not x or rng.random() < 0.6:
                x0, row, pol = int(rng.integers(0, 1200)), int(rng.integers(0, 719)), int(rng.integers(0, 2))
            else:
                x0, row = x[-1] + 1, y[-1] + 1
            for c in range(x0, min(x0 + int(rng.integers(1, 30)), 1280)):
                if rng.random() > 0.1:
                    x.append(c), y.append(row), p.append(pol)
        ev = np.unique(make_events(np.full(len(x), 7 * g), x, y, p))
        groups.append(writer_order(ev)[:size])
    return np.concatenate(groups)


STREAMS = {"sparse": sparse, "crowded": crowded, "bursts": bursts, "gaps": gaps, "rows in order": rows_in_order}


def triggers_for(rng, events, n=40):
    tr = np.zeros(n, dtype=raw.TRIGGER_DTYPE)
    tr["t"] = np.sort(rng.choice(events["t"], n) + rng.integers(0, 2, n))
    tr["id"], tr["p"] = rng.integers(0, 16, n), rng.integers(0, 2, n)
    return tr


def binary_part(path):
    data = pathlib.Path(path).read_bytes()
    return data[data.index(b"% end\n") + 6:]


# --- the words -------------------------------------------------------------------------------

@pytest.mark.parametrize("stream", STREAMS)
@pytest.mark.parametrize("fmt, halves", [("evt2", False), ("evt2.1", False), ("evt2.1", True), ("evt3", False)])
def test_encoder_matches_the_formulation_for_any_cutting(fmt, halves, stream):
    rng = np.random.default_rng(hash((fmt, halves, stream)) % 2**32)
    events = STREAMS[stream](rng)
    triggers = triggers_for(rng, events)
    want = ref_encode(events, fmt, triggers, halves)

    enc = raw.EvtEncoder(fmt, evt21_halves=halves)
    assert enc.encode(events, triggers) + enc.finish() == want

    # Cut anywhere, even inside a timestamp; triggers come with the first batch.
    cuts = np.sort(rng.integers(0, len(events), 12))
    enc = raw.EvtEncoder(fmt, evt21_halves=halves)
    parts = [enc.encode(events[:0], triggers)]
    parts += [enc.encode(b) for b in np.split(events, cuts)]
    assert b"".join(parts) + enc.finish() == want


@pytest.mark.parametrize("swap", [None, 100, 4095, 4096 + 4095])
@pytest.mark.parametrize("fmt", ["evt2", "evt2.1", "evt3"])
def test_long_streams_in_key_order_and_one_pair_out_of_it(fmt, swap):
    # Streams already in the writer's order are written an event at a time, a block of events
    # at once; a pair out of order at one time, inside a block or across the end of one (at
    # 4095 | 4096), sends its block back to the sorting steps.
    rng = np.random.default_rng(11)
    n = 12_000
    t = np.sort(rng.integers(0, 3 * n, n))
    t[4090:4100] = t[4090]
    t[8186:8200] = t[8186]
    t = np.maximum.accumulate(t)
    events = writer_order(make_events(t, rng.integers(0, 1280, n), rng.integers(0, 720, n), rng.integers(0, 2, n)))
    if swap is not None:
        assert events["t"][swap] == events["t"][swap + 1] or swap == 100
        events["t"][swap + 1] = events["t"][swap]
        events[[swap, swap + 1]] = events[[swap + 1, swap]]
    want = ref_encode(events, fmt)
    enc = raw.EvtEncoder(fmt)
    assert enc.encode(events) + enc.finish() == want


@pytest.mark.parametrize("fmt", FORMATS)
def test_write_raw_reads_back_in_the_writer_order(tmp_path, fmt):
    rng = np.random.default_rng(7)
    events = np.concatenate([bursts(rng), gaps(rng)])
    events = events[np.argsort(events["t"], kind="stable")]
    triggers = triggers_for(rng, events)
    path = tmp_path / "out.raw"
    raw.write_raw(path, events, fmt, SENSOR, triggers=triggers)
    with raw.RawReader(path) as r:
        back = r.read_all()
        assert r.format == fmt and tuple(r.sensor_size) == SENSOR
        assert np.array_equal(r.triggers, triggers)
    assert back.dtype == raw.EVENT_DTYPE
    assert np.array_equal(back, writer_order(events))


@pytest.mark.parametrize("fmt", ["evt2", "evt3"])
def test_peers_read_our_files_to_the_same_events(tmp_path, fmt):
    faery = pytest.importorskip("faery")
    rng = np.random.default_rng(11)
    events = np.concatenate([bursts(rng, 2000), gaps(rng)])
    events = writer_order(events[np.argsort(events["t"], kind="stable")])
    path = tmp_path / "out.raw"
    raw.write_raw(path, events, fmt, SENSOR)
    got = faery.events_stream_from_file(path).to_array()
    assert np.array_equal(got["t"], events["t"]) and np.array_equal(got["x"], events["x"])
    assert np.array_equal(got["y"], events["y"]) and np.array_equal(got["on"], events["p"] == 1)
    if fmt == "evt3":
        evt3 = pytest.importorskip("evt3")
        e = evt3.decode_file(str(path))
        assert np.array_equal(e.timestamp, events["t"]) and np.array_equal(e.x, events["x"])
        assert np.array_equal(e.y, events["y"]) and np.array_equal(e.polarity, events["p"])


def words_of_evt3(path):
    return np.frombuffer(binary_part(path), "<u2")


# (t, x, y, p) events, and whether the second run is written on the base the first left
BASE_CASES = {
    "next row": ([(10, 100, 5, 1), (10, 101, 5, 1), (10, 102, 5, 1), (10, 112, 6, 1), (10, 113, 6, 1)], True),
    "later time": ([(10, 100, 5, 1), (10, 101, 5, 1), (10, 102, 5, 1), (20, 112, 5, 1), (20, 113, 5, 1)], True),
    "after an 8-column word": ([(10, 100, 5, 1), (10, 101, 5, 1), (10, 102, 5, 1), (10, 108, 6, 1),
                                (10, 109, 6, 1)], True),
    "other polarity": ([(10, 100, 5, 1), (10, 101, 5, 1), (10, 102, 5, 1), (10, 112, 6, 0), (10, 113, 6, 0)], False),
    "left of the base": ([(10, 100, 5, 1), (10, 101, 5, 1), (10, 102, 5, 1), (10, 107, 6, 1), (10, 108, 6, 1)],
                         False),
    "a single column between": ([(10, 100, 5, 1), (10, 101, 5, 1), (10, 102, 5, 1), (10, 50, 6, 1),
                                 (10, 109, 7, 1), (10, 110, 7, 1)], False),
}


@pytest.mark.parametrize("case", BASE_CASES)
def test_evt3_chains_go_on_from_the_base_the_words_before_left(tmp_path, case):
    # A decoder keeps the vector base a chain leaves across row and time words; a later run
    # of that polarity in the window there needs no base word. Every reader must agree.
    cases, reuse = BASE_CASES[case]
    events = make_events(*zip(*cases))
    path = tmp_path / "base.raw"
    raw.write_raw(path, events, "evt3", SENSOR)
    assert np.array_equal(raw.read_raw(path), writer_order(events))
    # one base word; the second pair as one vector word, or as two single columns
    kinds = words_of_evt3(path) >> 12
    assert np.count_nonzero(kinds == 0x3) == 1
    assert np.count_nonzero(kinds == 0x2) == (0 if reuse else 2) + ("single" in case)
    faery = pytest.importorskip("faery")
    got = faery.events_stream_from_file(path).to_array()
    assert np.array_equal(got["x"], events["x"]) and np.array_equal(got["y"], events["y"])
    evt3 = pytest.importorskip("evt3")
    e = evt3.decode_file(str(path))
    assert np.array_equal(e.x, events["x"]) and np.array_equal(e.y, events["y"])


def rows(rng, n=20_000):
    """Dense rows: at each time two rows with a run of 32 neighbouring pixels each."""
    n_groups = n // 64
    t = np.repeat(np.sort(rng.integers(0, 10_000_000, n_groups)), 64)
    y = np.repeat(rng.integers(0, 720, 2 * n_groups), 32)
    x = np.repeat(rng.integers(0, 1200, 2 * n_groups), 32) + np.tile(np.arange(32), 2 * n_groups)
    return make_events(t, x, y, rng.integers(0, 2, len(t)))


@pytest.mark.parametrize("stream", ["sparse", "bursts", "rows"])
def test_evt3_words_are_never_more_than_faerys(tmp_path, stream):
    # Event words only: our header has two lines more (date and end). Within 16.7 s, where
    # the other encoder's time words are right too (across a skipped wrap they are not, and
    # ours take one or two words more to stay exact).
    faery = pytest.importorskip("faery")
    events = STREAMS.get(stream, rows)(np.random.default_rng(3), 20_000)
    events = writer_order(events[events["t"] < 16_000_000])
    ours, theirs = tmp_path / "ours.raw", tmp_path / "faery.raw"
    raw.write_raw(ours, events, "evt3", SENSOR)
    fe = np.zeros(len(events), dtype=faery.EVENTS_DTYPE)
    fe["t"], fe["x"], fe["y"], fe["on"] = events["t"], events["x"], events["y"], events["p"] == 1
    faery.events_stream_from_array(fe, SENSOR).to_file(str(theirs), version="evt3", zero_t0=False)
    theirs_words = theirs.read_bytes().split(b"\n", 3)[3]
    assert len(binary_part(ours)) <= len(theirs_words)
    if stream == "rows":
        assert len(binary_part(ours)) < 0.9 * len(theirs_words)


def test_dense_rows_use_vectors_and_32_pixel_groups():
    # One row of 32 neighbours at one time: a base word and 12+12+8 vectors in EVT 3.0, one
    # group word in EVT 2.1 (x from 64 to 95, all bits set).
    ev = make_events(np.full(32, 100), np.arange(64, 96), np.full(32, 5), np.ones(32))
    enc = raw.EvtEncoder("evt3")
    w = np.frombuffer(enc.encode(ev) + enc.finish(), "<u2")
    assert [hex(v) for v in w] == ["0x8000", "0x6064", "0x5", "0x3840", "0x4fff", "0x4fff", "0x50ff"]
    enc = raw.EvtEncoder("evt2.1")
    w = np.frombuffer(enc.encode(ev) + enc.finish(), "<u8")
    assert list(w) == [0x8000000100000000, (1 << 60) | (36 << 54) | (64 << 43) | (5 << 32) | 0xFFFFFFFF]


def test_header(tmp_path):
    path = tmp_path / "h.raw"
    raw.write_raw(str(path), make_events([0], [1], [2], [1]), "evt2.1", (320, 320))
    head = path.read_bytes().split(b"% end\n")[0].decode().splitlines()
    assert head[:3] == ["% evt 2.1", "% format EVT21;width=320;height=320", "% geometry 320x320"]
    assert head[3].startswith("% date ") and len(head[3]) == len("% date 2024-01-01 00:00:00")
    with raw.RawReader(path) as r:
        assert r.format == "evt2.1" and r.header["geometry"] == "320x320"


def test_writer_batches_make_the_file_of_one_call(tmp_path):
    rng = np.random.default_rng(5)
    events = bursts(rng, 5000)
    triggers = triggers_for(rng, events, 10)
    raw.write_raw(tmp_path / "one.raw", events, "evt3", SENSOR, triggers=triggers)
    with raw.RawWriter(tmp_path / "many.raw", "evt3", SENSOR) as w:
        assert not w.closed
        for i, batch in enumerate(np.array_split(events, 37)):
            w.write(batch, triggers if i == 0 else None)
    assert w.closed
    assert binary_part(tmp_path / "many.raw") == binary_part(tmp_path / "one.raw")


@pytest.mark.parametrize("fmt", FORMATS)
def test_large_batches_write_behind_to_the_same_bytes(tmp_path, fmt):
    # A batch of 2^20 events or more has its full buffers written on a second thread while
    # it encodes on: the file holds the words in the encoder's order, whatever the batches.
    rng = np.random.default_rng(12)
    events = sparse(rng, 2_500_000)
    enc = raw.EvtEncoder(fmt)
    want = enc.encode(events) + enc.finish()
    raw.write_raw(tmp_path / "one.raw", events, fmt, SENSOR)
    assert binary_part(tmp_path / "one.raw") == want
    with raw.RawWriter(tmp_path / "many.raw", fmt, SENSOR) as w:
        for batch in np.split(events, [1000, 1000 + 2**20, 1_200_000, 1_200_000 + 2**20 + 5]):
            w.write(batch)
    assert binary_part(tmp_path / "many.raw") == want


def test_other_record_layouts_give_the_same_words():
    events = bursts(np.random.default_rng(9), 500)
    wide = np.zeros(len(events), dtype=[("p", "?"), ("y", ">i8"), ("x", "<i4"), ("t", "<i8")])
    for name in "txy":
        wide[name] = events[name]
    wide["p"] = events["p"] == 1
    a, b = raw.EvtEncoder("evt3"), raw.EvtEncoder("evt3")
    assert a.encode(wide) + a.finish() == b.encode(events) + b.finish()
    strided = np.zeros(len(events) * 2, dtype=raw.EVENT_DTYPE)[::2]
    strided[:] = events
    c = raw.EvtEncoder("evt3")
    assert c.encode(strided) + c.finish() == ref_encode(events, "evt3")


# --- bad input -------------------------------------------------------------------------------

def bad(field, index, value, **fields):
    ev = make_events([10, 20, 30, 40], [1, 2, 3, 4], [5, 6, 7, 8], [0, 1, 0, 1])
    ev = ev.astype([("t", "<i8"), ("x", "<i8"), ("y", "<i8"), ("p", "<i8")])
    ev[field][index] = value
    return ev


@pytest.mark.parametrize("events, message", [
    (bad("t", 2, 15), "t of event 2 is 15, less than the time 20 before it"),
    (bad("t", 0, -1), "t of event 0 is -1, which is negative"),
    (bad("x", 3, 1280), "x of event 3 is 1280, outside the sensor's 0..1279"),
    (bad("y", 1, 720), "y of event 1 is 720, outside the sensor's 0..719"),
    (bad("x", 1, -2), "x of event 1 is -2, which no sensor holds"),
    (bad("p", 0, 2), "p of event 0 is 2, not 0 or 1"),
])
def test_bad_events_name_the_index_and_leave_nothing(tmp_path, events, message):
    target = tmp_path / "out.raw"
    target.write_bytes(b"old recording")
    with pytest.raises(ValueError, match=message):
        raw.write_raw(target, events, "evt3", SENSOR)
    assert target.read_bytes() == b"old recording"
    assert sorted(os.listdir(tmp_path)) == ["out.raw"]


@pytest.mark.parametrize("fmt, trig, message", [
    ("evt3", (50, 16, 1), "id of trigger 0 is 16, outside 0..15 for evt3"),
    ("evt2", (50, 32, 1), "id of trigger 0 is 32, outside 0..31 for evt2"),
    ("evt2", (50, 3, 2), "p of trigger 0 is 2, not 0 or 1"),
])
def test_bad_triggers(fmt, trig, message):
    tr = np.array([trig], dtype=raw.TRIGGER_DTYPE)
    with pytest.raises(ValueError, match=message):
        raw.EvtEncoder(fmt).encode(make_events([10], [1], [1], [1]), tr)


def test_encoder_limits_and_order_across_calls():
    enc = raw.EvtEncoder("evt3")
    with pytest.raises(ValueError, match="x of event 0 is 2048, outside the sensor's 0..2047"):
        enc.encode(make_events([1], [2048], [0], [0]))
    first = enc.encode(make_events([100, 200], [1, 2], [1, 2], [0, 1]))
    with pytest.raises(ValueError, match="t of event 0 is 150, less than the time 200 before it"):
        enc.encode(make_events([150], [1], [1], [0]))
    tr = np.array([(199, 1, 1)], dtype=raw.TRIGGER_DTYPE)
    with pytest.raises(ValueError, match="t of trigger 0 is 199, before the events already written"):
        enc.encode(make_events([], [], [], []), tr)
    # Refused batches changed nothing: the stream is that of the good events alone.
    assert first + enc.finish() == ref_encode(make_events([100, 200], [1, 2], [1, 2], [0, 1]), "evt3")


@pytest.mark.parametrize("call, exc, message", [
    (lambda p: raw.write_raw(p, [1, 2], "evt3"), TypeError, "events must be a structured array"),
    (lambda p: raw.write_raw(p, np.zeros((2, 2), raw.EVENT_DTYPE)), ValueError, "one-dimensional"),
    (lambda p: raw.write_raw(p, np.zeros(2, [("t", "<u8"), ("x", "<u2"), ("y", "<u2"), ("on", "?")])),
     ValueError, "no field of name p"),
    (lambda p: raw.write_raw(p, np.zeros(2, [("t", "<f8"), ("x", "<u2"), ("y", "<u2"), ("p", "u1")])),
     TypeError, "field 't' of events must hold integers"),
    (lambda p: raw.write_raw(p, make_events([], [], [], []), "evt4"), ValueError,
     "unknown format 'evt4'; the supported formats are 'evt2', 'evt2.1' and 'evt3'"),
    (lambda p: raw.write_raw(p, make_events([], [], [], []), "evt3", (2049, 10)), ValueError,
     r"sensor_size must be \(width, height\) with each from 1 to 2048"),
    (lambda p: raw.RawWriter(p, "evt3", [1280, 720]), TypeError, "Argument 'sensor_size' has incorrect type"),
    (lambda p: raw.write_raw(p.parent / "missing" / "x.raw", make_events([], [], [], [])), FileNotFoundError,
     "missing"),
])
def test_bad_arguments(tmp_path, call, exc, message):
    with pytest.raises(exc, match=message):
        call(tmp_path / "out.raw")
    assert os.listdir(tmp_path) == []


def test_format_names_as_the_reader_takes_them():
    ev = make_events([5], [1], [2], [1])
    for name in ["EVT21", "evt2.1", "Evt2.1"]:
        enc = raw.EvtEncoder(name)
        assert enc.format == "evt2.1" and enc.encode(ev) + enc.finish() == ref_encode(ev, "evt2.1")


# --- files: nothing half-written ---------------------------------------------------------------

def test_an_exception_in_the_block_leaves_nothing(tmp_path):
    target = tmp_path / "out.raw"
    with pytest.raises(KeyError):
        with raw.RawWriter(target) as w:
            w.write(sparse(np.random.default_rng(1), 100))
            raise KeyError("stop")
    assert os.listdir(tmp_path) == []


def test_a_refused_batch_leaves_the_writer_usable(tmp_path):
    good = make_events([10, 20], [1, 2], [3, 4], [0, 1])
    with raw.RawWriter(tmp_path / "a.raw", "evt2") as w:
        w.write(good[:1])
        with pytest.raises(ValueError, match="p of event 1 is 7"):
            w.write(make_events([15, 16], [1, 2], [3, 4], [0, 7]))
        w.write(good[1:])
    assert np.array_equal(raw.read_raw(tmp_path / "a.raw"), good)
    w.close()  # closing again does nothing
    with pytest.raises(ValueError, match="closed RawWriter"):
        w.write(good)


def test_an_unclosed_writer_is_dropped(tmp_path):
    w = raw.RawWriter(tmp_path / "out.raw")
    w.write(make_events([1], [1], [1], [1]))
    assert len(os.listdir(tmp_path)) == 1  # the temporary file beside the target
    del w
    assert os.listdir(tmp_path) == []


# --- threads ---------------------------------------------------------------------------------

def test_a_writer_refuses_use_from_code_it_runs(tmp_path):
    with raw.RawWriter(tmp_path / "out.raw") as w:
        errors = []

        class Sneaky(np.ndarray):
            def __getitem__(self, key):
                try:
                    w.write(make_events([1], [1], [1], [1]))
                except RuntimeError as e:
                    errors.append(str(e))
                return np.asarray(self)[key]

        ev = np.zeros(3, [("t", "<i8"), ("x", "<i8"), ("y", "<i8"), ("p", "<i8")]).view(Sneaky)
        w.write(ev)
    assert errors and errors[0] == "this RawWriter is already in use by another thread"


def test_writers_in_parallel_threads(tmp_path):
    rng = np.random.default_rng(2)
    events = [sparse(rng, 200_000) for _ in range(4)]
    errors = []

    def work(i):
        try:
            raw.write_raw(tmp_path / f"{i}.raw", events[i], "evt3")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for i in range(4):
        assert np.array_equal(raw.read_raw(tmp_path / f"{i}.raw"), writer_order(events[i]))


def test_functions_pickle_by_reference():
    for obj in [raw.write_raw, raw.RawWriter, raw.RawWriter.write, raw.EvtEncoder, raw.EvtEncoder.encode]:
        assert pickle.loads(pickle.dumps(obj)) is obj


def test_dropping_the_state_during_a_write_does_not_free_it_under_the_encoder(tmp_path):
    # The write runs without the interpreter lock; the state it uses lives until it returns,
    # and the dropped writer's temporary file goes with it.
    w = raw.RawWriter(tmp_path / "a.raw", "evt2")
    events = sparse(np.random.default_rng(0), 1_000_000)
    done = threading.Event()

    def work():
        try:
            w.write(events)
        finally:
            done.set()

    t = threading.Thread(target=work)
    t.start()
    while not done.is_set():
        vars(w).pop("_state", None)
    t.join()
    vars(w).pop("_state", None)
    assert os.listdir(tmp_path) == []
    with pytest.raises(ValueError, match="the RawWriter was not initialised"):
        w.close()
