"""ombrix.io.streaming: the event record, random events, EventBuffer, BufferedEventReader."""

import builtins
import gc
import os

import numpy as np
import pytest

from ombrix.io import streaming
from ombrix.io.streaming import EVENT_DTYPE, BufferedEventReader, EventBuffer, generate_random_events


def events_from(rows, dtype=EVENT_DTYPE):
    return np.array(rows, dtype=dtype)


# --- the event record ----------------------------------------------------------------------

def test_event_dtype_layout():
    assert EVENT_DTYPE.itemsize == 13
    assert EVENT_DTYPE.names == ("t", "x", "y", "p")
    assert [EVENT_DTYPE.fields[n][1] for n in EVENT_DTYPE.names] == [0, 8, 10, 12]
    assert [EVENT_DTYPE.fields[n][0].str for n in EVENT_DTYPE.names] == ["<u8", "<u2", "<u2", "|u1"]
    assert not EVENT_DTYPE.isalignedstruct
    image = events_from([(1, 2, 3, 1)]).tobytes()
    assert image == bytes.fromhex("01 00 00 00 00 00 00 00 02 00 03 00 01")
    many = generate_random_events(7)
    assert np.array_equal(np.frombuffer(many.tobytes(), dtype=EVENT_DTYPE), many)
    assert events_from([]).tobytes() == b""


# --- generate_random_events ----------------------------------------------------------------

def reference_random_events(n, sensor_size=(640, 480), duration_us=1000000):
    out = np.empty(n, dtype=EVENT_DTYPE)
    out["t"] = np.sort(np.random.randint(0, duration_us, size=n, dtype=np.uint64))
    out["x"] = np.random.randint(0, sensor_size[0], size=n, dtype=np.uint16)
    out["y"] = np.random.randint(0, sensor_size[1], size=n, dtype=np.uint16)
    out["p"] = np.random.randint(0, 2, size=n, dtype=np.uint8)
    return out


@pytest.mark.parametrize("seed, args", [(0, (0,)), (1, (1000,)), (2, (5000, (1280, 720), 50)),
                                        (3, (100, (1, 1), 1)), (4, (300, (64, 32, 2), 10**12))])
def test_random_events_match_the_numpy_steps(seed, args):
    np.random.seed(seed)
    expected = reference_random_events(*args)
    np.random.seed(seed)
    got = generate_random_events(*args)
    assert got.dtype == EVENT_DTYPE and got.flags.writeable
    assert got.tobytes() == expected.tobytes()


def test_random_events_defaults_and_bounds():
    ev = generate_random_events(20000)
    assert (ev["x"] < 640).all() and (ev["y"] < 480).all() and (ev["t"] < 1000000).all()
    assert set(np.unique(ev["p"])) <= {0, 1}
    assert (np.diff(ev["t"].astype(np.int64)) >= 0).all()
    ones = generate_random_events(50, (1, 1), 1)
    assert not ones["x"].any() and not ones["y"].any() and not ones["t"].any()


@pytest.mark.parametrize("args, error", [
    ((-1,), ValueError),                 # NumPy's empty refuses the length
    ((5, (640, 480), 0), ValueError),    # empty range for the draw
    ((5, (70000, 480)), ValueError),     # beyond uint16
    ((5, (640,)), IndexError),           # item 1 missing
])
def test_random_events_errors_come_from_numpy_and_the_host(args, error):
    with pytest.raises(error):
        generate_random_events(*args)


def test_short_sensor_size_consumes_the_earlier_draws():
    np.random.seed(9)
    with pytest.raises(IndexError):
        generate_random_events(4, (8,))
    after_failure = np.random.randint(0, 100, size=3)
    np.random.seed(9)
    np.random.randint(0, 1000000, size=4, dtype=np.uint64)
    np.random.randint(0, 8, size=4, dtype=np.uint16)
    assert np.array_equal(after_failure, np.random.randint(0, 100, size=3))


def test_rebinding_np_changes_the_library_used(monkeypatch):
    calls = []

    class Spy:
        def __getattr__(self, name):
            calls.append(name)
            return getattr(np, name)

    monkeypatch.setattr(streaming, "np", Spy())
    generate_random_events(3)
    assert calls[:3] == ["empty", "random", "uint64"]


# --- EventBuffer ---------------------------------------------------------------------------

def test_buffer_growth_by_doubling():
    buf = EventBuffer()
    assert (len(buf), buf._capacity, buf.events.shape, buf.events.dtype) == (0, 50000, (0,), EVENT_DTYPE)
    ev = generate_random_events(120000)
    buf.append(ev)
    assert (len(buf), buf._capacity, len(buf._buffer)) == (120000, 200000, 200000)
    assert np.array_equal(buf.events, ev)

    exact = EventBuffer(100)
    exact.append(ev[:100])
    assert exact._capacity == 100
    exact.append(ev[100:101])
    assert exact._capacity == 200 and np.array_equal(exact.events, ev[:101])

    big = EventBuffer()
    big.append(generate_random_events(1000000))
    assert big._capacity == 1600000


def test_buffer_with_capacity_zero_grows():
    buf = EventBuffer(0)
    ev = generate_random_events(5)
    buf.append(ev)
    assert (len(buf), buf._capacity) == (5, 8)
    assert np.array_equal(buf.flush(), ev)


def test_buffer_views_and_flush():
    buf = EventBuffer(10)
    first = generate_random_events(6)
    buf.append(first)
    view = buf.events
    assert np.shares_memory(view, buf._buffer)
    flushed = buf.flush()
    assert (len(buf), buf._capacity) == (0, 10)
    assert not np.shares_memory(flushed, buf._buffer)
    second = generate_random_events(6, (3, 3))
    buf.append(second)
    # the backing array is reused from the front: the old view shows the new records
    assert np.array_equal(view, second) and np.array_equal(flushed, first)
    view["x"] = 7
    assert (buf.events["x"] == 7).all()
    empty = EventBuffer(4).flush()
    assert empty.shape == (0,) and empty.dtype == EVENT_DTYPE


def test_buffer_converts_and_refuses_like_numpy():
    buf = EventBuffer(4)
    other = np.zeros(3, dtype=[("t", "<i8"), ("x", "<i4"), ("y", "<i4"), ("p", "i1")])
    other["x"] = [1, 2, 3]
    buf.append(other)
    assert list(buf.events["x"]) == [1, 2, 3]
    with pytest.raises(TypeError):
        buf.append(5)
    with pytest.raises(TypeError, match="Cannot cast"):
        buf.append(np.zeros(7, dtype=[("a", "f4")]))
    # the growth done before the failing assignment stays; the size does not change
    assert (len(buf), buf._capacity) == (3, 16)
    buf.append(np.zeros(0, dtype=EVENT_DTYPE))
    assert len(buf) == 3
    non_contiguous = generate_random_events(10)[::2]
    buf.append(non_contiguous)
    assert np.array_equal(buf.events[3:], non_contiguous)


def test_buffer_negative_capacity():
    with pytest.raises(ValueError):
        EventBuffer(-1)


# --- BufferedEventReader -------------------------------------------------------------------

@pytest.fixture
def write_events(tmp_path):
    def write(n, extra=b"", dtype=EVENT_DTYPE):
        ev = generate_random_events(n) if dtype == EVENT_DTYPE else np.arange(n).astype(dtype)
        path = tmp_path / f"events-{n}.bin"
        path.write_bytes(ev.tobytes() + extra)
        return str(path), ev
    return write


@pytest.mark.parametrize("n, chunk_size, sizes", [
    (0, 10000, []), (25000, 10000, [10000, 10000, 5000]), (20000, 10000, [10000, 10000]),
    (7, 3, [3, 3, 1]), (7, 0, []),
])
def test_reader_chunks(write_events, n, chunk_size, sizes):
    path, ev = write_events(n)
    reader = BufferedEventReader(path, chunk_size)
    chunks = list(reader)
    assert [len(c) for c in chunks] == sizes
    assert all(not c.flags.writeable and c.dtype == EVENT_DTYPE for c in chunks)
    if chunks:
        assert np.array_equal(np.concatenate(chunks), ev)
    whole = reader.read_all()
    assert whole.dtype == EVENT_DTYPE and whole.flags.writeable and np.array_equal(whole, ev)


def test_reader_trailing_partial_record(write_events):
    path, ev = write_events(3, extra=b"12345")
    gen = iter(BufferedEventReader(path, 2))
    assert np.array_equal(next(gen), ev[:2])
    with pytest.raises(ValueError):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)
    with pytest.raises(ValueError):
        BufferedEventReader(path).read_all()


def test_reader_negative_chunk_size_is_the_hosts_read(write_events):
    path, _ = write_events(5)
    with pytest.raises(ValueError, match="read length must be non-negative or -1"):
        list(BufferedEventReader(path, -1))


def test_reader_missing_file_fails_at_first_request(tmp_path):
    reader = BufferedEventReader(str(tmp_path / "missing.bin"))
    gen = iter(reader)
    with pytest.raises(FileNotFoundError):
        next(gen)
    with pytest.raises(FileNotFoundError):
        reader.read_all()


def test_reader_other_record_type(write_events):
    dtype = np.dtype([("a", "<u4")])
    path, ev = write_events(10, dtype=dtype)
    reader = BufferedEventReader(path, 4, dtype)
    assert reader._event_size == 4
    assert [len(c) for c in reader] == [4, 4, 2]
    assert np.array_equal(reader.read_all(), ev)
    with pytest.raises(AttributeError):
        BufferedEventReader(path, 4, "not a dtype")


def test_reader_default_record_type_is_the_one_bound_at_load(monkeypatch):
    # a default that names a module global is read once, when the class is made
    default = streaming.EVENT_DTYPE
    monkeypatch.setattr(streaming, "EVENT_DTYPE", np.dtype([("a", "<u4")]))
    assert BufferedEventReader.__init__.__defaults__ == (10000, default)
    assert BufferedEventReader("never-opened.bin").dtype is default


def test_reader_reads_chunk_size_anew_each_pass(write_events):
    path, _ = write_events(10)
    reader = BufferedEventReader(path, 2)
    gen = iter(reader)
    assert len(next(gen)) == 2
    reader.chunk_size = 5
    assert [len(c) for c in gen] == [5, 3]


class TrackingOpen:
    """The built-in open, recording every file it opens."""

    def __init__(self):
        self.files = []

    def __call__(self, *args):
        f = builtins.open(*args)
        self.files.append(f)
        return f


@pytest.fixture
def tracked_open(monkeypatch):
    tracker = TrackingOpen()
    monkeypatch.setattr(builtins, "open", tracker)
    return tracker


def test_reader_uses_the_open_captured_at_load(write_events, tracked_open):
    path, _ = write_events(5)
    list(BufferedEventReader(path))
    BufferedEventReader(path).read_all()
    assert tracked_open.files == []  # a later rebinding of the built-in is not seen


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts open descriptors through /proc")
def test_reader_file_closed_after_each_end(write_events):
    path, _ = write_events(30)
    fd_count = lambda: len(os.listdir("/proc/self/fd"))  # noqa: E731
    before = fd_count()
    for end in ("exhausted", "close", "throw", "dropped", "error"):
        gen = iter(BufferedEventReader(path, 10))
        next(gen)
        assert fd_count() == before + 1
        if end == "exhausted":
            list(gen)
        elif end == "close":
            gen.close()
        elif end == "throw":
            with pytest.raises(KeyError):
                gen.throw(KeyError("x"))
        elif end == "error":
            gen_reader = BufferedEventReader(path, 10)
            gen = iter(gen_reader)
            next(gen)
            gen_reader.dtype = np.dtype([("a", "u1", 7)])  # 130 bytes are not whole records of 7
            with pytest.raises(ValueError):
                next(gen)
        del gen
        gc.collect()
        assert fd_count() == before, end


def test_buffer_append_from_its_own_backing_array():
    buf = EventBuffer(10)
    ev = generate_random_events(10)
    buf.append(ev)
    buf._size = 6
    buf.append(buf._buffer[5:8])  # overlaps the records it is copied onto
    assert np.array_equal(buf.events, np.concatenate([ev[:6], ev[5:8]]))


# --- EventBuffer with hostile attribute values ---------------------------------------------
# `_buffer`, `_size` and `_capacity` are ordinary attributes. Whatever they hold, `append`
# gives what the doubling and slice-assignment steps give, and writes nowhere else.

class StepsBuffer:
    """`append` written as the steps: double (from 1 when not positive), copy, slice-assign."""

    def append(self, events):
        n = len(events)
        end = self._size + n
        while end > self._capacity:
            grown = self._capacity * 2 if self._capacity > 0 else 1
            fresh = np.empty(grown, dtype=EVENT_DTYPE)
            kept = self._buffer[:self._size]
            if len(kept) > 0:
                fresh[:self._size] = kept
            self._capacity = grown
            self._buffer = fresh
        self._buffer[self._size:end] = events
        self._size = end


OBJECT_DTYPE = np.dtype([("t", "O"), ("x", "<u2"), ("y", "<u2"), ("p", "u1")])


def hostile_states():
    ev = lambda n, dt=EVENT_DTYPE: np.frombuffer(bytes(i % 251 for i in range(n * dt.itemsize)), dtype=dt).copy()  # noqa: E731

    def view_of_big(size, capacity=40):
        big = ev(50)
        return big, dict(_buffer=big[10:], _size=size, _capacity=capacity), ev(3)

    def plain(buffer, size, capacity, events):
        return buffer, dict(_buffer=buffer, _size=size, _capacity=capacity), events

    def object_records():
        buf = np.empty(8, dtype=OBJECT_DTYPE)
        buf["t"] = [object() for _ in range(8)]
        src = np.empty(3, dtype=OBJECT_DTYPE)
        src["t"] = [[i] for i in range(3)]
        return buf, dict(_buffer=buf, _size=2, _capacity=8), src

    return {
        "negative size": lambda: view_of_big(-5),
        "negative size before the front": lambda: view_of_big(-45),
        "huge size": lambda: view_of_big(2**62, 2**63),
        "size beyond ssize_t": lambda: view_of_big(2**70, 2**71),
        "size product overflow": lambda: view_of_big(2**63 // 13 + 1, 2**63),
        "float size": lambda: view_of_big(1.0),
        "numpy size": lambda: view_of_big(np.int64(4)),
        "None size": lambda: view_of_big(None),
        "negative capacity": lambda: view_of_big(0, -1),
        "capacity beyond the buffer": lambda: plain(ev(10), 8, 10**6, ev(5)),
        "float capacity": lambda: plain(ev(4), 4, 4.5, ev(3)),
        "strided view": lambda: plain(ev(20)[::2], 2, 10, ev(3)),
        "read-only": lambda: plain(np.frombuffer(bytes(130), dtype=EVENT_DTYPE), 0, 10, ev(3)),
        "bytearray": lambda: plain(bytearray(130), 2, 10, ev(3)),
        "list": lambda: plain([0] * 10, 2, 10, ev(3)),
        "other record type": lambda: plain(np.zeros(10, dtype=[("t", "<i8"), ("x", "<i4"), ("y", "<i4"),
                                                                ("p", "i1")]), 2, 10, ev(3)),
        "big-endian twin": lambda: plain(np.zeros(10, dtype=EVENT_DTYPE.newbyteorder(">")), 2, 10, ev(3)),
        "two-dimensional": lambda: plain(ev(10).reshape(2, 5), 1, 10, ev(3)),
        "events two-dimensional": lambda: plain(ev(10), 2, 10, ev(4).reshape(2, 2)),
        "object fields": object_records,
    }


def outcome(make, cls):
    base, state, events = make()
    obj = cls.__new__(cls)
    obj.__dict__.update(state)
    try:
        obj.append(events)
        error = None
    except Exception as e:  # noqa: BLE001 - the type is compared
        error = type(e)

    def image(a):
        if isinstance(a, np.ndarray):
            return a.tolist() if a.dtype.hasobject else (a.dtype, a.shape, a.tobytes())
        return a if isinstance(a, list) else bytes(a)

    return error, obj._size, obj._capacity, image(obj._buffer), image(base)


@pytest.mark.parametrize("name", list(hostile_states()))
def test_buffer_hostile_state_gives_the_steps_result(name):
    make = hostile_states()[name]
    got = outcome(make, EventBuffer)
    expected = outcome(make, StepsBuffer)
    if name == "object fields":
        # distinct objects compare by identity; their lists are equal only if both copied the same
        assert got[0] == expected[0] and got[1:3] == expected[1:3]
        assert [r[1:] for r in got[3]] == [r[1:] for r in expected[3]]
        assert [r[0] for r in got[3][2:5]] == [[0], [1], [2]]
        gc.collect()
    else:
        assert got == expected
