"""ombrix.io.formats: the EVT2 and EVT3 decoders, frame stacks and spike rasters.

The native results are compared with the whole-array NumPy formulations in _ref_formats on
seeded random inputs (values and dtype), next to the worked examples and the error cases.
"""

import pathlib
import re
import subprocess
import sys
import traceback

import numpy as np
import pytest

from ombrix.io import formats, streaming
from ombrix.io.formats import decode_evt2, decode_evt3, events_to_frames, events_to_raster

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from _ref_formats import (  # noqa: E402
    exact_bins,
    frame_bins,
    ref_decode_evt2,
    ref_decode_evt3,
    ref_events_to_frames,
    ref_events_to_raster,
)

D = streaming.EVENT_DTYPE


def events(rows, dtype=D):
    """An event array from (t, x, y) or (t, x, y, p) rows."""
    return np.array([tuple(r) + (0,) * (4 - len(r)) for r in rows], dtype=dtype)


def assert_same(got, expected):
    assert got.dtype == expected.dtype
    assert got.shape == expected.shape
    assert np.array_equal(got, expected)


def numpy_error(fn):
    with pytest.raises(Exception) as info:
        fn()
    return type(info.value), str(info.value)


# ---------------------------------------------------------------------------------------------
# The module


def test_module_contents_and_functions():
    assert formats.EVENT_DTYPE is streaming.EVENT_DTYPE
    assert formats.__doc__.splitlines()[0] == "Event format conversion."
    names = [n for n in vars(formats) if not n.startswith("__") or n == "__test__"]
    assert names == ["Tuple", "np", "EVENT_DTYPE", "decode_evt2", "decode_evt3", "events_to_frames",
                     "events_to_raster", "__test__"]
    assert formats.np is np and formats.__test__ == {}
    assert events_to_frames.__defaults__ == (1, True)
    assert events_to_raster.__defaults__ == (100,)
    assert decode_evt2.__defaults__ is None and decode_evt3.__defaults__ is None
    assert decode_evt3.__annotations__ == {"raw_data": "bytes", "return": "np.ndarray"}
    assert events_to_frames.__annotations__ == {
        "events": "np.ndarray", "sensor_size": "Tuple[int, int]", "n_frames": "int", "accumulate": "bool",
        "return": "np.ndarray"}
    assert events_to_raster.__annotations__ == {
        "events": "np.ndarray", "n_neurons": "int", "time_bins": "int", "return": "np.ndarray"}
    firsts = [f.__doc__.splitlines()[0] for f in (decode_evt2, decode_evt3, events_to_frames, events_to_raster)]
    assert firsts == [
        "decode_evt2(bytes raw_data: bytes) -> np.ndarray",
        "decode_evt3(bytes raw_data: bytes) -> np.ndarray",
        "events_to_frames(events: np.ndarray, tuple sensor_size: Tuple[int, int], int n_frames: int = 1, "
        "bool accumulate: bool = True) -> np.ndarray",
        "events_to_raster(events: np.ndarray, int n_neurons: int, int time_bins: int = 100) -> np.ndarray",
    ]


def test_load_fails_with_the_error_of_streaming_and_can_be_retried():
    code = (
        "import sys\n"
        "sys.modules['ombrix.io.streaming'] = None\n"
        "try:\n"
        "    import ombrix.io.formats\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, 'ombrix.io.formats' in sys.modules)\n"
        "del sys.modules['ombrix.io.streaming']\n"
        "import ombrix.io.formats as f\n"
        "print(f.EVENT_DTYPE is sys.modules['ombrix.io.streaming'].EVENT_DTYPE)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["ModuleNotFoundError", "False", "True"]


KERNELS = pathlib.Path(__file__).resolve().parent.parent / "src" / "ombrix" / "io" / "kernels"


@pytest.mark.parametrize("header", sorted(p.name for p in KERNELS.glob("*.hpp")))
def test_kernels_include_no_python_or_numpy_headers(header):
    # every header under kernels/, whatever its name: they are pure C++, fuzzed and tested alone
    includes = re.findall(r"#include\s*[<\"]([^>\"]+)", (KERNELS / header).read_text())
    assert includes and not [i for i in includes if "Python" in i or "numpy" in i]
    local = [i for i in includes if i.endswith(".hpp")]
    assert all((KERNELS / i).exists() for i in local), "kernels include only each other"


@pytest.mark.parametrize("call, name", [
    (lambda: decode_evt2(b"12345"), "decode_evt2"),
    (lambda: decode_evt3(b"123"), "decode_evt3"),
    (lambda: events_to_frames([], (1, 1)), "events_to_frames"),
    (lambda: events_to_raster(np.zeros(3), 4), "events_to_raster"),
])
def test_errors_carry_the_functions_traceback_entry(call, name):
    with pytest.raises(Exception) as info:
        call()
    names = [(e.name, e.filename) for e in traceback.extract_tb(info.tb)]
    assert (f"ombrix.io.formats.{name}", "src/ombrix/io/formats") in names


# ---------------------------------------------------------------------------------------------
# Decoders


@pytest.mark.parametrize("raw, expected", [
    (b"", []),
    (bytes.fromhex("01054F01"), [(5, 640, 480, 1)]),
    (bytes.fromhex("FFFFFF0F"), [(63, 1023, 2047, 1)]),
    (bytes.fromhex("00000F10"), []),
    # types 1, 0, 15, 0: the two type-0 words, in order
    (np.array([0x1000_0003, 0x0000_0401, 0xF000_0001, 0x03C0_0802], dtype="<u4").tobytes(),
     [(0, 512, 0, 1), (15, 1, 1, 0)]),
])
def test_evt2_examples(raw, expected):
    assert_same(decode_evt2(raw), np.array(expected, dtype=D))


def test_evt3_example():
    raw = bytes.fromhex("05A0 1000 0320 2010 0080 07A8 FF0F")
    assert_same(decode_evt3(raw), np.array([(1, 16, 5, 0), (12289, 32, 5, 1), (12292, 2047, 7, 0)], dtype=D))


@pytest.mark.parametrize("words, expected", [
    ([], []),
    ([0xA005, 0x2003, 0x8000], []),                       # no CD word at all
    ([0x1010], [(0, 16, 0, 1)]),                          # before any y or time-high word
    ([0x27FF, 0x0001], [(0x7FF * 4096 + 1, 1, 0, 0)]),    # directly after a time-high word
    ([0x2FFF, 0x0001, 0x2000, 0x0002], [(4095 * 4096 + 1, 1, 0, 0), (1, 2, 0, 0)]),  # not unwrapped
    ([0x2003] + [0x8000] * 4999 + [0x1001], [(3 * 4096 + 5000, 1, 0, 1)]),  # unbounded offset
    ([0xAFFF, 0x0FFF], [(1, 2047, 2047, 0)]),             # bit 11 of y and CD payloads dropped
])
def test_evt3_state_cases(words, expected):
    raw = np.array(words, dtype="<u2").tobytes()
    assert_same(decode_evt3(raw), np.array(expected, dtype=D))


def random_words(rng, n, size, kinds=None):
    words = rng.integers(0, 1 << (8 * size), size=n, dtype=np.uint64)
    if kinds is not None:
        shift = 8 * size - 4
        words = (words & ((1 << shift) - 1)) | (rng.choice(kinds, size=n).astype(np.uint64) << shift)
    return words.astype(f"<u{size}").tobytes()


EVT3_KINDS = np.array([0, 1, 2, 10, 0, 1, 0, 1, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15])


@pytest.mark.parametrize("n", [0, 1, 2, 3, 1000, 10**6])
@pytest.mark.parametrize("kinds", ["all", "no cd", "cd first", "camera"])
def test_decoders_match_the_numpy_steps(n, kinds):
    rng = np.random.default_rng(n * 7 + len(kinds))
    if kinds == "all":
        raw2, raw3 = random_words(rng, n, 4), random_words(rng, n, 2, EVT3_KINDS)
    elif kinds == "no cd":
        raw2 = random_words(rng, n, 4, np.arange(1, 16))
        raw3 = random_words(rng, n, 2, np.array([2, 3, 10, 14]))
    elif kinds == "cd first":
        # the stream starts with CD words before any y or time-high word
        head = random_words(rng, min(n, 50), 2, np.array([0, 1, 8]))
        raw2 = random_words(rng, n, 4, np.array([0, 0, 0, 6]))
        raw3 = head + random_words(rng, n - min(n, 50), 2, EVT3_KINDS)
    else:
        # long runs of CD and y words with a time-high word now and then, as cameras send
        raw2 = random_words(rng, n, 4, np.array([0] * 9 + [6]))
        words = np.frombuffer(random_words(rng, n, 2, np.array([0, 1] * 5 + [10] * 3 + [6])), "<u2").copy()
        th = rng.random(n) < 0.004
        words[th] = 0x2000 | rng.integers(0, 4096, size=int(th.sum()), dtype=np.uint16)
        raw3 = words.tobytes()
    assert_same(decode_evt2(raw2), ref_decode_evt2(raw2, D))
    assert_same(decode_evt3(raw3), ref_decode_evt3(raw3, D))


@pytest.mark.parametrize("fn, ref, size", [(decode_evt2, ref_decode_evt2, 4), (decode_evt3, ref_decode_evt3, 2)])
def test_decoders_with_another_record_type(monkeypatch, fn, ref, size):
    # fields assigned by name into whatever EVENT_DTYPE is bound at call time
    rng = np.random.default_rng(3)
    raw = random_words(rng, 5000, size)
    for dtype in (np.dtype({"names": ["p", "t", "y", "x"], "formats": ["u1", ">u8", "<i4", "f8"]}),
                  np.dtype([("t", "<u8"), ("x", "<u2"), ("y", "<u2"), ("p", "u1")], align=True)):
        monkeypatch.setattr(formats, "EVENT_DTYPE", dtype)
        assert_same(fn(raw), ref(raw, dtype))
        assert_same(fn(b""), ref(b"", dtype))


@pytest.mark.parametrize("fn, size", [(decode_evt2, 4), (decode_evt3, 2)])
def test_decoder_bad_input(fn, size):
    for n in range(1, size):
        bad = bytes(size * 3 + n)
        assert numpy_error(lambda: fn(bad)) == numpy_error(lambda: np.frombuffer(bad, dtype=f"<u{size}"))


def test_functions_look_up_their_globals_at_call_time(monkeypatch):
    monkeypatch.delattr(formats, "EVENT_DTYPE")
    with pytest.raises(NameError, match="name 'EVENT_DTYPE' is not defined"):
        decode_evt2(bytes(4))
    with pytest.raises(NameError, match="name 'EVENT_DTYPE' is not defined"):
        decode_evt3(b"")
    monkeypatch.delattr(formats, "np")
    for call in (lambda: decode_evt2(b""), lambda: events_to_frames(np.zeros(0), (1, 1)),
                 lambda: events_to_raster(np.zeros(0), 1)):
        with pytest.raises(NameError, match="name 'np' is not defined"):
            call()


# ---------------------------------------------------------------------------------------------
# Frames


WORKED_FRAMES = [(0, 1, 2), (10, 1, 2), (50, 1, 2), (100, 3, 0), (100, 4, 0)]


@pytest.mark.parametrize("accumulate", [True, False])
def test_frames_worked_example(accumulate):
    got = events_to_frames(events(WORKED_FRAMES), (4, 3), 2, accumulate)
    expected = np.zeros((2, 3, 4), np.float32)
    expected[0, 2, 1] = 2.0 if accumulate else 1.0
    expected[1, 2, 1] = expected[1, 0, 3] = 1.0
    assert_same(got, expected)


@pytest.mark.parametrize("rows, n_frames, occupied", [
    ([], 3, []),
    ([(7, 0, 0), (7, 1, 0), (7, 1, 1)], 5, [0]),          # all at one time: bin 0
    ([(0, 0, 0), (1, 1, 0)], 3, [0, 2]),                  # span 1: bins 0 and 2, bin 1 empty
    ([(0, 0, 0), (500, 1, 1), (1000, 1, 0)], 1, [0]),
])
def test_frames_binning_cases(rows, n_frames, occupied):
    for accumulate in (True, False):
        got = events_to_frames(events(rows), (2, 2), n_frames, accumulate)
        assert got.shape == (n_frames, 2, 2) and got.dtype == np.float32
        assert [b for b in range(n_frames) if got[b].any()] == occupied
        assert_same(got, ref_events_to_frames(events(rows), (2, 2), n_frames, accumulate))


def random_events(rng, n, width, height, t_high=10**6, margin=3):
    ev = np.empty(n, dtype=D)
    ev["t"] = rng.integers(0, t_high, size=n, dtype=np.uint64)
    ev["x"] = rng.integers(0, width + margin, size=n)
    ev["y"] = rng.integers(0, height + margin, size=n)
    ev["p"] = rng.integers(0, 2, size=n)
    return ev


@pytest.mark.parametrize("seed", range(6))
def test_frames_and_raster_match_the_numpy_steps(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.choice([1, 2, 17, 1000, 50_000]))
    width, height = int(rng.integers(1, 40)), int(rng.integers(1, 40))
    ev = random_events(rng, n, width, height, t_high=int(rng.choice([1, 2, 1000, 2**40])))
    if seed % 2:
        ev[: n // 2]["x"], ev[: n // 2]["y"] = 3, 2  # many events on one pixel
    n_frames = int(rng.integers(1, 12))
    for accumulate in (True, False):
        assert_same(events_to_frames(ev, (width, height), n_frames, accumulate),
                    ref_events_to_frames(ev, (width, height), n_frames, accumulate))
    n_neurons, time_bins = int(rng.integers(1, 300)), int(rng.integers(1, 50))
    assert_same(events_to_raster(ev, n_neurons, time_bins), ref_events_to_raster(ev, n_neurons, time_bins))


def test_frames_sum_counts_the_events_inside():
    rng = np.random.default_rng(11)
    ev = random_events(rng, 20_000, 64, 48, margin=40)
    inside = int(((ev["x"] < 64) & (ev["y"] < 48)).sum())
    assert events_to_frames(ev, (64, 48), 7).sum() == inside < len(ev)


def test_frame_counts_saturate_like_float32_additions():
    # 2^24 + 5 events on one pixel, as a zero-stride view: the count stops at 2^24
    one = events([(9, 1, 0)])
    many = np.broadcast_to(one, (2**24 + 5,))
    got = events_to_frames(many, (2, 1), 2)
    assert got[0, 0, 1] == np.float32(2**24) and got.sum() == 2**24
    assert events_to_frames(many, (2, 1), 2, False)[0, 0, 1] == 1.0


@pytest.mark.parametrize("t, n", [
    ([0, 2**63, 2**64 - 1, 2**62 + 12345], 3),
    ([5, 5 + 2**60, 5 + 3 * 2**58 + 7, 5 + 2**59], 1000),
    ([0, 2**64 - 1, 2**40, 2**63 + 1, 12345678901234567], 99991),
])
def test_time_bins_are_exact_where_the_64_bit_product_wraps(t, n):
    ev = events([(v, 0, 0) for v in t])
    bins = exact_bins(ev["t"], n)
    assert not np.array_equal(bins, frame_bins(ev["t"], n))  # the 64-bit product wraps here
    assert_same(events_to_frames(ev, (1, 1), n), ref_events_to_frames(ev, (1, 1), n, bins=exact_bins))
    assert_same(events_to_raster(ev, 1, n), ref_events_to_raster(ev, 1, n, bins=exact_bins))


def other_types():
    rng = np.random.default_rng(21)
    n = 3000
    base = random_events(rng, n, 30, 20, t_high=10**9)
    cases = []
    for t_type, xy_type in [("<i8", "<i4"), (">u8", ">u2"), ("<u4", "<u8"), ("<i2", "<f8"), ("<f8", "<u2"),
                            ("<f4", "<i2")]:
        dt = np.dtype([("p", "u1"), ("y", xy_type), ("t", t_type), ("x", xy_type)])
        ev = np.empty(n, dtype=dt)
        t = base["t"] % 30000 if t_type == "<i2" else base["t"]
        ev["t"] = t
        ev["x"], ev["y"] = base["x"], base["y"]
        if t_type[1] == "i":
            ev["t"][::3] *= -1  # negative times
        if xy_type[1] in "if":
            ev["x"][::5] -= 40  # negative coordinates are outside the sensor
        if xy_type[1] == "f":
            ev["y"] = ev["y"] + 0.75  # cast to int64 truncates
        cases.append(pytest.param(ev, id=f"{t_type}-{xy_type}"))
    return cases


@pytest.mark.parametrize("ev", other_types())
def test_other_field_types_read_through_a_cast(ev):
    bins = frame_bins if ev.dtype["t"].kind == "f" else exact_bins
    for n_frames in (1, 4):
        assert_same(events_to_frames(ev, (30, 20), n_frames), ref_events_to_frames(ev, (30, 20), n_frames, bins=bins))
    assert_same(events_to_raster(ev, 37, 5), ref_events_to_raster(ev, 37, 5, bins=bins))


def test_multidimensional_and_strided_inputs():
    rng = np.random.default_rng(8)
    ev = random_events(rng, 600, 10, 10)
    grid = ev.reshape(20, 30)
    assert_same(events_to_frames(grid, (10, 10), 3), ref_events_to_frames(grid, (10, 10), 3))
    assert_same(events_to_raster(grid, 9, 4), ref_events_to_raster(grid, 9, 4))
    rev = ev[::-3]
    assert_same(events_to_frames(rev, (10, 10), 3), ref_events_to_frames(rev, (10, 10), 3))
    assert_same(events_to_raster(rev, 9, 4), ref_events_to_raster(rev, 9, 4))


@pytest.mark.parametrize("args, error, message", [
    (([], (4, 3)), TypeError, "events must be np.ndarray, got list"),
    (([], (640, 480, 2)), TypeError, "events must be np.ndarray, got list"),
    ((np.zeros(0, D), (640, 480, 2)), ValueError, "sensor_size must be (width, height) tuple, got (640, 480, 2)"),
    ((np.zeros(0, D), (), 0), ValueError, "sensor_size must be (width, height) tuple, got ()"),
    ((np.zeros(0, D), (4, 3), 0), ValueError, "n_frames must be >= 1, got 0"),
    ((np.zeros(0, D), (4, 3), -3), ValueError, "n_frames must be >= 1, got -3"),
    ((np.zeros(0, D), (4, 3), 0.5), ValueError, "n_frames must be >= 1, got 0"),
    ((np.zeros(0, D), (4, 3), -2**70), ValueError, f"n_frames must be >= 1, got {-2**70}"),
])
def test_frames_errors_in_order(args, error, message):
    with pytest.raises(error) as info:
        events_to_frames(*args)
    assert str(info.value) == message


def test_frames_boundary_conversions():
    ev = events(WORKED_FRAMES)
    expected = events_to_frames(ev, (4, 3), 2, False)
    for falsy in (None, 0, [], ""):
        assert_same(events_to_frames(ev, (4, 3), 2.9, falsy), expected)
    assert_same(events_to_frames(ev, (4.9, "3"), np.int8(2), "yes"), events_to_frames(ev, (4, 3), 2, True))

    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("truth")

    with pytest.raises(ZeroDivisionError):
        events_to_frames(ev, (4, 3), 2, Bad())


def test_rebound_np_is_used_and_a_wrong_result_is_refused(monkeypatch):
    calls = []

    def zeros(shape, dtype):
        calls.append(shape)
        return np.zeros((shape[0] - 1,) + shape[1:], dtype) if len(calls) > 2 else np.zeros(shape, dtype)

    fake = type(sys)("fake_numpy")
    fake.__dict__.update(ndarray=np.ndarray, float32=np.float32, int64=np.int64, clip=np.clip, zeros=zeros)
    monkeypatch.setattr(formats, "np", fake)
    ev = events(WORKED_FRAMES)
    assert events_to_frames(ev, (4, 3), 2).sum() == 4 and events_to_raster(ev, 4, 2).sum() == 3
    assert calls == [(2, 3, 4), (2, 4)]
    for call in (lambda: events_to_frames(ev, (4, 3), 1), lambda: events_to_raster(ev, 4, 1)):
        with pytest.raises(TypeError, match="np.zeros did not return"):
            call()


def test_frames_errors_from_numpy_and_the_host():
    ev = events(WORKED_FRAMES)
    for size in ((-1, 3), (4, -2)):
        assert numpy_error(lambda: events_to_frames(ev, size)) == numpy_error(lambda: np.zeros((1, size[1], size[0])))
    with pytest.raises(ValueError, match="invalid literal"):
        events_to_frames(ev, ("four", 3))
    plain = np.zeros(3)
    assert numpy_error(lambda: events_to_frames(plain, (4, 3))) == numpy_error(lambda: plain["t"])
    no_x = np.zeros(3, dtype=[("t", "<u8"), ("y", "<u2")])
    assert numpy_error(lambda: events_to_frames(no_x, (4, 3))) == numpy_error(lambda: no_x["x"])
    bool_t = np.zeros(3, dtype=[("t", "?"), ("x", "<u2"), ("y", "<u2")])
    assert numpy_error(lambda: events_to_frames(bool_t, (4, 3))) == numpy_error(
        lambda: ref_events_to_frames(bool_t, (4, 3)))
    # a time field with a shape of its own gives more times than coordinates
    sub = np.zeros(3, dtype=[("t", "<u8", (2,)), ("x", "<u2"), ("y", "<u2")])
    with pytest.raises(ValueError, match="differ in length"):
        events_to_frames(sub, (4, 3))
    # an empty array returns zeros before any field is looked at
    assert_same(events_to_frames(np.zeros(0), (4, 3), 2), np.zeros((2, 3, 4), np.float32))


# ---------------------------------------------------------------------------------------------
# Raster


def test_raster_worked_example():
    got = events_to_raster(events([(0, 0, 0), (0, 0, 0), (50, 1, 2), (100, 2, 1)]), 4, 2)
    expected = np.zeros((2, 4), np.float32)
    expected[0, 0] = expected[1, 1] = expected[1, 3] = 1.0
    assert_same(got, expected)


@pytest.mark.parametrize("largest_y, neuron", [(2, 3), (1, 2)])
def test_raster_folding_height_comes_from_the_call(largest_y, neuron):
    got = events_to_raster(events([(0, 1, 0), (0, 0, largest_y)]), 10, 1)
    assert got[0, neuron] == 1.0


def test_raster_cases():
    ev = events([(0, 5, 9), (10, 60000, 65535), (20, 7, 3), (30, 1, 1)])
    one = events_to_raster(ev, 1, 3)
    assert_same(one, np.array([[1], [1], [1]], np.float32))
    far = events_to_raster(ev, 1000, 2)
    assert far.sum() == 4 and set(np.unique(far)) == {0.0, 1.0}
    assert_same(events_to_raster(ev[:0], 3), np.zeros((100, 3), np.float32))
    assert_same(events_to_raster(ev, 5, 2.9), events_to_raster(ev, 5, 2))


def test_raster_height_past_the_64_bit_range_is_refused_like_numpy():
    ev = np.array([(0, 1, 2**63 - 1)], dtype=[("t", "<u8"), ("x", "<i8"), ("y", "<i8")])
    y_vals = ev["y"].astype(np.int64)
    expected = numpy_error(lambda: ev["x"].astype(np.int64) * (int(y_vals.max()) + 1))
    assert numpy_error(lambda: events_to_raster(ev, 4, 2)) == expected


@pytest.mark.parametrize("args, error, message", [
    (([1, 2], 0, 0), TypeError, "events must be np.ndarray, got list"),
    ((np.zeros(0, D), 0, 0), ValueError, "n_neurons must be >= 1, got 0"),
    ((np.zeros(0, D), 4, 0), ValueError, "time_bins must be >= 1, got 0"),
    ((np.zeros(0, D), 4, -1.5), ValueError, "time_bins must be >= 1, got -1"),
])
def test_raster_errors_in_order(args, error, message):
    with pytest.raises(error) as info:
        events_to_raster(*args)
    assert str(info.value) == message


def test_raster_errors_from_numpy():
    no_y = np.zeros(3, dtype=[("t", "<u8"), ("x", "<u2")])
    assert numpy_error(lambda: events_to_raster(no_y, 4)) == numpy_error(lambda: no_y["y"])
    assert numpy_error(lambda: events_to_raster(np.zeros(3), 4)) == numpy_error(lambda: np.zeros(3)["t"])
    ev = events([(0, 1, 2)])
    assert numpy_error(lambda: events_to_raster(ev, 2**70)) == numpy_error(lambda: np.zeros((100, 2**70)))


class ChangingFields(np.ndarray):
    """Events whose time field is an array of their own, moved to new memory (twice as long)
    when the next field is read; the other fields then come at the new length."""

    def __getitem__(self, key):
        n = super().__len__()
        if key == "t":
            self.t = np.arange(n, dtype=np.uint64)
            return self.t
        if key in ("x", "y"):
            if len(self.t) == n:
                self.t.resize(2 * n, refcheck=False)
            return np.ones(2 * n, dtype=np.uint16)
        return super().__getitem__(key)


@pytest.mark.parametrize("convert, ref", [
    (lambda ev: events_to_frames(ev, (4, 4), 3), lambda ev: ref_events_to_frames(ev, (4, 4), 3)),
    (lambda ev: events_to_raster(ev, 7, 3), lambda ev: ref_events_to_raster(ev, 7, 3)),
])
def test_columns_are_taken_again_after_python_code_ran(convert, ref):
    # Reading a field runs the subclass's code, which moves the time column read before: the
    # kernels read the arrays as they are when they run, not memory that was freed.
    n = 200_000
    got = convert(np.zeros(n, dtype=D).view(ChangingFields))
    as_read = np.zeros(2 * n, dtype=D)
    as_read["t"][:n] = np.arange(n)
    as_read["x"] = as_read["y"] = 1
    assert_same(got, ref(as_read))


def test_decoded_records_go_through_a_subclass_assignment(monkeypatch):
    # A rebound np.empty handing out an ndarray subclass: its field assignment runs, as in the steps.
    class Logged(np.ndarray):
        def __setitem__(self, key, value):
            assigned.append(key)
            super().__setitem__(key, value)

    assigned = []

    class Numpy:
        def __getattr__(self, name):
            return getattr(np, name)

        def empty(self, n, dtype):
            return np.empty(n, dtype).view(Logged)

    monkeypatch.setattr(formats, "np", Numpy())
    raw = np.array([0x0000_0803, 0x1000_0000, 0x0040_0005], dtype="<u4").tobytes()
    got = decode_evt2(raw)
    assert sorted(assigned) == ["p", "t", "x", "y"]
    assert got.tobytes() == ref_decode_evt2(raw, D).tobytes()
