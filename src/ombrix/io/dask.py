"""Dask collections of one event recording of any readable format (the extra ``dask``).

    read(path, *, start=None, stop=None, blocksize="64MiB")  -> dask.dataframe.DataFrame
    frames(path, delta_t, *, sensor_size=None, start=None, stop=None) -> dask.array.Array

A file whose format gives access by time is split into partitions inside the file, each task
reading only its own part, so a file larger than any worker's memory is processed whole:

- RAW recordings: runs of the intervals between the file's resume points (see
  ``ombrix.io.index``); the index is built in memory (a state-only pass over the file) unless
  one is given with ``index=``; nothing is written;
- DAT, AEDAT 4.0 (its packet table), HDF5, NumPy and raw record files: time ranges of about
  `blocksize` bytes of the file each, read with ``ombrix.io.read(path, start=, stop=)``.

CSV files, which are read in sequence, give one partition. The union of the partitions is the
file's events with start <= t < stop (a full read when both are None). The tasks need only the
path, so they run on any scheduler whose workers see it (threads, processes, a cluster sharing a
file system). `format=` names the file's format instead of the one its content shows.
"""

from __future__ import annotations

import numbers
import operator
import os
from typing import Any, List, Optional, Tuple

import numpy as np

from .index import DEFAULT_INTERVAL, RawIndex, decode_intervals, get_index, time_range

__all__ = ["read", "frames"]

_FRAME_CHUNK_BYTES = 64 << 20  # the most one frame chunk of the result takes


def _blocksize(value: Any) -> int:
    if isinstance(value, str):
        from dask.utils import parse_bytes

        value = parse_bytes(value)
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"blocksize must be a number of bytes or a string such as '64MiB', got {type(value).__name__}")
    value = operator.index(value)
    if value < 1:
        raise ValueError(f"blocksize must be >= 1 byte, got {value}")
    return value


def _interval_for(blocksize: int) -> int:
    """The interval of an index built for partitions of `blocksize` bytes: a few a partition."""
    return max(4096, min(DEFAULT_INTERVAL, blocksize // 8))


def _runs(index: RawIndex, first: int, last: int, blocksize: int) -> List[Tuple[int, int]]:
    """The points (a, b) of runs of intervals of about `blocksize` bytes from `first` to `last`."""
    if first >= last:
        return [(first, first)]
    offsets = index.points["offset"].astype(np.int64)
    runs, a = [], first
    while a < last:
        b = int(np.searchsorted(offsets, offsets[a] + blocksize, side="right")) - 1
        b = min(max(b, a + 1), last)
        runs.append((a, b))
        a = b
    return runs


class _Part:
    """What a task needs to decode its run of intervals: a small index of only those points."""

    def __init__(self, path: str, index: RawIndex, a: int, b: int) -> None:
        self.path = path
        self.index = RawIndex(format=index.format, evt21_halves=index.evt21_halves, data_offset=index.data_offset,
                              time_offset=index.time_offset, interval=index.interval,
                              points=index.points[a : b + 1].copy(),
                              size=index.size if b == index.n_intervals else int(index.points["offset"][b]),
                              mtime_ns=index.mtime_ns, fingerprint=index.fingerprint)

    def events(self, start: Optional[int], stop: Optional[int]) -> np.ndarray:
        return decode_intervals(self.path, self.index, 0, self.index.n_intervals, start=start, stop=stop)[0]


def _frame_of(part: Any, start: int, stop: int, k0: int, n: int, delta_t: int, width: int,
              height: int) -> np.ndarray:
    ev = part.events(start, stop)
    out = np.zeros(n * height * width, np.uint32)
    step = 1 << 20  # events binned at a time: the temporaries stay small beside the events
    for i in range(0, len(ev), step):
        e = ev[i : i + step]
        k = (e["t"] // np.uint64(delta_t)).astype(np.int64) - k0
        keep = (k >= 0) & (k < n) & (e["x"] < width) & (e["y"] < height)
        cell = (k[keep] * height + e["y"][keep]) * width + e["x"][keep]
        if cell.size:
            lo = int(cell.min())
            counts = np.bincount(cell - lo)
            out[lo : lo + counts.size] += counts.astype(np.uint32)
    return out.reshape(n, height, width)


def _dataframe_of(part: Any, start: Optional[int], stop: Optional[int]):
    import pandas as pd

    ev = part.events(start, stop)
    return pd.DataFrame({name: ev[name] for name in ("t", "x", "y", "p")})


#: How a reader finds a time without decoding what comes before it; formats without one (CSV)
#: are read from their start, so they make one partition (RAW files go by their index).
_SEEKING = ("bisect", "packets", "keyframes")


def _time_access(fmt: str) -> bool:
    from ._entrance import REGISTRY

    return any(row.name == fmt and row.time_access in _SEEKING for row in REGISTRY)


class _Range:
    """A task's part of a file read by time: the events with start <= t < stop of a full read,
    through the entrance (None: no bound)."""

    def __init__(self, path: str, fmt: str, options: dict) -> None:
        self.path, self.format, self.options = path, fmt, options

    def events(self, start: Optional[int], stop: Optional[int]) -> np.ndarray:
        from ._entrance import read as read_file

        return read_file(self.path, format=self.format, start=start, stop=stop, **self.options)


def _open(path: str, format: Optional[str], options: dict):
    from ._entrance import open as open_file

    return open_file(path, format=format, **options)


def _first_from(reader: Any, t: int) -> Optional[int]:
    """The time of the first event at or after `t`, or None."""
    reader.seek(t)
    for chunk in reader.chunks(1):
        if len(chunk):
            return int(chunk["t"][0])
    return None


def _span(reader: Any, start: Optional[int], stop: Optional[int]) -> Optional[Tuple[int, int]]:
    """(first, last) times of the events of the range of a reader with seek(), found by
    bisection on seek (about 64 seeks), or None for no event."""
    def found(t: int) -> bool:
        f = _first_from(reader, t)
        return f is not None and (stop is None or f < stop)

    first = _first_from(reader, start if start is not None else 0)
    if first is None or (stop is not None and first >= stop):
        return None
    lo, hi = first, (stop if stop is not None else 1 << 64)  # an event from lo on, none from hi
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if found(mid):
            lo = mid
        else:
            hi = mid
    return first, lo  # no event in (lo, hi): the last one is at lo


def _time_parts(path: str, fmt: str, options: dict, start: Optional[int], stop: Optional[int],
                size: int) -> Tuple[List[Tuple[Optional[int], Optional[int]]], Any]:
    """The time ranges of the partitions of a non-RAW file, and its sensor size: about
    `size` bytes of the file each where the format reads by time, else one."""
    with _open(path, fmt, options) as reader:
        sensor = reader.sensor_size
        if not _time_access(fmt):
            return [(start, stop)], sensor
        span = _span(reader, start, stop)
    if span is None:
        return [(start, stop)], sensor
    lo, hi = span[0], span[1] + 1
    try:
        file_bytes = os.path.getsize(path)
    except OSError:
        file_bytes = size
    k = max(1, min(-(-file_bytes // size), hi - lo))
    cuts = [lo + (hi - lo) * i // k for i in range(1, k)]
    bounds = [start, *cuts, stop]
    return list(zip(bounds[:-1], bounds[1:])), sensor


def _format_of(path: str, format: Optional[str], options: dict) -> str:
    from ._entrance import RAW_FORMATS

    with _open(path, format, options) as reader:
        fmt = reader.format
        spooled = reader._spool is not None
    if fmt in RAW_FORMATS and spooled:
        raise ValueError(f"{path}: a stream cannot be split into partitions; write it to a file")
    return fmt


def read(path: str | os.PathLike[str], *, start: Any = None, stop: Any = None, blocksize: Any = "64MiB",
         index: Any = None, format: Optional[str] = None, **options: Any):
    """The events of the file at `path` (any readable format) with start <= t < stop as a dask
    DataFrame with the columns t, x, y, p (in the event record's dtypes), one partition per run
    of about `blocksize` bytes of the file (one for a CSV file). `index`: a RawIndex or the path
    of a saved one, for a RAW file. `format` and `options` are those of ``ombrix.io.open``."""
    import dask
    import dask.dataframe as dd
    import pandas as pd

    from ._entrance import RAW_FORMATS
    from .streaming import EVENT_DTYPE

    start, stop = time_range(start, stop)
    size = _blocksize(blocksize)
    path = os.fsdecode(os.fspath(path))
    fmt = _format_of(path, format, options)
    meta = pd.DataFrame({name: np.zeros(0, EVENT_DTYPE[name]) for name in ("t", "x", "y", "p")})
    if fmt in RAW_FORMATS:
        idx = get_index(path, index, interval=_interval_for(size), **_raw_options(fmt, format, options))
        first, last = idx.intervals(start, stop)
        parts = [dask.delayed(_dataframe_of)(_Part(path, idx, a, b), start, stop)
                 for a, b in _runs(idx, first, last, size)]
    else:
        _no_index(path, fmt, index)
        ranges, _ = _time_parts(path, fmt, options, start, stop, size)
        part = _Range(path, fmt, options)
        parts = [dask.delayed(_dataframe_of)(part, a, b) for a, b in ranges]
    return dd.from_delayed(parts, meta=meta, verify_meta=False)


def _raw_options(fmt: str, format: Optional[str], options: dict) -> dict:
    """The index builder's options of a RAW file opened with `format` and `options`."""
    out = {k: options[k] for k in ("sensor_size", "evt21_halves") if k in options}
    if format is not None:
        out["format"] = fmt
    return out


def _no_index(path: str, fmt: str, index: Any) -> None:
    if index is not None:
        raise ValueError(f"{path}: index= is for RAW files; this is a {fmt} file, which is "
                         f"split by time without one")


def _event_time(path: str, idx: RawIndex, first: int, last: int, start: Optional[int], stop: Optional[int],
                last_one: bool) -> Optional[int]:
    """The time of the first (or last) event of the range, decoding one interval at a time."""
    rec = idx.points["records"]
    order = range(last - 1, first - 1, -1) if last_one else range(first, last)
    for i in order:
        if rec[i + 1] == rec[i]:
            continue
        ev = decode_intervals(path, idx, i, i + 1, start=start, stop=stop)[0]
        if len(ev):
            return int(ev["t"][-1 if last_one else 0])
    return None


def frames(path: str | os.PathLike[str], delta_t: Any, *, sensor_size: Optional[Tuple[int, int]] = None,
           start: Any = None, stop: Any = None, blocksize: Any = "64MiB", index: Any = None,
           format: Optional[str] = None, **options: Any):
    """Per-window event counts of the file at `path` (any readable format) as a dask array
    (n_windows, height, width) of uint32. Window k is [k*delta_t, (k+1)*delta_t) of absolute
    time, as the readers' windows() give them: from the window of `start` (or of the first
    event) to the window of stop - 1 (or of the last event), empty windows included. Events
    outside the sensor are not counted. The array is chunked along time, a chunk about
    `blocksize` bytes of the file (and at most 64 MiB of counts; one chunk for a CSV file); a
    task holds only its events and its chunk."""
    import dask
    import dask.array as da

    from ._entrance import RAW_FORMATS

    if isinstance(delta_t, bool) or not isinstance(delta_t, numbers.Integral):
        raise TypeError(f"delta_t must be an int number of microseconds, got {type(delta_t).__name__}")
    delta_t = operator.index(delta_t)
    if delta_t < 1:
        raise ValueError(f"delta_t must be >= 1, got {delta_t}")
    start, stop = time_range(start, stop)
    size = _blocksize(blocksize)
    path = os.fsdecode(os.fspath(path))
    fmt = _format_of(path, format, options)
    if fmt not in RAW_FORMATS:
        _no_index(path, fmt, index)
    if sensor_size is None:
        with _open(path, format, options) as reader:
            sensor_size = reader.sensor_size
        if sensor_size is None:
            raise ValueError(f"{path}: the file gives no sensor size; pass sensor_size=(width, height)")
    width, height = (operator.index(v) for v in sensor_size)
    if width < 1 or height < 1:
        raise ValueError(f"sensor_size must be two sizes >= 1, got {sensor_size!r}")
    if fmt in RAW_FORMATS:
        idx = get_index(path, index, interval=_interval_for(size), **_raw_options(fmt, format, options))
        first, last = idx.intervals(start, stop)
        lo = start if start is not None else _event_time(path, idx, first, last, start, stop, False)
        hi = stop - 1 if stop is not None else _event_time(path, idx, first, last, start, stop, True)
        data = max(int(idx.points["offset"][last]) - int(idx.points["offset"][first]), 1)
    else:
        with _open(path, fmt, options) as reader:
            span = (_span(reader, start, stop) if _time_access(fmt) else
                    _scan_span(reader, start, stop))
        lo = start if start is not None else (span[0] if span else None)
        hi = stop - 1 if stop is not None else (span[1] if span else None)
        try:
            data = max(os.path.getsize(path), 1)
        except OSError:
            data = 1
    if lo is None or hi is None or hi < lo:
        return da.zeros((0, height, width), dtype=np.uint32)
    k0, k1 = lo // delta_t, hi // delta_t + 1
    # Windows per chunk: about `blocksize` bytes of the file's range, at most 64 MiB of counts.
    by_bytes = max(1, int((k1 - k0) * size // data))
    by_memory = max(1, _FRAME_CHUNK_BYTES // (4 * width * height))
    step = min(by_bytes, by_memory, k1 - k0)
    if fmt not in RAW_FORMATS and not _time_access(fmt):
        step = k1 - k0  # a file read in sequence: one task
    whole = None if fmt in RAW_FORMATS else _Range(path, fmt, options)
    blocks = []
    for ka in range(k0, k1, step):
        kb = min(ka + step, k1)
        t0 = max(ka * delta_t, start if start is not None else 0)
        t1 = kb * delta_t if stop is None else min(kb * delta_t, stop)
        if whole is None:
            a, b = idx.intervals(t0, t1)
            part: Any = _Part(path, idx, a, b)
        else:
            part = whole
        task = dask.delayed(_frame_of)(part, t0, t1, ka, kb - ka, delta_t, width, height)
        blocks.append(da.from_delayed(task, shape=(kb - ka, height, width), dtype=np.uint32))
    return da.concatenate(blocks, axis=0)


def _scan_span(reader: Any, start: Optional[int], stop: Optional[int]) -> Optional[Tuple[int, int]]:
    """(smallest, largest) time of the events of the range, by reading the file through."""
    lo = hi = None
    for chunk in reader.chunks(1 << 20):
        t = chunk["t"]
        if start is not None or stop is not None:
            keep = np.ones(len(t), bool)
            if start is not None:
                keep &= t >= np.uint64(start)
            if stop is not None:
                keep &= t < np.uint64(stop)
            t = t[keep]
        if len(t):
            a, b = int(t.min()), int(t.max())
            lo = a if lo is None else min(lo, a)
            hi = b if hi is None else max(hi, b)
    return None if lo is None else (lo, hi)
