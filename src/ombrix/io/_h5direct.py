"""Chunked HDF5 event columns read past h5py: the chunks' addresses come from h5py's chunk
queries, once per dataset; their bytes are then read from the file and their filters undone by
the native module _h5chunk, on several threads without the interpreter lock.

Only what is known to read the same as through HDF5 takes this road: one-dimensional chunked
datasets of integers or floats in the machine's byte order (or of records of them whose
fields lie in the file as in memory: the vendor's /CD/events), every chunk allocated, in a file
of HDF5's default driver without a user block, whose filters are all among those that
_h5chunk decodes here (deflate, shuffle, LZF, and hdf5plugin's Blosc, LZ4 and Zstandard where
their libraries are found). Anything else is read through h5py, as before.
"""

from __future__ import annotations

import importlib.util
import numbers
import operator
import os
import pathlib
import sys
from concurrent.futures import ThreadPoolExecutor
from typing import Optional, Sequence

import numpy as np

from . import _h5chunk
from .streaming import EVENT_DTYPE

# What read_chunks reports for a one-byte value above the column's bound.
_h5chunk_over_most = "a value exceeds the column's bound"

# The column types that go into the event records as they are.
_RECORD_COLUMNS = [np.dtype(np.uint64), np.dtype(np.uint16), np.dtype(np.uint16), np.dtype(np.uint8)]
# The time columns decoded into the records as they are, or widened (DSEC's uint32).
_RECORD_TIMES = (np.dtype(np.uint64), np.dtype(np.uint32))

# Datasets in larger chunks (in elements) are read through h5py, whose chunk cache the reader
# makes large enough for one: each step here decodes its chunks whole.
MAX_CHUNK = 1 << 20

# The most threads a read uses unless told otherwise.
MAX_THREADS = 8


def default_threads(nbytes: int) -> int:
    """The thread count of a read that names none, for `nbytes` of decoded events: the
    package's rule (ombrix.io._threads: the count asked by the read, else the process default,
    else automatic), at most MAX_THREADS."""
    from . import _threads

    return _threads._native_count(nbytes, MAX_THREADS)


def check_threads(threads) -> Optional[int]:
    """None (automatic) or the checked thread count: an int >= 1."""
    if threads is None:
        return None
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
        raise TypeError(f"threads must be an int or None, got {type(threads).__name__}")
    threads = operator.index(threads)
    if threads < 1:
        raise ValueError(f"threads must be >= 1, got {threads}")
    return threads


def _blosc2_library() -> Optional[str]:
    """The libblosc2 that the blosc2 wheel ships, found without importing blosc2."""
    try:
        found = importlib.util.find_spec("blosc2")
    except (ImportError, ValueError):
        return None
    if found is None or not found.submodule_search_locations:
        return None
    for place in found.submodule_search_locations:
        lib = pathlib.Path(place) / "lib"
        names = sorted(lib.glob("libblosc2.so*")) if sys.platform.startswith("linux") else []
        if names:
            return str(names[0])
    return None


_decoded: Optional[frozenset] = None


def decoded_filters() -> frozenset:
    """The HDF5 filter identifiers decoded natively on this machine."""
    global _decoded
    if _decoded is None:
        _decoded = frozenset(_h5chunk.filters(_blosc2_library()))
    return _decoded


def _stages(ds) -> Optional[tuple]:
    """The dataset's filter pipeline as flat (filter, parameter) pairs, or None when a filter
    is not decoded here (or stacks compressors, whose inner sizes the file does not give)."""
    plist = ds.id.get_create_plist()
    decoded = decoded_filters()
    out = []
    compressors = 0
    for i in range(plist.get_nfilters()):
        code, _flags, values, _name = plist.get_filter(i)
        if code not in decoded:
            return None
        if code == 2:  # shuffle: the element size is its parameter
            elem = int(values[0]) if len(values) else ds.dtype.itemsize
            if elem != ds.dtype.itemsize:
                return None
            out += [2, elem]
        else:
            compressors += 1
            out += [int(code), 0]
    if compressors > 1:
        return None
    return tuple(out)


def _chunk_table(ds, per_chunk: int, count: int):
    """The addresses, stored sizes and filter masks of the dataset's chunks in their order,
    or None when a chunk is not allocated (read as the fill value) or out of place."""
    n_chunks = -(-count // per_chunk)
    ident = ds.id
    if ident.get_num_chunks() != n_chunks:
        return None
    addr = np.zeros(n_chunks, np.uint64)
    size = np.zeros(n_chunks, np.uint64)
    mask = np.zeros(n_chunks, np.uint64)
    seen = np.zeros(n_chunks, bool)
    ok = [True]

    def note(info):
        j, rem = divmod(int(info.chunk_offset[0]), per_chunk)
        if rem or j >= n_chunks or seen[j] or info.byte_offset is None:
            ok[0] = False
            return
        seen[j] = True
        addr[j], size[j], mask[j] = info.byte_offset, info.size, info.filter_mask

    if hasattr(ident, "chunk_iter"):
        ident.chunk_iter(note)
    else:
        for i in range(n_chunks):
            note(ident.get_chunk_info(i))
    if not ok[0] or not seen.all():
        return None
    return addr, size, mask


class DirectColumns:
    """The event columns of one reader, decoded straight from their chunks.

    `read(a, k, which)` gives the columns' values of events a..a+k as views of the step
    buffers `which` (0 or 1), like the reader's own step through h5py. `step` is the step
    length that keeps whole chunks in one step."""

    def __init__(self, path: str, fd: int, datasets: Sequence, tables, stages, count: int,
                 threads: int):
        self.path = path
        self.fd = fd
        self.names = [ds.name for ds in datasets]
        self.dtypes = [ds.dtype for ds in datasets]
        self.per_chunk = [int(ds.chunks[0]) for ds in datasets]
        self.tables = tables
        self.stages = stages
        self.count = count
        self.threads = threads
        biggest = max(self.per_chunk)
        want = 1 << 18
        self.step = -(-want // biggest) * biggest
        self._bufs = None
        self._cache = [{} for _ in datasets]
        self._pool = None
        self._pool_pid = None

    def put(self, put, dest: np.ndarray, columns, a: int) -> None:
        """`put(dest, columns, a)` (the reader's checks and interleaving of one step) on the
        threads, each on its share of the step: the result's fresh pages are written in
        parallel. The first share that fails raises its error."""
        k = len(dest)
        parts = min(self.threads, max(1, k // (1 << 16)))
        if parts < 2:
            put(dest, columns, a)
            return
        if self._pool is None or self._pool_pid != os.getpid():
            self._pool = ThreadPoolExecutor(self.threads, thread_name_prefix="ombrix-hdf5-put")
            self._pool_pid = os.getpid()
        bounds = [k * i // parts for i in range(parts + 1)]
        jobs = [self._pool.submit(put, dest[i0:i1], [c[i0:i1] for c in columns], a + i0)
                for i0, i1 in zip(bounds, bounds[1:])]
        for job in jobs:  # (all waited for, so that no share still writes when this leaves)
            try:
                job.result()
            except BaseException:
                for other in jobs:
                    try:
                        other.result()
                    except BaseException:
                        pass
                raise

    def close(self) -> None:
        if self._pool is not None and self._pool_pid == os.getpid():
            self._pool.shutdown(wait=True)
        self._pool = None

    def spans(self, lo: int, n: int):
        """The steps of a read of events lo..lo+n, relative to lo: whole steps of the chunk
        grid, so that no chunk is decoded twice in one read."""
        out = []
        s = lo
        while s < lo + n:
            e = min(lo + n, (s // self.step + 1) * self.step)
            out.append((s - lo, e - lo))
            s = e
        return out

    def _small(self, k: int) -> bool:
        return k < 4 * max(self.per_chunk)

    def _from_cache(self, a: int, k: int):
        """The columns of a read of a few chunks at most, from whole chunks kept decoded (the
        last two of each column): a file read in small steps decodes each chunk once."""
        have = [dict(cache) for cache in self._cache]
        missing = [(c, j) for c, per in enumerate(self.per_chunk)
                   for j in range(a // per, (a + k - 1) // per + 1) if j not in have[c]]
        if missing:
            rows, cols = [], []
            for c, j in missing:
                per, dt = self.per_chunk[c], self.dtypes[c]
                addr, size, mask = self.tables[c]
                n = min(per, self.count - j * per)
                rows.append([c, addr[j], size[j], mask[j], 0, 0, n * dt.itemsize])
                cols.append((np.empty(n, dt), self.stages[c], per * dt.itemsize))
            # (one column entry a task: each chunk has its own output)
            tasks = np.array(rows, np.uint64)
            tasks[:, 0] = np.arange(len(rows), dtype=np.uint64)
            failed = _h5chunk.read_chunks(self.fd, tasks, tuple(cols), 1)
            if failed is not None:
                row, why = failed
                c, j = missing[row]
                raise self._damaged(c, j, int(tasks[row, 1]), int(tasks[row, 2]), why)
            for (c, j), col in zip(missing, cols):
                have[c][j] = col[0]
        outs = []
        for c, per in enumerate(self.per_chunk):
            j0, j1 = a // per, (a + k - 1) // per
            parts = [have[c][j][max(a, j * per) - j * per:min(a + k, (j + 1) * per) - j * per]
                     for j in range(j0, j1 + 1)]
            outs.append(parts[0] if len(parts) == 1 else np.concatenate(parts))
            self._cache[c] = {j: have[c][j] for j in sorted(have[c])[-2:]}
        return outs

    def _damaged(self, c: int, j: int, addr: int, size: int, why: str) -> ValueError:
        per = self.per_chunk[c]
        return ValueError(f"{self.path}: the HDF5 file cannot be read, it is damaged "
                          f"({self.names[c]}: chunk {j}, of elements {j * per}.."
                          f"{min((j + 1) * per, self.count) - 1}, stored at byte {addr} "
                          f"({size} bytes): {why})")

    def read(self, a: int, k: int, which: int = 0):
        if self._small(k):
            return self._from_cache(a, k)
        if self._bufs is None:
            size = min(self.step, self.count)
            self._bufs = [[np.empty(size, dt) for dt in self.dtypes] for _ in range(2)]
        outs = [buf[:k] for buf in self._bufs[which]]
        cols = [(out, st, per * dt.itemsize)
                for out, st, per, dt in zip(outs, self.stages, self.per_chunk, self.dtypes)]
        self._run(a, k, cols)
        return outs

    def fill(self, out: np.ndarray, a: int, time_unit: str, polarity: str, offset: int = 0) -> bool:
        """Decodes events a..a+len(out) into the event records `out` themselves, each column
        into its field, on the threads, where the columns need no conversion but the times'
        widening and offset: uint64 or uint32 microseconds (`offset` added: DSEC's t_offset),
        uint16 coordinates and uint8 polarities 0/1. False when they need conversion, or when
        a polarity is not 0 or 1 or a time leaves 64 bits (`out` then partly written): the
        caller reads the step through the columns, which converts them or reports the value."""
        t_dtype = self.dtypes[0]
        if (self._small(len(out)) or time_unit != "us" or polarity != "0/1"
                or t_dtype not in _RECORD_TIMES or self.dtypes[1:] != _RECORD_COLUMNS[1:]
                or not 0 <= offset < 2**64 - 2**32
                or out.dtype != EVENT_DTYPE or not out.flags.c_contiguous or not len(out)):
            return False
        fields = out.dtype.fields
        cols = [(out, st, per * dt.itemsize, dt.itemsize, out.dtype.itemsize, fields[m][1],
                 1 if m == "p" else 255, fields[m][0].itemsize, offset if m == "t" else 0)
                for m, st, per, dt in zip("txyp", self.stages, self.per_chunk, self.dtypes)]
        return self._run(a, len(out), cols, most=True)

    def _run(self, a: int, k: int, cols, most: bool = False) -> bool:
        rows = []
        for c, (per, (addr, size, mask), dt) in enumerate(zip(self.per_chunk, self.tables, self.dtypes)):
            item = dt.itemsize
            j = np.arange(a // per, (a + k - 1) // per + 1, dtype=np.uint64)
            first = j * np.uint64(per)
            lo = np.maximum(first, np.uint64(a))
            hi = np.minimum(first + np.uint64(per), np.uint64(a + k))
            part = np.empty((len(j), 7), np.uint64)
            part[:, 0] = c
            part[:, 1] = addr[j.astype(np.intp)]
            part[:, 2] = size[j.astype(np.intp)]
            part[:, 3] = mask[j.astype(np.intp)]
            part[:, 4] = (lo - first) * np.uint64(item)
            part[:, 5] = (lo - np.uint64(a)) * np.uint64(item)
            part[:, 6] = (hi - lo) * np.uint64(item)
            rows.append(part)
        tasks = np.concatenate(rows)
        if len(rows) > 1:
            # In the order of the events (then of the columns): the columns of one span of
            # events are decoded one after the other, so that decoding into event records
            # finds those records still in the processor's cache for every column but the
            # first (column by column, each column's pass went through the whole result).
            first = np.concatenate([np.arange(a // per, (a + k - 1) // per + 1, dtype=np.uint64)
                                    * np.uint64(per) for per in self.per_chunk])
            tasks = tasks[np.lexsort((tasks[:, 0], np.maximum(first, np.uint64(a))))]
        tasks = np.ascontiguousarray(tasks)
        # A thread per 256 KiB of decoded data at most: a small read (a window) is not worth
        # starting threads for.
        threads = max(1, min(self.threads, int(tasks[:, 6].sum()) >> 18))
        failed = _h5chunk.read_chunks(self.fd, tasks, tuple(cols), threads)
        if failed is not None:
            row, why = failed
            if most and why == _h5chunk_over_most:
                return False
            c = int(tasks[row, 0])
            per = self.per_chunk[c]
            j = (int(tasks[row, 5]) // self.dtypes[c].itemsize + a) // per
            raise self._damaged(c, j, int(tasks[row, 1]), int(tasks[row, 2]), why)
        return True


def _plain(dt: np.dtype) -> bool:
    """Integers or floats in the machine's byte order, or a record of them (the vendor's
    /CD/events: x u2, y u2, p i2, t i8), whose bytes in the file are those in memory."""
    if dt.names is None:
        return dt.kind in "iuf" and dt.isnative and dt.subdtype is None
    return all(_plain(dt.fields[n][0]) and dt.fields[n][0].names is None for n in dt.names)


def _packed_like_numpy(h5py, ds, dt: np.dtype) -> bool:
    """Whether the compound type in the file has NumPy's fields at the same offsets and size
    (then a chunk's bytes are the records as NumPy reads them)."""
    ftype = ds.id.get_type()
    if ftype.get_size() != dt.itemsize or ftype.get_nmembers() != len(dt.names):
        return False
    for i in range(ftype.get_nmembers()):
        name = ftype.get_member_name(i).decode("utf-8", "replace")
        member = ftype.get_member_type(i)
        if name not in dt.fields or ftype.get_member_offset(i) != dt.fields[name][1]:
            return False
        if member.get_class() not in (h5py.h5t.INTEGER, h5py.h5t.FLOAT) or \
                member.get_size() != dt.fields[name][0].itemsize:
            return False
        if member.get_class() == h5py.h5t.INTEGER and \
                (member.get_sign() == h5py.h5t.SGN_2) != (dt.fields[name][0].kind == "i"):
            return False
        if member.get_size() > 1 and member.get_order() != (
                h5py.h5t.ORDER_LE if sys.byteorder == "little" else h5py.h5t.ORDER_BE):
            return False
    return True


def direct_columns(h5py, f, path: str, datasets: Sequence, threads: Optional[int]):
    """A DirectColumns for the reader's column datasets, or None when any of them must be
    read through h5py."""
    if os.environ.get("OMBRIX_HDF5_DIRECT") == "0":
        return None
    try:
        if f.driver != "sec2" or f.userblock_size != 0:
            return None
        fd = f.id.get_vfd_handle()
        if not isinstance(fd, int) or fd < 0:
            return None
        count = datasets[0].shape[0]
        tables, stages = [], []
        for ds in datasets:
            dt = ds.dtype
            if (ds.chunks is None or ds.ndim != 1 or ds.shape[0] != count
                    or ds.chunks[0] > MAX_CHUNK or not _plain(dt)):
                return None
            plist = ds.id.get_create_plist()
            if plist.get_layout() != h5py.h5d.CHUNKED:
                return None
            kind = ds.id.get_type().get_class()
            if kind not in (h5py.h5t.INTEGER, h5py.h5t.FLOAT, h5py.h5t.COMPOUND):
                return None
            if kind == h5py.h5t.COMPOUND and not _packed_like_numpy(h5py, ds, dt):
                return None
            st = _stages(ds)
            if st is None:
                return None
            table = _chunk_table(ds, int(ds.chunks[0]), count)
            if table is None:
                return None
            tables.append(table)
            stages.append(st)
    except (RuntimeError, KeyError, OSError, TypeError, ValueError, AttributeError):
        return None  # (h5py reads it, and reports what is wrong with it)
    if count == 0:
        return None
    return DirectColumns(path, fd, datasets, tables, stages, count,
                         default_threads(count * 13) if threads is None else threads)
