"""ombrix.io.pixpack: FrameConfig, the packed frame format, unpack_frame and unpack_frames."""

import dataclasses
import functools
import os
import subprocess
import sys
import textwrap
import traceback

import _ref_pixpack as ref
import numpy as np
import pytest

from ombrix.io import pixpack, streaming
from ombrix.io.pixpack import DEFAULT_CONFIG, FrameConfig, unpack_frame, unpack_frames
from ombrix.io.streaming import EVENT_DTYPE


def events(rows, dtype=EVENT_DTYPE):
    return np.array(rows, dtype=dtype)


def assert_same(got, want):
    assert got.dtype == want.dtype
    assert got.shape == want.shape
    assert np.array_equal(got, want)


def outcome(fn, *args, **kwargs):
    """The result of fn, or the type and message of what it raised."""
    try:
        return fn(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - compared as data
        return (type(e), str(e))


def assert_same_outcome(got, want):
    if isinstance(want, tuple):
        assert got == want
    else:
        assert not isinstance(got, tuple), got
        assert_same(got, want)


# --- the module ----------------------------------------------------------------------------

def test_module_attributes_in_load_order():
    own = [n for n in vars(pixpack) if not (n.startswith("__") and n.endswith("__"))]
    assert own == ["dataclass", "Optional", "np", "EVENT_DTYPE", "FrameConfig", "DEFAULT_CONFIG",
                   "unpack_frame", "unpack_frames"]
    assert pixpack.dataclass is dataclasses.dataclass
    assert pixpack.np is np
    assert pixpack.EVENT_DTYPE is streaming.EVENT_DTYPE
    doc = pixpack.__doc__
    assert "2-bit packed" in doc and "230,400 bytes" in doc and "1280x720" in doc


def test_function_declarations():
    assert unpack_frame.__doc__.split("\n")[:3] == [
        "unpack_frame(bytes data: bytes, int width: int, int height: int, int timestamp: int) -> np.ndarray",
        "",
        "Unpack a single 2-bit packed frame to events (fully vectorized NumPy).",
    ]
    assert unpack_frames.__doc__.split("\n")[:3] == [
        "unpack_frames(bytes data: bytes, int width: int, int height: int, "
        "int frame_interval_us: int = 1000, int start_frame: int = 0) -> np.ndarray",
        "",
        "Unpack multiple consecutive 2-bit packed frames (fully vectorized).",
    ]
    assert "2.3 GB/s" in unpack_frames.__doc__
    assert unpack_frame.__annotations__ == {
        "data": "bytes", "width": "int", "height": "int", "timestamp": "int", "return": "np.ndarray"}
    assert unpack_frames.__annotations__ == {
        "data": "bytes", "width": "int", "height": "int", "frame_interval_us": "int",
        "start_frame": "int", "return": "np.ndarray"}
    assert unpack_frame.__defaults__ is None
    assert unpack_frames.__defaults__ == (1000, 0)
    assert unpack_frame.__module__ == unpack_frames.__module__ == "ombrix.io.pixpack"


def test_numbers_are_converted_at_the_boundary():
    data = bytes([0x6C, 0x40])
    want = unpack_frame(data, 8, 1, 7)
    assert_same(unpack_frame(data, 8.9, True, np.int16(7)), want)
    assert_same(unpack_frames(data, width=8.2, height=1.0, frame_interval_us=7.5, start_frame=1), want)


@pytest.mark.parametrize("fn, name", [(unpack_frame, "unpack_frame"), (unpack_frames, "unpack_frames")])
def test_traceback_entry(fn, name):
    with pytest.raises(ValueError) as info:
        fn(b"\x00", -1, 4, 0)
    last = traceback.extract_tb(info.tb)[-1]
    assert (last.name, last.filename) == (f"ombrix.io.pixpack.{name}", "src/ombrix/io/pixpack")


# --- FrameConfig ---------------------------------------------------------------------------

def test_frame_config_is_a_plain_data_class():
    assert dataclasses.is_dataclass(FrameConfig)
    assert FrameConfig.__bases__ == (object,)
    assert (FrameConfig.__module__, FrameConfig.__qualname__) == ("ombrix.io.pixpack", "FrameConfig")
    assert FrameConfig.__doc__ == "Configuration for 2-bit packed frame format."
    assert FrameConfig.__annotations__ == {"width": "int", "height": "int", "frame_interval_us": "int"}
    assert [f.name for f in dataclasses.fields(FrameConfig)] == ["width", "height", "frame_interval_us"]
    assert FrameConfig(4, 4) == FrameConfig(width=4, height=4, frame_interval_us=1000)
    assert FrameConfig(4, 4) != FrameConfig(4, 4, 999)
    with pytest.raises(TypeError):
        hash(FrameConfig(4, 4))
    with pytest.raises(TypeError):
        FrameConfig(width=4)
    anything = FrameConfig("a", None, [1])  # stored unchecked and unconverted
    assert (anything.width, anything.height, anything.frame_interval_us) == ("a", None, [1])
    anything.width = 8
    assert anything.width == 8


def test_default_config():
    assert repr(DEFAULT_CONFIG) == "FrameConfig(width=1280, height=720, frame_interval_us=1000)"
    assert DEFAULT_CONFIG == FrameConfig(1280, 720, 1000)
    assert DEFAULT_CONFIG.frame_size_bytes == 230400


@pytest.mark.parametrize("width, height, size", [
    (1280, 720, 230400),
    (3, 3, 2),
    (0, 720, 0),
    (-5, 1, -2),            # floor division
    (1280.0, 720, 230400),  # a float result is converted to int
    (-9.0, 1, -3),          # (-9.0 // 4) is -3.0
    (np.int64(10), 3, 7),
    (True, 8, 2),
])
def test_frame_size_bytes(width, height, size):
    got = FrameConfig(width, height).frame_size_bytes
    assert got == size and type(got) is int


def test_frame_size_bytes_property():
    prop = vars(FrameConfig)["frame_size_bytes"]
    assert isinstance(prop, property) and prop.fset is None
    assert prop.__doc__ == "FrameConfig.frame_size_bytes(self) -> int\n\nBytes per frame: (width * height) // 4."
    assert prop.fget.__annotations__ == {"return": "int"}
    with pytest.raises(AttributeError):
        FrameConfig(4, 4).frame_size_bytes = 1
    with pytest.raises(TypeError) as info:
        FrameConfig("ab", "cd").frame_size_bytes
    assert "can't multiply sequence" in str(info.value)
    assert traceback.extract_tb(info.tb)[-1].name == "ombrix.io.pixpack.FrameConfig.frame_size_bytes"


def test_frame_size_bytes_result_that_is_no_number():
    class Quotient:
        def __floordiv__(self, other):
            return "many"

    class Width:
        def __mul__(self, other):
            return Quotient()

    with pytest.raises(TypeError) as info:
        FrameConfig(Width(), 2).frame_size_bytes
    assert str(info.value) == "Expected int, got str"
    assert FrameConfig(Width(), 2).__class__ is FrameConfig


# --- the packed format: worked examples ------------------------------------------------------

def test_single_frame_worked_example():
    assert_same(unpack_frame(bytes([0x6C]), 4, 1, 5), events([(5, 0, 0, 1), (5, 1, 0, 0)]))


@pytest.mark.parametrize("kwargs, rows", [
    ({"frame_interval_us": 1000, "start_frame": 10}, [(10000, 0, 0, 1), (11000, 3, 1, 0)]),
    ({}, [(0, 0, 0, 1), (1000, 3, 1, 0)]),
    ({"frame_interval_us": 0, "start_frame": 10}, [(0, 0, 0, 1), (0, 3, 1, 0)]),
])
def test_multi_frame_worked_example(kwargs, rows):
    assert_same(unpack_frames(bytes([0x40, 0x00, 0x00, 0x02]), 4, 2, **kwargs), events(rows))


@pytest.mark.parametrize("byte, n, p", [(0x55, 4, 1), (0xAA, 4, 0), (0x00, 0, None), (0xFF, 0, None)])
def test_byte_values(byte, n, p):
    for got in (unpack_frame(bytes([byte] * 2), 8, 1, 0), unpack_frames(bytes([byte] * 2), 4, 1)):
        assert len(got) == 2 * n and got.dtype == EVENT_DTYPE
        assert n == 0 or set(got["p"]) == {p}


def test_full_frame_of_positive_events():
    got = unpack_frame(b"\x55" * 230400, 1280, 720, 42)
    assert len(got) == 921600
    assert np.array_equal(got["x"], np.tile(np.arange(1280, dtype=np.uint16), 720))
    assert np.array_equal(got["y"], np.repeat(np.arange(720, dtype=np.uint16), 1280))
    assert (got["p"] == 1).all() and (got["t"] == 42).all()
    assert got.flags.owndata and got.base is None


# --- unpack_frame --------------------------------------------------------------------------

GEOMETRIES = [(4, 1), (3, 3), (1, 3), (5, 7), (1, 9), (31, 5), (32, 3), (33, 2), (37, 11),
              (64, 3), (1280, 720), (2, 40000), (70000, 1)]


@pytest.mark.parametrize("width, height", GEOMETRIES)
def test_unpack_frame_matches_numpy(width, height):
    rng = np.random.default_rng(width * 1000 + height)
    size = width * height // 4
    for data in (ref.random_frames(rng, size + 3),             # every byte value alike
                 ref.random_frames(rng, size, 0.05, 0.02)):   # sparse, with some code 3
        for ts in (0, 123456789, 2**64 - 1):
            assert_same(unpack_frame(data, width, height, ts), ref.unpack_frame(data, width, height, ts))


def test_unpack_frame_reads_only_the_frame():
    rng = np.random.default_rng(1)
    frame = ref.random_frames(rng, 2)
    tail = ref.random_frames(rng, 10)
    assert_same(unpack_frame(frame + tail, 3, 3, 9), unpack_frame(frame, 3, 3, 9))
    # 3x3: pixel 8 has no bits; only pixels 0..7 can fire
    got = unpack_frame(b"\x55\x55", 3, 3, 0)
    assert list(zip(got["x"], got["y"])) == [(0, 0), (1, 0), (2, 0), (0, 1), (1, 1), (2, 1), (0, 2), (1, 2)]


@pytest.mark.parametrize("data, width, height", [
    (b"", 1, 3),         # fewer than 4 pixels: no bytes needed, nothing decoded
    (b"\x55" * 9, 0, 5),  # zero width: no division is reached
    (b"\x55" * 9, 7, 0),
])
def test_unpack_frame_without_pixels(data, width, height):
    got = unpack_frame(data, width, height, 1)
    assert got.shape == (0,) and got.dtype == EVENT_DTYPE


@pytest.mark.parametrize("length, width, height, expected", [
    (1, 3, 3, 2),
    (229399, 1280, 720, 230400),
    (0, 10**6, 10**6, 250000000000),
])
def test_unpack_frame_too_short(length, width, height, expected):
    with pytest.raises(ValueError) as info:
        unpack_frame(b"\x55" * length, width, height, 0)
    assert str(info.value) == (
        f"Frame data too short: expected {expected} bytes for {width}x{height} frame, got {length}.  "
        "Possible causes: truncated read, wrong dimensions, or corrupt data.")


@pytest.mark.parametrize("fn", [unpack_frame, unpack_frames])
@pytest.mark.parametrize("width, height, message", [
    (-4, 1, "width must be >= 0, got -4"),
    (4, -1, "height must be >= 0, got -1"),
    (-4, -4, "width must be >= 0, got -4"),
    (-(10**30), 0, f"width must be >= 0, got {-(10**30)}"),
])
def test_negative_sizes_are_refused(fn, width, height, message):
    # Left alone, the frame size would be negative and bytes would be taken from the end.
    with pytest.raises(ValueError) as info:
        fn(b"\x55" * 64, width, height, 0)
    assert str(info.value) == message


@pytest.mark.parametrize("timestamp", [-1, 2**64, -(2**63) - 1, 2**70])
def test_unpack_frame_timestamp_outside_uint64_is_numpys_business(timestamp):
    data = b"\x40\x00"
    assert_same_outcome(outcome(unpack_frame, data, 8, 1, timestamp),
                        outcome(ref.unpack_frame, data, 8, 1, timestamp))
    assert len(unpack_frame(b"\x00\x00", 8, 1, timestamp)) == 0  # no events, no timestamp


# --- unpack_frames -------------------------------------------------------------------------

@pytest.mark.parametrize("width, height", [g for g in GEOMETRIES if g[0] * g[1] >= 4 and g != (1280, 720)])
def test_unpack_frames_matches_numpy(width, height):
    rng = np.random.default_rng(width * 7919 + height)
    size = width * height // 4
    for n_frames in (1, 2, 5):
        for tail in (0, 1, size - 1):
            for data in (ref.random_frames(rng, n_frames * size + tail),
                         ref.random_frames(rng, n_frames * size + tail, 0.03, 0.01)):
                assert_same(unpack_frames(data, width, height, 1000, 3),
                            ref.unpack_frames(data, width, height, 1000, 3))


def test_unpack_frames_on_full_frames_matches_numpy():
    rng = np.random.default_rng(11)
    data = ref.random_frames(rng, 3 * 230400 + 17, 0.1)
    assert_same(unpack_frames(data, 1280, 720, 100, 5), ref.unpack_frames(data, 1280, 720, 100, 5))


def long_run(rng, frame_bytes, n_frames, pattern):
    """Runs of several MiB whose activity changes along the run, so that an estimate made
    from their start is too low or too high."""
    n = frame_bytes * n_frames
    if pattern == "quiet start":
        return bytes(n // 3) + ref.random_frames(rng, n - n // 3, 0.3)
    if pattern == "busy start":
        return ref.random_frames(rng, n // 3, 0.3) + bytes(n - n // 3)
    if pattern == "steps":
        parts = [ref.random_frames(rng, n // 8, a) for a in (0.0, 0.01, 0.2, 0.0, 0.6, 0.05, 0.0, 0.9)]
        return b"".join(parts) + bytes(n - 8 * (n // 8))
    if pattern == "random bytes":
        return ref.random_frames(rng, n)
    return ref.random_frames(rng, n, 0.01)


@pytest.mark.parametrize("pattern", ["quiet start", "busy start", "steps", "random bytes", "sparse"])
@pytest.mark.parametrize("width, height, n_frames, tail", [(640, 480, 60, 0), (333, 101, 600, 7), (2048, 2100, 5, 3)])
def test_long_runs_match_numpy(pattern, width, height, n_frames, tail):
    rng = np.random.default_rng(len(pattern) * 31 + width)
    frame_bytes = width * height // 4
    data = long_run(rng, frame_bytes, n_frames, pattern) + b"\x55" * tail
    got = unpack_frames(data, width, height, 33, 7)
    assert_same(got, ref.unpack_frames(data, width, height, 33, 7))
    assert got.flags.owndata and got.base is None


def test_long_run_without_events():
    got = unpack_frames(b"\xff" * (1 << 23), 1280, 720)
    assert got.shape == (0,) and got.dtype == EVENT_DTYPE


@pytest.mark.parametrize("interval, start", [
    (0, 0), (1000, 0), (1, -3), (-7, 2), (2**62, 1), (2**63 - 1, 2**63 - 2), (-(2**63), -(2**63)),
    (123456789, 2**62),
])
def test_unpack_frames_timestamps_wrap_in_signed_64_bits(interval, start):
    rng = np.random.default_rng(abs(interval) % 1000 + 3)
    data = ref.random_frames(rng, 4 * 16, 0.2)
    got = unpack_frames(data, 8, 8, interval, start)
    assert_same(got, ref.unpack_frames(data, 8, 8, interval, start))
    frames = np.repeat(np.arange(4), [len(unpack_frame(data[16 * j:16 * j + 16], 8, 8, 0)) for j in range(4)])
    want = [((start + int(j)) * interval) % 2**64 for j in frames]
    assert got["t"].tolist() == want


@pytest.mark.parametrize("interval, start", [(1000, 2**63), (1000, -(2**63) - 1), (2**63, 0), (1, 2**64)])
def test_unpack_frames_arguments_beyond_int64_are_numpys_business(interval, start):
    data = b"\x40\x00\x00\x02"
    assert_same_outcome(outcome(unpack_frames, data, 4, 2, interval, start),
                        outcome(ref.unpack_frames, data, 4, 2, interval, start))
    assert len(unpack_frames(b"\x00" * 4, 4, 2, interval, start)) == 0


def test_unpack_frames_is_unpack_frame_per_frame():
    rng = np.random.default_rng(5)
    width, height, size = 37, 11, 37 * 11 // 4
    data = ref.random_frames(rng, 6 * size + 5, 0.1)
    per_frame = [unpack_frame(data[j * size:(j + 1) * size], width, height, (20 + j) * 250) for j in range(6)]
    assert_same(unpack_frames(data, width, height, 250, 20), np.concatenate(per_frame))
    # a frame without events still counts for the timestamps of the next
    quiet = b"\x00" * size + data[:size]
    assert set(unpack_frames(quiet, width, height, 250, 20)["t"]) == {21 * 250}


@pytest.mark.parametrize("data, width, height", [(b"", 1, 3), (b"\x55" * 8, 1, 3), (b"", 0, 100), (b"\x55", 100, 0)])
def test_unpack_frames_of_fewer_than_4_pixels_divide_by_zero(data, width, height):
    with pytest.raises(ZeroDivisionError):
        unpack_frames(data, width, height)


@pytest.mark.parametrize("data, width, height", [(b"", 4, 2), (b"\x55", 4, 2), (b"\x55" * 9, 10**6, 10**6)])
def test_unpack_frames_shorter_than_a_frame_is_empty(data, width, height):
    got = unpack_frames(data, width, height)
    assert got.shape == (0,) and got.dtype == EVENT_DTYPE


# --- the record type and the module globals --------------------------------------------------

OTHER_DTYPES = [
    np.dtype([("t", "<u8"), ("x", "<u2"), ("y", "<u2"), ("p", "u1")], align=True),
    np.dtype([("t", ">u8"), ("x", ">u2"), ("y", ">u2"), ("p", "u1")]),
    np.dtype([("p", "u1"), ("y", "<u2"), ("x", "<u2"), ("t", "<u8")]),
    np.dtype([("t", "<i8"), ("x", "<u4"), ("y", "<f4"), ("p", "?"), ("extra", "u1")]),
    np.dtype([("t", "<u8"), ("x", "<i2"), ("y", "<u2"), ("p", "i1")]),
]


@pytest.mark.parametrize("dtype", OTHER_DTYPES, ids=str)
def test_other_event_dtype(monkeypatch, dtype):
    monkeypatch.setattr(pixpack, "EVENT_DTYPE", dtype)
    rng = np.random.default_rng(2)
    data = ref.random_frames(rng, 3 * 40 + 1, 0.2)
    fields = ["t", "x", "y", "p"]  # a field the decoders do not write stays as np.empty left it
    got, want = unpack_frame(data, 16, 10, 77), ref.unpack_frame(data, 16, 10, 77, event_dtype=dtype)
    assert got.dtype == dtype and np.array_equal(got[fields], want[fields])
    got, want = unpack_frames(data, 16, 10, 5, 1), ref.unpack_frames(data, 16, 10, 5, 1, event_dtype=dtype)
    assert got.dtype == dtype and np.array_equal(got[fields], want[fields])
    assert unpack_frames(b"\x00" * 40, 16, 10).dtype == dtype
    long = ref.random_frames(rng, 60 * 76800, 0.02)
    got, want = unpack_frames(long, 640, 480), ref.unpack_frames(long, 640, 480, event_dtype=dtype)
    assert got.dtype == dtype and np.array_equal(got[fields], want[fields])


def test_event_dtype_without_a_field(monkeypatch):
    # the fields are assigned in the order of each function: t first in one, x first in the other
    dtype = np.dtype([("x", "<u2"), ("y", "<u2"), ("p", "u1")])
    monkeypatch.setattr(pixpack, "EVENT_DTYPE", dtype)
    assert outcome(unpack_frame, b"\x40", 4, 1, 0) == outcome(ref.unpack_frame, b"\x40", 4, 1, 0, event_dtype=dtype)
    assert outcome(unpack_frames, b"\x40", 4, 1) == outcome(ref.unpack_frames, b"\x40", 4, 1, event_dtype=dtype)


@pytest.mark.parametrize("name", ["np", "EVENT_DTYPE"])
def test_module_globals_are_read_at_call_time(monkeypatch, name):
    monkeypatch.delattr(pixpack, name)
    for call in (lambda: unpack_frame(b"\x40", 4, 1, 0), lambda: unpack_frames(b"\x40", 4, 1)):
        with pytest.raises(NameError) as info:
            call()
        assert str(info.value) == f"name '{name}' is not defined"


def test_results_are_new_arrays():
    data = b"\x55" * 4
    a, b = unpack_frames(data, 4, 1), unpack_frames(data, 4, 1)
    assert a.flags.owndata and a.flags.writeable and not np.shares_memory(a, b)


# --- huge inputs ---------------------------------------------------------------------------

@pytest.mark.skipif("ASAN_OPTIONS" in os.environ or "asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer cannot work under an address-space limit")
def test_exhausted_memory_is_numpys_memory_error():
    # 50 MB of active pixels would need 2.6 GB of records; under a 1.5 GB address-space limit
    # NumPy refuses the result array, and the interpreter lives on.
    script = textwrap.dedent("""
        import resource
        from ombrix.io import pixpack
        data = b"\\x55" * 50_000_000
        resource.setrlimit(resource.RLIMIT_AS, (1_500_000_000, 1_500_000_000))
        for call in (lambda: pixpack.unpack_frame(data, 10000, 20000, 0),
                     lambda: pixpack.unpack_frames(data, 10000, 20000)):
            try:
                call()
            except MemoryError:
                print("MemoryError")
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["MemoryError", "MemoryError"]


# --- a rebound np handing out odd arrays -----------------------------------------------------

class KeepingNumpy:
    """Stands in for the module's `np`: `empty` hands out what `shape` makes of a NumPy array
    and keeps a view of each; every other name is NumPy's."""

    def __init__(self, shape):
        self.shape, self.kept = shape, []

    def empty(self, n, dtype):
        out = self.shape(n, dtype)
        self.kept.append(out[:5])
        return out

    def __getattr__(self, name):
        return getattr(np, name)


# what np.empty hands out, and the error the field assignments then raise (None: they work)
ODD_EMPTY = {
    "kept view": (lambda n, dtype: np.empty(n, dtype), None),
    "view of a longer array": (lambda n, dtype: np.empty(n + 7, dtype)[3:n + 3], None),
    "strided view": (lambda n, dtype: np.empty(2 * n, dtype)[::2], None),
    "read-only": (lambda n, dtype: np.frombuffer(bytes(n * dtype.itemsize), dtype), ValueError),
    "one record short": (lambda n, dtype: np.empty(max(n - 1, 0), dtype), ValueError),
    "list": (lambda n, dtype: [0] * n, TypeError),
}


@functools.cache
def odd_arrays_case(n_bytes):
    # a quiet first MiB, then busy frames: the one-pass road's estimate must grow several times
    quiet = min(n_bytes // 2, 1 << 20)
    data = bytes(quiet) + ref.random_frames(np.random.default_rng(3), n_bytes - quiet, activity=0.4)
    return data, ref.unpack_frames(data, 64, 64)


@pytest.mark.parametrize("shape", list(ODD_EMPTY))
@pytest.mark.parametrize("n_bytes", [4096, 4 << 20])  # the count-first and the one-pass roads
def test_rebound_np_returning_odd_arrays(monkeypatch, shape, n_bytes):
    # Whatever the module's np.empty returns, the records go where the NumPy steps put them or
    # NumPy's error comes out; an array the rebound np still refers to is never resized.
    data, expected = odd_arrays_case(n_bytes)
    make, error = ODD_EMPTY[shape]
    keeping = KeepingNumpy(make)
    monkeypatch.setattr(pixpack, "np", keeping)
    if error:
        with pytest.raises(error):
            unpack_frames(data, 64, 64)
        return
    got = unpack_frames(data, 64, 64)
    assert got.tobytes() == expected.tobytes()
    for view in keeping.kept:
        view.tobytes()  # still readable: its memory was not moved away
    # the last array np.empty made is the result, and the view kept of it shows its records
    assert keeping.kept[-1].tobytes() == expected[:5].tobytes()
