"""Records from four columns in one native pass, against NumPy's field assignments."""

import numpy as np
import pytest

from ombrix.io._columns import interleave
from ombrix.io.streaming import EVENT_DTYPE


def columns(n, seed=0, p_dtype=np.uint8):
    rng = np.random.default_rng(seed)
    return (rng.integers(0, 2**64, n, dtype=np.uint64), rng.integers(0, 2**16, n, dtype=np.uint16),
            rng.integers(0, 2**16, n, dtype=np.uint16), rng.integers(0, 2, n).astype(p_dtype))


def expected(t, x, y, p):
    out = np.zeros(len(t), EVENT_DTYPE)
    out["t"], out["x"], out["y"], out["p"] = t, x, y, p
    return out


@pytest.mark.parametrize("n", [0, 1, 7, 100_003])
@pytest.mark.parametrize("p_dtype", [np.uint8, np.bool_])
def test_interleave_equals_field_assignment(n, p_dtype):
    cols = columns(n, seed=n, p_dtype=p_dtype)
    out = np.full(n, 0xAB, np.uint8).repeat(13).view(EVENT_DTYPE) if n else np.zeros(0, EVENT_DTYPE)
    assert interleave(out, *cols) is True
    assert out.dtype == EVENT_DTYPE and out.tobytes() == expected(*cols).tobytes()


def _readonly(a):
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("change", [
    lambda out, t, x, y, p: (out, t.astype(np.int64), x, y, p),           # another time type
    lambda out, t, x, y, p: (out, t, x.astype(np.uint32), y, p),          # wider coordinates
    lambda out, t, x, y, p: (out, t, x, y, p.astype(np.int8)),            # signed polarity
    lambda out, t, x, y, p: (out, t, x, y[:-1], p),                       # a shorter column
    lambda out, t, x, y, p: (out, t, np.repeat(x, 2)[::2], y, p),         # a strided column
    lambda out, t, x, y, p: (out, t.byteswap().view(t.dtype.newbyteorder()), x, y, p),
    lambda out, t, x, y, p: (out[:-1], t, x, y, p),                       # out of another length
    lambda out, t, x, y, p: (np.zeros(len(t), [("t", "<u8"), ("x", "<u2"), ("y", "<u2"), ("p", "u1"),
                                               ("q", "u1")]), t, x, y, p),
    lambda out, t, x, y, p: (_readonly(out), t, x, y, p),
], ids=["t-int64", "x-uint32", "p-int8", "short", "strided", "swapped", "out-length", "out-dtype",
        "out-readonly"])
def test_other_arrays_are_left_to_the_caller(change):
    args = change(np.zeros(50, EVENT_DTYPE), *columns(50))
    before = args[0].copy()
    assert interleave(*args) is False
    assert args[0].tobytes() == before.tobytes()


def test_non_arrays_are_a_type_error():
    with pytest.raises(TypeError, match="interleave: every argument must be np.ndarray, got list"):
        interleave(np.zeros(1, EVENT_DTYPE), [1], *columns(1)[1:])
