"""ombrix.io.vendorcam: the Prophesee RAW and iniVation recording readers.

The vendor libraries are replaced by small fake modules put into `sys.modules`, which hand out
scripted batches and log every call made on them. The chunks are compared with a short NumPy
formulation of the reader's steps (conversion field by field, then the chunking with its
carry-over), including which chunks are views of one array and when each chunk comes out. One
test reads a real recording written by dv-processing, where that library is installed.
"""

import collections.abc
import subprocess
import sys
import textwrap
import traceback
import types
import weakref

import numpy as np
import pytest
from _ref_vendorcam import INIVATION_BATCH, PROPHESEE_BATCH

from ombrix.io import streaming, vendorcam

PROPHESEE_MISSING = (
    "metavision_core is required for Prophesee files. Install via: pip install metavision_core"
)
INIVATION_MISSING = (
    "dv-processing is required for iniVation files. Install via: pip install dv-processing"
)
SOURCE_UNIT = "src/ombrix/io/vendorcam"



# ---------------------------------------------------------------------------------------------
# Fake vendor libraries


class Hook:
    """A script item that runs `fn` inside the vendor call that would hand out a batch."""

    def __init__(self, fn):
        self.fn = fn


class BadStore:
    """An iniVation script item: a batch whose `numpy()` raises `error`."""

    def __init__(self, error):
        self.error = error


class VendorLog:
    def __init__(self):
        self.calls = []  # every call made on the vendor's objects, in order
        self.handed = 0  # batches handed out so far
        self.recording = None  # weak reference to the vendor's iterator or reader


class Vendor:
    """What the tests need to know of one vendor: its fake library and its reader."""

    def __init__(self, monkeypatch):
        self.mp = monkeypatch

    def batch(self, n, rng=None, **columns):
        """A vendor batch of n events, random unless the columns are given (values, dtype)."""
        rng = rng or np.random.default_rng(n)
        fields = dict(zip(("t", "x", "y", "p"), self.fields))
        values = {
            "t": np.sort(rng.integers(0, 2**40, n)),
            "x": rng.integers(0, 1280, n),
            "y": rng.integers(0, 720, n),
            "p": rng.integers(0, 2, n),
        }
        dtypes = {name: self.batch_dtype.fields[fields[name]][0] for name in values}
        for name, (vals, dtype) in columns.items():
            values[name], dtypes[name] = np.asarray(vals, dtype=dtype), np.dtype(dtype)
            n = len(values[name])
        out = np.zeros(n, [(fields[k], dtypes[k]) for k in ("t", "x", "y", "p")])
        for name, vals in values.items():
            out[fields[name]] = vals[:n]
        return out

    def block(self, error):
        """Makes importing the vendor library raise `error` (a finder that refuses it)."""
        for name in list(sys.modules):
            if name.split(".")[0] == self.module:
                self.mp.delitem(sys.modules, name)
        asked = []

        class Refuse:
            @staticmethod
            def find_spec(name, path=None, target=None):
                if name.split(".")[0] == self.module:
                    asked.append(name)
                    raise error
                return None

        self.mp.setattr(sys, "meta_path", [Refuse, *sys.meta_path])
        return asked


class Prophesee(Vendor):
    name = "read_prophesee"
    module = "metavision_core"
    missing = PROPHESEE_MISSING
    fields = ("t", "x", "y", "p")
    batch_dtype = PROPHESEE_BATCH
    skips_empty = True
    open_kwargs = {"delta_t": 0, "max_duration": None}

    def read(self, *args, **kwargs):
        return vendorcam.read_prophesee(*args, **kwargs)

    def install(self, script, open_error=None):
        """Script items: batches, exceptions (raised when the next batch is asked for), Hooks."""
        log = VendorLog()

        class EventsIterator:
            def __init__(self, *args, **kwargs):
                log.calls.append(("EventsIterator", args, kwargs))
                if open_error is not None:
                    raise open_error
                log.recording = weakref.ref(self)

            def __iter__(self):
                log.calls.append(("iter",))
                for item in script:
                    if isinstance(item, BaseException):
                        raise item
                    if isinstance(item, Hook):
                        item.fn()
                        continue
                    log.handed += 1
                    yield item

        package = types.ModuleType("metavision_core")
        event_io = types.ModuleType("metavision_core.event_io")
        event_io.EventsIterator = EventsIterator
        package.event_io = event_io
        self.mp.setitem(sys.modules, "metavision_core", package)
        self.mp.setitem(sys.modules, "metavision_core.event_io", event_io)
        return log


class IniVation(Vendor):
    name = "read_iniVation"
    module = "dv_processing"
    missing = INIVATION_MISSING
    fields = ("timestamp", "x", "y", "polarity")
    batch_dtype = INIVATION_BATCH
    skips_empty = False
    open_kwargs = {}

    def read(self, *args, **kwargs):
        return vendorcam.read_iniVation(*args, **kwargs)

    def install(self, script, open_error=None, running=None):
        """Script items: batches, None, exceptions (raised by getNextEventBatch), BadStores,
        Hooks. `isRunning()` reports whether items are left, or the values of `running`."""
        log = VendorLog()

        class EventStore:
            def __init__(self, item):
                self.item = item

            def numpy(self):
                log.calls.append(("numpy",))
                if isinstance(self.item, BadStore):
                    raise self.item.error
                return self.item

        class MonoCameraRecording:
            def __init__(self, *args, **kwargs):
                log.calls.append(("MonoCameraRecording", args, kwargs))
                if open_error is not None:
                    raise open_error
                self.pos = 0
                self.running = None if running is None else iter(running)
                log.recording = weakref.ref(self)

            def isRunning(self):
                log.calls.append(("isRunning",))
                if self.running is not None:
                    value = next(self.running)
                    if isinstance(value, BaseException):
                        raise value
                    return value
                return self.pos < len(script)

            def getNextEventBatch(self):
                log.calls.append(("getNextEventBatch",))
                item = script[self.pos]
                self.pos += 1
                if isinstance(item, BaseException):
                    raise item
                if isinstance(item, Hook):
                    item.fn()
                    return None
                if item is None:
                    return None
                log.handed += 1
                return EventStore(item)

        module = types.ModuleType("dv_processing")
        module.io = types.SimpleNamespace(MonoCameraRecording=MonoCameraRecording)
        self.mp.setitem(sys.modules, "dv_processing", module)
        return log


@pytest.fixture(params=[Prophesee, IniVation], ids=["prophesee", "iniVation"])
def vendor(request, monkeypatch):
    return request.param(monkeypatch)


# ---------------------------------------------------------------------------------------------
# The NumPy formulation of the reader's steps


def converted(vendor, batch, dtype=None):
    """A vendor batch as a new event array, field by field with NumPy's unsafe casts."""
    events = np.empty(len(batch), dtype=streaming.EVENT_DTYPE if dtype is None else dtype)
    targets = (np.uint64, np.uint16, np.uint16, np.uint8)
    for field, source, target in zip(("t", "x", "y", "p"), vendor.fields, targets):
        events[field] = batch[source].astype(target)
    return events


def reference_chunks(arrays, chunk_size, skips_empty, numpy=np):
    """The chunking steps on converted batches; yields (chunk, batches taken so far)."""
    pending, pending_len, taken = [], 0, 0
    for events in arrays:
        taken += 1
        if skips_empty and len(events) == 0:
            continue
        pending.append(events)
        pending_len += len(events)
        while pending_len >= chunk_size:
            buffer = pending[0] if len(pending) == 1 else numpy.concatenate(pending)
            yield buffer[:chunk_size], taken
            remainder = buffer[chunk_size:]
            pending = [remainder] if len(remainder) > 0 else []
            pending_len = len(remainder)
    if pending_len > 0:
        yield (pending[0] if len(pending) == 1 else numpy.concatenate(pending)), taken


def owners(chunks):
    """Which chunks share an underlying array: per chunk, that array's index by first
    appearance and its length."""
    seen, out = [], []
    for chunk in chunks:
        owner = chunk if chunk.base is None else chunk.base
        index = next((i for i, o in enumerate(seen) if o is owner), None)
        if index is None:
            seen.append(owner)
            index = len(seen) - 1
        out.append((index, len(owner)))
    return out


def assert_disjoint(arrays):
    """No two of the (contiguous) arrays share a byte."""
    spans = sorted(
        (a.__array_interface__["data"][0], a.nbytes) for a in arrays if a.nbytes > 0
    )
    for (start, size), (next_start, _) in zip(spans, spans[1:]):
        assert start + size <= next_start


def random_layout(seed, chunk_size):
    sizes = np.random.default_rng(seed).integers(0, 30, 40)
    sizes[sizes < 5] = 0  # about one batch in six is empty
    return [int(n) for n in sizes], chunk_size


LAYOUTS = {
    "one batch of 25000": ([25000], 10000),
    "batches of 3000, 25000 events": ([3000] * 8 + [1000], 10000),
    "batches of 3000, 27000 events": ([3000] * 9, 10000),
    "20000 in two batches": ([10000, 10000], 10000),
    "20000 in one batch": ([20000], 10000),
    "20000 in batches of 5000": ([5000] * 4, 10000),
    "25000 with empty batches between": ([0, 4000, 0, 6000, 0, 15000, 0], 10000),
    "a chunk from a remainder alone": ([9999, 1, 1, 19999], 10000),
    "fewer than chunk_size": ([1234], 10000),
    "no batches": ([], 10000),
    "only empty batches": ([0, 0, 0], 10000),
    "single events, chunks of 3": ([1] * 7, 3),
    "random, chunks of 1": random_layout(1, 1),
    "random, chunks of 7": random_layout(2, 7),
    "random, chunks of 50": random_layout(3, 50),
}


# ---------------------------------------------------------------------------------------------
# Module and function objects


def test_module_loads_without_vendor_libraries():
    # In a fresh interpreter whose import system refuses both vendor libraries.
    code = textwrap.dedent(
        """
        import sys, typing, numpy

        class Refuse:
            @staticmethod
            def find_spec(name, path=None, target=None):
                if name.split(".")[0] in ("metavision_core", "dv_processing"):
                    raise AssertionError("imported " + name)

        sys.meta_path.insert(0, Refuse)
        from ombrix.io import streaming, vendorcam

        order = ["Generator", "Optional", "Tuple", "np", "EVENT_DTYPE",
                 "read_prophesee", "read_iniVation"]
        assert [n for n in vars(vendorcam) if n in order] == order
        assert vendorcam.Generator is typing.Generator
        assert vendorcam.Optional is typing.Optional
        assert vendorcam.Tuple is typing.Tuple
        assert vendorcam.np is numpy
        assert vendorcam.EVENT_DTYPE is streaming.EVENT_DTYPE
        first = vendorcam.read_prophesee("rec.raw")
        second = vendorcam.read_iniVation("rec.aedat4", 5)
        first.close()
        del second
        print("loaded")
        """
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert (run.returncode, run.stderr, run.stdout) == (0, "", "loaded\n")


@pytest.mark.parametrize("name", ["read_prophesee", "read_iniVation"])
def test_function_attributes(name):
    func = getattr(vendorcam, name)
    assert (func.__name__, func.__qualname__, func.__module__) == (
        name,
        name,
        "ombrix.io.vendorcam",
    )
    assert func.__doc__.splitlines()[0] == (
        f"{name}(str path: str, int chunk_size: int = 10000)"
        " -> Generator[np.ndarray, None, None]"
    )
    assert func.__defaults__ == (10000,)
    assert func.__annotations__ == {
        "path": "str",
        "chunk_size": "int",
        "return": "Generator[np.ndarray, None, None]",
    }


def test_documentation_names_the_vendor_libraries():
    assert "optional" in vendorcam.__doc__
    assert "metavision_core" in vendorcam.read_prophesee.__doc__
    assert "dv-processing" in vendorcam.read_iniVation.__doc__


# ---------------------------------------------------------------------------------------------
# Arguments, checked at the call


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        # chunk_size is converted before path is tested, and its value checked after that
        ((None, float("inf")), {}, OverflowError, "cannot convert float infinity to integer"),
        (("r", float("nan")), {}, ValueError, "cannot convert float NaN to integer"),
        ((None, 0), {}, TypeError,
         "Argument 'path' has incorrect type (expected str, got NoneType)"),
        (("r", 0), {}, ValueError, "chunk_size must be >= 1, got 0"),
        (("r", -3), {}, ValueError, "chunk_size must be >= 1, got -3"),
        (("r", 0.9), {}, ValueError, "chunk_size must be >= 1, got 0"),
        (("r", -2**80), {}, ValueError, f"chunk_size must be >= 1, got {-2**80}"),
    ],
)
def test_arguments_are_checked_at_the_call(vendor, args, kwargs, error, message):
    vendor.block(AssertionError("the vendor library is imported at the call"))
    with pytest.raises(error) as info:
        vendor.read(*args, **kwargs)
    assert type(info.value) is error
    assert str(info.value) == message.format(vendor.name)


def test_refused_chunk_size_has_a_traceback_entry(vendor):
    with pytest.raises(ValueError) as info:
        vendor.read("rec", 0)
    entries = [(e.filename, e.name) for e in traceback.extract_tb(info.value.__traceback__)]
    assert entries[-1] == (SOURCE_UNIT, f"ombrix.io.vendorcam.{vendor.name}")


@pytest.mark.parametrize(
    "chunk_size, sizes",
    [(2.5, [2, 2, 2, 1]), (True, [1] * 7), (np.int64(3), [3, 3, 1]), (2**80, [7])],
)
def test_chunk_size_is_converted_as_an_int(vendor, chunk_size, sizes):
    vendor.install([vendor.batch(4), vendor.batch(3)])
    assert [len(c) for c in vendor.read("rec", chunk_size)] == sizes


def test_call_imports_and_opens_nothing(vendor):
    log = vendor.install([vendor.batch(5)])
    gen = vendor.read("rec", chunk_size=2)
    assert log.calls == []
    assert isinstance(gen, collections.abc.Generator)
    assert (gen.__name__, gen.__qualname__) == (vendor.name, vendor.name)
    assert len(next(gen)) == 2
    assert log.calls[0][1:] == (("rec",), vendor.open_kwargs)


# ---------------------------------------------------------------------------------------------
# Missing vendor libraries


class CustomImportError(ImportError):
    pass


@pytest.mark.parametrize("in_handler", [False, True], ids=["plain", "inside an except block"])
@pytest.mark.parametrize(
    "make_error",
    [lambda: ModuleNotFoundError("No module named 'x'"), lambda: CustomImportError("broken")],
    ids=["not found", "ImportError subclass"],
)
def test_missing_library_fails_at_the_first_request(vendor, make_error, in_handler):
    error = make_error()
    asked = vendor.block(error)
    unstarted = vendor.read("rec")
    unstarted.close()
    del unstarted
    gen = vendor.read("rec")
    assert asked == []
    with pytest.raises(ImportError) as info:
        if in_handler:
            try:
                raise KeyError("the consumer's own exception")
            except KeyError:
                next(gen)
        else:
            next(gen)
    exc = info.value
    assert type(exc) is ImportError and str(exc) == vendor.missing
    assert exc.__context__ is error
    assert exc.__cause__ is None and not exc.__suppress_context__
    entries = [(e.filename, e.name) for e in traceback.extract_tb(exc.__traceback__)]
    assert (SOURCE_UNIT, f"ombrix.io.vendorcam.{vendor.name}") in entries
    assert next(gen, "finished") == "finished"


def test_other_import_errors_pass_unchanged(vendor):
    error = ZeroDivisionError("raised while importing")
    vendor.block(error)
    gen = vendor.read("rec")
    with pytest.raises(ZeroDivisionError) as info:
        next(gen)
    assert info.value is error
    assert next(gen, "finished") == "finished"


@pytest.mark.parametrize("absent", ["package", "EventsIterator", "event_io"])
def test_prophesee_library_partly_absent(monkeypatch, absent):
    package = types.ModuleType("metavision_core")
    event_io = types.ModuleType("metavision_core.event_io")
    if absent == "package":
        monkeypatch.setitem(sys.modules, "metavision_core", None)
    elif absent == "EventsIterator":
        monkeypatch.setitem(sys.modules, "metavision_core", package)
        monkeypatch.setitem(sys.modules, "metavision_core.event_io", event_io)
    else:
        package.__path__ = []  # a package without that submodule
        monkeypatch.setitem(sys.modules, "metavision_core", package)
        monkeypatch.delitem(sys.modules, "metavision_core.event_io", raising=False)
    gen = vendorcam.read_prophesee("rec.raw")
    with pytest.raises(ImportError) as info:
        next(gen)
    assert str(info.value) == PROPHESEE_MISSING
    assert isinstance(info.value.__context__, ImportError)
    assert info.value.__cause__ is None
    if absent == "EventsIterator":
        # the one wording of a missing name, as a module's own imports raise it
        assert str(info.value.__context__) == "cannot import name EventsIterator"


def test_inivation_library_absent(monkeypatch):
    monkeypatch.setitem(sys.modules, "dv_processing", None)
    gen = vendorcam.read_iniVation("rec.aedat4")
    with pytest.raises(ImportError) as info:
        next(gen)
    assert str(info.value) == INIVATION_MISSING
    assert isinstance(info.value.__context__, ModuleNotFoundError)
    assert info.value.__cause__ is None


# ---------------------------------------------------------------------------------------------
# Conversion and chunking


@pytest.mark.parametrize("sizes, chunk_size", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_chunks_follow_the_chunking_steps(vendor, sizes, chunk_size):
    rng = np.random.default_rng(sum(sizes) + chunk_size)
    batches = [vendor.batch(n, rng) for n in sizes]
    log = vendor.install(batches)
    arrays = [converted(vendor, b) for b in batches]
    expected = list(reference_chunks(arrays, chunk_size, vendor.skips_empty))

    got = []
    for chunk in vendor.read("rec", chunk_size):
        got.append((chunk, log.handed))
    chunks = [c for c, _ in got]

    # Exactly chunk_size events a chunk, in recording order, a shorter last one.
    total = sum(sizes)
    assert [len(c) for c in chunks] == [chunk_size] * (total // chunk_size) + (
        [total % chunk_size] if total % chunk_size else []
    )
    if total:
        assert np.concatenate(chunks).tobytes() == np.concatenate(arrays).tobytes()
    # Each chunk when its last event has been handed out, and as the steps cut it.
    assert [h for _, h in got] == [h for _, h in expected]
    for chunk, (want, _) in zip(chunks, expected):
        assert chunk.dtype == streaming.EVENT_DTYPE and chunk.ndim == 1
        assert chunk.tobytes() == want.tobytes()
    # Views of one converted batch, or of a concatenation where a chunk spans batches.
    assert owners(chunks) == owners([e for e, _ in expected])
    # So no chunk overlaps another, and none is memory of the vendor's.
    assert_disjoint(chunks + batches)


@pytest.mark.parametrize(
    "field, values, dtype, expected",
    [
        ("t", [-1, 2**63 - 1, 0], "<i8", [2**64 - 1, 2**63 - 1, 0]),
        ("t", [1.9, 2.0, 3.5], "<f8", [1, 2, 3]),
        ("t", [-1, 5, 0], ">i8", [2**64 - 1, 5, 0]),
        ("t", [2**64 - 1, 2**63, 1], "<u8", [2**64 - 1, 2**63, 1]),
        ("x", [-2, 3, 4], "i1", [65534, 3, 4]),
        ("x", [65536 + 5, -1, 7], "<i4", [5, 65535, 7]),
        ("y", [-1, 70000, 3], "<i8", [65535, 4464, 3]),
        ("p", [256, -1, 1], "<i2", [0, 255, 1]),
        ("p", [True, False, True], "?", [1, 0, 1]),
    ],
)
def test_fields_are_converted_with_unsafe_casts(vendor, field, values, dtype, expected):
    batch = vendor.batch(3, **{field: (values, dtype)})
    vendor.install([batch])
    (chunk,) = vendor.read("rec")
    assert chunk[field].tolist() == expected
    assert chunk.tobytes() == converted(vendor, batch).tobytes()


@pytest.mark.parametrize(
    "dtype", ["i1", "u1", "<i2", "<u2", "<i4", "<u4", "<i8", "<u8", ">i4", ">u8", "?", "<f4"]
)
def test_conversion_matches_numpys_casts_for_each_column_type(vendor, dtype):
    rng = np.random.default_rng(5)
    n = 3000
    info = np.iinfo(dtype) if np.dtype(dtype).kind in "iu" else None
    if info is not None:
        values = rng.integers(info.min, info.max, n, dtype=np.dtype(dtype).newbyteorder("="),
                              endpoint=True)
    else:
        values = rng.integers(0, 2, n) if dtype == "?" else rng.uniform(0, 60000, n)
    batches = [vendor.batch(n, rng, **{field: (values, dtype)}) for field in "txyp"]
    vendor.install(batches)
    chunks = list(vendor.read("rec", n))
    assert [c.tobytes() for c in chunks] == [converted(vendor, b).tobytes() for b in batches]


def test_boolean_polarity_bytes_other_than_one_count_as_one(vendor):
    batch = vendor.batch(4, p=([True, False, True, True], "?"))
    offset = batch.dtype.fields[vendor.fields[3]][1]
    batch.view(np.uint8).reshape(4, -1)[:, offset] = [2, 0, 255, 1]
    vendor.install([batch])
    (chunk,) = vendor.read("rec")
    assert chunk["p"].tolist() == [1, 0, 1, 1]
    assert chunk.tobytes() == converted(vendor, batch).tobytes()


@pytest.mark.parametrize("end", ["exhausted", "vendor error", "thrown", "closed", "dropped"])
def test_vendor_objects_are_released_when_the_generator_ends(vendor, end):
    error = OSError("vendor failure")
    script = [vendor.batch(3), error] if end == "vendor error" else [vendor.batch(3)]
    log = vendor.install(script)
    gen = vendor.read("rec", 2)
    assert len(next(gen)) == 2
    assert log.recording() is not None
    caught = None
    try:
        if end in ("exhausted", "vendor error"):
            list(gen)
        elif end == "thrown":
            gen.throw(error)
        elif end == "closed":
            gen.close()
        else:
            del gen
    except OSError as exc:
        caught = exc
    if end in ("vendor error", "thrown"):
        assert caught is error
        error.__traceback__ = None  # its frames would keep the vendor's objects alive
    else:
        assert caught is None
    assert log.recording() is None
    if end != "dropped":
        assert next(gen, "finished") == "finished"


@pytest.mark.parametrize(
    "record",
    [
        np.dtype([("t", "<u8"), ("x", "<u2"), ("y", "<u2"), ("p", "u1")], align=True),
        np.dtype([("p", "u1"), ("t", ">u8"), ("y", "<u4"), ("x", "<u2")]),
    ],
    ids=["aligned", "other order and types"],
)
def test_event_dtype_is_read_when_a_batch_arrives(vendor, monkeypatch, record):
    batches = [vendor.batch(5), vendor.batch(4)]
    vendor.install(batches)
    monkeypatch.setattr(vendorcam, "EVENT_DTYPE", record)
    chunks = list(vendor.read("rec", 3))
    assert [c.dtype for c in chunks] == [record] * 3
    expected = np.concatenate([converted(vendor, b, record) for b in batches])
    assert np.concatenate(chunks).tobytes() == expected.tobytes()


class CountingNumpy:
    """Stands in for the module's `np`, counting the concatenations made through it."""

    def __init__(self):
        self.concatenations = 0

    def __getattr__(self, name):
        return getattr(np, name)

    def concatenate(self, arrays):
        self.concatenations += 1
        return np.concatenate(arrays)


@pytest.mark.parametrize(
    "layout",
    ["one batch of 25000", "batches of 3000, 25000 events", "25000 with empty batches between",
     "random, chunks of 7"],
)
def test_concatenations_go_through_the_module_numpy(vendor, monkeypatch, layout):
    sizes, chunk_size = LAYOUTS[layout]
    batches = [vendor.batch(n) for n in sizes]
    vendor.install(batches)
    counting = CountingNumpy()
    arrays = [converted(vendor, b) for b in batches]
    expected = [c for c, _ in reference_chunks(arrays, chunk_size, vendor.skips_empty, counting)]
    want = counting.concatenations
    counting.concatenations = 0
    monkeypatch.setattr(vendorcam, "np", counting)
    chunks = list(vendor.read("rec", chunk_size))
    assert counting.concatenations == want
    assert [c.tobytes() for c in chunks] == [c.tobytes() for c in expected]


@pytest.mark.parametrize("name", ["np", "EVENT_DTYPE"])
def test_a_deleted_module_global_raises_name_error(vendor, monkeypatch, name):
    vendor.install([vendor.batch(5)])
    gen = vendor.read("rec")
    monkeypatch.delattr(vendorcam, name)
    with pytest.raises(NameError) as info:
        next(gen)
    assert str(info.value) == f"name '{name}' is not defined"
    assert next(gen, "finished") == "finished"


def test_reentering_from_the_vendor_raises(vendor):
    gen = None
    vendor.install([vendor.batch(3), Hook(lambda: next(gen)), vendor.batch(3)])
    gen = vendor.read("rec", 2)
    assert len(next(gen)) == 2
    with pytest.raises(ValueError) as info:
        next(gen)
    assert str(info.value) == "generator already executing"
    assert next(gen, "finished") == "finished"


# ---------------------------------------------------------------------------------------------
# Vendor calls and vendor errors


def test_prophesee_calls(monkeypatch):
    vendor = Prophesee(monkeypatch)
    log = vendor.install([vendor.batch(3), vendor.batch(0), vendor.batch(4)])
    path = "recording.raw"
    assert [len(c) for c in vendorcam.read_prophesee(path, 5)] == [5, 2]
    assert log.calls == [
        ("EventsIterator", (path,), {"delta_t": 0, "max_duration": None}),
        ("iter",),
    ]
    assert type(log.calls[0][2]["delta_t"]) is int


@pytest.mark.parametrize(
    "script, running, sizes, calls",
    [
        # reading ends when the reader reports not running before a batch is fetched
        ([3, 0, 4], None, [5, 2], "R G N R G N R G N R"),
        # an empty batch goes through the conversion and adds nothing
        ([0, 0], None, [], "R G N R G N R"),
        # not running from the start
        ([3], [False], [], "R"),
        # None from getNextEventBatch ends the reading, whatever isRunning would say
        ([4, None, 4], None, [4], "R G N R G"),
        # only the truth value of isRunning's result counts
        ([1, 1, 1, 1], [1, "yes", np.True_, [], True], [3], "R G N R G N R G N R"),
    ],
)
def test_inivation_calls(monkeypatch, script, running, sizes, calls):
    vendor = IniVation(monkeypatch)
    items = [None if n is None else vendor.batch(n) for n in script]
    log = vendor.install(items, running=running)
    path = "recording.aedat4"
    assert [len(c) for c in vendorcam.read_iniVation(path, 5)] == sizes
    names = {"R": ("isRunning",), "G": ("getNextEventBatch",), "N": ("numpy",)}
    assert log.calls == [("MonoCameraRecording", (path,), {})] + [
        names[c] for c in calls.split()
    ]


class BatchWithout:
    """A Prophesee batch whose field `name` raises `error`."""

    def __init__(self, batch, name, error):
        self.batch, self.name, self.error = batch, name, error

    def __len__(self):
        return len(self.batch)

    def __getitem__(self, name):
        if name == self.name:
            raise self.error
        return self.batch[name]


class BadLength:
    def __init__(self, error):
        self.error = error

    def __len__(self):
        raise self.error


def prophesee_faults(vendor, error):
    good = vendor.batch(5)
    return {
        "opening": ({"script": [good], "open_error": error}, []),
        "iterating": ({"script": [good, error]}, [2, 2]),
        "field": ({"script": [good, BatchWithout(vendor.batch(3), "y", error)]}, [2, 2]),
        "length": ({"script": [good, BadLength(error)]}, [2, 2]),
    }


def inivation_faults(vendor, error):
    good = vendor.batch(5)

    class Truth:
        def __bool__(self):
            raise error

    return {
        "opening": ({"script": [good], "open_error": error}, []),
        "isRunning": ({"script": [good, good], "running": [True, error]}, [2, 2]),
        "truth of isRunning": ({"script": [good, good], "running": [True, Truth()]}, [2, 2]),
        "getNextEventBatch": ({"script": [good, error]}, [2, 2]),
        "numpy": ({"script": [good, BadStore(error)]}, [2, 2]),
    }


@pytest.mark.parametrize(
    "kind, fault",
    [("prophesee", f) for f in ("opening", "iterating", "field", "length")]
    + [("iniVation", f) for f in
       ("opening", "isRunning", "truth of isRunning", "getNextEventBatch", "numpy")],
)
def test_vendor_errors_pass_unchanged_and_finish(monkeypatch, kind, fault):
    vendor = {"prophesee": Prophesee, "iniVation": IniVation}[kind](monkeypatch)
    error = RuntimeError(f"vendor failure while {fault}")
    faults = (prophesee_faults if kind == "prophesee" else inivation_faults)(vendor, error)
    install, sizes = faults[fault]
    vendor.install(**install)
    gen = vendor.read("rec", 2)
    chunks = []
    with pytest.raises(RuntimeError) as info:
        for chunk in gen:
            chunks.append(chunk)
    assert info.value is error
    assert [len(c) for c in chunks] == sizes  # the pending event is lost
    assert next(gen, "finished") == "finished"


def test_batch_without_a_field_raises_numpys_error(vendor):
    batch = vendor.batch(4)
    lacking = batch[[n for n in batch.dtype.names if n != vendor.fields[3]]]
    vendor.install([lacking])
    with pytest.raises(Exception) as want:
        lacking[vendor.fields[3]]
    with pytest.raises(type(want.value)) as info:
        next(vendor.read("rec"))
    assert str(info.value) == str(want.value)


def test_thrown_error_goes_on_to_the_consumer(vendor):
    vendor.install([vendor.batch(5)])
    gen = vendor.read("rec", 2)
    next(gen)
    error = KeyError("thrown in")
    with pytest.raises(KeyError) as info:
        gen.throw(error)
    assert info.value is error
    assert next(gen, "finished") == "finished"


# ---------------------------------------------------------------------------------------------
# A real recording


def test_reads_a_recording_written_by_dv_processing(tmp_path):
    dv = pytest.importorskip(
        "dv_processing", reason="dv-processing is not installed (pip install .[inivation])"
    )
    rng = np.random.default_rng(11)
    n = 25000
    t = 1_000_000 + np.cumsum(rng.integers(0, 40, n))
    x = rng.integers(0, 640, n)
    y = rng.integers(0, 480, n)
    p = rng.integers(0, 2, n)
    path = tmp_path / "recording.aedat4"
    config = dv.io.MonoCameraWriter.EventOnlyConfig("DVXplorer_test", (640, 480))
    writer = dv.io.MonoCameraWriter(str(path), config)
    for start in range(0, n, 3000):
        store = dv.EventStore()
        for i in range(start, min(start + 3000, n)):
            store.push_back(int(t[i]), int(x[i]), int(y[i]), bool(p[i]))
        writer.writeEvents(store)
    del writer  # the writer completes the file when it goes

    chunks = list(vendorcam.read_iniVation(str(path), 10000))
    assert [len(c) for c in chunks] == [10000, 10000, 5000]
    events = np.concatenate(chunks)
    assert events.dtype == streaming.EVENT_DTYPE
    for field, values in (("t", t), ("x", x), ("y", y), ("p", p)):
        assert np.array_equal(events[field], values), field


class HostileNumpy:
    """Stands in for the module's `np`: keeps every array its `empty` makes, and when the target
    type `when` is looked up, runs `act(last array made, batch)`."""

    def __init__(self, batch, when, act):
        self.batch, self.when, self.act, self.made = batch, when, act, []

    def empty(self, *args, **kwargs):
        self.made.append(np.empty(*args, **kwargs))
        return self.made[-1]

    def __getattr__(self, name):
        if name == self.when:
            self.act(self.made[-1], self.batch)
        return getattr(np, name)


HOSTILE_ACTS = {
    "events shrunk": lambda events, batch: events.resize(10, refcheck=False),
    "events grown": lambda events, batch: events.resize(300_000, refcheck=False),
    "batch rewritten": lambda events, batch: batch.__setitem__(slice(None), batch[::-1].copy()),
    "events made read-only": lambda events, batch: events.setflags(write=False),
}


@pytest.mark.parametrize("when", ["uint16", "uint8"])
@pytest.mark.parametrize("act", list(HOSTILE_ACTS))
def test_rebound_np_that_changes_the_arrays_between_columns(vendor, monkeypatch, act, when):
    # What the rebound np does between two columns is seen exactly as the field-by-field steps
    # see it; no column is written through a pointer taken before.
    def outcome(run):
        batch = vendor.batch(100_000)
        hostile = HostileNumpy(batch, when, HOSTILE_ACTS[act])
        try:
            return [c.tobytes() for c in run(batch, hostile)]
        except Exception as e:  # noqa: BLE001 - the type is compared
            return type(e)

    def steps(batch, hostile):
        events = hostile.empty(len(batch), dtype=streaming.EVENT_DTYPE)
        for field, source, target in zip("txyp", vendor.fields, ("uint64", "uint16", "uint16", "uint8")):
            column = batch[source]
            events[field] = column.astype(getattr(hostile, target))
        return [events]

    def native(batch, hostile):
        vendor.install([batch])
        monkeypatch.setattr(vendorcam, "np", hostile)
        return list(vendor.read("rec", 1_000_000))

    assert outcome(native) == outcome(steps)


def test_join_when_numpy_empty_changes_the_pending_arrays(vendor, monkeypatch):
    # NumPy's own `empty`, replaced by the caller, grows an array that waits to be joined while
    # the joined result is made: the join then is NumPy's concatenation of the arrays as they
    # are, never a copy past the end of the result.
    made = []
    real_empty = np.empty

    def empty(*args, **kwargs):
        out = real_empty(*args, **kwargs)
        if len(made) == 2 and kwargs.get("dtype") is not None and args and args[0] == 28000:
            made[1].resize(50000, refcheck=False)
        made.append(out)
        return out

    batches = [vendor.batch(3000), vendor.batch(25000)]
    vendor.install(batches)
    monkeypatch.setattr(np, "empty", empty)
    first = next(iter(vendor.read("rec", 10000)))
    monkeypatch.setattr(np, "empty", real_empty)
    assert first.tobytes() == np.concatenate(made[:2])[:10000].tobytes()
