"""Text files whose times are decimal numbers (seconds, as in events.txt, or a given unit).

The oracle for a time is Python's Decimal on the same digits, scaled to microseconds and
rounded half to even at ample precision; numpy.loadtxt reads the same files as floats for the
other columns and, away from ties, for the times too.
"""

import decimal
from decimal import Decimal

import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io import _threads, text
from ombrix.io.streaming import EVENT_DTYPE

SCALE = {"s": 10**6, "ms": 10**3, "us": 1, "ns": Decimal("0.001")}


def oracle_us(field: str, unit: str = "s"):
    """(microseconds, rounded) of a time field by Decimal; None for a negative time."""
    with decimal.localcontext() as ctx:
        ctx.prec, ctx.Emax, ctx.Emin = 400, 10**7, -(10**7)
        exact = Decimal(field) * SCALE[unit]
        if exact < 0:
            return None
        whole = exact.to_integral_value(rounding=decimal.ROUND_HALF_EVEN)
        return int(whole), exact != exact.to_integral_value(rounding=decimal.ROUND_FLOOR)


def one_row(tmp_path, field, unit, name="t.txt"):
    path = tmp_path / name
    # Padding rows make the file long enough for the fast paths to take the row, and the same
    # row again last takes the plain path near the end of the file.
    pad = "\n".join(f"{field} 1 2 1" for _ in range(200))
    path.write_text(pad + "\n")
    return path


BOUNDARY = [
    # field, unit
    ("0.003811000", "s"),           # the layout of events.txt
    ("0.0000005", "s"),             # a tie: to the even 0
    ("0.0000015", "s"),             # a tie: to the even 2
    ("0.0000025", "s"),
    ("0.00000250000000000000001", "s"),  # just above a tie
    ("1.999999999999", "s"),
    ("12345.678901234567890123456789", "s"),  # many digits below a microsecond
    ("18446744073709.551615", "s"),  # 2**64-1 us exactly
    ("18446744073709.5516144", "s"),
    ("00000000000000000000000000001.5", "s"),
    ("3.811e-03", "s"),             # what numpy.savetxt writes by default
    ("3.811000000000000000e-03", "s"),
    ("5e-7", "s"),
    ("1E6", "s"),
    ("5.", "s"),
    (".5", "s"),
    ("+1.5", "s"),
    ("-0.0", "s"),
    ("0e999999", "s"),
    ("7e-999999", "s"),
    ("0.0005", "ms"),
    ("0.0015", "ms"),
    ("123.4564999", "ms"),
    ("12.5", "us"),
    ("13.5", "us"),
    ("1500", "ns"),
    ("2500", "ns"),
    ("2501", "ns"),
    ("999.4999", "ns"),
    ("18446744073709551615499", "ns"),
]


@pytest.mark.parametrize("field,unit", BOUNDARY)
def test_boundary_times_against_decimal(tmp_path, field, unit):
    want, rounded = oracle_us(field, unit)
    path = one_row(tmp_path, field, unit)
    with text.CsvReader(path, time_unit=unit) as r:
        got = r.read_all()
        assert (got["t"] == want).all(), (got["t"][:3], want)
        assert r.counts["rounded"] == (len(got) if rounded else 0)
        assert r.header == {"time_unit": unit}


@pytest.mark.parametrize(
    "field,unit,reason",
    [
        ("-0.5", "s", "t is negative"),
        ("-1e-9", "s", "t is negative"),
        ("18446744073709.5516155", "s", "t is beyond 2**64-1 microseconds"),  # rounds past the top
        ("1e20", "s", "t is beyond 2**64-1 microseconds"),
        ("1.2.3", "s", "t is not a decimal number of s"),
        ("1e", "s", "t is not a decimal number of s"),
        ("e5", "s", "t is not a decimal number of s"),
        (".", "ms", "t is not a decimal number of ms"),
        ("nan", "s", "t is not a decimal number of s"),
        ("0x10", "ns", "t is not a decimal number of ns"),
    ],
)
def test_bad_decimal_times(tmp_path, field, unit, reason):
    path = tmp_path / "t.txt"
    path.write_text(f"0.5 1 2 1\n{field} 1 2 1\n")
    with pytest.raises(ValueError) as e:
        text.read_csv(path, time_unit=unit)
    assert str(e.value) == f"{str(path)!r}: line 2: {reason}: '{field} 1 2 1'"


def random_seconds_text(seed, rows=20000, header=False, sep=" ", eol="\n", reorder=False):
    """Seeded rows with times in seconds in several printed forms (9 decimals as events.txt,
    6, 12, exponents, ties) and the Decimal oracle's events and rounded count. `reorder`: the
    columns y,p,t,x and a note column, named by a header row."""
    rng = np.random.default_rng(seed)
    ns = np.cumsum(rng.integers(0, 3000, rows)) * 500  # many exact half-microsecond ties
    x, y, p = rng.integers(0, 1280, rows), rng.integers(0, 720, rows), rng.integers(0, 2, rows)
    forms = rng.choice(["{:.9f}", "{:.6f}", "{:.12f}", "{:.3e}", "{:.10e}"], rows, p=[0.8, 0.05, 0.05, 0.05, 0.05])
    lines = ["t,x,y,p" if sep == "," else "t x y p"] if header else []
    if reorder:
        lines = [sep.join(["y", "p", "t", "x", "note"])]
    want = np.zeros(rows, EVENT_DTYPE)
    rounded = 0
    for i in range(rows):
        field = forms[i].format(Decimal(int(ns[i])) / 10**9)
        cells = [y[i], p[i], field, x[i], "n" * (i % 7 + 1)] if reorder else [field, x[i], y[i], p[i]]
        lines.append(sep.join(map(str, cells)))
        t, r = oracle_us(field)
        want[i] = (t, x[i], y[i], p[i])
        rounded += r
    return (eol.join(lines) + eol).encode(), want, rounded


@pytest.mark.parametrize("seed,header,sep,eol,rows", [
    (1, False, " ", "\n", 20000),
    (2, True, ",", "\r\n", 20000),
    (3, False, "\t", "\n", 70000),  # beyond one read block: rows carried across blocks
])
def test_random_seconds_against_decimal_and_loadtxt(tmp_path, seed, header, sep, eol, rows):
    body, want, rounded = random_seconds_text(seed, rows=rows, header=header, sep=sep, eol=eol)
    path = tmp_path / "events.txt"
    path.write_bytes(body)
    with oio.open(path) as r:  # detected, and the unit guessed from the first row
        assert r.format == "csv"
        got = r.read_all()
        assert got.dtype == EVENT_DTYPE
        np.testing.assert_array_equal(got, want)
        assert r.counts["rounded"] == rounded
    ref = np.loadtxt(path, delimiter=None if sep != "," else ",", skiprows=int(header))
    np.testing.assert_array_equal(got["x"], ref[:, 1])
    np.testing.assert_array_equal(got["p"], ref[:, 3])
    assert np.abs(got["t"].astype(np.int64) - np.rint(ref[:, 0] * 1e6).astype(np.int64)).max() <= 1
    # In pieces, on threads and through chunks: the same events and counts.
    for threads in (1, 4):
        np.testing.assert_array_equal(oio.read(path, threads=threads), want)
    with text.CsvReader(path) as r:
        parts = list(r.chunks(777))
        assert r.counts["rounded"] == rounded
    np.testing.assert_array_equal(np.concatenate(parts), want)


@pytest.mark.parametrize("sep", [",", " "])
def test_other_column_orders(tmp_path, sep):
    body, want, rounded = random_seconds_text(8, rows=5000, sep=sep, reorder=True)
    path = tmp_path / "events.csv"
    path.write_bytes(body)
    with text.CsvReader(path) as r:
        np.testing.assert_array_equal(r.read_all(), want)
        assert r.counts["rounded"] == rounded


def test_threads_sum_the_rounded_count(tmp_path, monkeypatch):
    monkeypatch.setattr(_threads, "AUTO_MIN_BYTES", 0)
    body, want, rounded = random_seconds_text(4, rows=30000)
    path = tmp_path / "events.txt"
    path.write_bytes(body)
    oio.set_threads(8)
    try:
        with text.CsvReader(path) as r:
            np.testing.assert_array_equal(r.read_all(), want)
            assert r.counts["rounded"] == rounded
    finally:
        oio.set_threads(None)


def test_guess_and_override(tmp_path):
    path = tmp_path / "events.txt"
    # A header row, then blank lines before the first row: the guess looks past them.
    path.write_text("t,x,y,p\n\n  \n0.5,1,2,1\n1.25,3,4,0\n")
    assert text.read_csv(path)["t"].tolist() == [500000, 1250000]
    assert text.read_csv(path, time_unit="ms")["t"].tolist() == [500, 1250]
    # Integer times stay integer microseconds; a unit given reads them in it.
    path.write_text("5 1 2 1\n7 1 2 0\n")
    assert text.read_csv(path)["t"].tolist() == [5, 7]
    assert text.read_csv(path, time_unit="s")["t"].tolist() == [5000000, 7000000]
    with text.CsvReader(path) as r:
        assert r.header == {}
    # Integer first row, then a fraction: the row says what would read it.
    path.write_text("5 1 2 1\n7.5 1 2 0\n")
    with pytest.raises(ValueError, match=r"line 2: t is not an integer count of microseconds "
                                         r"\(time_unit= reads decimal times\): '7.5 1 2 0'$"):
        text.read_csv(path)
    for bad in ("h", "S", 1, b"s"):
        with pytest.raises(ValueError, match=r"^time_unit must be 's', 'ms', 'us', 'ns' or None, got "):
            text.read_csv(path, time_unit=bad)
        with pytest.raises(ValueError, match=r"^time_unit must be"):
            text.CsvWriter(tmp_path / "w.csv", time_unit=bad)
    assert not (tmp_path / "w.csv").exists()


def test_seek_and_ranges_keep_the_unit(tmp_path):
    body, want, _ = random_seconds_text(5, rows=3000)
    path = tmp_path / "events.txt"
    path.write_bytes(body)
    mid = int(want["t"][1500])
    with oio.open(path) as r:
        r.seek(mid)
        np.testing.assert_array_equal(r.read_all(), want[want["t"] >= mid])
        np.testing.assert_array_equal(r.read_all(start=0, stop=mid), want[want["t"] < mid])


@pytest.mark.parametrize("unit,first", [(None, "12"), ("us", "12"), ("s", "0.000012"), ("ms", "0.012"),
                                        ("ns", "12000")])
def test_writer_units_round_trip(tmp_path, unit, first):
    rng = np.random.default_rng(6)
    ev = np.zeros(5000, EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(0, 2**44, len(ev)))
    ev["t"][0], ev["t"][-1] = 12, 2**64 - 1  # the largest time, exact in every unit
    ev["x"], ev["y"], ev["p"] = rng.integers(0, 640, len(ev)), rng.integers(0, 480, len(ev)), rng.integers(0, 2, len(ev))
    path = tmp_path / "out.csv"
    oio.write(path, ev, **({} if unit is None else {"time_unit": unit}))
    assert path.read_text().splitlines()[1] == f"{first},{ev['x'][0]},{ev['y'][0]},{ev['p'][0]}"
    # Seconds read back by the guess; other units by naming them.
    back = oio.read(path, **({} if unit in (None, "us", "s") else {"time_unit": unit}))
    np.testing.assert_array_equal(back, ev)
    with text.CsvWriter(tmp_path / "w.csv", time_unit=unit) as w:
        w.write(ev[:10])
    np.testing.assert_array_equal(text.read_csv(tmp_path / "w.csv", time_unit=unit or "us"), ev[:10])


def test_hostile_decimal_rows(tmp_path):
    """Absurd fields in seconds: a clear error or the rows, never a crash."""
    rng = np.random.default_rng(7)
    path = tmp_path / "h.txt"
    fields = [
        ("9" * 70000, None),  # longer than a line may be
        ("0." + "9" * 65000, 1000000),
        ("1e" + "9" * 50, None),
        ("1e-" + "9" * 50, 0),
        ("." * 40, None),
        ("1" * 40 + "." + "1" * 40, None),
        ("0.0000005" + "0" * 60 + "1", 1),
    ]
    for field, want in fields:
        path.write_text(f"0.5 1 2 1\n{field} 1 2 1\n")
        if want is None:
            with pytest.raises(ValueError, match="line 2: "):
                text.read_csv(path, time_unit="s")
        else:
            assert text.read_csv(path, time_unit="s")["t"].tolist() == [500000, want]
    # Random bytes after a row in seconds.
    for seed in range(20):
        noise = rng.integers(0, 256, 3000, dtype=np.uint8).tobytes()
        path.write_bytes(b"0.003811000 96 133 0\n" + noise.replace(b"\x00", b"0"))
        try:
            text.read_csv(path)
        except ValueError as e:
            assert str(path) in str(e)
