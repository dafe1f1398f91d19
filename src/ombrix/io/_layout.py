"""Events as columns: `read(path, layout="columns")`, `to_arrow` and `to_polars`.

A file is decoded in chunks of 2**16 events (a block that stays in the processor's cache), each
written at once into four growing columns by one native pass, so that no record array of the
whole file is made. Arrow and polars take the columns without a copy.
"""

from __future__ import annotations

import mmap
import os
from concurrent.futures import ThreadPoolExecutor
from typing import NamedTuple

import numpy as np

from . import _learn, _threads
from .streaming import EVENT_DTYPE

_CHUNK = 1 << 16
LAYOUTS = ("records", "columns")


class EventColumns(NamedTuple):
    """The fields of events as four contiguous arrays of one length: t (uint64, us), x, y
    (uint16) and p (uint8)."""

    t: np.ndarray
    x: np.ndarray
    y: np.ndarray
    p: np.ndarray


_TYPES = (np.uint64, np.uint16, np.uint16, np.uint8)
_HUGE_MIN = 4 << 20  # smaller columns come from the allocator


def _empty(n: int) -> EventColumns:
    return EventColumns(*(np.empty(n, kind) for kind in _TYPES))


def _column(n: int, kind) -> np.ndarray:
    """An array of n `kind`s that, when large, lies in a mapping of its own asked to be backed
    by huge pages: faulting in a fresh column 2 MiB at a time costs a fraction of 4 KiB pages,
    which on a copy this simple cost as much as the copy. The array keeps the mapping."""
    nbytes = n * np.dtype(kind).itemsize
    if nbytes < _HUGE_MIN or not hasattr(mmap, "MADV_HUGEPAGE"):
        return np.empty(n, kind)
    m = mmap.mmap(-1, nbytes, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    try:
        m.madvise(mmap.MADV_HUGEPAGE)
    except OSError:
        pass  # the system has no huge pages to give: plain pages then
    return np.frombuffer(m, kind, n)


def _fresh(n: int) -> EventColumns:
    """Columns for n events that are not grown later (`_empty`'s can be resized)."""
    return EventColumns(*(_column(n, kind) for kind in _TYPES))


def _deinterleave(events: np.ndarray, out: EventColumns, threads=None) -> None:
    """One pass of the records into the columns, on the threads the package's rule gives for
    their size: each thread takes a slice, and so also faults in its own part of the fresh
    columns (which on one thread costs as much as the copy)."""
    n = len(events)
    k = _threads.resolve(threads, n * EVENT_DTYPE.itemsize)
    k = max(1, min(k, n // (1 << 16)))
    _threads.note_used(k)
    if k == 1:
        _learn.deinterleave(events, *out)
        return
    # Threads of the call's own, gone when it returns (a process that forks later has none
    # left over); starting them costs a fraction of a millisecond against the copy's tens.
    bounds = [n * i // k for i in range(k + 1)]
    with ThreadPoolExecutor(k, thread_name_prefix="ombrix-columns") as pool:
        parts = [pool.submit(_learn.deinterleave, events[a:b], *(c[a:b] for c in out))
                 for a, b in zip(bounds, bounds[1:])]
        for part in parts:
            part.result()


def columns(events, threads=None) -> EventColumns:
    """The columns of an event array (EVENT_DTYPE, or any record type with fields t, x, y, p),
    or `events` itself when it is EventColumns already. `threads` as for `read` (None: the
    package's rule for the events' size)."""
    if isinstance(events, EventColumns):
        return events
    if not isinstance(events, np.ndarray) or events.dtype.names is None:
        raise TypeError(f"events must be an event array or EventColumns, got {type(events).__name__}")
    if events.ndim != 1:
        raise ValueError(f"events must have one dimension, got shape {events.shape}")
    if events.dtype != EVENT_DTYPE:
        missing = [f for f in "txyp" if f not in events.dtype.names]
        if missing:
            raise ValueError(f"events lack the field(s) {', '.join(missing)}")
        return EventColumns(*(np.ascontiguousarray(events[f], c.dtype) for f, c in zip("txyp", _empty(0))))
    out = _fresh(len(events))
    _deinterleave(np.ascontiguousarray(events), out, threads)
    return out


def _first_capacity(path) -> int:
    """Room for the events of a file at first: half an event a byte, which no uncompressed format
    here exceeds. Memory that no event reaches is never touched (the system lends it as it is
    written), and what is left is given back at the end."""
    try:
        size = os.stat(path).st_size
    except (OSError, TypeError, ValueError):
        return 1 << 20
    return min(max(size // 2, 1 << 16), 1 << 27)


def read_columns(open_reader, path, fmt, start, stop, options) -> EventColumns:
    """The events of `path` (start <= t < stop) as columns, decoded chunk by chunk."""
    cols = _empty(_first_capacity(path))
    n = 0
    kw = {k: v for k, v in (("start", start), ("stop", stop)) if v is not None}
    with open_reader(path, fmt, options) as reader:
        for chunk in reader.chunks(_CHUNK, **kw):
            m = len(chunk)
            if n + m > len(cols.t):
                # New columns twice as long (ndarray.resize would zero the new part first).
                grown = _empty(max(2 * len(cols.t), n + m))
                for new, old in zip(grown, cols):
                    new[:n] = old[:n]
                cols = grown
            _learn.deinterleave(chunk, *(c[n:n + m] for c in cols))
            n += m
    for c in cols:
        c.resize(n, refcheck=False)  # a shrink: the allocator keeps the block and its data
    return cols


def to_arrow(events):
    """A pyarrow Table of the events (an event array or EventColumns) with the columns t
    (timestamp[us]), x, y (uint16) and p (uint8): one native pass into columns, which Arrow then
    holds without a copy. Needs pyarrow (the extra arrow)."""
    try:
        import pyarrow as pa
    except ImportError:
        raise ImportError("ombrix.io.to_arrow needs pyarrow: pip install 'ombrix-io[arrow]'") from None
    cols = columns(events)
    n = len(cols.t)
    t = pa.Array.from_buffers(pa.timestamp("us"), n, [None, pa.py_buffer(cols.t)])
    return pa.table({"t": t, "x": pa.array(cols.x), "y": pa.array(cols.y), "p": pa.array(cols.p)})


def to_polars(events):
    """A polars DataFrame of the events, with the columns of `to_arrow` (t as Datetime("us")).
    Needs polars and pyarrow (the extras polars and arrow)."""
    try:
        import polars as pl
    except ImportError:
        raise ImportError("ombrix.io.to_polars needs polars: pip install 'ombrix-io[polars]'") from None
    return pl.from_arrow(to_arrow(events), rechunk=False)
