"""ombrix.io.read_many: many small N-MNIST-style files in one native call, against
tonic.io.read_mnist_file and against one ombrix.io.read a file; order, folders, mixed formats,
errors naming the file, and no descriptor left open."""

import os

import _jaer_files as jf
import numpy as np
import pytest

import ombrix.io as oio

TONIC = np.dtype([("x", int), ("y", int), ("t", int), ("p", int)])


def sample(seed, n=300):
    """A sample over ~40 ms, overflow markers included (one each 2^13 us)."""
    ev = jf.events(n, seed=seed, width=34, height=34, span=40_000)
    return ev, jf.encode("nmnist", ev)


@pytest.fixture
def folder(tmp_path):
    """A dataset-like folder: class folders of samples (sizes 0..), and the samples' events by
    their path."""
    root = tmp_path / "train"
    events = {}
    for k, label in enumerate(["1", "0", "10"]):
        (root / label).mkdir(parents=True)
        for i in range(4):
            ev, data = sample(10 * k + i, n=[1, 50, 300, 2000][i])
            p = root / label / f"{i:05d}.bin"
            p.write_bytes(data)
            events[str(p)] = ev
    return root, events


def open_fds():
    return set(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("threads", [1, 3, None])
def test_against_tonic_and_read(folder, threads):
    tio = pytest.importorskip("tonic.io")
    root, events = folder
    paths = list(events)[::-1]  # not in name order: the order given is kept
    got = oio.read_many(paths, format="nmnist", threads=threads)
    assert len(got) == len(paths)
    for p, a in zip(paths, got):
        assert a.dtype == oio.read(p).dtype and np.array_equal(a, events[p])
        theirs = tio.read_mnist_file(p, dtype=TONIC)
        for f in "txyp":
            assert np.array_equal(a[f].astype(np.int64), theirs[f]), (p, f)


def test_folder_sorted_recursively_hidden_left_out(folder):
    root, events = folder
    (root / ".cache").mkdir()
    (root / ".cache" / "junk.txt").write_text("not events")
    (root / ".DS_Store").write_bytes(b"\0\1\2")
    expected = sorted(events, key=lambda p: os.path.relpath(p, root).split(os.sep))
    got = oio.read_many(root)
    assert len(got) == len(expected)
    for p, a in zip(expected, got):
        assert np.array_equal(a, events[p])
    # as a list the same files give the same arrays, detected one by one
    assert all(np.array_equal(a, b) for a, b in zip(oio.read_many(expected), got))


def test_mixed_formats_and_odd_files(tmp_path):
    """Other formats go through read(); a partial last event and an empty file asked as
    N-MNIST read as read() reads them."""
    ev, data = sample(1)
    (tmp_path / "a.bin").write_bytes(data)
    oio.write(tmp_path / "b.npy", ev[:10])
    oio.write(tmp_path / "c.csv", ev[10:20])
    got = oio.read_many(tmp_path)
    assert [len(a) for a in got] == [len(ev), 10, 10]
    for a, name in zip(got, "abc"):
        assert np.array_equal(a, oio.read(next(tmp_path.glob(name + ".*"))))
    (tmp_path / "d.bin").write_bytes(data + b"\x01\x02")
    (tmp_path / "e.bin").write_bytes(b"")
    listed = [tmp_path / "d.bin", tmp_path / "e.bin"]
    got = oio.read_many(listed, format="nmnist")
    assert [len(a) for a in got] == [len(ev), 0]
    assert np.array_equal(got[1], oio.read(listed[1], format="nmnist"))


@pytest.mark.parametrize("bad,fmt", [("missing", "nmnist"), ("folder", "nmnist"), ("fifo", "nmnist"),
                                     ("missing", None), ("folder", None)])
def test_failing_file_named_nothing_left_open(tmp_path, bad, fmt):
    ev, data = sample(2)
    paths = []
    for i in range(40):
        p = tmp_path / f"{i:02d}.bin"
        p.write_bytes(data)
        paths.append(str(p))
    target = str(tmp_path / "zz.bin")
    if bad == "folder":
        os.mkdir(target)
    elif bad == "fifo":
        os.mkfifo(target)
    paths.insert(17, target)
    paths.append(str(tmp_path / "later-missing.bin"))
    before = open_fds()
    with pytest.raises(OSError) as err:
        oio.read_many(paths, format=fmt, threads=4)
    assert err.value.filename == target and target in str(err.value)
    assert "\n" not in str(err.value)
    assert open_fds() == before


def test_folder_with_a_refused_file_names_the_first(tmp_path):
    ev, data = sample(3)
    (tmp_path / "a.bin").write_bytes(data)
    (tmp_path / "b_notes.txt").write_text("hello\n")
    (tmp_path / "c_more.txt").write_text("hello\n")
    with pytest.raises(ValueError, match="b_notes.txt"):
        oio.read_many(tmp_path)


@pytest.mark.parametrize("call,exc", [
    (lambda p: oio.read_many(p / "a.bin"), NotADirectoryError),
    (lambda p: oio.read_many([p / "a.bin"], threads=0), ValueError),
    (lambda p: oio.read_many([p / "a.bin"], format="nope"), ValueError),
])
def test_bad_arguments(tmp_path, call, exc):
    (tmp_path / "a.bin").write_bytes(sample(4)[1])
    with pytest.raises(exc):
        call(tmp_path)


def test_empty_list_and_folder(tmp_path):
    assert oio.read_many([]) == [] == oio.read_many(tmp_path)
