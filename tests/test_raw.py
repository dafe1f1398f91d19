"""ombrix.io.raw: RAW recordings and EVT 2.0 / 2.1 / 3.0 word streams.

The decoders are checked against the short reference formulations in _ref_raw on seeded
adversarial streams, against the worked examples of the word layouts, and against files
written by an independent encoder (faery, used as a black box)."""

import os
import pickle
import threading

import numpy as np
import pytest
from _ref_raw import (
    COUNT_KEYS,
    encode_evt2,
    encode_evt3,
    encode_evt21,
    random_words,
    raw_header,
    ref_decode,
)

import ombrix.io as oio
from ombrix.io import raw
from ombrix.io.streaming import EVENT_DTYPE

FORMATS = [("evt2", False), ("evt2.1", False), ("evt2.1", True), ("evt3", False)]
TOKENS = {"evt2": "EVT2", "evt2.1": "EVT21", "evt3": "EVT3"}


def events_of(rows):
    return np.array(rows, dtype=EVENT_DTYPE)


def sorted_events(rng, n, span_us, width=1280, height=720, start=0):
    """n distinct events in time order over `span_us` microseconds from `start`."""
    ev = np.zeros(n, dtype=EVENT_DTYPE)
    ev["t"] = start + np.sort(rng.integers(0, span_us, size=n, dtype=np.uint64))
    ev["x"] = rng.integers(0, width, size=n)
    ev["y"] = rng.integers(0, height, size=n)
    ev["p"] = rng.integers(0, 2, size=n)
    ev = np.unique(ev)  # sorted by t, then x, y, p; no duplicates
    return ev


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def open_fds():
    return len(os.listdir("/proc/self/fd"))


# --- The word layouts' worked examples -------------------------------------------------------


def test_worked_examples_of_the_three_layouts():
    evt2 = bytes.fromhex("23010080" "C8204311" "010180A2" "00F8FF0F")
    d = raw.EvtDecoder("evt2")
    assert d.decode(evt2).tolist() == [(18629, 100, 200, 1), (18687, 2047, 0, 0)]
    assert d.triggers.tolist() == [(18634, 1, 1)]

    genx = bytes.fromhex("0000000023010080" "050000000A00C211" "010000800B000302")
    imx = bytes.fromhex("2301008000000000" "0A00C21105000000" "0B00030201000080")
    expected = [(18631, 64, 10, 1), (18631, 66, 10, 1), (18632, 96, 11, 0), (18632, 127, 11, 0)]
    assert raw.EvtDecoder("evt2.1").decode(genx).tolist() == expected
    assert raw.EvtDecoder("evt2.1", evt21_halves=True).decode(imx).tolist() == expected

    evt3 = bytes.fromhex("0180" "3462" "6400" "2C29" "4031" "0540" "8150" "3562" "01A2")
    d = raw.EvtDecoder("evt3")
    assert d.decode(evt3).tolist() == [
        (4660, 300, 100, 1), (4660, 320, 100, 0), (4660, 322, 100, 0), (4660, 332, 100, 0), (4660, 339, 100, 0)
    ]
    assert d.triggers.tolist() == [(4661, 2, 1)]
    assert d.triggers.dtype == raw.TRIGGER_DTYPE


def test_time_is_monotonic_across_an_evt3_wrap():
    # th 0xFFF, tl 0xFFF -> th 0x000, tl 0x001 is one wrap: 16777215 then 16777217
    words = np.array([0x8FFF, 0x6FFF, 0x0005, 0x2001, 0x8000, 0x6001, 0x2002], dtype="<u2").tobytes()
    d = raw.EvtDecoder("evt3")
    assert d.decode(words)["t"].tolist() == [16777215, 16777217]
    assert d.counts["wraps"] == 1


def test_small_time_high_fall_is_a_glitch_whose_events_are_dropped():
    w = [0x8000 | 100, 0x6000, 0x0001, 0x2001, 0x8000 | 90, 0x2002, 0x2003, 0x8000 | 100, 0x2004]
    d = raw.EvtDecoder("evt3")
    ev = d.decode(np.array(w, dtype="<u2").tobytes())
    assert ev["x"].tolist() == [1, 4]
    assert (d.counts["glitches"], d.counts["dropped_glitch"], d.counts["wraps"]) == (1, 2, 0)


# --- Differential: the native decoders against the reference formulations -----------------


@pytest.mark.parametrize("fmt, halves", FORMATS)
@pytest.mark.parametrize("seed", range(3))
def test_decoders_match_the_reference_on_adversarial_streams(fmt, halves, seed):
    rng = np.random.default_rng(seed)
    data = random_words(fmt, rng, 6000, halves)
    ev, tr, counts = ref_decode(fmt, data, halves)
    d = raw.EvtDecoder(fmt, evt21_halves=halves)
    got = d.decode(data)
    assert got.dtype == EVENT_DTYPE
    np.testing.assert_array_equal(got, ev)
    np.testing.assert_array_equal(d.triggers, tr)
    assert d.counts == counts
    assert list(d.counts) == list(COUNT_KEYS)
    # the streams do exercise what they are meant to
    assert min(counts["glitches"], counts["wraps"], counts["reserved_words"], counts["others_words"]) > 0
    assert len(tr) > 0 and len(ev) > 0


@pytest.mark.parametrize("fmt, halves", FORMATS)
def test_every_cut_of_a_stream_gives_the_same_events(fmt, halves):
    rng = np.random.default_rng(7)
    data = random_words(fmt, rng, 3000, halves)
    whole = raw.EvtDecoder(fmt, evt21_halves=halves)
    expected = whole.decode(data)
    for trial in range(3):
        cuts = np.sort(rng.integers(0, len(data), size=40))
        d = raw.EvtDecoder(fmt, evt21_halves=halves)
        pieces = [d.decode(memoryview(data)[a:b]) for a, b in zip([0, *cuts], [*cuts, len(data)])]
        np.testing.assert_array_equal(np.concatenate(pieces), expected)
        np.testing.assert_array_equal(d.triggers, whole.triggers)
        assert d.counts == whole.counts and d.pending == b""
    # one byte at a time, through every accepted input type
    d = raw.EvtDecoder(fmt, evt21_halves=halves)
    kinds = [bytes, bytearray, lambda b: np.frombuffer(b, np.uint8), memoryview]
    head = data[:400]
    got = [d.decode(kinds[i % 4](head[i : i + 1])) for i in range(len(head))]
    np.testing.assert_array_equal(np.concatenate(got), raw.EvtDecoder(fmt, evt21_halves=halves).decode(head))


# --- Files of an independent encoder and of the test encoders ------------------------------


def faery_file(path, events, version, width=1280, height=720):
    faery = pytest.importorskip("faery")
    packet = np.zeros(len(events), dtype=faery.EVENTS_DTYPE)
    for f in ("t", "x", "y"):
        packet[f] = events[f]
    packet["on"] = events["p"].astype(bool)
    with faery.evt.Encoder(str(path), version, False, (width, height), True) as enc:
        enc.write({"events": packet})
    return path


@pytest.mark.parametrize("version", ["evt2", "evt3"])
def test_files_of_an_independent_encoder_decode_to_the_events_written(tmp_path, version):
    rng = np.random.default_rng(3)
    # 40 s: the EVT 3.0 time base wraps twice
    ev = sorted_events(rng, 200_000, 40_000_000)
    path = faery_file(tmp_path / f"f.{version}.raw", ev, version)
    with raw.RawReader(path) as r:
        assert r.format == version and r.sensor_size == (1280, 720)
        got = r.read_all()
        assert r.counts == dict.fromkeys(COUNT_KEYS, 0) | {"wraps": r.counts["wraps"]}
    np.testing.assert_array_equal(got, ev)
    if version == "evt3":
        evt3 = pytest.importorskip("evt3")
        peer = evt3.decode_file(str(path))
        for ours, theirs in (("t", peer.t), ("x", peer.x), ("y", peer.y), ("p", peer.p)):
            np.testing.assert_array_equal(np.asarray(theirs), got[ours])


@pytest.mark.parametrize("fmt, halves", FORMATS)
def test_encoded_events_with_long_gaps_and_triggers_come_back_exactly(tmp_path, fmt, halves):
    rng = np.random.default_rng(11)
    hour, minute = 3_600_000_000, 60_000_000
    parts = [sorted_events(rng, 3000, 2_000_000, start=s) for s in (5, 7 * minute, 3 * hour, 9 * hour + 17)]
    # a burst: rows of neighbouring pixels at one time, which the encoders send as vectors
    burst = events_of([(3 * hour + 2_500_000, x, y, y % 2) for y in (5, 6) for x in range(100, 160) if x % 7])
    ev = np.concatenate([parts[0], parts[1], parts[2], burst, parts[3]])
    tr = np.zeros(5, dtype=raw.TRIGGER_DTYPE)
    tr["t"] = [10, 7 * minute + 3, 3 * hour, 9 * hour + 20, 9 * hour + 1_000_000]
    tr["id"] = [0, 1, 2, 3, 4]
    tr["p"] = [1, 0, 1, 0, 1]
    if fmt == "evt2":
        body = encode_evt2(ev, tr)
    elif fmt == "evt3":
        body = encode_evt3(ev, tr)
    else:
        body, tr = encode_evt21(ev, halves), tr[:0]
    path = write(tmp_path, "e.raw", raw_header(TOKENS[fmt], 1280, 720) + body)
    with raw.RawReader(path, evt21_halves=None) as r:
        np.testing.assert_array_equal(r.read_all(), ev)
        np.testing.assert_array_equal(r.triggers, tr)
    if fmt == "evt3":
        # vector words were written and read back
        words = np.frombuffer(body, "<u2")
        assert np.isin(words >> 12, [4, 5]).any()


@pytest.mark.parametrize("halves", [False, True])
def test_evt21_word_order_is_detected_from_the_first_words(tmp_path, halves):
    rng = np.random.default_rng(5)
    ev = sorted_events(rng, 2000, 1_000_000)
    path = write(tmp_path, "e.raw", raw_header("EVT21") + encode_evt21(ev, halves))
    np.testing.assert_array_equal(raw.read_raw(path), ev)
    assert not np.array_equal(raw.read_raw(path, evt21_halves=not halves), ev)


# --- Readers: chunks, windows, read_all -----------------------------------------------------


@pytest.fixture
def evt3_file(tmp_path):
    rng = np.random.default_rng(2)
    ev = sorted_events(rng, 20_000, 3_000_000, start=123)
    tr = np.array([(500, 1, 1), (2_000_000, 3, 0)], dtype=raw.TRIGGER_DTYPE)
    path = write(tmp_path, "c.raw", raw_header("EVT3") + encode_evt3(ev, tr) + b"\x07")
    return path, ev, tr


@pytest.mark.parametrize("n", [1, 7, 4096, 19_999, 20_000, 10**6, 10**12])
def test_chunks_have_exactly_n_events_and_only_the_last_is_shorter(evt3_file, n):
    path, ev, _ = evt3_file
    with raw.RawReader(path) as r:
        chunks = list(r.chunks(n)) if n != 10**6 else list(r)
        assert r.counts["partial_word"] == 1
    assert all(len(c) == n for c in chunks[:-1]) and 0 < len(chunks[-1]) <= n
    np.testing.assert_array_equal(np.concatenate(chunks), ev)


def test_chunks_windows_and_read_all_continue_where_the_last_stopped(evt3_file):
    path, ev, tr = evt3_file
    with raw.RawReader(path) as r:
        a = next(r.chunks(10))
        b = next(r.windows(1000))
        rest = r.read_all()
        assert len(r.read_all()) == 0 and list(r.chunks()) == []
        np.testing.assert_array_equal(r.triggers, tr)
    np.testing.assert_array_equal(np.concatenate([a, b, rest]), ev)


@pytest.mark.parametrize("dt", [131, 977, 250_000, 10**9])
def test_windows_cover_absolute_time_from_first_to_last_event(evt3_file, dt):
    path, ev, _ = evt3_file
    with raw.RawReader(path) as r:
        windows = list(r.windows(dt))
    first, last = int(ev["t"][0]) // dt, int(ev["t"][-1]) // dt
    assert len(windows) == last - first + 1
    for k, w in enumerate(windows, start=first):
        assert ((w["t"] // dt) == k).all()
    np.testing.assert_array_equal(np.concatenate(windows), ev)
    if dt == 131:
        assert sum(len(w) == 0 for w in windows) > 0


def test_windows_of_a_file_without_events_yield_nothing(tmp_path):
    path = write(tmp_path, "e.raw", raw_header("EVT2"))
    with raw.RawReader(path) as r:
        assert list(r.windows(10)) == [] and len(r.read_all()) == 0


@pytest.fixture(scope="module")
def long_files(tmp_path_factory):
    """Files of several read blocks in each format, written by the module's writer."""
    rng = np.random.default_rng(5)
    n = 1_200_000
    ev = np.zeros(n, dtype=EVENT_DTYPE)
    for name, high in (("t", 60_000_000), ("x", 1280), ("y", 720), ("p", 2)):
        ev[name] = rng.integers(0, high, size=n)
    ev = ev[np.lexsort((ev["x"], ev["p"], ev["y"], ev["t"]))]  # the writer's order
    d = tmp_path_factory.mktemp("long")
    paths = {}
    for fmt in ("evt2", "evt2.1", "evt3"):
        paths[fmt] = d / f"long.{fmt}.raw"
        raw.write_raw(paths[fmt], ev, fmt)
    return paths, ev


@pytest.mark.parametrize("fmt", ["evt2", "evt2.1", "evt3"])
def test_long_reads_of_mixed_sizes_lose_and_repeat_nothing(long_files, fmt):
    # Long reads (read_all, chunks of 2^18 events and more) read the next block of the file
    # while the last one decodes, and keep a block read ahead for the reads after them.
    paths, ev = long_files
    with raw.RawReader(paths[fmt]) as r:
        parts = [next(r.chunks(300_001)), next(r.chunks(7))]
        parts.append(next(r.windows(50_000)))
        g = r.chunks(1 << 18)
        parts += [next(g), next(g)]
        del g
        parts.append(next(r.chunks(3)))
        parts.append(r.read_all())
        assert not any(v for k, v in r.counts.items() if k != "wraps")
    assert [len(p) for p in parts[:2]] == [300_001, 7] and len(parts[3]) == 1 << 18
    np.testing.assert_array_equal(np.concatenate(parts), ev)


@pytest.mark.parametrize("fmt", ["evt2", "evt2.1", "evt3"])
def test_large_chunks_in_memory_set_aside_ahead_give_the_events(long_files, fmt):
    # Chunks of more than 8 MiB are mappings whose first pages the chunk before faulted in.
    paths, ev = long_files
    with raw.RawReader(paths[fmt]) as r:
        chunks = list(r.chunks(700_000))
    assert [len(c) for c in chunks] == [700_000, len(ev) - 700_000]
    np.testing.assert_array_equal(np.concatenate(chunks), ev)


def test_a_recording_is_read_from_a_pipe(tmp_path, long_files):
    # A pipe gives short reads and no size: the reader reads until the writer closes it.
    paths, ev = long_files
    data = paths["evt3"].read_bytes()
    fifo = tmp_path / "camera.fifo"
    os.mkfifo(fifo)

    def feed():
        with open(fifo, "wb", buffering=0) as f:
            for i in range(0, len(data), 100_003):
                f.write(data[i : i + 100_003])

    for read in (raw.read_raw, lambda p: np.concatenate(list(raw.RawReader(p).chunks(400_000)))):
        writer = threading.Thread(target=feed)
        writer.start()
        got = read(fifo)
        writer.join()
        np.testing.assert_array_equal(got, ev)


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_reader_continues_in_a_forked_child_and_in_its_parent(long_files):
    # The file is read ahead by a helper thread, which a child process after a fork does
    # not have; both go on from where the reader stood, at their own offsets.
    paths, ev = long_files
    with raw.RawReader(paths["evt2"]) as r:
        first = next(r.chunks(300_000))
        pid = os.fork()
        if pid == 0:  # the child: no pytest machinery, only an exit status
            ok = False
            try:
                rest = np.concatenate([first, *r.chunks(400_000)])
                ok = np.array_equal(rest, ev)
            finally:
                os._exit(0 if ok else 1)
        rest = r.read_all()
        status = None
        for _ in range(600):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            threading.Event().wait(0.1)
        else:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the child did not finish")
    assert os.waitstatus_to_exitcode(status) == 0
    np.testing.assert_array_equal(np.concatenate([first, rest]), ev)


# --- Robustness --------------------------------------------------------------------------------


@pytest.mark.parametrize("fmt, halves", FORMATS)
def test_random_bytes_after_a_valid_header_decode_like_the_reference(tmp_path, fmt, halves):
    rng = np.random.default_rng(hash(fmt) % 1000 + halves)
    for size in (0, 1, 7, 5000, 30_001):
        body = rng.integers(0, 256, size=size, dtype=np.uint8).tobytes()
        path = write(tmp_path, "r.raw", raw_header(TOKENS[fmt]) + body)
        with raw.RawReader(path, evt21_halves=halves) as r:
            got = np.concatenate([c for c in r.chunks(333)] or [np.zeros(0, EVENT_DTYPE)])
            counts = r.counts
        ev, _, ref_counts = ref_decode(fmt, body, halves)
        np.testing.assert_array_equal(got, ev)
        assert counts == ref_counts


def test_files_are_closed_on_every_end(tmp_path, evt3_file):
    path, _, _ = evt3_file
    bad = write(tmp_path, "bad.raw", b"% format HISTO3D;width=1;height=1\n")
    before = open_fds()
    raw.read_raw(path)
    with pytest.raises(ValueError):
        raw.read_raw(bad)
    with raw.RawReader(path) as r:
        next(r.chunks(5))
    assert r.closed
    r = raw.RawReader(path)
    list(r.windows(10_000))
    del r
    r = raw.RawReader(path)
    g = r.chunks(5)
    next(g)
    del r  # the generator holds the file until it goes
    assert open_fds() == before + 1
    del g
    assert open_fds() == before


# --- Headers ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "header, fmt, size",
    [
        (b"% evt 3.0\n% format EVT3;width=1280;height=720\n% geometry 1280x720\n", "evt3", (1280, 720)),
        (b"% format EVT3;height=480;width=640\n% end\n", "evt3", (640, 480)),
        (b"% format evt21;width=320;height=320\r\n% end\r\n", "evt2.1", (320, 320)),
        (b"% format EVT2.1\n% geometry 320x240\n", "evt2.1", (320, 240)),
        (b"% evt 2.0\n% width 304\n% height 240\n% end\n", "evt2", (304, 240)),
        (b"% evt 2.1\n% date 2023-03-29 16:37:46\n% geometry bad\n", "evt2.1", None),
        (b"% evt 2.0\n% format EVT2\n%end\n", "evt2", None),  # '%end' without a space is data
        # Blanks around a value and between its parts, as other writers put them.
        (b"% evt 3.0 \n% end\n", "evt3", None),
        (b"% evt  2.1\t\r\n% end\r\n", "evt2.1", None),
        (b"% evt evt3\n% end\n", "evt3", None),
        (b"% format EVT 3.0 ; width=640 ;height = 480\n% end\n", "evt3", (640, 480)),
        (b"% format 2.0;width=64;height=48\n% end\n", "evt2", (64, 48)),
    ],
)
def test_header_gives_format_and_geometry(tmp_path, header, fmt, size):
    path = write(tmp_path, "h.raw", header)
    with raw.RawReader(path) as r:
        assert (r.format, r.sensor_size) == (fmt, size)
    assert oio.detect(path) == fmt  # the detection reads the header as the reader does


def test_header_dict_is_in_file_order_and_data_may_start_like_a_header_line(tmp_path):
    words = np.array([0x8000, 0x6001, 0x0002, 0x2003], "<u2").tobytes()
    head = b"% camera_integrator_name Acme\n% date 2023-03-29 16:37:46\n% evt 3.0\n% plugin_name x y\n% end\n"
    data = b"% " + words  # data after '% end' that begins with '% ': an x word 0x2025 before any time
    with raw.RawReader(write(tmp_path, "h.raw", head + data)) as r:
        assert list(r.header.items()) == [
            ("camera_integrator_name", "Acme"), ("date", "2023-03-29 16:37:46"), ("evt", "3.0"), ("plugin_name", "x y")
        ]
        assert r.read_all().tolist() == [(1, 3, 2, 0)]
        assert r.counts["dropped_before_time_high"] == 1


def test_arguments_override_the_header(tmp_path):
    w = np.array([0x8000_0000, 0x1000_0000 | (5 << 11) | 6], "<u4").tobytes()
    path = write(tmp_path, "o.raw", b"% format HISTO3D;width=9;height=9\n% end\n" + w)
    assert raw.read_raw(path, format="EVT2").tolist() == [(0, 5, 6, 1)]
    with raw.RawReader(path, format="evt2", sensor_size=(3, 4)) as r:
        assert r.sensor_size == (3, 4)


@pytest.mark.parametrize(
    "content, kwargs, exc, match",
    [
        (b"% date x\n% end\n", {}, ValueError, "format="),
        (b"", {}, ValueError, "format="),
        (b"% format HISTO3D;width=1;height=1\n", {}, ValueError, "HISTO3D.*'evt2', 'evt2.1' and 'evt3'"),
        (b"% evt 4.0\n", {}, ValueError, "evt 4.0"),
        (b"% evt 3.0\n", {"format": "evt4"}, ValueError, "'evt4'.*supported"),
        (b"% " + b"x" * (1 << 20) + b"\n", {}, ValueError, "1 MiB"),
        (b"% a b\n" * 200_000, {}, ValueError, "1 MiB"),
        (b"% evt 3.0\n", {"sensor_size": (1, 2, 3)}, ValueError, "sensor_size"),
        (b"% evt 3.0\n", {"sensor_size": (0, 2)}, ValueError, "sensor_size"),
        (b"% evt 3.0\n", {"sensor_size": [1, 2]}, TypeError, "sensor_size"),
        (b"% evt 3.0\n", {"format": 3}, TypeError, "format"),
        (b"% evt 2.1\n", {"evt21_halves": 1}, TypeError, "evt21_halves"),
    ],
)
def test_bad_headers_and_arguments(tmp_path, content, kwargs, exc, match):
    path = write(tmp_path, "b.raw", content)
    before = open_fds()
    with pytest.raises(exc, match=match):
        raw.read_raw(path, **kwargs)
    with pytest.raises(exc, match=match):
        raw.RawReader(path, **kwargs)
    assert open_fds() == before


def test_a_header_that_ends_just_within_the_limit_is_read(tmp_path):
    line = b"% k " + b"v" * ((1 << 20) - 5) + b"\n"
    assert len(line) == 1 << 20
    path = write(tmp_path, "l.raw", line + np.array([0x8000, 0x0001, 0x2002], "<u2").tobytes())
    assert raw.read_raw(path, format="evt3").tolist() == [(0, 2, 1, 0)]


# --- Errors and conventions ------------------------------------------------------------------


def test_errors(tmp_path, evt3_file):
    path, _, _ = evt3_file
    with pytest.raises(FileNotFoundError):
        raw.read_raw(tmp_path / "missing.raw")
    with pytest.raises(IsADirectoryError):
        raw.RawReader(tmp_path)
    with pytest.raises(TypeError, match="read_raw\\(\\) takes exactly 1 positional argument \\(2 given\\)"):
        raw.read_raw(path, "evt3")
    with pytest.raises(TypeError):
        raw.read_raw(3.5)
    r = raw.RawReader(str(path).encode())
    with pytest.raises(ValueError, match="n_events must be >= 1"):
        r.chunks(0)
    with pytest.raises(ValueError, match="delta_t must be >= 1"):
        r.windows(-5)
    r.close()
    r.close()
    for call in (r.read_all, r.chunks, r.__iter__, lambda: r.windows(5), r.__enter__):
        with pytest.raises(ValueError, match="closed"):
            call()
    assert r.format == "evt3" and len(r.triggers) == 0 and r.counts["partial_word"] == 0
    with pytest.raises(ValueError, match="'evt9'.*supported"):
        raw.EvtDecoder("evt9")
    with pytest.raises(TypeError, match="expected str"):
        raw.EvtDecoder(b"evt3")
    with pytest.raises(TypeError):
        raw.EvtDecoder("evt3").decode("text")
    with pytest.raises(RuntimeError, match="not initialised"):
        raw.RawReader.read_all(object.__new__(raw.RawReader))


def test_module_surface():
    assert raw.EVENT_DTYPE is EVENT_DTYPE
    assert raw.TRIGGER_DTYPE.itemsize == 10
    assert raw.TRIGGER_DTYPE.names == ("t", "id", "p")
    for obj in (raw.RawReader, raw.EvtDecoder, raw.read_raw, raw.RawReader.chunks):
        assert pickle.loads(pickle.dumps(obj)) is obj
    assert str(__import__("inspect").signature(raw.EvtDecoder.__init__)) == (
        "(self, format: 'str', *, evt21_halves: 'bool' = False)"
    )


def test_results_follow_a_rebound_event_dtype(monkeypatch, evt3_file):
    path, ev, _ = evt3_file
    wide = np.dtype([("x", "<i4"), ("y", "<i4"), ("t", "<i8"), ("p", "i1")])
    monkeypatch.setattr(raw, "EVENT_DTYPE", wide)
    got = raw.read_raw(path)
    assert got.dtype == wide
    for f in "txyp":
        np.testing.assert_array_equal(got[f], ev[f])


# --- Threads ---------------------------------------------------------------------------------


def test_files_decode_in_parallel_threads(tmp_path):
    rng = np.random.default_rng(9)
    files = []
    for i in range(4):
        ev = sorted_events(rng, 30_000, 5_000_000)
        files.append((write(tmp_path, f"{i}.raw", raw_header("EVT2") + encode_evt2(ev)), ev))
    results = [None] * 4

    def work(i):
        results[i] = raw.read_raw(files[i][0])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (_, ev), got in zip(files, results):
        np.testing.assert_array_equal(got, ev)


def test_one_object_used_from_two_threads_at_once_is_refused():
    rng = np.random.default_rng(1)
    data = random_words("evt2.1", rng, 200_000)
    d = raw.EvtDecoder("evt2.1")
    errors, done = [], threading.Event()

    def decode_often():
        for _ in range(20):
            try:
                d.decode(data)
            except RuntimeError as e:
                errors.append(str(e))
        done.set()

    t = threading.Thread(target=decode_often)
    t.start()
    refused = 0
    while not done.is_set():
        try:
            d.counts
        except RuntimeError as e:
            assert "already in use by another thread" in str(e)
            refused += 1
    t.join()
    assert refused > 0 or errors  # the decoder was busy in the other thread at least once


def test_state_dropped_by_another_thread_during_a_decode_stays_alive_until_it_ends():
    rng = np.random.default_rng(4)
    data = random_words("evt2.1", rng, 150_000)
    d = raw.EvtDecoder("evt2.1")
    results = []

    def decode_often():
        for _ in range(6):
            try:
                results.append(d.decode(data))
            except RuntimeError:  # the state was gone at the call
                pass

    t = threading.Thread(target=decode_often)
    t.start()
    while t.is_alive():
        d.__dict__.pop("_state", None)
        d.__init__("evt2.1")
    t.join()
    assert results and all(got.dtype == EVENT_DTYPE for got in results)
