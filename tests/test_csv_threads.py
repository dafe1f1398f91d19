"""CSV files read on threads: the file cut at line starts, the pieces parsed apart and joined.

Every thread count gives the one-thread read exactly: the events (values, order, dtype), the
counts, the reader's position, and for a bad row the same ValueError (the first bad row of
the file, with its line number) however the pieces fall. The files are seeded random text in
every form the reader takes, so the cuts fall inside rows, on line starts and at the end.
"""

import signal
import time

import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io import _threads, text

COUNTS = [1, 2, 3, 8, None]  # None: automatic (made to thread by a zero size threshold)


@pytest.fixture(autouse=True)
def automatic_threads(monkeypatch):
    """No process default, and automatic reads on threads whatever the file's size."""
    monkeypatch.delenv(_threads.ENV, raising=False)
    monkeypatch.setattr(_threads, "AUTO_MIN_BYTES", 0)
    oio.set_threads(None)
    yield
    oio.set_threads(None)


def csv_text(seed, rows=9000, header=True, eol="\n", blank=False, loose=False, cut="", fixed=False,
             last_row=None, end_eol=True):
    """A CSV file of `rows` seeded events. `blank`: blank lines (empty or blanks only) here
    and there; `loose`: blanks around fields, the other polarity forms and an ignored column;
    `fixed`: every row the same length (so even cuts fall on line starts); `last_row` is put
    last; `cut` is appended after the last line end (a row cut short); `end_eol=False` leaves
    the last line without its line end."""
    rng = np.random.default_rng(seed)
    t = np.cumsum(rng.integers(0, 3000, rows)) + (10**6 if fixed else 0)
    x, y, p = rng.integers(0, 1280, rows), rng.integers(0, 720, rows), rng.integers(0, 2, rows)
    lines = ["t,x,y,p,note" if loose else "t,x,y,p"] if header else []
    for i in range(rows):
        if fixed:
            lines.append(f"{t[i]:08d},{x[i]:04d},{y[i]:03d},{p[i]}")
        elif loose:
            pol = rng.choice([["0", "-1", "false", "FALSE"], ["1", "True", "1", "1"]][p[i]])
            lines.append(f" {t[i]} ,{x[i]},\t{y[i]}, {pol} ,{'n' * int(rng.integers(0, 30))}")
        else:
            lines.append(f"{t[i]},{x[i]},{y[i]},{p[i]}")
        if blank and rng.random() < 0.02:
            lines.extend([""] * int(rng.integers(1, 4)) + (["  \t"] if rng.random() < 0.5 else []))
    if last_row is not None:
        lines.append(last_row)
    return (eol.join(lines) + (eol if end_eol else "") + cut).encode()


FILES = {
    "header": dict(),
    "no header": dict(header=False),
    "CRLF": dict(eol="\r\n"),
    "blank lines": dict(blank=True, eol="\r\n"),
    "loose forms": dict(loose=True, blank=True),
    "last row cut": dict(cut="7777777,12"),
    "last row cut in p": dict(header=False, eol="\r\n", cut="7777777,12,5,tr"),
    "no last line end": dict(end_eol=False),
    "blank lines last": dict(cut="\n\n  \n"),
    # 8192 rows of 20 bytes and no header: the cuts of 2 and 8 threads fall on line starts
    "fixed width": dict(rows=8192, header=False, fixed=True),
    # a last line of 60 kB in 165 kB: the last cuts of 3 and 8 threads fall in it (the
    # pieces after them are empty)
    "long last line": dict(rows=3000, loose=True, last_row="99999999,1,2,1," + "n" * 60_000, end_eol=False),
}


def whole_read(path, threads):
    """Everything a whole read of `path` on `threads` leaves to see: the events or the error,
    the error of the read after it, the counts, the position and the thread count used."""
    oio.set_threads(threads)
    try:
        with text.CsvReader(path) as r:
            try:
                events, error = r.read_all(), None
            except ValueError as e:
                events, error = None, str(e)
            used = oio.threads_used()
            try:
                again = len(r.read_all())
            except ValueError as e:
                again = str(e)
            return dict(events=events, error=error, again=again, counts=r.counts, tell=r.tell()), used
    finally:
        oio.set_threads(None)


def same(a, b):
    if (a["events"] is None) != (b["events"] is None):
        return False
    if a["events"] is not None and (a["events"].dtype != b["events"].dtype
                                    or not np.array_equal(a["events"], b["events"])):
        return False
    return all(a[k] == b[k] for k in ("error", "again", "counts", "tell"))


@pytest.mark.parametrize("name", list(FILES))
@pytest.mark.parametrize("seed", [0, 1])
def test_every_thread_count_reads_the_same(tmp_path, name, seed):
    path = tmp_path / "ev.csv"
    path.write_bytes(csv_text(seed, **FILES[name]))
    one, used = whole_read(path, 1)
    assert used == 1 and one["error"] is None and len(one["events"]) >= 3000
    assert one["again"] == 0 and one["tell"] == path.stat().st_size
    for threads in COUNTS[1:]:
        got, used = whole_read(path, threads)
        assert same(got, one), threads
        assert used == min(threads or min(8, _threads.usable_cores()), path.stat().st_size // 16384), threads


def test_the_entrance_reads_on_threads(tmp_path):
    path = tmp_path / "ev.csv"
    path.write_bytes(csv_text(2, blank=True))
    one = oio.read(path, threads=1)
    for threads in (3, 8):
        got = oio.read(path, threads=threads)
        assert got.dtype == one.dtype and np.array_equal(got, one)
        assert oio.threads_used() == threads
    with oio.open(path) as r:
        assert np.array_equal(r.read_all(), one) and r.threads_used == min(8, _threads.usable_cores())
    t = one["t"]
    start, stop = int(t[1000]), int(t[6000])
    got = oio.read(path, start=start, stop=stop, threads=3)
    assert np.array_equal(got, one[(t >= start) & (t < stop)]) and oio.threads_used() == 3


def test_a_small_file_reads_on_fewer_threads(tmp_path, monkeypatch):
    path = tmp_path / "ev.csv"
    path.write_bytes(csv_text(3, rows=1500))  # about 30 kB: a piece of 16 kB at least
    one = oio.read(path, threads=1)
    assert np.array_equal(oio.read(path, threads=8), one) and oio.threads_used() == 1
    monkeypatch.undo()  # the real threshold: a small file is read on one thread
    oio.set_threads(None)
    assert np.array_equal(oio.read(path), one) and oio.threads_used() == 1


@pytest.mark.parametrize("lines, message", [
    # one bad row, early: the later pieces are good
    ({40: "12,5,x,1"}, "line 40: y is not an integer: '12,5,x,1'"),
    # two bad rows in different pieces: the first is reported
    ({3000: "12,70000,1,1", 7000: "1,2,3"}, "line 3000: x is beyond 65535: '12,70000,1,1'"),
    # the bad row in the last piece only
    ({8990: "1,2,3,4"}, "line 8990: p is not 0, 1, -1, true or false: '1,2,3,4'"),
    # a bad row at the first line of a piece (a cut of 2 threads falls about there)
    ({4510: "-5,1,1,1"}, "line 4510: t is not an integer count of microseconds: '-5,1,1,1'"),
])
def test_the_first_bad_row_is_reported_whatever_the_count(tmp_path, lines, message):
    path = tmp_path / "bad.csv"
    rows = csv_text(4, rows=9000).decode().split("\n")
    for line, row in lines.items():
        rows[line - 1] = row
    path.write_text("\n".join(rows))
    one, _ = whole_read(path, 1)
    assert one["error"] == f"{str(path)!r}: {message}" and one["again"] == one["error"]
    for threads in COUNTS[1:]:
        got, used = whole_read(path, threads)
        assert same(got, one), threads
        assert used > 1
    with pytest.raises(ValueError, match=message.split(":")[0] + ":"):
        oio.read(path, threads=3)


def test_a_bad_row_exactly_at_a_cut(tmp_path):
    """Rows of one length: the cut of two threads is the start of the bad row."""
    rows = csv_text(5, rows=8192, header=False, fixed=True).decode().split("\n")
    rows[4096] = "10000000,0001,002,7"  # line 4097 starts at half the file
    path = tmp_path / "bad.csv"
    path.write_text("\n".join(rows))
    one, _ = whole_read(path, 1)
    assert "line 4097: p is not" in one["error"]
    for threads in (2, 8):
        assert same(whole_read(path, threads)[0], one), threads


def test_the_rest_after_a_chunk_and_a_time_range(tmp_path):
    """read_all after a chunk (whose decoded rest waits) and with a time range: on threads,
    the one-thread result."""
    path = tmp_path / "ev.csv"
    path.write_bytes(csv_text(6, blank=True, eol="\r\n"))
    ev = oio.read(path, threads=1)
    oio.set_threads(4)
    with text.CsvReader(path) as r:
        first = next(r.chunks(1234))
        rest = r.read_all()
        assert oio.threads_used() == 4
        assert np.array_equal(np.concatenate([first, rest]), ev)
        start, stop = int(ev["t"][2000]), int(ev["t"][7000])
        got = r.read_all(start=start, stop=stop)
        assert np.array_equal(got, ev[(ev["t"] >= start) & (ev["t"] < stop)])


def test_a_bad_thread_count_names_its_source(tmp_path, monkeypatch):
    path = tmp_path / "ev.csv"
    path.write_bytes(csv_text(7, rows=100))
    monkeypatch.setenv(_threads.ENV, "abc")
    with pytest.raises(ValueError, match=_threads.ENV):
        text.read_csv(path)
    with pytest.raises(ValueError, match="threads"):
        oio.read(path, threads=0)


def test_ctrl_c_on_threads_loses_nothing(tmp_path, alarm):
    """A signal while the pieces parse stops the read; the reader stays where it was, so the
    next read gives every event. Each try raises it at a smaller part of a whole read's time;
    a try whose read ended first tells nothing."""
    path = tmp_path / "ev.csv"
    rng = np.random.default_rng(8)
    ev = np.zeros(2_000_000, text.EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(0, 10**9, len(ev)))
    ev["x"], ev["y"], ev["p"] = rng.integers(0, 1280, len(ev)), rng.integers(0, 720, len(ev)), rng.integers(0, 2, len(ev))
    text.write_csv(path, ev, fsync=False)
    oio.set_threads(2)
    start = time.monotonic()
    assert np.array_equal(text.read_csv(path), ev)
    whole = time.monotonic() - start
    for fraction in (0.5, 0.25, 0.1, 0.04):
        with text.CsvReader(path) as r:
            try:
                alarm.start(max(whole * fraction, 1e-4))
                got = r.read_all()
            except KeyboardInterrupt:
                alarm.armed = False
                rest = r.read_all()
                if len(rest):  # (none: the signal came once the read had ended)
                    assert np.array_equal(rest, ev)
                    return
                continue
            finally:
                alarm.armed = False
                signal.setitimer(signal.ITIMER_REAL, 0)
            assert np.array_equal(got, ev)
    pytest.skip("every read ended before the signal")
