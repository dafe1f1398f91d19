"""Signals in the middle of every format's read and write loops: Ctrl-C (in the process, by the
`alarm` fixture) stops a read without losing an event and stops a write without touching the
old target; SIGINT, SIGTERM and SIGHUP stop `ombrix convert` with their exit status, the old
target kept and one line on standard error. The formats are the rows of the format table that
this build reads or writes."""

import importlib.util
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import _jaer_files
import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io import _entrance
from ombrix.io.streaming import EVENT_DTYPE

SCRIPT = Path(sys.executable).with_name("ombrix")
SIZE = (320, 240)
N = 3_000_000

ROWS = [row for row in _entrance.REGISTRY if row.name in oio.FILE_FORMATS]



def name_of(row) -> str:
    return "e" + (row.extensions[0] if row.extensions else ".raw")


def needs(row):
    for package in row.needs:
        pytest.importorskip(package)
    if row.name == "aedat4" and importlib.util.find_spec("lz4") is None:
        pytest.skip("the AEDAT writer's default compression needs lz4")


def rows(purpose):
    out = []
    for row in ROWS:
        if getattr(row, purpose) is None:
            continue
        out.append(pytest.param(row, id=row.name))
    return out


def canon(ev):
    """Events in a canonical order (an encoder may reorder the events of one timestamp)."""
    return ev[np.lexsort((ev["p"], ev["x"], ev["y"], ev["t"]))]


@pytest.fixture(scope="module")
def events():
    rng = np.random.default_rng(30)
    ev = np.zeros(N, EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(0, 30_000_000, N))
    ev["x"] = rng.integers(0, SIZE[0], N)
    ev["y"] = rng.integers(0, SIZE[1], N)
    ev["p"] = rng.integers(0, 2, N)
    return ev


@pytest.fixture(scope="module")
def files(tmp_path_factory, events):
    """The events in a file of the format `row` (made once per format)."""
    base = tmp_path_factory.mktemp("signal-files")
    made = {}

    def make(row):
        if row.name not in made:
            path = base / f"{row.name}-{name_of(row)}"
            if row.writer is None:
                # A format that is read only: its files come from the encoder of its own tests.
                try:
                    path.write_bytes(_jaer_files.encode(row.name, events, SIZE))
                except ValueError as exc:
                    pytest.skip(f"{row.name} files cannot hold these events: {exc}")
            else:
                oio.write(path, events, format=row.name, sensor_size=SIZE)
            made[row.name] = path
        return made[row.name]

    return make


@pytest.fixture
def unraisable(monkeypatch):
    """The exceptions that Python could not raise ("Exception ignored in ..."): a signal
    handler's exception among them is a lost signal."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_type))
    return seen


def duration(action) -> float:
    t = time.monotonic()
    action()
    return time.monotonic() - t


def stop_alarm(alarm):
    alarm.armed = False
    signal.setitimer(signal.ITIMER_REAL, 0)


# The delay of a try is a fraction of a whole run measured just before: a fast machine ends
# a run before a fixed delay. A try whose run ended before the signal tells nothing and the
# next one comes sooner.
FRACTIONS = (0.5, 0.25, 0.1, 0.04, 0.01)


@pytest.mark.parametrize("road", ["read_all", "chunks"])
@pytest.mark.parametrize("row", rows("reader"))
def test_ctrl_c_stops_a_read_and_loses_nothing(files, events, alarm, unraisable, row, road):
    needs(row)
    path = files(row)

    def read(r, parts):
        if road == "read_all":
            parts.append(r.read_all())
        else:
            for chunk in r.chunks(100_000):
                parts.append(chunk)

    with oio.open(path) as r:
        whole = duration(lambda: read(r, []))
    late = 0  # tries whose signal was raised only once everything was read
    for fraction in FRACTIONS:
        parts = []
        with oio.open(path) as r:
            try:
                alarm.start(max(whole * fraction, 1e-4))
                read(r, parts)
            except KeyboardInterrupt:
                stop_alarm(alarm)
                rest = r.read_all()
                if len(rest):
                    break
                late += 1
            finally:
                stop_alarm(alarm)
    else:
        # A signal may come just after a quick read; at a hundredth of a run, it came during
        # the read, which went on to its end. A read may take up to 0.2 s to notice a signal,
        # so only a longer one must have stopped.
        assert late < len(FRACTIONS) or whole < 0.2, \
            "the reads ran to their end before the signal was raised"
        pytest.skip("every read ended before the signal")
    assert KeyboardInterrupt not in unraisable
    got = np.concatenate(parts + [rest])
    assert len(got) == len(events), f"{len(events) - len(got):,} events lost"
    assert np.array_equal(canon(got), canon(events))


@pytest.mark.parametrize("row", rows("writer"))
def test_ctrl_c_stops_a_write_and_keeps_the_old_target(tmp_path, events, alarm, unraisable,
                                                       row):
    needs(row)
    target = tmp_path / name_of(row)

    def write():
        with oio.open(target, "w", format=row.name, sensor_size=SIZE) as w:
            for i in range(0, N, 100_000):
                w.write(events[i:i + 100_000])

    whole = duration(write)
    for fraction in FRACTIONS:
        target.write_bytes(b"old")
        try:
            alarm.start(max(whole * fraction, 1e-4))
            write()
        except KeyboardInterrupt:
            stop_alarm(alarm)
            if target.read_bytes() == b"old":
                break
            # The signal came after the file was complete and in place: the next try is sooner.
        finally:
            stop_alarm(alarm)
    else:
        pytest.skip("every write ended before the signal")
    assert KeyboardInterrupt not in unraisable
    assert os.listdir(tmp_path) == [target.name]  # the temporary file is gone


# --- the command line -------------------------------------------------------------------------

SIGNALS = [pytest.param(s, id=s.name) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]


def temporaries(folder: Path, output: str):
    return [folder / n for n in os.listdir(folder) if n.startswith("." + output + ".")]


def signalled(args, folder: Path, output: str, sig):
    """Runs `ombrix convert`, sends `sig` once its temporary output has its first 256 KiB
    (the conversion is in its loop), and returns the exit status and standard error."""
    proc = subprocess.Popen([str(SCRIPT), "convert", *map(str, args)], cwd=folder,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            # (not SIGINT ignored, as in a background job of a shell)
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    deadline = time.monotonic() + 60
    seen = 0
    while proc.poll() is None and time.monotonic() < deadline and seen < 1 << 18:
        for path in temporaries(folder, output):
            try:
                seen = max(seen, path.stat().st_size)
            except FileNotFoundError:
                pass
        time.sleep(0.001)
    proc.send_signal(sig)
    err = proc.communicate(timeout=60)[1]
    assert seen, f"the command ended before its output grew: {err}"
    return proc.returncode, err


def signalled_in_time(args, folder: Path, output: str, sig, tries: int = 3):
    """`signalled` over an old output, tried again when the signal came only after the
    conversion had put its output in place (a loaded machine can let it finish between the
    look at its temporary file and the signal): that case is sound, the output complete, and
    shows nothing of a stop."""
    for _ in range(tries):
        (folder / output).write_bytes(b"old")
        status, err = signalled(args, folder, output, sig)
        if status != 0 and "interrupted after writing" not in err:
            return status, err
        assert (folder / output).read_bytes() != b"old", err  # it did finish
        assert not temporaries(folder, output)
    pytest.skip("each conversion ended before the signal came")


def check_stopped(status, err, sig, folder, output):
    assert status == (130 if sig == signal.SIGINT else 128 + sig), err
    assert "Traceback" not in err and "Exception ignored" not in err, err
    last = "ombrix: interrupted" if sig == signal.SIGINT else \
        f"ombrix: terminated by {signal.Signals(sig).name}"
    assert err.splitlines()[-1:] == [last], err
    assert (folder / output).read_bytes() == b"old"
    assert not temporaries(folder, output)


@pytest.fixture(scope="module")
def source(files):
    """A NumPy file of the events, the quick input of the write runs."""
    row = next(r for r in ROWS if r.name == "npy")
    return files(row)


@pytest.mark.parametrize("sig", SIGNALS)
@pytest.mark.parametrize("row", rows("reader"))
def test_convert_stops_reading_on_a_signal(tmp_path, files, row, sig):
    needs(row)
    path = files(row)
    status, err = signalled_in_time([path, "out.npy", "--chunk-size", "100000"], tmp_path, "out.npy",
                                    sig)
    check_stopped(status, err, sig, tmp_path, "out.npy")


@pytest.mark.parametrize("sig", SIGNALS)
@pytest.mark.parametrize("row", rows("writer"))
def test_convert_stops_writing_on_a_signal(tmp_path, source, row, sig):
    needs(row)
    output = name_of(row)
    status, err = signalled_in_time([source, output, "--format", row.name, "--chunk-size", "100000",
                                     "--sensor-size", f"{SIZE[0]}x{SIZE[1]}"], tmp_path, output, sig)
    check_stopped(status, err, sig, tmp_path, output)
