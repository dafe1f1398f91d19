"""What every writer does with the path it is given: a character device or a FIFO is written
into and stays what it is, a block device, a socket and a folder are refused; a write that
fails fails the writer and keeps the old target; a signal that comes while the output is
completed neither cuts the commit apart nor hides that the output was written; the command
line says when it replaced a write-protected file."""

import importlib
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io import _entrance
from ombrix.io._pyformat import FileWriter
from ombrix.io.streaming import EVENT_DTYPE

#: Every format this build writes, from the table of formats.
WRITABLE = [row.name for row in _entrance.REGISTRY
            if row.writer is not None and row.name in _entrance.file_formats()]
#: Those whose writer is written in Python.
PYTHON_WRITERS = [row.name for row in _entrance.REGISTRY if row.name in WRITABLE and
                  issubclass(getattr(importlib.import_module(row.module), row.writer), FileWriter)]
SCRIPT = Path(sys.executable).with_name("ombrix")
SIZE = (640, 480)
NULL, FULL = os.makedev(1, 3), os.makedev(1, 7)  # the kernel's null and full devices


def make_events(n=60_000, seed=0):
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(0, 20_000_000, n))
    ev["x"] = rng.integers(0, SIZE[0], n)
    ev["y"] = rng.integers(0, SIZE[1], n)
    ev["p"] = rng.integers(0, 2, n)
    return ev


@pytest.fixture(scope="module")
def events():
    return make_events()


def device(path, dev=NULL):
    os.mknod(path, stat.S_IFCHR | 0o666, dev)
    return path


def fifo_reader(path):
    """A thread that reads the FIFO `path` to its end; join() it, then .data is what came."""
    box = []

    def run():
        with open(path, "rb") as f:
            box.append(f.read())

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.box = box
    return thread


def received(thread):
    thread.join(60)
    assert not thread.is_alive(), "the FIFO's reader never saw the end of the stream"
    return thread.box[0]


def same_events(a, b):
    assert len(a) == len(b) and np.array_equal(a, b)


# ---------------------------------------------------------------------------------------------
# Devices and FIFOs


@pytest.mark.parametrize("fmt", WRITABLE)
def test_device_and_fifo_are_written_into(tmp_path, events, fmt):
    """/dev/null stays a device (no file is renamed over it), /dev/full reports its full disk,
    and a FIFO's reader gets the whole file, in several batches, as a regular file holds it;
    a writer that goes back in its file (the .npy count, AEDAT's header, HDF5) copies it in."""
    regular = tmp_path / "regular"
    oio.write(regular, events, format=fmt, sensor_size=SIZE)
    expected = oio.read(regular, format=fmt)

    null = device(tmp_path / "null")
    oio.write(null, events, format=fmt, sensor_size=SIZE)
    full = device(tmp_path / "full", FULL)
    with pytest.raises(OSError) as err:
        oio.write(full, events, format=fmt, sensor_size=SIZE)
    assert err.value.errno == 28 and str(full) in str(err.value)

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reader = fifo_reader(fifo)
    with oio.open(fifo, "w", format=fmt, sensor_size=SIZE) as w:
        for part in np.array_split(events, 3):
            w.write(part)
    copy = tmp_path / "copy"
    copy.write_bytes(received(reader))
    same_events(oio.read(copy, format=fmt), expected)

    for node, kind in ((null, stat.S_ISCHR), (full, stat.S_ISCHR), (fifo, stat.S_ISFIFO)):
        assert kind(os.lstat(node).st_mode), node
    assert sorted(os.listdir(tmp_path)) == ["copy", "fifo", "full", "null", "regular"]


@pytest.fixture
def refused(tmp_path):
    """A block device, a socket and a folder."""
    os.mknod(tmp_path / "block", stat.S_IFBLK | 0o600, os.makedev(7, 0))
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(tmp_path / "socket"))
    (tmp_path / "folder").mkdir()
    yield tmp_path
    sock.close()


@pytest.mark.parametrize("fmt", WRITABLE)
def test_block_device_socket_and_folder_are_refused(refused, events, fmt):
    for name, words in (("block", "a block device"), ("socket", "a socket"),
                        ("folder", "Is a directory")):
        path = refused / name
        with pytest.raises(OSError) as err:
            oio.write(path, events, format=fmt, sensor_size=SIZE)
        assert os.fspath(err.value.filename) == str(path) and words in err.value.strerror, err.value
    assert stat.S_ISBLK(os.stat(refused / "block").st_mode)
    assert sorted(os.listdir(refused)) == ["block", "folder", "socket"]


def run_cli(*args, cwd, **kw):
    return subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, text=True,
                          timeout=120, cwd=cwd, **kw)


@pytest.fixture(scope="module")
def raw_input(tmp_path_factory, events):
    """An EVT 3.0 recording: its header keys go into a RAW output's header."""
    if "evt3" not in WRITABLE:
        pytest.skip("this build writes no RAW files")
    path = tmp_path_factory.mktemp("input") / "in.raw"
    oio.write(path, events, sensor_size=SIZE)
    return path


@pytest.mark.parametrize("fmt", ["evt3", "npy"])
def test_convert_into_devices_and_fifos(tmp_path, raw_input, events, fmt):
    """The command line as the library: into a null device (exit 0), a full one (one line,
    exit 1), a FIFO and /dev/stdout as a pipe (the whole file), and a block device (one line
    naming it)."""
    device(tmp_path / "null")
    device(tmp_path / "full", FULL)
    os.mknod(tmp_path / "block", stat.S_IFBLK | 0o600, os.makedev(7, 0))
    os.mkfifo(tmp_path / "fifo")
    done = run_cli("convert", raw_input, "null", "--format", fmt, "-q", cwd=tmp_path)
    assert done.returncode == 0 and "error" not in done.stderr, done.stderr
    done = run_cli("convert", raw_input, "full", "--format", fmt, cwd=tmp_path)
    assert (done.returncode, done.stderr) == (1, "ombrix: error: full: No space left on device\n")
    done = run_cli("convert", raw_input, "block", "--format", fmt, cwd=tmp_path)
    assert done.returncode == 1 and done.stderr.startswith("ombrix: error: block: a block device")
    reader = fifo_reader(tmp_path / "fifo")
    done = run_cli("convert", raw_input, "fifo", "--format", fmt, "-q", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    (tmp_path / "copy").write_bytes(received(reader))
    got = oio.read(tmp_path / "copy", format=fmt)
    same_events(np.sort(got, order=["t", "x", "y"]), np.sort(events, order=["t", "x", "y"]))
    piped = subprocess.run([str(SCRIPT), "convert", str(raw_input), "/dev/stdout", "--format", fmt, "-q"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120, cwd=tmp_path)
    assert piped.returncode == 0
    (tmp_path / "copy").write_bytes(piped.stdout)
    same_events(oio.read(tmp_path / "copy", format=fmt), got)
    assert sorted(os.listdir(tmp_path)) == ["block", "copy", "fifo", "full", "null"]


# ---------------------------------------------------------------------------------------------
# A failed write fails the writer

FAILING_WRITER = r"""
import json, os, resource, sys
import numpy as np
import ombrix.io as oio
sys.path.insert(0, sys.argv[3])
from test_contract_targets import make_events, SIZE
path, fmt = sys.argv[1], sys.argv[2]
batch = make_events(200_000, seed=1)
w = oio.open(path, "w", format=fmt, sensor_size=SIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
seen = {"write": None, "later": None, "close": None}
try:
    for i in range(30):
        batch["t"] += 20_000_000
        w.write(batch)
except OSError as exc:
    seen["write"] = exc.errno
    try:
        w.write(batch[:10])
    except (OSError, ValueError) as exc:
        seen["later"] = type(exc).__name__
finally:
    try:
        w.close()
    except OSError as exc:
        seen["close"] = exc.errno
print(json.dumps(seen), flush=True)
os._exit(0)  # what is checked is the file left, not how the interpreter collects the writer
"""


@pytest.mark.parametrize("fmt", WRITABLE)
def test_a_failed_write_keeps_the_old_target(tmp_path, fmt):
    """A file-size limit stops a write (EFBIG): every later write is refused and the usual
    `finally: w.close()` removes the temporary file instead of renaming a torn one over the
    old target."""
    target = tmp_path / "out"
    target.write_bytes(b"the old recording")
    done = subprocess.run([sys.executable, "-c", FAILING_WRITER, str(target), fmt,
                           str(Path(__file__).parent)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    if seen["write"] is not None:
        assert seen["write"] == 27 and seen["later"] is not None, seen
    else:  # a writer that holds its bytes until the end fails there
        assert seen["close"] == 27, seen
    assert target.read_bytes() == b"the old recording"
    assert os.listdir(tmp_path) == ["out"]


@pytest.mark.parametrize("fmt", PYTHON_WRITERS)
def test_a_refused_batch_leaves_the_writer_working(tmp_path, events, fmt):
    """A batch refused by its checks is written nowhere and fails nothing."""
    path = tmp_path / "out"
    bad = np.zeros(3, [("t", "<u8"), ("x", "<i4"), ("y", "<u2"), ("p", "u1")])
    bad["x"] = -1
    with oio.open(path, "w", format=fmt, sensor_size=SIZE) as w:
        w.write(events[:100])
        with pytest.raises(ValueError, match="outside"):
            w.write(bad)
        w.write(events[100:])
    same_events(oio.read(path, format=fmt), events)


# ---------------------------------------------------------------------------------------------
# Signals during the commit


@pytest.mark.parametrize("fmt", PYTHON_WRITERS)
def test_a_signal_after_the_rename_waits_for_the_commit(tmp_path, events, monkeypatch, fmt):
    """Ctrl-C right after the rename: the folder entry is still flushed and the temporary
    name is gone, and the KeyboardInterrupt that follows says the output was written."""
    path = tmp_path / "out"
    path.write_bytes(b"old")
    replace = os.replace

    def replace_then_signal(a, b):
        replace(a, b)
        signal.raise_signal(signal.SIGINT)

    w = oio.open(path, "w", format=fmt, sensor_size=SIZE)
    w.write(events)
    fsyncs = []
    monkeypatch.setattr(os, "replace", replace_then_signal)
    monkeypatch.setattr(os, "fsync", lambda fd: fsyncs.append(stat.S_ISDIR(os.fstat(fd).st_mode)))
    with pytest.raises(KeyboardInterrupt) as exc:
        w.close()
    monkeypatch.undo()
    assert exc.value.written == str(path)
    assert fsyncs[-1], "the folder was not flushed"
    same_events(oio.read(path, format=fmt), events)
    assert os.listdir(tmp_path) == ["out"]


SIGNALLED_CONVERT = r"""
import signal, sys
import ombrix.io.cli._convert as c
from ombrix.io._pyformat import TempOutput
from ombrix.io.cli import main
when, sig = sys.argv[1], getattr(signal, sys.argv[2])

# The signal comes at the end of the last write, or at the end of the step that completes the
# output (as if it came while that step ran in native code): the writer's close, or for a RAW
# output that keeps the input's header keys, the commit of the file with the header.
class Writer:
    def __init__(self, w, final):
        self.w, self.final = w, final
    def write(self, *a):
        self.w.write(*a)
        if when == "write":
            signal.raise_signal(sig)
    def close(self):
        self.w.close()
        if when == "close" and self.final:
            signal.raise_signal(sig)
    def __enter__(self):
        return self
    def __exit__(self, *exc):
        return self.w.__exit__(*exc)

make, commit = c.make_writer, TempOutput.commit

def make_writer(*a, **k):
    writer, kept, body = make(*a, **k)
    if body is not None and when == "close":
        def commit_then_signal(self):
            commit(self)
            signal.raise_signal(sig)
        TempOutput.commit = commit_then_signal
    return Writer(writer, body is None), kept, body

c.make_writer = make_writer
sys.exit(main(sys.argv[3:]))
"""


def signalled_convert(cwd, when, sig, *args):
    return subprocess.run([sys.executable, "-c", SIGNALLED_CONVERT, when, sig, "convert", *map(str, args)],
                          capture_output=True, text=True, timeout=120, cwd=cwd)


@pytest.mark.parametrize("fmt", WRITABLE)
def test_convert_interrupted_around_the_commit(tmp_path, raw_input, events, fmt):
    """Ctrl-C during the last write keeps the old target ("interrupted", 130); during the
    close, which completes the output, it says so ("interrupted after writing out", 130)."""
    out = tmp_path / "out"
    out.write_bytes(b"old")
    done = signalled_convert(tmp_path, "write", "SIGINT", raw_input, "out", "--format", fmt)
    assert (done.returncode, done.stderr) == (130, "ombrix: interrupted\n")
    assert out.read_bytes() == b"old" and os.listdir(tmp_path) == ["out"]
    done = signalled_convert(tmp_path, "close", "SIGINT", raw_input, "out", "--format", fmt)
    assert (done.returncode, done.stderr) == (130, "ombrix: interrupted after writing out\n")
    assert len(oio.read(out, format=fmt)) == len(events) and os.listdir(tmp_path) == ["out"]


def test_convert_terminated_after_writing(tmp_path, raw_input, events):
    done = signalled_convert(tmp_path, "close", "SIGTERM", raw_input, "out.npy")
    assert (done.returncode, done.stderr) == (143, "ombrix: terminated by SIGTERM after writing out.npy\n")
    same_events(np.load(tmp_path / "out.npy"), oio.read(raw_input))


# ---------------------------------------------------------------------------------------------
# Write-protected targets


def test_a_write_protected_target_is_replaced_with_a_warning(tmp_path, raw_input, events, capfd):
    """The command line says it replaced a 0444 file (and only then); the library is silent.
    The new file keeps the old one's mode."""
    out = tmp_path / "out.npy"
    out.write_bytes(b"old")
    out.chmod(0o444)
    oio.write(out, events)
    assert capfd.readouterr() == ("", "") and stat.S_IMODE(out.stat().st_mode) == 0o444
    done = run_cli("convert", raw_input, "out.npy", "-q", cwd=tmp_path)
    lines = [line for line in done.stderr.splitlines() if "write-protected" in line]
    assert done.returncode == 0 and lines == ["ombrix: warning: out.npy: replaced a write-protected file"]
    out.chmod(0o644)
    done = run_cli("convert", raw_input, "out.npy", "-q", cwd=tmp_path)
    assert done.returncode == 0 and "write-protected" not in done.stderr
