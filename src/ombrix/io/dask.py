"""Dask collections of one RAW recording, partitioned inside the file (the extra ``dask``).

The partitions are runs of the intervals between the file's resume points (see
``ombrix.io.index``): each task opens the file, decodes its own intervals from their resume
point and holds only its partition, so a file larger than any worker's memory is processed
whole, and the union of the partitions is exactly ``ombrix.io.index.read_raw`` (a full read
when start and stop are None). The tasks need only the path, so they run on any scheduler
whose workers see it (threads, processes, a cluster sharing a file system).

    read(path, *, start=None, stop=None, blocksize="64MiB")  -> dask.dataframe.DataFrame
    frames(path, delta_t, *, sensor_size=None, start=None, stop=None) -> dask.array.Array

The index is built in memory (a state-only pass over the file) unless one is given with
``index=``; nothing is written.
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


def _frame_of(part: _Part, start: int, stop: int, k0: int, n: int, delta_t: int, width: int,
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


def _dataframe_of(part: _Part, start: Optional[int], stop: Optional[int]):
    import pandas as pd

    ev = part.events(start, stop)
    return pd.DataFrame({name: ev[name] for name in ("t", "x", "y", "p")})


def read(path: str | os.PathLike[str], *, start: Any = None, stop: Any = None, blocksize: Any = "64MiB",
         index: Any = None):
    """The events of the RAW file at `path` with start <= t < stop as a dask DataFrame with the
    columns t, x, y, p (in the event record's dtypes), one partition per run of about
    `blocksize` bytes of the file. `index`: a RawIndex or the path of a saved one."""
    import dask
    import dask.dataframe as dd
    import pandas as pd

    from .streaming import EVENT_DTYPE

    start, stop = time_range(start, stop)
    size = _blocksize(blocksize)
    path = os.fsdecode(os.fspath(path))
    idx = get_index(path, index, interval=_interval_for(size))
    first, last = idx.intervals(start, stop)
    meta = pd.DataFrame({name: np.zeros(0, EVENT_DTYPE[name]) for name in ("t", "x", "y", "p")})
    parts = [dask.delayed(_dataframe_of)(_Part(path, idx, a, b), start, stop) for a, b in _runs(idx, first, last, size)]
    return dd.from_delayed(parts, meta=meta, verify_meta=False)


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
           start: Any = None, stop: Any = None, blocksize: Any = "64MiB", index: Any = None):
    """Per-window event counts of the RAW file at `path` as a dask array (n_windows, height,
    width) of uint32. Window k is [k*delta_t, (k+1)*delta_t) of absolute time, as
    RawReader.windows gives them: from the window of `start` (or of the first event) to the
    window of stop - 1 (or of the last event), empty windows included. Events outside the
    sensor are not counted. The array is chunked along time, a chunk about `blocksize` bytes
    of the file (and at most 64 MiB of counts); a task holds only its events and its chunk."""
    import dask
    import dask.array as da

    if isinstance(delta_t, bool) or not isinstance(delta_t, numbers.Integral):
        raise TypeError(f"delta_t must be an int number of microseconds, got {type(delta_t).__name__}")
    delta_t = operator.index(delta_t)
    if delta_t < 1:
        raise ValueError(f"delta_t must be >= 1, got {delta_t}")
    start, stop = time_range(start, stop)
    size = _blocksize(blocksize)
    path = os.fsdecode(os.fspath(path))
    if sensor_size is None:
        from .raw import RawReader

        with RawReader(path) as reader:
            sensor_size = reader.sensor_size
        if sensor_size is None:
            raise ValueError(f"{path!r}: the header gives no sensor size; pass sensor_size=(width, height)")
    width, height = (operator.index(v) for v in sensor_size)
    if width < 1 or height < 1:
        raise ValueError(f"sensor_size must be two sizes >= 1, got {sensor_size!r}")
    idx = get_index(path, index, interval=_interval_for(size))
    first, last = idx.intervals(start, stop)
    lo = start if start is not None else _event_time(path, idx, first, last, start, stop, False)
    hi = stop - 1 if stop is not None else _event_time(path, idx, first, last, start, stop, True)
    if lo is None or hi is None or hi < lo:
        return da.zeros((0, height, width), dtype=np.uint32)
    k0, k1 = lo // delta_t, hi // delta_t + 1
    # Windows per chunk: about `blocksize` bytes of the file's range, at most 64 MiB of counts.
    data = max(int(idx.points["offset"][last]) - int(idx.points["offset"][first]), 1)
    by_bytes = max(1, int((k1 - k0) * size // data))
    by_memory = max(1, _FRAME_CHUNK_BYTES // (4 * width * height))
    step = min(by_bytes, by_memory, k1 - k0)
    blocks = []
    for ka in range(k0, k1, step):
        kb = min(ka + step, k1)
        t0 = max(ka * delta_t, start if start is not None else 0)
        t1 = kb * delta_t if stop is None else min(kb * delta_t, stop)
        a, b = idx.intervals(t0, t1)
        task = dask.delayed(_frame_of)(_Part(path, idx, a, b), t0, t1, ka, kb - ka, delta_t, width, height)
        blocks.append(da.from_delayed(task, shape=(kb - ka, height, width), dtype=np.uint32))
    return da.concatenate(blocks, axis=0)
