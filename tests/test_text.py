"""CSV/text files of events: ombrix.io.text (read_csv, CsvReader, write_csv, CsvWriter).

The native parser and formatter are compared with a short Python formulation of the same text
(below) on seeded events, and cross-checked with faery's CSV writer and reader; the forms of
header, separator and polarity are one table, the bad rows another.
"""

import os

import numpy as np
import pytest

from ombrix.io import text
from ombrix.io.streaming import EVENT_DTYPE


def seeded_events(n, seed):
    """Events with times of every size (up to 2**64-1, most of them short), any coordinates
    and polarities: the digits of every field length."""
    rng = np.random.default_rng(seed)
    ev = np.empty(n, EVENT_DTYPE)
    bits = rng.integers(1, 65, n)
    ev["t"] = rng.integers(0, 2**63, n, dtype=np.uint64) * 2 + 1 >> (64 - bits).astype(np.uint64)
    ev["t"][:3] = [0, 2**64 - 1, 10**16]
    ev["x"] = rng.integers(0, 65536, n)
    ev["y"] = rng.integers(0, 1 << rng.integers(1, 17, n))
    ev["p"] = rng.integers(0, 2, n)
    return ev


def rows_text(ev, sep=",", header="t,x,y,p", end="\n", pol=("0", "1")):
    """The file as a Python formulation writes it."""
    lines = [header] if header is not None else []
    lines += [sep.join((str(t), str(x), str(y), pol[p])) for t, x, y, p in ev.tolist()]
    return end.join(lines) + end


THREE = np.array([(10, 1, 5, 1), (20, 2, 6, 0), (4_000_000_000, 1279, 719, 1)], dtype=EVENT_DTYPE)


# --- the parser and the formatter against the formulation ----------------------------------

@pytest.mark.parametrize("seed", [0, 1])
def test_round_trip_against_the_formulation(tmp_path, seed):
    ev = seeded_events(30_000, seed)
    path = tmp_path / "ev.csv"
    text.write_csv(path, ev)
    assert path.read_text() == rows_text(ev)
    got = text.read_csv(path)
    assert got.dtype == EVENT_DTYPE
    np.testing.assert_array_equal(got, ev)
    # Read in chunks of odd sizes (a chunk ends inside a block) and in time windows.
    with text.CsvReader(path) as r:
        chunks = list(r.chunks(7_777))
    assert [len(c) for c in chunks[:-1]] == [7_777] * (len(chunks) - 1)
    np.testing.assert_array_equal(np.concatenate(chunks), ev)
    # Into one reused array, with the progress in bytes.
    with text.CsvReader(path) as r:
        buf, parts = np.empty(10_000, EVENT_DTYPE), []
        while got := r.readinto(buf):
            parts.append(buf[:got].copy())
        assert r.tell() == r.size == path.stat().st_size
    np.testing.assert_array_equal(np.concatenate(parts), ev)


def test_rows_across_block_boundaries(tmp_path):
    # Rows of every length cut by the reader's 1 MiB blocks, with CRLF and blanks to leave the
    # fast path now and then.
    ev = seeded_events(200_000, 2)
    body = rows_text(ev, sep=" , ", end="\r\n")
    path = tmp_path / "ev.csv"
    path.write_text(body, newline="")
    np.testing.assert_array_equal(text.read_csv(path), ev)


@pytest.mark.parametrize("size", [2**20 - 1, 2**20, 2**20 + 1])
def test_last_row_without_line_end_at_a_block_end(tmp_path, size):
    # The file ends inside, or just after, the reader's first block with a row that has no
    # line end: that row is read too.
    n = (size - 100) // 13
    body = "t,x,y,p\n" + "".join(f"{i:06},1,2,1\n" for i in range(n))
    body += "0" * (size - len(body) - 7) + "7,3,4,0"  # a long t with leading zeros
    assert len(body) == size
    path = tmp_path / "edge.csv"
    path.write_text(body)
    for got in (text.read_csv(path), np.concatenate(list(text.CsvReader(path).chunks(4096)))):
        assert len(got) == n + 1
        assert got[-1].tolist() == (7, 3, 4, 0) and got[-2].tolist() == (n - 1, 1, 2, 1)


def test_windows(tmp_path):
    ev = np.zeros(6, EVENT_DTYPE)
    ev["t"] = [5, 6, 31, 32, 95, 96]
    path = tmp_path / "w.csv"
    text.write_csv(path, ev)
    wins = list(text.CsvReader(path).windows(30))
    assert [w["t"].tolist() for w in wins] == [[5, 6], [31, 32], [], [95, 96]]


# --- the forms the reader takes ---------------------------------------------------------------

FORMS = {
    "plain": "t,x,y,p\n10,1,5,1\n20,2,6,0\n4000000000,1279,719,1\n",
    "crlf, no last line end": "t,x,y,p\r\n10,1,5,1\r\n20,2,6,0\r\n4000000000,1279,719,1",
    "other order": "p,y,t,x\n1,5,10,1\n0,6,20,2\n1,719,4000000000,1279\n",
    "aliases, any case": "TimeStamp,X,Y,Polarity\n10,1,5,1\n20,2,6,0\n4000000000,1279,719,1\n",
    "ts and on": "ts,x,y,on\n10,1,5,1\n20,2,6,0\n4000000000,1279,719,1\n",
    "quoted names": '"t","x","y","p"\n10,1,5,1\n20,2,6,0\n4000000000,1279,719,1\n',
    "spaces": "t x y p\n10 1 5 1\n  20   2 6 0  \n4000000000 1279 719 1\n",
    "tabs": "t\tx\ty\tp\n10\t1\t5\t1\n20\t2\t6\t0\n4000000000\t1279\t719\t1\n",
    "blanks around commas, blank lines": "t, x ,y,p\n\n10 , 1,5,1\n   \n20,2,6 ,0\n4000000000,1279,719,1\n\n",
    "no header": "10,1,5,1\n20,2,6,0\n4000000000,1279,719,1\n",
    "no header, spaces": "10 1 5 1\n20 2 6 0\n4000000000 1279 719 1\n",
    "-1/1": "t,x,y,p\n10,1,5,1\n20,2,6,-1\n4000000000,1279,719,1\n",
    "true/false": "t,x,y,p\n10,1,5,true\n20,2,6,False\n4000000000,1279,719,TRUE\n",
    "extra columns ignored": "t,x,w,y,p,note\n10,1,9,5,1,a b\n20,2,,6,0,\n4000000000,1279,1.5,719,1,-\n",
    "extra columns, no header": "10,1,5,1,7\n20,2,6,0,7\n4000000000,1279,719,1,7\n",
    "leading zeros": "t,x,y,p\n0010,01,5,1\n00020,2,006,0\n4000000000,1279,719,1\n",
    "byte-order mark": "\ufefft,x,y,p\n10,1,5,1\n20,2,6,0\n4000000000,1279,719,1\n",
    "sensor size in the names": "t,x@1280,y@720,on\r\n10,1,5,1\r\n20,2,6,0\r\n4000000000,1279,719,1\r\n",
}


@pytest.mark.parametrize("name", list(FORMS))
def test_forms(tmp_path, name):
    path = tmp_path / "f.csv"
    path.write_bytes(FORMS[name].encode())
    with text.CsvReader(path) as r:
        np.testing.assert_array_equal(r.read_all(), THREE)
        assert r.format == "csv"
        assert r.sensor_size == ((1280, 720) if "@" in FORMS[name] else None)
        assert r.triggers.dtype == text.TRIGGER_DTYPE and len(r.triggers) == 0
        assert r.counts == {"blank_lines": 3 if "blank lines" in name else 0, "truncated_bytes": 0, "rounded": 0}


def test_options(tmp_path):
    path = tmp_path / "o.txt"
    path.write_text("1 5 10 1\n0 6 20 2\n1 719 4000000000 1279\n")
    got = text.read_csv(path, columns=["p", "y", "t", "x"], separator=" ", sensor_size=(2000, 1000))
    np.testing.assert_array_equal(got, THREE)
    # columns= given for a file with a header row: the header row is skipped.
    path.write_text("a,b,c,d\n1,5,10,1\n")
    assert text.read_csv(path, columns=("p", "y", "t", "x")).tolist() == [(10, 1, 5, 1)]
    assert text.CsvReader(path, columns=("p", "y", "t", "x"), sensor_size=(9, 9)).sensor_size == (9, 9)
    with pytest.raises(ValueError, match=r"^separator must be ',', ' ' or '\\t', got ';'$"):
        text.read_csv(path, separator=";")
    with pytest.raises(ValueError, match=r"^columns names no p column \(p, polarity or on\)$"):
        text.read_csv(path, columns=("t", "x", "y"))


# --- bad rows and bad files -------------------------------------------------------------------

BAD = [
    ("t,x,y,p\n1,2,3,1\n1.5,2,3,1\n",
     "line 3: t is not an integer count of microseconds (time_unit= reads decimal times): '1.5,2,3,1'"),
    ("t,x,y,p\n-3,2,3,1\n", "line 2: t is not an integer count of microseconds: '-3,2,3,1'"),
    ("t,x,y,p\n18446744073709551616,2,3,1\n", "line 2: t is beyond 2**64-1 microseconds: '18446744073709551616,2,3,1'"),
    ("1,2,3,1\n2,65536,3,1\n", "line 2: x is beyond 65535: '2,65536,3,1'"),
    ("t,x,y,p\r\n1,2,3,1\r\n\r\n2,2,abc,1\r\n", "line 4: y is not an integer: '2,2,abc,1'"),
    ("t,x,y,p\n1,2,3,2\n", "line 2: p is not 0, 1, -1, true or false: '1,2,3,2'"),
    ("t,x,y,p\n1,2,3\n", "line 2: expected 4 columns, found 3: '1,2,3'"),
    ("t,x,y,p\n1,2,3,1,0\n", "line 2: expected 4 columns, found 5: '1,2,3,1,0'"),
    ("t,x,y,p\n1,2,3,1\n1,\x00\xff,3,1", "line 3: x is not an integer: '1,\\x00\\xc3\\xbf,3,1'"),
    # A last line without its line end that no cut of a good row makes is still an error.
    ("t,x,y,p\n1,2,3,1\n1,2,3,1,0", "line 3: expected 4 columns, found 5: '1,2,3,1,0'"),
    ("t,x,y,p\n1,2,3,1\n1,70000,3,1", "line 3: x is beyond 65535: '1,70000,3,1'"),
    ("t,x,y,p\n1,2,3,1\n1,2,3,2", "line 3: p is not 0, 1, -1, true or false: '1,2,3,2'"),
    # A row cut short anywhere but at the end of the file is an error with its line number.
    ("t,x,y,p\n1,2\n3,4,5,1\n", "line 2: expected 4 columns, found 2: '1,2'"),
]


@pytest.mark.parametrize("body,message", BAD)
def test_bad_rows(tmp_path, body, message):
    path = tmp_path / "bad.csv"
    path.write_bytes(body.encode())
    with pytest.raises(ValueError) as e:
        text.read_csv(path)
    assert str(e.value) == f"{str(path)!r}: {message}"


def test_bad_row_in_a_later_chunk(tmp_path):
    ev = seeded_events(5_000, 3)
    path = tmp_path / "bad.csv"
    path.write_text(rows_text(ev) + "1,2,3,x\n")
    with text.CsvReader(path) as r:
        chunks = r.chunks(1_000)
        for _ in range(5):
            next(chunks)
        with pytest.raises(ValueError, match="line 5002: p is not"):
            next(chunks)
    with text.CsvReader(path) as r, pytest.raises(ValueError, match="line 5002"):
        r.read_all()


@pytest.mark.parametrize(
    "body,message",
    [
        ("", "the file is empty (no header row and no event row)"),
        ("t,x,y\n1,2,3\n", "the header row names no p column (p, polarity or on): 't,x,y'"),
        ("t,x,ts,y,p\n", "the header row names the t column twice: 't,x,ts,y,p'"),
        ("t,x@0,y@720,p\n", "the header row gives x a sensor size that is not from 1 to 65536: 't,x@0,y@720,p'"),
        ("\x89PNG\r\n\x1a\n", "line 1 is neither a header row naming the columns t, x, y and p nor an event row: '\\xc2\\x89PNG'"),
    ],
)
def test_bad_files(tmp_path, body, message):
    path = tmp_path / "bad.csv"
    path.write_bytes(body.encode())
    with pytest.raises(ValueError) as e:
        text.CsvReader(path)
    assert str(e.value) == f"{str(path)!r}: {message}"


def test_header_only_and_missing_file(tmp_path):
    path = tmp_path / "h.csv"
    path.write_text("t,x,y,p\r\n")
    assert len(text.read_csv(path)) == 0
    assert list(text.CsvReader(path).windows(10)) == []
    with pytest.raises(FileNotFoundError):
        text.read_csv(tmp_path / "missing.csv")


def test_hostile_inputs(tmp_path):
    # Truncated at random points: the events of the whole rows (the last one may lack its line
    # end), or a ValueError naming the cut row. Random bytes and a line without end: a clear
    # error. Never a crash.
    rng = np.random.default_rng(4)
    ev = seeded_events(400, 4)
    body = rows_text(ev).encode()
    path = tmp_path / "h.csv"
    for cut in rng.integers(8, len(body), 60):
        path.write_bytes(body[:cut])
        whole = body[:cut].count(b"\n") - 1  # rows with their line end
        try:
            got = text.read_csv(path)
        except ValueError as e:
            assert f"line {whole + 2}: " in str(e)
        else:
            assert len(got) in (whole, whole + 1)
            np.testing.assert_array_equal(got, ev[: len(got)])
    for size in rng.integers(1, 5000, 30):
        path.write_bytes(rng.integers(0, 256, size, dtype=np.uint8).tobytes())
        try:
            text.read_csv(path)
        except ValueError:
            pass
    path.write_bytes(b"1,2,3,1\n" + b"9" * 200_000)
    with pytest.raises(ValueError, match="line 2: the line is longer than 65536 bytes: '9999"):
        text.read_csv(path)


# --- writing ----------------------------------------------------------------------------------

def test_writer(tmp_path):
    path = tmp_path / "w.csv"
    ev = seeded_events(1000, 5)
    with text.CsvWriter(path, (65536, 65536)) as w:
        w.write(ev[:600])
        assert not path.exists()  # written under a temporary name until complete
        bad = ev[600:].copy()
        bad["p"][7] = 2
        with pytest.raises(ValueError, match="^p of event 7 is 2, not 0 or 1$"):
            w.write(bad)  # refused whole
        w.write(ev[600:])
        with pytest.raises(ValueError, match="^CSV files hold no triggers, got 1$"):
            w.write(ev[:1], np.zeros(1, text.TRIGGER_DTYPE))
        w.write(ev[:0], np.zeros(0, text.TRIGGER_DTYPE))
    assert w.closed
    np.testing.assert_array_equal(text.read_csv(path), ev)
    assert os.listdir(tmp_path) == ["w.csv"]
    with pytest.raises(ValueError, match="^write to a closed CsvWriter$"):
        w.write(ev)
    # An exception in the block leaves nothing behind.
    with pytest.raises(KeyError), text.CsvWriter(tmp_path / "x.csv") as w:
        w.write(ev)
        raise KeyError
    assert os.listdir(tmp_path) == ["w.csv"]


def test_writer_checks_and_conversions(tmp_path):
    path = tmp_path / "c.csv"
    with pytest.raises(ValueError, match=r"^x of event 2 is 1279, outside the sensor's 0..639$"):
        text.write_csv(path, THREE, (640, 480))
    assert not path.exists()
    other = np.zeros(2, [("p", "?"), ("t", "<i8"), ("x", "<i4"), ("y", "u1")])
    other["t"] = [7, 8]
    other["p"] = [True, False]
    text.write_csv(path, other)
    assert path.read_text() == "t,x,y,p\n7,0,0,1\n8,0,0,0\n"
    other["t"][1] = -1
    with pytest.raises(ValueError, match="^t of event 1 is -1, which is negative$"):
        text.write_csv(path, other)
    with pytest.raises(TypeError, match="^events must be a structured array"):
        text.write_csv(path, np.zeros(3))


# --- faery, as the oracle of its own CSV form ---------------------------------------------------

def test_faery_round_trips(tmp_path):
    faery = pytest.importorskip("faery")
    ev = seeded_events(20_000, 6)
    ev["t"] = np.sort(ev["t"] % 10**12)
    ev["x"] %= 1280
    ev["y"] %= 720
    on = np.zeros(len(ev), faery.EVENTS_DTYPE)
    for f in ("t", "x", "y"):
        on[f] = ev[f]
    on["on"] = ev["p"].astype(bool)
    # faery's writer -> our reader: its header t,x@W,y@H,on with CRLF, and the sensor size.
    theirs = tmp_path / "faery.csv"
    faery.events_stream_from_array(on, dimensions=(1280, 720)).to_file(theirs, zero_t0=False)
    assert theirs.read_bytes().startswith(b"t,x@1280,y@720,on\r\n")
    with text.CsvReader(theirs) as r:
        assert r.sensor_size == (1280, 720)
        np.testing.assert_array_equal(r.read_all(), ev)
    # our writer -> faery's reader.
    ours = tmp_path / "ours.csv"
    text.write_csv(ours, ev)
    back = np.concatenate(list(faery.events_stream_from_file(ours)))
    for f in ("t", "x", "y"):
        np.testing.assert_array_equal(back[f], ev[f])
    np.testing.assert_array_equal(back["on"], ev["p"].astype(bool))


# --- a file cut inside its last row -------------------------------------------------------------


@pytest.mark.parametrize("end, pol", [("\n", ("0", "1")), ("\r\n", ("false", "true"))],
                         ids=["LF", "CRLF, words"])
def test_a_file_cut_inside_its_last_row_gives_its_whole_rows(tmp_path, end, pol):
    # (large enough for the cut row to lie past the first block of the read)
    ev = seeded_events(60_000, 9)
    data = rows_text(ev, end=end, pol=pol).encode()
    last = len(rows_text(ev[-1:], header=None, end=end, pol=pol))  # the last row, its line end included
    path = tmp_path / "cut.csv"
    for kept in sorted({0, 1, 2, last - len(end) - 1, last - len(end), last - 1, last}):
        path.write_bytes(data[:len(data) - last + kept])
        whole = kept >= last - len(end)  # nothing but the line end (or its LF) is missing
        want = ev if whole else ev[:-1]
        with text.CsvReader(path) as r:
            got = np.concatenate(list(r.chunks(7_777)))
            assert np.array_equal(got, want), kept
            assert r.counts["truncated_bytes"] == (0 if whole else kept)
            # A range read to the end meets the cut again and counts it once.
            assert np.array_equal(r.read_all(start=int(ev["t"][-1])), want[want["t"] >= ev["t"][-1]])
            assert r.counts["truncated_bytes"] == (0 if whole else kept)
        assert np.array_equal(text.read_csv(path), want)
