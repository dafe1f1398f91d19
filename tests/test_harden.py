"""Damage bounds and unambiguous files: the EVT 2.1 word order, the leading time gap of the
writer, and single corrupted time-high words."""

import numpy as np
import pytest
from _ref_raw import encode_evt21, raw_header, words21_bytes

from ombrix.io import raw

FORMATS = ["evt2", "evt2.1", "evt3"]
WRAP = {"evt2": 1 << 34, "evt2.1": 1 << 34, "evt3": 1 << 24}
ORDER_MESSAGE = "pass evt21_halves=True"


def events(t, x=None, y=None, p=None):
    n = len(t)
    ev = np.zeros(n, raw.EVENT_DTYPE)
    ev["t"] = t
    ev["x"] = np.arange(n) % 1280 if x is None else x
    ev["y"] = np.arange(n) % 720 if y is None else y
    ev["p"] = np.arange(n) % 2 if p is None else p
    return ev


def random_events(rng, n, span=10_000_000):
    return events(np.sort(rng.integers(0, span, n)), rng.integers(0, 1280, n), rng.integers(0, 720, n),
                  rng.integers(0, 2, n))


def without_order_key(path):
    """The file as a camera's plug-in would write it: no evt21_halves line."""
    data = path.read_bytes()
    assert data.count(b"% evt21_halves ") == 1
    head, body = data.split(b"% end\n", 1)
    head = b"".join(line + b"\n" for line in head.split(b"\n") if line and not line.startswith(b"% evt21_halves"))
    path.write_bytes(head + b"% end\n" + body)


# --- EVT 2.1 word order ----------------------------------------------------------------------


@pytest.mark.parametrize("halves", [False, True])
def test_the_writer_records_the_evt21_word_order(tmp_path, halves):
    path = tmp_path / "one.raw"
    ev = events([1000], [100], [200], [1])
    raw.write_raw(path, ev, format="evt2.1", evt21_halves=halves)
    assert raw.RawReader(path).header["evt21_halves"] == str(int(halves))
    np.testing.assert_array_equal(raw.read_raw(path), ev)


@pytest.mark.parametrize("n", [1, 20])
def test_without_the_key_small_files_read_back_right_or_are_refused(tmp_path, n):
    rng = np.random.default_rng(n)
    outcomes = set()
    for i in range(60):
        halves = bool(i % 2)
        ev = random_events(rng, n)
        path = tmp_path / f"{i}.raw"
        raw.write_raw(path, ev, format="evt2.1", evt21_halves=halves)
        want = raw.read_raw(path)  # the writer's order (time, y, p, x)
        without_order_key(path)
        try:
            got = raw.read_raw(path)
        except ValueError as e:
            assert ORDER_MESSAGE in str(e) and "evt21_halves=False" in str(e)
            outcomes.add("refused")
            continue
        np.testing.assert_array_equal(got, want)
        outcomes.add("right")
    if n == 20:
        assert "right" in outcomes  # twenty events are clear evidence


def test_a_halves_stream_with_a_quiet_start_is_read_in_the_right_order(tmp_path):
    # A camera sends a time-high word every 64 us, events or not: 70 ms of them, then events.
    rng = np.random.default_rng(1)
    quiet = (np.uint64(8) << np.uint64(60)) | (np.arange(70_000 // 64, dtype=np.uint64) << np.uint64(32))
    ev = random_events(rng, 5000, 1_000_000)
    ev["t"] += 70_000
    ev = ev[np.lexsort((ev["x"], ev["p"], ev["y"], ev["t"]))]
    path = tmp_path / "quiet.raw"
    path.write_bytes(raw_header("EVT21") + words21_bytes(quiet, halves=True) + encode_evt21(ev, halves=True))
    got = raw.read_raw(path)
    assert len(got) == len(ev) and got["x"].max() < 1280
    np.testing.assert_array_equal(got, raw.read_raw(path, evt21_halves=True))


def test_unclear_word_order_and_a_bad_key_are_refused(tmp_path):
    path = tmp_path / "noise.raw"
    path.write_bytes(raw_header("EVT21") + np.random.default_rng(2).bytes(8 * 64))
    with pytest.raises(ValueError, match=ORDER_MESSAGE):
        raw.read_raw(path)
    assert raw.read_raw(path, evt21_halves=True).dtype == raw.EVENT_DTYPE  # the caller decides
    path.write_bytes(raw_header("EVT21", extra=[("evt21_halves", "yes")]))
    with pytest.raises(ValueError, match="evt21_halves is 'yes', not 0 or 1"):
        raw.read_raw(path)


# --- The leading gap ---------------------------------------------------------------------------


@pytest.mark.parametrize("fmt", FORMATS)
def test_times_at_unix_epoch_make_a_small_exact_file(tmp_path, fmt):
    t0 = 1_766_000_000_000_000  # microseconds since 1970, in 2025
    ev = events([t0, t0 + 5, t0 + 90_000_000])
    tr = np.zeros(1, raw.TRIGGER_DTYPE)
    tr["t"], tr["id"], tr["p"] = t0 + 7, 1, 1
    path = tmp_path / "epoch.raw"
    raw.write_raw(path, ev, fmt, triggers=tr)
    assert path.stat().st_size < 1024
    with raw.RawReader(path) as r:
        origin = int(r.header["t0"])
        np.testing.assert_array_equal(r.read_all(), ev)
        np.testing.assert_array_equal(r.triggers, tr)
    assert origin % WRAP[fmt] == 0 and 0 <= t0 - origin < WRAP[fmt]


def test_small_times_keep_a_file_without_an_origin(tmp_path):
    path = tmp_path / "small.raw"
    raw.write_raw(path, events([5, WRAP["evt3"] - 1]), "evt3")
    assert b"% t0" not in path.read_bytes()


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_gap_beyond_2_40_us_is_refused_and_nothing_is_written(tmp_path, fmt):
    path = tmp_path / "gap.raw"
    with pytest.raises(ValueError, match=r"t of event 2 is .* a gap of more than 2\^40 us"):
        raw.write_raw(path, events([10, 20, 20 + (1 << 40) + 1]), fmt)
    tr = np.zeros(1, raw.TRIGGER_DTYPE)
    tr["t"] = 30 + (1 << 40)
    with pytest.raises(ValueError, match=r"t of trigger 0 is .* a gap of more than 2\^40 us"):
        raw.write_raw(path, events([10, 20]), fmt, triggers=tr)
    kept = events([10, 10 + (1 << 40)])  # exactly 2^40 is allowed
    with raw.RawWriter(path, fmt) as w:
        w.write(kept)
        with pytest.raises(ValueError, match="2\\^40"):
            w.write(events([(2 << 40) + 11]))
    assert list(tmp_path.iterdir()) == [path]
    np.testing.assert_array_equal(raw.read_raw(path), kept)
    # A header-less word stream starts at time 0, so its first time is a gap from 0.
    with pytest.raises(ValueError, match="2\\^40"):
        raw.EvtEncoder(fmt).encode(events([(1 << 40) + 1]))


# --- A corrupted time-high word --------------------------------------------------------------


def camera_stream(fmt, seed=3):
    """Bursts of events: small time-high steps, jumps of seconds, gaps bridged by runs of
    time-high words, and wrap-arounds."""
    rng = np.random.default_rng(seed)
    wrap = WRAP[fmt]
    span = 20_000 if fmt != "evt3" else 60_000
    starts = [1000, 2_000_000, wrap - 30_000, wrap + 9_000_000, 3 * wrap // 2 + 9_000_000, 3 * wrap // 2 + 60_000_000]
    ev = np.concatenate([random_events(rng, 150, span) for _ in starts])
    ev["t"] += np.repeat(starts, 150).astype(np.uint64)
    enc = raw.EvtEncoder(fmt)
    return enc.encode(ev) + enc.finish()


@pytest.mark.parametrize("fmt", FORMATS)
def test_one_flipped_bit_in_a_time_high_word_costs_only_its_neighbourhood(fmt):
    data = camera_stream(fmt)
    word, type_shift, field_shift, field_bits = {
        "evt2": ("<u4", 28, 0, 28), "evt2.1": ("<u8", 60, 32, 28), "evt3": ("<u2", 12, 0, 12)}[fmt]
    words = np.frombuffer(data, word)
    one = words.dtype.type(1)
    highs = np.flatnonzero(words >> words.dtype.type(type_shift) == 8)

    def decode(w, f, g):
        # Before the flipped word, from it to the second time-high word after it, the rest.
        d = raw.EvtDecoder(fmt)
        return d.decode(w[:f].tobytes()), d.decode(w[f:g].tobytes()), d.decode(w[g:].tobytes()), d.counts

    assert raw.EvtDecoder(fmt).decode(data)["t"].max() > WRAP[fmt]  # the stream wraps
    for i, f in enumerate(highs):
        g = highs[i + 2] if i + 2 < len(highs) else len(words)
        before, near, after, counts = decode(words, f, g)
        for bit in range(field_bits):
            bad = words.copy()
            bad[f] ^= one << words.dtype.type(field_shift + bit)
            b2, n2, a2, c2 = decode(bad, f, g)
            np.testing.assert_array_equal(b2, before)
            assert len(n2) <= len(near), (i, bit)
            np.testing.assert_array_equal(a2, after, err_msg=f"time-high word {i}, bit {bit}")
            assert c2["wraps"] == counts["wraps"], (i, bit)


def test_a_corrupted_jump_is_set_aside_and_counted():
    # th 100, an event; a word jumping to 0x900 (one bit off 0x100? no: a corrupted 100), an
    # event under it; th 101 continues from 100, so the jump was a glitch.
    w = [0x8000 | 100, 0x6000, 0x0001, 0x2001, 0x8000 | (100 ^ 0x800), 0x2002, 0x8000 | 101, 0x2003]
    d = raw.EvtDecoder("evt3")
    ev = d.decode(np.array(w, dtype="<u2").tobytes())
    assert ev["t"].tolist() == [100 << 12, (100 ^ 0x800) << 12, 101 << 12]
    assert (d.counts["glitches"], d.counts["wraps"], d.counts["time_falls"]) == (1, 0, 0)
    # A fall that the next word confirms is taken (and counted): the stream went back.
    w = [0x8000 | 100, 0x6000, 0x0001, 0x2001, 0x8000 | 50, 0x2002, 0x8000 | 51, 0x2003]
    d = raw.EvtDecoder("evt3")
    ev = d.decode(np.array(w, dtype="<u2").tobytes())
    assert ev["t"].tolist() == [100 << 12, 51 << 12]
    assert (d.counts["dropped_glitch"], d.counts["time_falls"], d.counts["glitches"]) == (1, 1, 0)
