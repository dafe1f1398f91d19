"""The file layer under every native format: the time offset of a header, replacing a file,
writers across fork(), interrupted reads, pipes whose writer stalls, large sparse files and
the busy guard."""

import os
import signal
import stat
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from ombrix.io import dat, raw
from ombrix.io.streaming import EVENT_DTYPE


def events(n, seed=0, start=0):
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, dtype=EVENT_DTYPE)
    ev["t"] = start + np.cumsum(rng.integers(1, 20, n, dtype=np.uint64))
    ev["x"] = rng.integers(0, 1280, n)
    ev["y"] = rng.integers(0, 720, n)
    ev["p"] = rng.integers(0, 2, n)
    return ev


def run_python(code, timeout=60):
    """Runs `code` in a fresh interpreter; returns its stdout (it must exit 0)."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


# --- a RAW header's t0 ------------------------------------------------------------------------


@pytest.mark.parametrize("version", ["evt2", "evt3"])  # faery writes no EVT 2.1
def test_raw_t0_is_added_to_every_time(tmp_path, version):
    faery = pytest.importorskip("faery")
    ev = events(2000, seed=1, start=1_002_942)
    packet = np.zeros(len(ev), dtype=faery.EVENTS_DTYPE)
    for f in ("t", "x", "y"):
        packet[f] = ev[f]
    packet["on"] = ev["p"].astype(bool)
    path = tmp_path / "t0.raw"
    # faery's writer starts the times from 0 and writes where they started as `% t0`.
    faery.events_stream_from_array(packet, (1280, 720)).to_file(path, version=version, zero_t0=True)
    with raw.RawReader(path, evt21_halves=False if version == "evt2.1" else None) as r:
        assert r.header["t0"] == str(ev["t"][0])
        got = r.read_all()
    assert np.array_equal(np.sort(got, order=["t", "y", "x"]), np.sort(ev, order=["t", "y", "x"]))
    # Every road of the reader gives the shifted times.
    windows = list(raw.RawReader(path, evt21_halves=False if version == "evt2.1" else None).windows(10_000))
    assert windows[0]["t"][0] // 10_000 == ev["t"][0] // 10_000


def test_raw_t0_that_is_no_time_is_an_error(tmp_path):
    path = tmp_path / "bad.raw"
    path.write_bytes(b"% evt 3.0\n% t0 soon\n% end\n" + b"\x00" * 8)
    with pytest.raises(ValueError, match="t0 'soon' is not a time"):
        raw.read_raw(path)


# --- replacing a file -------------------------------------------------------------------------

WRITERS = {
    "raw": lambda path, ev, **kw: raw.write_raw(path, ev, **kw),
    "dat": lambda path, ev, **kw: dat.write_dat(path, ev, (1280, 720), **kw),
}
READERS = {"raw": raw.read_raw, "dat": dat.read_dat}


@pytest.mark.parametrize("fmt", sorted(WRITERS))
@pytest.mark.parametrize("fsync", [True, False])
def test_replaced_file_keeps_its_mode(tmp_path, fmt, fsync):
    path = tmp_path / "x.out"
    path.write_bytes(b"old")
    os.chmod(path, 0o600)
    ev = events(100)
    WRITERS[fmt](path, ev, fsync=fsync)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert np.array_equal(READERS[fmt](path), ev)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["x.out"]


def other_filesystem_dir(tmp_path):
    """A folder on another file system than tmp_path, if the machine has one."""
    for d in ("/dev/shm", os.environ.get("XDG_RUNTIME_DIR", "")):
        if d and os.path.isdir(d) and os.access(d, os.W_OK) and os.stat(d).st_dev != os.stat(tmp_path).st_dev:
            return d
    return None


@pytest.mark.parametrize("fmt", sorted(WRITERS))
@pytest.mark.parametrize("where", ["same folder", "other file system", "dangling"])
def test_symlinked_target_is_followed(tmp_path, fmt, where):
    if where == "other file system":
        d = other_filesystem_dir(tmp_path)
        if d is None:
            pytest.skip("no folder on another file system")
        import tempfile

        real_dir = tempfile.mkdtemp(dir=d)
    else:
        real_dir = str(tmp_path / "real")
        os.mkdir(real_dir)
    real = os.path.join(real_dir, "data.out")
    if where != "dangling":
        with open(real, "wb") as f:
            f.write(b"old")
    link = tmp_path / "link.out"
    os.symlink(os.path.relpath(real, tmp_path) if where == "same folder" else real, link)
    ev = events(50)
    try:
        WRITERS[fmt](link, ev)
        assert os.path.islink(link)
        assert np.array_equal(READERS[fmt](real), ev)
        assert sorted(os.listdir(real_dir)) == ["data.out"]
    finally:
        if where == "other file system":
            import shutil

            shutil.rmtree(real_dir)


@pytest.mark.parametrize("fmt", ["raw", "dat"])
def test_writer_across_fork_leaves_the_file_to_the_parent(tmp_path, fmt):
    path = tmp_path / "f.out"
    ev = events(1000)
    w = raw.RawWriter(path) if fmt == "raw" else dat.DatWriter(path, (1280, 720))
    w.write(ev[:500])
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            try:
                w.write(ev[500:])
                code = 3  # the copy must not write
            except RuntimeError:
                pass
            try:
                w.close()
                code = 4
            except RuntimeError:
                pass
            del w  # dropping the copy removes nothing
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    w.write(ev[500:])
    w.close()
    assert np.array_equal(READERS[fmt](path), ev)


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX file-size limit")
@pytest.mark.parametrize("fmt", ["raw", "dat"])
@pytest.mark.parametrize("how", ["one call", "a writer, small batches", "a writer, one batch"])
def test_file_size_limit_is_oserror_and_leaves_nothing(tmp_path, fmt, how):
    # The limit is met inside a batch: by the caller's own write (small batches) or by the
    # thread that writes a large batch's buffers behind its encoding.
    script = f"""
        import os, resource, signal, sys
        import numpy as np
        from ombrix.io import dat, raw
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
        ev = np.zeros(2_000_000, raw.EVENT_DTYPE)
        ev["t"] = np.arange(len(ev)) * 3
        ev["x"] = np.arange(len(ev)) % 1280
        target = sys.argv[1]
        try:
            if "{how}" == "one call":
                raw.write_raw(target, ev, "evt2") if "{fmt}" == "raw" else dat.write_dat(target, ev, (1280, 720))
            else:
                w = raw.RawWriter(target, "evt2") if "{fmt}" == "raw" else dat.DatWriter(target, (1280, 720))
                with w:
                    for b in np.array_split(ev, 1 if "one batch" in "{how}" else 20):
                        w.write(b)
        except OSError as e:
            print("OSError", e.errno == 27)
        print(sorted(os.listdir(os.path.dirname(target))))
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script), str(tmp_path / "big.out")],
                         capture_output=True, text=True, timeout=60)
    assert out.stdout.split("\n")[:2] == ["OSError True", "[]"], out.stderr


# --- interrupted reads keep what was decoded ---------------------------------------------------

@pytest.fixture(scope="module")
def long_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("long")
    ev = events(2_000_000, seed=7)
    paths = {"raw": d / "long.raw", "dat": d / "long.dat"}
    raw.write_raw(paths["raw"], ev, fsync=False)
    dat.write_dat(paths["dat"], ev, (1280, 720), fsync=False)
    return paths, ev


@pytest.mark.parametrize("fmt", ["raw", "dat"])
@pytest.mark.parametrize("road", ["chunks", "windows", "read_all"])
def test_ctrl_c_during_a_read_loses_nothing(long_files, alarm, fmt, road):
    paths, ev = long_files
    # One chunk or one window of the whole file: a long native read that Ctrl-C stops
    # between blocks; what it had decoded is given by the next read. A signal that comes
    # just after the read has returned everything raises in Python and drops the result
    # there, leaving the reader at its end: that try did not interrupt the read.
    for delay in (0.002, 0.001, 0.0005, 0.0002):
        r = raw.RawReader(paths[fmt]) if fmt == "raw" else dat.DatReader(paths[fmt])
        read = {
            "chunks": lambda: next(r.chunks(10**8)),
            "windows": lambda: next(r.windows(10**12)),
            "read_all": r.read_all,
        }[road]
        try:
            alarm.start(delay)
            read()
        except KeyboardInterrupt:
            alarm.armed = False
            rest = r.read_all()
            if len(rest):
                break
        finally:
            alarm.armed = False
            signal.setitimer(signal.ITIMER_REAL, 0)
    else:
        pytest.skip("every read ended before the signal")
    assert np.array_equal(rest, ev)


# --- pipes ------------------------------------------------------------------------------------

STALLED_PIPE = """
import os, signal, sys, threading, time
from ombrix.io import raw, dat
fmt, fifo, data = sys.argv[1], sys.argv[2], open(sys.argv[3], "rb").read()
stall = threading.Event()
def writer():
    with open(fifo, "wb") as f:
        f.write(data[: len(data) // 2])  # the header and some events, then nothing more
        f.flush()
        stall.wait()
threading.Thread(target=writer, daemon=True).start()
t = time.monotonic()
r = raw.RawReader(fifo) if fmt == "raw" else dat.DatReader(fifo)
opened = time.monotonic() - t
def handler(signum, frame):
    raise KeyboardInterrupt
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.3)
t = time.monotonic()
try:
    r.read_all()
    print("not interrupted")
except KeyboardInterrupt:
    interrupted = time.monotonic() - t
t = time.monotonic()
r.close()
closed = time.monotonic() - t
print(f"{opened:.3f} {interrupted:.3f} {closed:.3f}")
"""


@pytest.mark.parametrize("fmt", ["raw", "dat"])
def test_a_stalled_pipe_can_be_interrupted_and_closed(tmp_path, fmt):
    src = tmp_path / "src"
    ev = events(200_000)
    WRITERS[fmt](src, ev, fsync=False)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    proc = subprocess.run(
        [sys.executable, "-c", STALLED_PIPE, fmt, str(fifo), str(src)], capture_output=True, text=True, timeout=30
    )
    assert proc.returncode == 0, proc.stderr
    opened, interrupted, closed = map(float, proc.stdout.split())
    # Opening needs only the header; Ctrl-C (here SIGALRM at 0.3 s) and close() return
    # within 0.5 s (the reads wait 50 ms at a time), however long the writer stalls; and the
    # process exits meanwhile.
    assert opened < 0.5
    assert 0.25 < interrupted < 0.3 + 0.5
    assert closed < 0.5


def test_evt21_word_order_is_told_on_a_pipe(tmp_path):
    # A stream without the order in its header: the reader waits for the words that tell it.
    path = tmp_path / "halves.raw"
    ev = events(20_000)
    raw.write_raw(path, ev, format="evt2.1", evt21_halves=True, fsync=False)
    data = b"".join(line + b"\n" for line in path.read_bytes().split(b"\n% end\n")[0].split(b"\n")
                    if not line.startswith(b"% evt21_halves")) + b"% end\n" + path.read_bytes().split(b"\n% end\n", 1)[1]
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    def writer():
        with open(fifo, "wb") as f:
            for i in range(0, len(data), 100):
                f.write(data[i : i + 100])
                f.flush()

    t = threading.Thread(target=writer)
    t.start()
    try:
        with raw.RawReader(fifo) as r:
            got = r.read_all()
    finally:
        t.join()
    assert "evt21_halves" not in r.header
    assert np.array_equal(np.sort(got, order=["t", "y", "x"]), np.sort(ev, order=["t", "y", "x"]))


# --- large sparse files -----------------------------------------------------------------------

SPARSE = """
import resource, sys
from ombrix.io import raw
path = sys.argv[1]
size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
# The address space left is about 1.5 GiB: far less than a reservation of file bytes / 4 events.
resource.setrlimit(resource.RLIMIT_AS, (size + (3 << 29), size + (3 << 29)))
print(len(raw.read_raw(path)))
"""


def test_read_raw_of_a_large_sparse_file_grows_its_result(tmp_path):
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("an address-space limit does not go with the sanitizer's shadow memory")
    path = tmp_path / "sparse.raw"
    raw.write_raw(path, events(1000), fsync=False)
    with open(path, "r+b") as f:
        try:
            # EVT 3.0 words of zero bytes are row addresses: no events, nothing counted.
            f.truncate(1 << 30)
        except OSError:
            pytest.skip("the file system makes no sparse files")
    if os.stat(path).st_blocks * 512 > 1 << 26:
        pytest.skip("the file system makes no sparse files")
    assert run_python(SPARSE.replace("sys.argv[1]", repr(str(path)))).split() == ["1000"]


# --- the busy guard ---------------------------------------------------------------------------


def test_evt_decoder_pending_is_read_under_the_busy_guard():
    d = raw.EvtDecoder("evt3")
    data = bytes(1 << 26)  # row addresses only: a long decode that makes no events
    done = threading.Event()

    def decode():
        for _ in range(4):
            d.decode(data + b"\x01")
        done.set()

    t = threading.Thread(target=decode)
    t.start()
    refused = 0
    while not done.is_set():
        try:
            d.pending
        except RuntimeError as e:
            assert str(e) == "this EvtDecoder is already in use by another thread"
            refused += 1
    t.join()
    assert refused > 0
    assert d.pending == b""  # four odd-length pieces: the last completes the carried byte


# --- the reader class the layer declares for every format -------------------------------------

LAYER_MEMBERS = ["close", "__enter__", "__exit__", "__iter__", "tell", "seek", "windows"]
LAYER_PROPERTIES = ["closed", "size"]


def _layer_readers():
    from ombrix.io import text

    return [raw.RawReader, dat.DatReader, text.CsvReader]


def _doc_body(doc, cls):
    first, _, rest = doc.partition("\n")
    assert first.startswith(cls.__name__ + ".")
    return first[len(cls.__name__):], rest


@pytest.mark.parametrize("name", LAYER_MEMBERS + LAYER_PROPERTIES)
def test_the_readers_share_one_declaration(name):
    # A member the layer declares has one signature and one text for every format (the
    # paragraphs after the first of seek() and windows() are the time access's own).
    docs = set()
    for cls in _layer_readers():
        member = vars(cls)[name]
        fn = member.fget if isinstance(member, property) else member
        assert fn.__qualname__ == f"{cls.__name__}.{name}"
        sig, body = _doc_body(fn.__doc__, cls)
        if name in ("seek", "windows"):
            body = body.strip("\n").split("\n\n")[0]  # the layer's first paragraph
        docs.add((sig.replace(cls.__name__, "<cls>"), body))
    assert len(docs) == 1, docs


def test_seek_takes_numpy_integers_and_a_second_init_closes_the_first(tmp_path):
    from ombrix.io import text

    ev = events(500)
    path = tmp_path / "e.csv"
    text.write_csv(path, ev)
    r = text.CsvReader(path)
    r.seek(np.uint64(ev["t"][100]))
    assert np.array_equal(r.read_all(), ev[ev["t"] >= ev["t"][100]])
    r.seek(np.int32(0))
    first = r.read_all(stop=np.int64(ev["t"][10]))
    assert np.array_equal(first, ev[:10])
    r.__init__(path)  # the new state replaces the old, which is closed
    assert not r.closed
    assert np.array_equal(r.read_all(), ev)
    r.close()


def test_a_reader_in_a_cycle_is_collected_and_closes_its_file(tmp_path):
    import gc
    import weakref

    path = tmp_path / "e.dat"
    dat.write_dat(path, events(100))

    class Mine(dat.DatReader):  # the native reader type may be subclassed
        pass

    r = Mine(path)
    assert not hasattr(r, "_state") and len(r.read_all()) == 100
    r.me = r  # a cycle through the instance's attributes
    gone = weakref.ref(r)
    fds = len(os.listdir("/proc/self/fd"))
    del r
    gc.collect()
    assert gone() is None
    assert len(os.listdir("/proc/self/fd")) == fds - 1
