"""The HDF5 writer and reader against a forked child, a file-size limit, events outside the
sensor and damaged storage sizes. (The layouts, the peers and the hostile files are in
test_entrance.py, signals in the contract suite.)"""

import struct
import subprocess
import sys

import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io.streaming import EVENT_DTYPE

h5py = pytest.importorskip("h5py")

SETUP = """
import gc, os, sys, numpy as np
import ombrix.io as oio
from ombrix.io.streaming import EVENT_DTYPE
def events(n):
    ev = np.zeros(n, EVENT_DTYPE)
    ev["t"] = np.arange(n) * 3
    ev["x"] = np.arange(n) % 320
    ev["y"] = np.arange(n) % 240
    ev["p"] = np.arange(n) % 2
    return ev
"""

FORK = SETUP + """
ev = events(300_000)
for trial in range(3):
    path = os.path.join(sys.argv[1], f"f{trial}.h5")
    w = oio.open(path, "w")
    w.write(ev[:150_000])
    done, closed = os.pipe()
    pid = os.fork()
    if pid == 0:
        # The child's copy writes nothing, and its exit, after the parent has put its file in
        # place, flushes nothing into it.
        os.close(closed)
        try:
            w.write(ev[:10])
        except RuntimeError as exc:
            assert "fork" in str(exc), exc
        os.read(done, 1)
        sys.exit(0)
    os.close(done)
    w.write(ev[150_000:])
    w.close()
    os.write(closed, b"x")
    assert os.waitpid(pid, 0)[1] == 0
    assert np.array_equal(oio.read(path), ev), trial
print("ok")
"""


def test_a_forked_child_leaves_the_parents_file_alone(tmp_path):
    # In a child process of the test: its children end by the interpreter's exit.
    result = subprocess.run([sys.executable, "-c", FORK, str(tmp_path)], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr[-3000:]


FULL = SETUP + """
import resource
folder, n, step = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
target = os.path.join(folder, "o.h5")
with open(target, "wb") as f:
    f.write(b"old")
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
fds = set(os.listdir("/proc/self/fd"))
ev = events(n)
w = oio.open(target, "w", compression=None)
try:
    for i in range(0, n, step):
        w.write(ev[i:i + step])
except OSError as exc:
    print("write:", exc)
    try:
        w.write(ev[:10])
    except ValueError as again:
        print("again:", again)
try:
    w.close()
except OSError as exc:
    print("close:", exc)
print("left:", sorted(os.listdir(folder)), open(target, "rb").read())
print("fds:", len(set(os.listdir("/proc/self/fd")) - fds))
del w
gc.collect()
"""


@pytest.mark.parametrize("n,step,where", [
    (2_000_000, 100_000, "write"),  # a write fails (HDF5's chunk cache is full)
    (70_000, 10_000, "close"),  # everything waits in the cache: its flush at the close fails
])
def test_a_file_size_limit_fails_the_writer_cleanly(tmp_path, n, step, where):
    # The limit makes writes past 1 MiB fail with EFBIG, as a full disk does with ENOSPC.
    # Before, the close failed, left the descriptor open, and the interpreter crashed when
    # h5py's objects were collected.
    result = subprocess.run([sys.executable, "-c", FULL, str(tmp_path), str(n), str(step)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    lines = result.stdout.splitlines()
    target = str(tmp_path / "o.h5")
    assert lines[0] == f"{where}: [Errno 27] File too large: {target!r}"
    if where == "write":
        assert lines[1] == "again: write to a Hdf5Writer whose file failed; nothing was kept"
        assert lines[2] == (f"close: [Errno 5] the file {target!r} was not written: an "
                            f"earlier write failed")
    assert lines[-2:] == ["left: ['o.h5'] b'old'", "fds: 0"]
    assert result.stderr == ""


@pytest.mark.parametrize("member,value,message", [
    ("x", 5000, "x of event 3 is 5000, outside the sensor's 0..1279"),
    ("y", 720, "y of event 3 is 720, outside the sensor's 0..719"),
])
def test_events_outside_the_sensor_are_refused_whole(tmp_path, member, value, message):
    ev = np.zeros(5, EVENT_DTYPE)
    ev["t"] = np.arange(5)
    bad = ev.copy()
    bad[member][3] = value
    with oio.open(tmp_path / "s.h5", "w", sensor_size=(1280, 720)) as w:
        w.write(ev[:2])
        with pytest.raises(ValueError, match=f"^{message}$"):
            w.write(bad)
        w.write(ev[2:])  # the writer goes on; nothing of the refused batch was written
    with oio.open(tmp_path / "s.h5") as r:
        assert r.sensor_size == (1280, 720)
        assert np.array_equal(r.read_all(), ev)


def damaged(path, layout):
    """An /events file of 100 events in `layout` storage whose times' storage size is
    rewritten as 8 bytes (it needs 800)."""
    t = np.arange(100, dtype="<u8") * 7919 + 0x1122334455667788
    cols = (t, np.arange(100, dtype="<u2"), np.arange(100, dtype="<u2"), np.zeros(100, "u1"))
    with h5py.File(path, "w") as f:
        g = f.create_group("events")
        for name, col in zip("txyp", cols):
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            dcpl.set_layout(layout)
            ds = h5py.h5d.create(g.id, name.encode(), h5py.h5t.py_create(col.dtype),
                                 h5py.h5s.create_simple((100,)), dcpl=dcpl)
            ds.write(h5py.h5s.ALL, h5py.h5s.ALL, col)
    data = bytearray(path.read_bytes())
    if layout == h5py.h5d.COMPACT:
        # The layout message (version 3): class 0, the data's size in 2 bytes, the data.
        at = data.find(t.tobytes())
        assert data[at - 4:at] == b"\x03\x00" + struct.pack("<H", 800)
        data[at - 2:at] = struct.pack("<H", 8)
    else:
        # Version 3, class 1, the data's address, then its size in 8 bytes.
        at = data.find(b"\x03\x01")
        while data[at + 10:at + 18] != struct.pack("<Q", 800):
            at = data.find(b"\x03\x01", at + 1)
        data[at + 10:at + 18] = struct.pack("<Q", 8)
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("layout", ["compact", "contiguous"])
def test_storage_smaller_than_its_dataset_is_refused(tmp_path, layout):
    path = tmp_path / f"{layout}.h5"
    damaged(path, getattr(h5py.h5d, layout.upper()))
    with pytest.raises(ValueError) as info:
        oio.read(path)
    text = str(info.value)
    assert text.startswith(f"{path}: the HDF5 file cannot be read, it is damaged (")
    assert "\n" not in text
    if layout == "contiguous":  # (HDF5 itself takes this one, and reads past the storage)
        assert "/events/t of shape (100,) needs 800 bytes, its contiguous storage holds 8" in text
