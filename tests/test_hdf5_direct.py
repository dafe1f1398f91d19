"""HDF5 event columns read straight from their chunks (the native decoders on threads) against
h5py's own reading of the same files."""

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")
hdf5plugin = pytest.importorskip("hdf5plugin")

import ombrix.io as oio  # noqa: E402
from ombrix.io import _h5chunk, _h5direct  # noqa: E402

N = 100_003  # with chunks of 7,777 events: 13 chunks, the last one partial
CHUNK = 7_777


def columns(seed=7, n=N):
    """Camera-like columns: rising times with repeats, rows of nearby x, runs of one polarity."""
    rng = np.random.default_rng(seed)
    t = np.cumsum(rng.integers(0, 4, n)).astype(np.uint64) + np.uint64(10**9)
    x = (np.cumsum(rng.integers(-2, 3, n)) % 1280).astype(np.uint16)
    y = np.repeat(rng.integers(0, 720, n // 16 + 1), 16)[:n].astype(np.uint16)
    p = (np.cumsum(rng.random(n) < 0.05) % 2).astype(np.uint8)
    return {"t": t, "x": x, "y": y, "p": p}


def write(path, cols, chunk=CHUNK, **options):
    with h5py.File(path, "w") as f:
        g = f.create_group("events")
        for m, c in cols.items():
            g.create_dataset(m, data=c, chunks=(chunk,), **options)
    return path


def through_h5py(path):
    with h5py.File(path, "r") as f:
        return {m: f["events/" + m][()] for m in "txyp"}


def read(path, **options):
    with oio.open(path, **options) as r:
        return r.read_all(), r.chunk_threads


def same(events, cols):
    return all(np.array_equal(events[m], cols[m]) for m in "txyp")


B = hdf5plugin.Blosc
FILTERS = {
    "gzip-1": dict(compression="gzip", compression_opts=1),
    "gzip-9": dict(compression="gzip", compression_opts=9),
    "shuffle+gzip": dict(compression="gzip", compression_opts=4, shuffle=True),
    "lzf": dict(compression="lzf"),
    "shuffle+lzf": dict(compression="lzf", shuffle=True),
    "shuffle alone": dict(shuffle=True),
    "none": {},
    "blosc-blosclz": B(cname="blosclz"),
    "blosc-lz4": B(cname="lz4"),
    "blosc-lz4hc-bitshuffle": B(cname="lz4hc", shuffle=B.BITSHUFFLE),
    "blosc-zlib": B(cname="zlib", shuffle=B.NOSHUFFLE),
    "blosc-zstd": B(cname="zstd", clevel=5, shuffle=B.SHUFFLE),
    "zstd": hdf5plugin.Zstd(),
    "zstd-9": hdf5plugin.Zstd(clevel=9),
    "lz4": hdf5plugin.LZ4(),
    "lz4 small blocks": hdf5plugin.LZ4(nbytes=1000),
}
# The filter of each codec: a missing library leaves its files to h5py (tested apart).
NEEDS = {"gzip": 1, "blosc": 32001, "zstd": 32015, "lz4": 32004}


def _decoded(name):
    for word, code in NEEDS.items():
        if name.startswith(word) or ("+" + word) in name:
            return code in _h5direct.decoded_filters()
    return True


@pytest.mark.parametrize("name", list(FILTERS))
def test_direct_read_equals_h5py(tmp_path, name):
    if not _decoded(name):
        pytest.skip(f"this machine lacks the library of {name}")
    cols = columns()
    path = write(tmp_path / "f.h5", cols, **FILTERS[name])
    events, threads = read(path, threads=3)
    assert threads == 3  # the direct road was taken
    assert same(events, through_h5py(path)) and same(events, cols)
    # Reads that start and end inside chunks, and a window found by bisection.
    for step in (3 * CHUNK + 5, 1000, 8 * CHUNK - 1):
        with oio.open(path, threads=2) as r:
            parts = list(r.chunks(step))
        assert len(parts) == -(-N // step) and same(np.concatenate(parts), cols)
    t0, t1 = int(cols["t"][20_000]), int(cols["t"][61_000])
    window = oio.read(path, start=t0, stop=t1)
    keep = (cols["t"] >= t0) & (cols["t"] < t1)
    assert same(window, {m: c[keep] for m, c in cols.items()})


def test_thread_counts_give_identical_results(tmp_path):
    cols = columns(seed=11, n=400_001)
    path = write(tmp_path / "f.h5", cols, chunk=10_007, compression="gzip", shuffle=True)
    results = []
    for threads in (1, 2, 3, 8, None):
        events, used = read(path, threads=threads)
        assert used == (threads or _h5direct.default_threads(400_001 * 13))
        results.append(events)
    assert all(r.tobytes() == results[0].tobytes() for r in results[1:])
    assert same(results[0], cols)


@pytest.mark.parametrize("case", ["fletcher32", "big-endian", "unallocated", "contiguous",
                                  "compact dtype", "disabled"])
def test_what_is_not_decoded_goes_through_h5py(tmp_path, monkeypatch, case):
    cols = columns(n=50_000)
    path = tmp_path / "f.h5"
    if case == "fletcher32":
        write(path, cols, fletcher32=True, compression="gzip")
    elif case == "big-endian":
        write(path, {m: c.astype(c.dtype.newbyteorder(">")) for m, c in cols.items()})
    elif case == "contiguous":
        with h5py.File(path, "w") as f:
            for m, c in cols.items():
                f.create_dataset("events/" + m, data=c)
    elif case == "unallocated":  # chunks never written read as the fill value
        with h5py.File(path, "w") as f:
            for m, c in cols.items():
                ds = f.create_dataset("events/" + m, shape=c.shape, dtype=c.dtype, chunks=(CHUNK,),
                                      compression="gzip", fillvalue=1 if m != "t" else 0)
                ds[:20_000] = c[:20_000]
                ds[40_000:] = c[40_000:]
    elif case == "compact dtype":  # int64 times and int8 polarities are read natively
        write(path, {**cols, "t": cols["t"].astype(np.int64), "p": cols["p"].astype(np.int8)})
    else:
        write(path, cols, compression="gzip")
        monkeypatch.setenv("OMBRIX_HDF5_DIRECT", "0")
    with oio.open(path, threads=2) as r:
        used = r.chunk_threads
        events = r.read_all()
    assert (used > 0) == (case == "compact dtype")
    assert same(events, through_h5py(path) if case != "big-endian" else cols)


def _chunk_of(path, name, j):
    with h5py.File(path, "r") as f:
        info = f[name].id.get_chunk_info(j)
        return int(info.byte_offset), int(info.size)


@pytest.mark.parametrize("codec", ["gzip", "lzf", "blosc-zstd", "zstd", "lz4"])
def test_damaged_chunk_is_a_clear_error(tmp_path, codec):
    if not _decoded(codec):
        pytest.skip(f"this machine lacks the library of {codec}")
    options = {"gzip": dict(compression="gzip"), "lzf": dict(compression="lzf"),
               "blosc-zstd": FILTERS["blosc-zstd"], "zstd": FILTERS["zstd"], "lz4": FILTERS["lz4"]}
    path = write(tmp_path / "f.h5", columns(), **options[codec])
    at, size = _chunk_of(path, "events/x", 5)
    with open(path, "r+b") as f:  # the chunk's bytes from its middle on: garbage
        f.seek(at + size // 3)
        f.write(np.random.default_rng(3).integers(0, 256, size - size // 3, np.uint8).tobytes())
    with pytest.raises(ValueError, match=r"damaged \(/events/x: chunk 5, of elements 38885\.\.46661"):
        read(path)
    if codec not in ("gzip", "lzf"):
        return  # (hdf5plugin's filters do not all notice every damage)
    # Through h5py the same file gives the same kind of error.
    with pytest.raises(ValueError, match="the HDF5 file cannot be read, it is damaged"):
        with oio.open(path, threads=1) as r:
            r._inner._direct = None
            r.read_all()


@pytest.mark.parametrize("small", [False, True], ids=["whole", "small steps"])
@pytest.mark.parametrize("where", ["past the end", "across the end", "huge size", "short size"])
def test_hostile_chunk_addresses_are_refused(tmp_path, where, small):
    path = write(tmp_path / "f.h5", columns(), compression="gzip")
    size = path.stat().st_size
    with oio.open(path, threads=2) as r:
        direct = r._inner._direct
        addr, stored, _mask = direct.tables[2]
        j = len(addr) - 1  # the partial last chunk of y
        addr[j], stored[j] = {"past the end": (size + 4096, stored[j]),
                              "across the end": (size - 10, stored[j]),
                              "huge size": (addr[j], 2**63),
                              "short size": (addr[j], stored[j] // 2)}[where]
        with pytest.raises(ValueError, match=rf"/events/y: chunk {j}, of elements {j * CHUNK}\.\.{N - 1}"):
            if small:  # (whole chunks kept decoded between reads)
                for _ in r.chunks(1000):
                    pass
            else:
                r.read_all()


def test_read_chunks_checks_its_tasks(tmp_path):
    """The native entry refuses tasks that do not fit their columns, and reports a chunk
    outside the file by its row (never reading there)."""
    data = np.arange(100, dtype=np.uint8)
    path = tmp_path / "raw.bin"
    path.write_bytes(data.tobytes())
    out = np.zeros(50, np.uint8)
    col = ((out, (), 50),)
    with open(path, "rb") as f:
        fd = f.fileno()
        ok = np.array([[0, 10, 50, 0, 0, 0, 50]], np.uint64)
        assert _h5chunk.read_chunks(fd, ok, col, 2) is None
        assert np.array_equal(out, data[10:60])
        beyond = np.array([[0, 10, 50, 0, 0, 0, 50], [0, 90, 50, 0, 0, 0, 50]], np.uint64)
        assert _h5chunk.read_chunks(fd, beyond, col, 2) == (1, "its stored bytes lie beyond the end of the file")
        for bad in ([1, 0, 50, 0, 0, 0, 50], [0, 0, 50, 0, 10, 0, 50], [0, 0, 50, 0, 0, 10, 50]):
            with pytest.raises(ValueError, match="does not fit"):
                _h5chunk.read_chunks(fd, np.array([bad], np.uint64), col, 1)
        with pytest.raises(ValueError, match="not decoded"):
            _h5chunk.read_chunks(fd, ok, ((out, (307, 0), 50),), 1)
        # Only an unsigned time of 4 or 8 bytes widens to 8 (and takes an offset), and the
        # widened element must fit its record.
        records = np.zeros(50, np.uint8)
        for item, stride, offset, width, add in ((2, 13, 0, 8, 0), (1, 13, 0, 1, 5), (4, 13, 6, 8, 0)):
            with pytest.raises(ValueError, match="out of range"):
                _h5chunk.read_chunks(fd, ok, ((records, (), 50, item, stride, offset, 255, width, add),), 1)
        widened = np.zeros(4, np.uint64)
        times = np.array([[0, 8, 16, 0, 0, 0, 16]], np.uint64)  # four uint32 from byte 8
        assert _h5chunk.read_chunks(fd, times, ((widened, (), 16, 4, 8, 0, 255, 8, 2**40),), 1) is None
        assert np.array_equal(widened, data[8:24].view("<u4").astype(np.uint64) + np.uint64(2**40))


def test_converted_columns_and_skipped_filters(tmp_path):
    """Columns that the reader converts (float seconds, int32 coordinates, -1/+1 polarities)
    go through the column buffers on the threads; an LZF chunk that did not compress is
    stored as it is, with the filter's bit set in its mask."""
    cols = columns(n=60_000)
    rng = np.random.default_rng(5)
    noisy = rng.integers(0, 2**63, len(cols["t"]), dtype=np.uint64)
    converted = {"t": cols["t"].astype(np.float64) / 1e6, "x": cols["x"].astype(np.int32),
                 "y": cols["y"].astype(np.int32), "p": cols["p"].astype(np.int8) * 2 - 1}
    path = write(tmp_path / "conv.h5", converted, compression="gzip", shuffle=True)
    events, used = read(path, threads=4)
    assert used == 4
    assert same(events, cols)
    path = write(tmp_path / "noisy.h5", {**cols, "t": noisy}, compression="lzf")
    with h5py.File(path, "r") as f:
        assert f["events/t"].id.get_chunk_info(0).filter_mask == 1
    events, used = read(path, threads=2)
    assert used == 2 and same(events, {**cols, "t": noisy})


@pytest.mark.parametrize("threads", [1, 3])
def test_polarity_out_of_range_is_reported_by_its_event(tmp_path, threads):
    cols = columns()
    cols["p"][54_321] = 2
    path = write(tmp_path / "f.h5", cols, compression="gzip")
    with pytest.raises(ValueError, match=r"polarity of event 54321 is 2"):
        read(path, threads=threads)


@pytest.mark.parametrize("grids", [(7_777, 7_777, 5_000, 7_777), (4_096, 8_192, 8_192, 16_384)],
                         ids=["three alike", "nested"])
def test_columns_of_different_chunk_grids_decode_into_the_records(tmp_path, grids):
    """Spans of events that some columns' chunks share are decoded together into the
    records, the others column by column: both give h5py's values."""
    cols = columns(seed=13)
    with h5py.File(tmp_path / "g.h5", "w") as f:
        for (m, c), chunk in zip(cols.items(), grids):
            f.create_dataset("events/" + m, data=c, chunks=(chunk,), compression="gzip")
    want = through_h5py(tmp_path / "g.h5")
    for threads in (1, 3):
        events, used = read(tmp_path / "g.h5", threads=threads)
        assert used == threads and same(events, want)
        with oio.open(tmp_path / "g.h5", threads=threads) as r:
            r.seek(int(want["t"][12_345]))
            part = r.read_all()
        assert same(part, {m: c[want["t"] >= want["t"][12_345]] for m, c in want.items()})
