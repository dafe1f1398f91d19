"""The interface every format shares at the entrance: the batches every writer takes (EVENT_DTYPE
records, other record layouts with the field aliases, -1/+1 and boolean polarities) and the one
message for each fault of a batch; `sensor_size=` taken and checked alike by every writer and
reader; the lifecycle of every writer (close, abort, the context manager, closed, fsync=);
readinto, tell and size on every reader."""

import importlib
import inspect
import os

import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io import _entrance, _pyformat
from ombrix.io.streaming import EVENT_DTYPE

#: Every format this build writes, from the table of formats.
WRITABLE = [row.name for row in _entrance.REGISTRY
            if row.writer is not None and row.name in _entrance.file_formats()]
ROWS = {row.name: row for row in _entrance.REGISTRY}
SIZE = (64, 48)


def target(tmp_path, name, stem="o"):
    """A path of the format `name` and the format= that names it (the RAW rows share .raw)."""
    row = ROWS[name]
    ext = row.extensions[0] if row.extensions else ".raw"
    return tmp_path / f"{stem}{ext}", {"format": name}


def make_events(n=500, seed=1):
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(0, 5_000_000, n))
    ev["x"] = rng.integers(0, SIZE[0], n)
    ev["y"] = rng.integers(0, SIZE[1], n)
    ev["p"] = rng.integers(0, 2, n)
    return ev


EVENTS = make_events()


def layout(fields, convert_p=lambda p: p):
    """EVENTS in the record layout `fields` ((name, dtype) for t, x, y, p in that order)."""
    arr = np.zeros(len(EVENTS), fields)
    for name, member in zip(arr.dtype.names, "txyp"):
        arr[name] = convert_p(EVENTS[member]) if member == "p" else EVENTS[member]
    return arr


LAYOUTS = {
    # The record of another event library: an 'on' flag.
    "t-on-bool": layout([("t", "<u8"), ("x", "<u2"), ("y", "<u2"), ("on", "?")],
                        lambda p: p.astype(bool)),
    "ts-polarity-signed": layout([("ts", "<i8"), ("x", "<i4"), ("y", "<i4"), ("polarity", "i1")],
                                 lambda p: p.astype(np.int8) * 2 - 1),
    "timestamp-wide-fields": layout([("timestamp", "<i8"), ("x", "<u8"), ("y", "<i2"), ("p", "<i8")]),
    "big-endian-aligned": layout(np.dtype([("t", ">u8"), ("x", ">u2"), ("y", ">u2"), ("p", "u1")],
                                          align=True)),
    "event-records-strided": np.repeat(EVENTS, 2)[::2],
}


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """{format: what reading back a file of EVENTS written as EVENT_DTYPE gives}."""
    folder = tmp_path_factory.mktemp("reference")
    out = {}
    for name in WRITABLE:
        path, fmt = target(folder, name)
        oio.write(path, EVENTS, sensor_size=SIZE, **fmt)
        out[name] = oio.read(path, **fmt)
    return out


@pytest.mark.parametrize("kind", LAYOUTS)
@pytest.mark.parametrize("name", WRITABLE)
def test_every_writer_takes_every_layout(tmp_path, reference, name, kind):
    batch = LAYOUTS[kind]
    path, fmt = target(tmp_path, name)
    oio.write(path, batch, sensor_size=(np.int64(SIZE[0]), np.int32(SIZE[1])), **fmt)
    assert np.array_equal(oio.read(path, **fmt), reference[name])
    # The same through an open writer, in two batches.
    path2, _ = target(tmp_path, name, "w")
    with oio.open(path2, "w", sensor_size=[SIZE[0], np.uint16(SIZE[1])], **fmt) as w:
        w.write(batch[:200])
        w.write(batch[200:])
    assert np.array_equal(oio.read(path2, **fmt), reference[name])


def with_value(dtype, field, index, value):
    arr = np.zeros(3, dtype)
    arr["t"] = [10, 20, 30]
    arr[field][index] = value
    return arr


SIGNED = [("t", "<i8"), ("x", "<i4"), ("y", "<i4"), ("p", "i1")]
FAULTS = {
    "no polarity field": (np.zeros(3, [("t", "<u8"), ("x", "<u2"), ("y", "<u2")]),
                          r"^events: the dtype .* has no field for p \(fields t, x, y and p or on"),
    "two missing fields": (np.zeros(3, [("ts", "<u8"), ("x", "<u2")]), "has no field for y, p"),
    "float times": (np.zeros(3, [("t", "<f8"), ("x", "<u2"), ("y", "<u2"), ("p", "u1")]),
                    r"^events: the field 't' of the dtype .* is float64; the event fields must"),
    "not records": (np.zeros(3), r"^events: the dtype float64 is not a record type"),
    "two dimensions": (np.zeros((2, 2), EVENT_DTYPE), r"^events must be a one-dimensional array"),
    "negative time": (with_value(SIGNED, "t", 1, -5), r"^events: 't' of event 1 is -5, outside 0\.\."),
    "x beyond 16 bits": (with_value(SIGNED, "x", 2, 70_000),
                         r"^events: 'x' of event 2 is 70000, outside 0\.\.65535$"),
    "negative y": (with_value(SIGNED, "y", 0, -1), r"^events: 'y' of event 0 is -1, outside 0\.\.65535$"),
    "polarity 2": (with_value(SIGNED, "p", 1, 2),
                   r"^events: the polarity 'p' of event 1 is 2; polarities are 0/1 or -1/\+1$"),
    "polarity -2": (with_value(SIGNED, "p", 2, -2), r"^events: the polarity 'p' of event 2 is -2;"),
    # EVENT_DTYPE records are taken as they are: the writer's own check gives the same words.
    "event record, polarity 2": (with_value(EVENT_DTYPE, "p", 1, 2),
                                 r"^events: the polarity 'p' of event 1 is 2; polarities are"),
}


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("name", WRITABLE)
def test_one_message_for_each_fault_of_a_batch(tmp_path, name, fault):
    batch, message = FAULTS[fault]
    path, fmt = target(tmp_path, name)
    with oio.open(path, "w", sensor_size=SIZE, **fmt) as w:
        with pytest.raises(ValueError, match=message):
            w.write(batch)
        w.write(EVENTS)  # a refused batch leaves the writer as it was
    assert np.array_equal(oio.read(path, **fmt)["t"], np.sort(EVENTS["t"]))


SENSORED = [n for n in WRITABLE if ROWS[n].sensor_size]


@pytest.mark.parametrize("name", SENSORED)
def test_an_event_outside_the_sensor_has_one_message(tmp_path, name):
    for field, size in (("x", SIZE[0]), ("y", SIZE[1])):
        for dtype in (EVENT_DTYPE, SIGNED):
            batch = with_value(dtype, field, 1, size)
            with oio.open(target(tmp_path, name)[0], "w", sensor_size=SIZE, format=name) as w:
                with pytest.raises(ValueError, match=rf"^{field} of event 1 is {size}, outside the "
                                                     rf"sensor's 0\.\.{size - 1}$"):
                    w.write(batch)


@pytest.mark.parametrize("name", WRITABLE)
def test_triggers_where_the_format_holds_none(tmp_path, name):
    trig = np.zeros(2, [("t", "<i8"), ("id", "u1"), ("p", "?")])
    path, fmt = target(tmp_path, name)
    with oio.open(path, "w", sensor_size=SIZE, **fmt) as w:
        if ROWS[name].triggers:
            w.write(EVENTS, trig)
        else:
            with pytest.raises(ValueError, match=rf"^{name} files hold no triggers; 2 given"):
                w.write(EVENTS, trig)
            w.write(EVENTS, trig[:0])  # none is fine
    if ROWS[name].triggers:
        with oio.open(path, **fmt) as r:
            r.read_all()
            assert len(r.triggers) == 2


# --- sensor sizes ----------------------------------------------------------------------------


def limit_of(name):
    return ROWS[name].max_side or 65536


BAD_SIZES = [
    (lambda top: (0, 10), ValueError, r"^sensor_size must be \(width, height\) with each from 1 to {top}, got \(0, 10\)$"),
    (lambda top: (10, top + 1), ValueError, r"^sensor_size must be \(width, height\) with each from 1 to {top}, "),
    (lambda top: (640.0, 480), TypeError, r"^sensor_size must hold two integers"),
    (lambda top: (True, 480), TypeError, r"^sensor_size must hold two integers"),
    (lambda top: "640x480", TypeError, r"^sensor_size must be a \(width, height\) pair"),
    (lambda top: (640, 480, 2), TypeError, r"^sensor_size must be a \(width, height\) pair"),
    (lambda top: 640, TypeError, r"^sensor_size must be a \(width, height\) pair"),
]


@pytest.mark.parametrize("make,kind,message", BAD_SIZES)
@pytest.mark.parametrize("name", WRITABLE)
def test_writers_check_sensor_size_alike(tmp_path, name, make, kind, message):
    top = limit_of(name)
    path, fmt = target(tmp_path, name)
    with pytest.raises(kind, match=message.format(top=top)):
        oio.write(path, EVENTS, sensor_size=make(top), **fmt)
    assert not list(tmp_path.iterdir())
    # The format's limit itself is taken.
    oio.write(path, EVENTS, sensor_size=(np.int64(top), top), **fmt)


def reads_sensor_size(name):
    row = ROWS[name]
    cls = getattr(importlib.import_module(row.module), row.reader)
    return "sensor_size" in inspect.signature(cls).parameters


@pytest.mark.parametrize("name", [n for n in WRITABLE if reads_sensor_size(n)])
def test_readers_take_numpy_sensor_sizes(tmp_path, name):
    path, fmt = target(tmp_path, name)
    oio.write(path, EVENTS, sensor_size=SIZE, **fmt)
    with oio.open(path, sensor_size=(np.int64(640), np.uint16(480)), **fmt) as r:
        assert r.sensor_size == (640, 480)
        assert all(type(v) is int for v in r.sensor_size)
    assert len(oio.read(path, sensor_size=[np.int64(640), 480], start=0, **fmt)) == len(EVENTS)
    with pytest.raises(ValueError, match=r"with each from 1 to 65536, got \(65537, 1\)"):
        oio.open(path, sensor_size=(65537, 1), **fmt)


# --- the writer's lifecycle --------------------------------------------------------------------


def inner_name(writer):
    return type(writer._inner).__name__


@pytest.mark.parametrize("name", WRITABLE)
def test_close_and_the_context_manager(tmp_path, name):
    path, fmt = target(tmp_path, name)
    w = oio.open(path, "w", sensor_size=SIZE, **fmt)
    assert not w.closed and w.format == name
    assert w.__enter__() is w
    w.write(EVENTS)
    assert not path.exists()
    assert w.__exit__(None, None, None) is False
    assert w.closed
    w.close()  # again: nothing
    assert len(oio.read(path, **fmt)) == len(EVENTS)
    # A closed writer refuses a write and a new block, with one message.
    for use in (lambda: w.write(EVENTS), w.__enter__):
        with pytest.raises(ValueError, match=f"^write to a closed {inner_name(w)}$"):
            use()


@pytest.mark.parametrize("how", ["abort", "exception"])
@pytest.mark.parametrize("name", WRITABLE)
def test_abort_and_an_exception_keep_the_old_target(tmp_path, name, how):
    path, fmt = target(tmp_path, name)
    path.write_bytes(b"old")
    w = oio.open(path, "w", sensor_size=SIZE, **fmt)
    if how == "abort":
        w.write(EVENTS)
        w.abort()
    else:
        with pytest.raises(KeyError):
            with w:
                w.write(EVENTS)
                raise KeyError("in the block")
        assert w.__exit__(KeyError, KeyError(), None) is False  # never swallows it
    assert w.closed
    w.abort()
    w.close()  # both do nothing now
    assert path.read_bytes() == b"old"
    assert os.listdir(tmp_path) == [path.name]
    with pytest.raises(ValueError, match=f"^write to a closed {inner_name(w)}$"):
        w.write(EVENTS)


@pytest.mark.parametrize("name", WRITABLE)
def test_every_writer_takes_fsync(tmp_path, name, monkeypatch):
    path, fmt = target(tmp_path, name)
    calls = []
    real = os.fsync
    python_writer = None

    def counted(fd):
        calls.append(fd)
        return real(fd)

    monkeypatch.setattr(_pyformat.os, "fsync", counted)
    for flag in (False, np.bool_(True), True):
        calls.clear()
        with oio.open(path, "w", sensor_size=SIZE, fsync=flag, **fmt) as w:
            w.write(EVENTS)
            python_writer = isinstance(w._inner, _pyformat.FileWriter)
        assert len(oio.read(path, **fmt)) == len(EVENTS)
        if python_writer:  # (the native writers flush outside Python)
            assert bool(calls) == bool(flag)
    with pytest.raises(TypeError, match="^fsync must be a bool, got str$"):
        oio.open(path, "w", fsync="no", **fmt)


@pytest.mark.parametrize("name", WRITABLE)
def test_an_uninitialised_writer_says_so(name):
    row = ROWS[name]
    cls = getattr(importlib.import_module(row.module), row.writer)
    w = cls.__new__(cls)
    for use in (lambda: w.write(EVENTS), w.close):
        with pytest.raises(ValueError, match=f"^the {row.writer} was not initialised$"):
            use()


# --- readinto, tell and size ---------------------------------------------------------------------

READABLE = [row.name for row in _entrance.REGISTRY
            if row.reader is not None and row.name in _entrance.file_formats()
            and row.writer is not None]


@pytest.fixture
def written(tmp_path, request):
    name = request.param
    path, fmt = target(tmp_path, name)
    oio.write(path, EVENTS, sensor_size=SIZE, **fmt)
    return path, fmt


@pytest.mark.parametrize("written", READABLE, indirect=True)
def test_readinto_tell_and_size(written):
    path, fmt = written
    with oio.open(path, **fmt) as r:
        whole = r.read_all()
    with oio.open(path, **fmt) as r:
        assert r.size == os.path.getsize(path)
        told = [r.tell()]
        assert 0 <= told[0] <= r.size
        out = np.zeros(77, EVENT_DTYPE)
        parts = []
        while True:
            got = r.readinto(out)
            assert got == 77 or got < 77 and sum(map(len, parts)) + got == len(whole)
            if not got:
                break
            parts.append(out[:got].copy())
            told.append(r.tell())
        assert np.array_equal(np.concatenate(parts), whole)
        assert told == sorted(told) and told[-1] <= r.size
        assert told[-1] > told[0]
        assert r.readinto(out) == 0
        # A time range holds for readinto too.
        r.seek(int(whole["t"][100]))
        assert r.readinto(out) == 77 and np.array_equal(out, whole[whole["t"] >= whole["t"][100]][:77])
    for use in (r.tell, lambda: r.size, lambda: r.readinto(out)):
        with pytest.raises(ValueError, match="closed"):
            use()


def read_only():
    a = np.zeros(4, EVENT_DTYPE)
    a.setflags(write=False)
    return a


READINTO_FAULTS = [
    (lambda: [0] * 4, TypeError, r"^readinto\(\) argument must be a NumPy array of EVENT_DTYPE, not list$"),
    (lambda: np.zeros(4), TypeError, r"^readinto\(\) argument must be an array of EVENT_DTYPE, got dtype"),
    (lambda: np.zeros((2, 2), EVENT_DTYPE), ValueError, r"^readinto\(\) argument must be one-dimensional"),
    (lambda: np.zeros(8, EVENT_DTYPE)[::2], ValueError, r"^readinto\(\) argument must be contiguous$"),
    (read_only, ValueError, r"^readinto\(\) argument must be writeable$"),
]


@pytest.mark.parametrize("written", READABLE, indirect=True)
def test_readinto_refuses_what_it_cannot_fill(written):
    path, fmt = written
    with oio.open(path, **fmt) as r:
        for make, kind, message in READINTO_FAULTS:
            with pytest.raises(kind, match=message):
                r.readinto(make())
        out = np.zeros(len(EVENTS), EVENT_DTYPE)
        assert r.readinto(out) == len(EVENTS)  # nothing was consumed by the refusals
