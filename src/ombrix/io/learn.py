"""From events to training batches: representations, slices and a PyTorch dataset of windows.

The representations follow tonic's functional transforms, names and arguments
(``events, sensor_size, ...`` with ``sensor_size`` as ``(W, H, P)``), so code written against
tonic switches by changing its import. They run as native kernels over the event record
(``EVENT_DTYPE``) without the interpreter lock; events of another record type with the fields
``t``, ``x``, ``y`` and ``p`` (tonic's, with any integer or float types) are converted to
columns first. Every representation takes ``out=``, a C-contiguous array of its result's shape
and type, which it fills completely.

Polarity: with ``P == 2``, an event with ``p > 0`` goes to channel 1 and the others (``p`` of 0
or -1) to channel 0, so polarities given as 0/1 and as -1/1 give the same result (tonic indexes
the channel by ``p`` itself, so -1 lands in its last channel, beside the ON events). With
``P == 1`` every event counts in the one channel.

Events must lie on the sensor (``0 <= x < W``, ``0 <= y < H``): one that does not is a
ValueError naming ``sensor_size``. Slices assume times that do not go back, as recordings have.
An empty set of events gives zeros of the right shape, never an error.

``WindowDataset`` (needs torch) serves windows of event files by time or by count to a
``torch.utils.data.DataLoader``; ``collate_events`` batches event tensors of different lengths.
"""

from __future__ import annotations

import bisect
import csv
import math
import os
from typing import Callable, Dict, List, Optional, Tuple

import numpy as np

from . import _learn
from .streaming import EVENT_DTYPE

__all__ = [
    "to_frame",
    "to_event_count",
    "to_voxel_grid",
    "to_timesurface",
    "to_averaged_timesurface",
    "to_stacked_histogram",
    "to_mean_timestamp",
    "slice_events",
    "slice_bounds",
    "WindowDataset",
    "collate_events",
    "TimeRangeLabels",
    "REPRESENTATIONS",
]


# ---------------------------------------------------------------------------------------------
# Arguments


class _Events:
    """The events of a call as the kernels take them, with their count and times."""

    __slots__ = ("arg", "n", "t")

    def __init__(self, events):
        if not isinstance(events, np.ndarray) or events.dtype.names is None:
            raise TypeError(f"events must be a structured NumPy array with fields t, x, y and p, "
                            f"got {type(events).__name__}")
        if events.ndim != 1:
            raise ValueError(f"events must have one dimension, got shape {events.shape}")
        names = events.dtype.names
        missing = [f for f in "txyp" if f not in names]
        if missing:
            raise ValueError(f"events lack the field(s) {', '.join(missing)}")
        if events.dtype == EVENT_DTYPE:
            self.arg = np.ascontiguousarray(events)
            self.t = self.arg["t"]
        else:
            t = events["t"]
            for f in "xyp":
                if events[f].dtype.kind not in "iub":
                    raise TypeError(f"the field {f} must hold integers, got {events[f].dtype}")
            if t.dtype.kind in "iub":
                t = np.ascontiguousarray(t, np.int64)
            elif t.dtype.kind == "f":
                t = np.ascontiguousarray(t, np.float64)
            else:
                raise TypeError(f"the field t must hold numbers, got {t.dtype}")
            self.arg = (t, *(np.ascontiguousarray(events[f], np.int64) for f in "xyp"))
            self.t = t
        self.n = len(events)

    def first(self) -> float:
        return float(self.t[0])

    def last(self) -> float:
        return float(self.t[-1])

    def bounds(self, times) -> np.ndarray:
        return _learn.lower_bounds(self.arg, np.ascontiguousarray(times, np.float64))


def _sensor(sensor_size) -> Tuple[int, int, int]:
    try:
        w, h, p = (int(v) for v in sensor_size)
        ok = all(int(v) == v for v in sensor_size)
    except (TypeError, ValueError):
        raise ValueError(f"sensor_size must be (W, H, P), got {sensor_size!r}") from None
    if not ok or w < 1 or h < 1 or p not in (1, 2):
        raise ValueError(f"sensor_size must be (W, H, P) with W, H >= 1 and P of 1 or 2, got {sensor_size!r}")
    return w, h, p


def _positive(value, name: str, integer: bool = False):
    if value is None or isinstance(value, bool):
        raise ValueError(f"{name} must be a positive number, got {value!r}")
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a positive number, got {value!r}") from None
    if not v > 0 or not math.isfinite(v):
        raise ValueError(f"{name} must be > 0, got {value!r}")
    if integer:
        if int(v) != v:
            raise ValueError(f"{name} must be a positive integer, got {value!r}")
        return int(v)
    return value


def _out(out, shape, dtype, name: str = "out"):
    if out is None:
        return np.empty(shape, dtype)
    if (not isinstance(out, np.ndarray) or out.shape != tuple(shape) or out.dtype != np.dtype(dtype)
            or not out.flags.c_contiguous or not out.flags.writeable):
        raise ValueError(f"{name} must be a writable C-contiguous {np.dtype(dtype)} array of shape "
                         f"{tuple(shape)}")
    return out


def _check(bad: int, ev: _Events, sensor_size) -> None:
    if bad >= 0:
        if isinstance(ev.arg, tuple):
            x, y = int(ev.arg[1][bad]), int(ev.arg[2][bad])
        else:
            x, y = int(ev.arg["x"][bad]), int(ev.arg["y"][bad])
        raise ValueError(f"sensor_size {tuple(sensor_size)!r}: event {bad} at (x={x}, y={y}) lies outside the sensor")


# ---------------------------------------------------------------------------------------------
# Slices


def _time_windows(ev: _Events, time_window, overlap, include_incomplete, start_time, end_time):
    time_window = _positive(time_window, "time_window")
    stride = time_window - overlap
    if not stride > 0:
        raise ValueError(f"overlap must be less than time_window, got overlap={overlap!r} "
                         f"for time_window={time_window!r}")
    if ev.n == 0 and (start_time is None or end_time is None):
        return np.zeros(1), np.zeros(1), np.full(1, float(time_window))
    start = ev.first() if start_time is None else float(start_time)
    end = ev.last() if end_time is None else float(end_time)
    span = (end - start - time_window) / stride
    count = (math.ceil(span) if include_incomplete else math.floor(span)) + 1
    count = max(count, 1)
    starts = np.arange(count, dtype=np.float64) * stride + start
    return starts, starts, starts + time_window


def slice_bounds(events, *, time_window=None, event_count=None, n_time_bins=None, n_event_bins=None,
                 overlap=0.0, include_incomplete=False, start_time=None, end_time=None):
    """The slices of `events` as two int64 arrays (starts, stops) of event indices: slice k is
    ``events[starts[k]:stops[k]]``. Exactly one of:

    - ``time_window`` (us): windows [t0 + k*s, t0 + k*s + time_window) with the stride
      s = time_window - overlap, from t0 = start_time (default the first event's time), as many
      as fit before end_time (default the last event's time), or one more that is not full with
      include_incomplete; at least one;
    - ``event_count``: slices of that many events (at most all of them), stride
      event_count - overlap; include_incomplete keeps a last shorter one;
    - ``n_time_bins``: that many windows of (t_last - t0) // n_time_bins * (1 + overlap) us,
      stride window * (1 - overlap), overlap a fraction in [0, 1);
    - ``n_event_bins``: that many slices of int((n // bins) * (1 + overlap)) events, stride
      int(count * (1 - overlap)).

    These are the slices of tonic's SliceByTime, SliceByEventCount, SliceByTimeBins and
    SliceByEventBins (and of its ToFrame), except that no events give one empty slice (or
    n_*_bins empty ones) instead of an error. A count or window <= 0, or an overlap that leaves
    no stride, is a ValueError naming the argument.
    """
    ev = events if isinstance(events, _Events) else _Events(events)
    given = [name for name, v in (("time_window", time_window), ("event_count", event_count),
                                  ("n_time_bins", n_time_bins), ("n_event_bins", n_event_bins)) if v is not None]
    if len(given) != 1:
        raise ValueError("give exactly one of time_window, event_count, n_time_bins and n_event_bins, "
                         f"got {', '.join(given) or 'none'}")
    n = ev.n
    if time_window is not None:
        _, lo, hi = _time_windows(ev, time_window, overlap, include_incomplete, start_time, end_time)
        if n == 0:
            z = np.zeros(len(lo), np.int64)
            return z, z.copy()
        return ev.bounds(lo), ev.bounds(hi)
    if event_count is not None:
        count = _positive(event_count, "event_count", integer=True)
        if int(overlap) != overlap or overlap < 0:
            raise ValueError(f"overlap must be a count of events >= 0 with event_count, got {overlap!r}")
        stride = count - int(overlap)
        if stride <= 0:
            raise ValueError(f"overlap must be less than event_count, got overlap={overlap!r}")
        if count >= n:  # one slice of every event (none: one empty slice)
            return np.zeros(1, np.int64), np.full(1, n, np.int64)
        span = (n - count) / stride
        slices = (math.ceil(span) if include_incomplete else math.floor(span)) + 1
        starts = np.arange(slices, dtype=np.int64) * stride
        return starts, np.minimum(starts + count, n)
    if not 0 <= overlap < 1:
        raise ValueError(f"overlap must be a fraction in [0, 1) with n_time_bins or n_event_bins, got {overlap!r}")
    if n_time_bins is not None:
        bins = _positive(n_time_bins, "n_time_bins", integer=True)
        if n == 0:
            return np.zeros(bins, np.int64), np.zeros(bins, np.int64)
        t0 = ev.first()
        window = ((ev.last() - t0) // bins) * (1 + overlap)
        stride = window * (1 - overlap)
        lo = np.arange(bins, dtype=np.float64) * stride + t0
        return ev.bounds(lo), ev.bounds(lo + window)
    bins = _positive(n_event_bins, "n_event_bins", integer=True)
    count = int((n // bins) * (1 + overlap))
    stride = int(count * (1 - overlap))
    starts = np.arange(bins, dtype=np.int64) * stride
    return np.minimum(starts, n), np.minimum(starts + count, n)


def slice_events(events, *, time_window=None, event_count=None, n_time_bins=None, n_event_bins=None,
                 overlap=0.0, include_incomplete=False, start_time=None, end_time=None):
    """Slices of events by time window, event count, number of time bins or number of event
    bins, with overlap and include_incomplete, as `slice_bounds` (tonic's slicers) defines them.

    Over an array: a list of views of it. Over a reader (``ombrix.io.open``): an iterator of
    arrays read chunk by chunk, holding one slice (and a chunk) in memory whatever the file's
    size; time_window and event_count only (the bins need the whole recording), starting at the
    reader's position.
    """
    if isinstance(events, np.ndarray):
        starts, stops = slice_bounds(events, time_window=time_window, event_count=event_count,
                                     n_time_bins=n_time_bins, n_event_bins=n_event_bins, overlap=overlap,
                                     include_incomplete=include_incomplete, start_time=start_time,
                                     end_time=end_time)
        return [events[a:b] for a, b in zip(starts.tolist(), stops.tolist())]
    if not hasattr(events, "chunks"):
        raise TypeError(f"events must be an event array or a reader, got {type(events).__name__}")
    if n_time_bins is not None or n_event_bins is not None:
        raise ValueError("n_time_bins and n_event_bins slice arrays only: a reader gives time_window or event_count")
    if (time_window is None) == (event_count is None):
        raise ValueError("give exactly one of time_window and event_count over a reader")
    if time_window is not None:
        return _reader_time_slices(events, time_window, overlap, include_incomplete, start_time, end_time)
    return _reader_count_slices(events, event_count, overlap, include_incomplete)


_CHUNK = 1 << 16


def _reader_time_slices(reader, time_window, overlap, include_incomplete, start_time, end_time):
    time_window = _positive(time_window, "time_window")
    stride = time_window - overlap
    if not stride > 0:
        raise ValueError(f"overlap must be less than time_window, got overlap={overlap!r}")

    def count_to(start, end):
        span = (end - start - time_window) / stride
        return max((math.ceil(span) if include_incomplete else math.floor(span)) + 1, 1)

    def gen():
        buf = np.zeros(0, EVENT_DTYPE)  # the events of the current window and later ones
        held: List[np.ndarray] = []  # chunks read after buf
        start = None if start_time is None else float(start_time)
        limit = None  # the number of windows, once known
        k = 0
        last = None
        for chunk in reader.chunks(_CHUNK):
            if not len(chunk):
                continue
            if start is None:
                start = float(chunk["t"][0])
            if limit is None and end_time is not None:
                limit = count_to(start, float(end_time))
            last = float(chunk["t"][-1])
            held.append(chunk)
            if not ((limit is None or k < limit) and start + k * stride + time_window <= last):
                continue  # no window complete yet: the chunks are joined once one is
            buf = np.concatenate([buf, *held]) if len(buf) or len(held) > 1 else held[0]
            held = []
            # A window that ends at or before the last time read has all its events.
            while (limit is None or k < limit) and start + k * stride + time_window <= last:
                lo = start + k * stride
                a, b = np.searchsorted(buf["t"], [lo, lo + time_window], "left")
                yield buf[a:b]
                k += 1
                buf = buf[np.searchsorted(buf["t"], start + k * stride, "left"):]
            if limit is not None and k >= limit:
                return
        if start is None:
            if end_time is None:
                yield np.zeros(0, EVENT_DTYPE)
                return
            start = float(end_time) if start_time is None else start
        if held:
            buf = np.concatenate([buf, *held])
        if limit is None:
            limit = count_to(start, last if end_time is None else float(end_time)) if last is not None else 1
        while k < limit:
            lo = start + k * stride
            a, b = np.searchsorted(buf["t"], [lo, lo + time_window], "left")
            yield buf[a:b]
            k += 1

    return gen()


def _reader_count_slices(reader, event_count, overlap, include_incomplete):
    count = _positive(event_count, "event_count", integer=True)
    if int(overlap) != overlap or overlap < 0 or count - int(overlap) <= 0:
        raise ValueError(f"overlap must be a count of events in [0, event_count), got {overlap!r}")
    stride = count - int(overlap)

    def gen():
        buf = np.zeros(0, EVENT_DTYPE)
        given = 0
        for chunk in reader.chunks(max(_CHUNK, count)):
            buf = np.concatenate([buf, chunk]) if len(buf) else chunk
            while len(buf) >= count:
                yield buf[:count]
                given += 1
                buf = buf[stride:]
        # Fewer than event_count events in all: one slice of them, as over an array.
        if given == 0:
            yield buf
        elif include_incomplete and len(buf) > int(overlap):
            yield buf

    return gen()


# ---------------------------------------------------------------------------------------------
# Representations


def to_frame(events, sensor_size, time_window=None, event_count=None, n_time_bins=None, n_event_bins=None,
             overlap=0.0, include_incomplete=False, start_time=None, end_time=None, *, binary=False, out=None):
    """Frames of event counts, (frames, P, H, W) int32 (uint8 of 0 and 1 with binary=True), one
    per slice that `slice_bounds` makes with the given slicing argument (tonic's ToFrame); with
    no slicing argument, one frame of all events.

    Equal to tonic's ``to_frame_numpy`` (which counts in int16, so that it wraps past 32767
    events at one pixel; these counts do not), polarity as the module says.
    """
    w, h, p = _sensor(sensor_size)
    ev = _Events(events)
    if time_window is None and event_count is None and n_time_bins is None and n_event_bins is None:
        starts, stops = np.zeros(1, np.int64), np.full(1, ev.n, np.int64)
    else:
        starts, stops = slice_bounds(ev, time_window=time_window, event_count=event_count, n_time_bins=n_time_bins,
                                     n_event_bins=n_event_bins, overlap=overlap,
                                     include_incomplete=include_incomplete, start_time=start_time, end_time=end_time)
    out = _out(out, (len(starts), p, h, w), np.uint8 if binary else np.int32)
    _check(_learn.frames(out, ev.arg, starts, stops, bool(binary)), ev, sensor_size)
    return out


def to_event_count(events, sensor_size, *, out=None):
    """The event-count image (P, H, W) int32 of all events: `to_frame` with one frame."""
    w, h, p = _sensor(sensor_size)
    if out is not None:
        out = _out(out, (p, h, w), np.int32)[None]
    return to_frame(events, sensor_size, out=out)[0]


def to_voxel_grid(events, sensor_size, n_time_bins=10, *, out=None):
    """The bilinear voxel grid (n_time_bins, 1, H, W) float32 (tonic's ToVoxelGrid): every
    event's polarity (+1 ON, -1 OFF) is shared between the two bins nearest its normalised time
    n_time_bins * (t - t_first) / (t_last - t_first), in proportion to its distance from them;
    a share on a bin past the last is dropped (so the events at t_last add nothing, as in
    tonic). When all events have one time they go to bin 0 (tonic divides by zero there and
    gives NaN).

    Numerically faithful to tonic's float64 ``to_voxel_grid_numpy``: the weights are computed in
    double and summed in float32, so a voxel differs by at most about 6e-8 times the number of
    its events (tests: rtol 1e-5, atol 1e-5 on small sets).
    """
    w, h, _ = _sensor(sensor_size)
    bins = _positive(n_time_bins, "n_time_bins", integer=True)
    ev = _Events(events)
    out = _out(out, (bins, 1, h, w), np.float32)
    _check(_learn.voxel_grid(out, ev.arg), ev, sensor_size)
    return out


def _surface_times(ev: _Events, dt, overlap, include_incomplete):
    dt = _positive(dt, "dt")
    stride = dt - overlap
    if not stride > 0:
        raise ValueError(f"overlap must be less than dt, got overlap={overlap!r} for dt={dt!r}")
    if ev.n == 0:
        return np.zeros(0), np.zeros(0, np.int64)
    span = (ev.last() - ev.first() - dt) / stride
    count = max((math.ceil(span) if include_incomplete else math.floor(span)) + 1, 1)
    ends = np.arange(count, dtype=np.float64) * stride + ev.first() + dt
    return ends, ev.bounds(ends)


def to_timesurface(events, sensor_size, dt, tau, overlap=0, include_incomplete=False, *, out=None):
    """Time surfaces (frames, P, H, W) float32 (tonic's ToTimesurface): the windows of
    `slice_bounds` with time_window=dt (overlap, include_incomplete) give the frame times T_k, the
    ends of the windows; frame k holds exp(-(T_k - t_last) / tau) for each pixel and channel
    whose last event before T_k came at t_last (every earlier event counts, not only the
    window's), and 0 where none came. No events give zero frames.

    Numerically faithful to tonic's float64 ``to_timesurface_numpy``: the decay is computed in
    double by a polynomial with range reduction (relative error below 1e-9) and rounded once to
    float32, so each value is within 1 ulp of float32 (relative 1.2e-7) of tonic's rounded to
    float32, subnormals included (tests: rtol 1e-6, atol 1e-7, and at most 1 ulp).
    """
    w, h, p = _sensor(sensor_size)
    tau = _positive(tau, "tau")
    ev = _Events(events)
    times, stops = _surface_times(ev, dt, overlap, include_incomplete)
    out = _out(out, (len(times), p, h, w), np.float32)
    _check(_learn.time_surfaces(out, ev.arg, times, stops, float(tau)), ev, sensor_size)
    return out


def to_averaged_timesurface(events, sensor_size, cell_size=10, surface_size=5, time_window=1000.0, tau=100.0,
                            decay="exp", *, out=None):
    """Histograms of averaged time surfaces (HATS), (cells, P, surface_size, surface_size)
    float32 (tonic's ToAveragedTimesurface; its defaults): the sensor is cut into cells of
    cell_size pixels a side, row by row (ceil(W / cell_size) * ceil(H / cell_size) cells); each
    event's local surface, centred on it, holds 1 at its centre plus decay(t - t_j) of every
    earlier event j of its cell and channel with t - t_j < time_window inside the surface; a
    cell's histogram is the mean of its events' surfaces, zero without events. decay "exp":
    exp(-d / tau); "lin": 1 - d / (3 tau) (not clipped at 0, as in tonic). surface_size must be
    odd and at most cell_size.

    Numerically faithful to tonic: summed in double, rounded once to float32 (tests: rtol 1e-5).
    tonic takes the time differences in float32, so its surfaces lose precision once times pass
    2**24 us (16.8 s); these are computed in double whatever the times' origin.
    """
    w, h, p = _sensor(sensor_size)
    cell = _positive(cell_size, "cell_size", integer=True)
    size = _positive(surface_size, "surface_size", integer=True)
    if size % 2 == 0 or size > cell:
        raise ValueError(f"surface_size must be odd and at most cell_size, got surface_size={surface_size!r} "
                         f"and cell_size={cell_size!r}")
    time_window = _positive(time_window, "time_window")
    tau = _positive(tau, "tau")
    if decay not in ("exp", "lin"):
        raise ValueError(f"decay must be 'exp' or 'lin', got {decay!r}")
    ev = _Events(events)
    cells = -(-w // cell) * -(-h // cell)
    out = _out(out, (cells, p, size, size), np.float32)
    _check(_learn.averaged_time_surfaces(out, ev.arg, w, h, cell, float(time_window), float(tau), decay == "lin"),
           ev, sensor_size)
    return out


def to_stacked_histogram(events, sensor_size, n_time_bins=10, count_cutoff=255, start_time=None, end_time=None, *,
                         out=None):
    """Stacked histograms (n_time_bins, P, H, W) uint8: the events with start_time <= t <
    end_time (default: from the first event's time to just after the last one's) counted in
    n_time_bins equal bins of time, each count clipped at count_cutoff (at most 255), as the
    stacked histograms of recurrent detection models and evlib make them. Exact (integer
    counts)."""
    w, h, p = _sensor(sensor_size)
    bins = _positive(n_time_bins, "n_time_bins", integer=True)
    if isinstance(count_cutoff, bool) or int(count_cutoff) != count_cutoff or not 0 < count_cutoff <= 255:
        raise ValueError(f"count_cutoff must be an integer in [1, 255], got {count_cutoff!r}")
    ev = _Events(events)
    out = _out(out, (bins, p, h, w), np.uint8)
    if ev.n == 0 and (start_time is None or end_time is None):
        out[...] = 0
        return out
    t0 = ev.first() if start_time is None else float(start_time)
    t_end = (ev.last() + 1) if end_time is None else float(end_time)
    if not t_end > t0:
        raise ValueError(f"end_time must be after start_time, got start_time={t0!r} and end_time={t_end!r}")
    _check(_learn.stacked_histogram(out, ev.arg, t0, t_end, int(count_cutoff)), ev, sensor_size)
    return out


def to_mean_timestamp(events, sensor_size, *, out=None):
    """The mean-timestamp image (P, H, W) float32: for each pixel and channel the mean of
    t - t_first over its events (t_first: the first event's time), 0 where there are none.
    Summed in double and rounded once to float32."""
    w, h, p = _sensor(sensor_size)
    ev = _Events(events)
    out = _out(out, (p, h, w), np.float32)
    t0 = ev.first() if ev.n else 0.0
    _check(_learn.mean_timestamps(out, ev.arg, t0), ev, sensor_size)
    return out


#: The representations by name, for WindowDataset and the command line.
REPRESENTATIONS: Dict[str, Callable] = {
    "frame": to_frame,
    "event_count": to_event_count,
    "voxel_grid": to_voxel_grid,
    "timesurface": to_timesurface,
    "averaged_timesurface": to_averaged_timesurface,
    "stacked_histogram": to_stacked_histogram,
    "mean_timestamp": to_mean_timestamp,
}


# ---------------------------------------------------------------------------------------------
# The PyTorch dataset of windows


def _import_torch():
    try:
        import torch
    except ImportError:
        raise ImportError("ombrix.io.learn's dataset needs torch: pip install 'ombrix-io[torch]'") from None
    return torch


def _first_event(reader, start=None):
    """The first event at or after `start` (the reader's start when None), or None."""
    if start is not None:
        reader.seek(int(start))
    for chunk in reader.chunks(1):
        return chunk[0]
    return None


def _time_extent(reader) -> Optional[Tuple[int, int]]:
    """The first and last event times of a reader's file, from its time access alone (seek and
    one event read, a doubling search then a bisection), or None for a file without events."""
    first = _first_event(reader)
    if first is None:
        return None
    lo = int(first["t"])  # an event lies at or after lo
    step = 1
    while _first_event(reader, lo + step) is not None:
        lo, step = lo + step, step * 2
    hi = lo + step  # none at or after hi
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if _first_event(reader, mid) is not None:
            lo = mid
        else:
            hi = mid
    return int(first["t"]), int(_first_event(reader, lo)["t"])


def _window_count(span, window, step, include_incomplete) -> int:
    q = (span - window) / step
    return max((math.ceil(q) if include_incomplete else math.floor(q)) + 1, 1)


class _FileWindows:
    """The windows of one file: by time, their start times; by count, for each window the time
    of its first event and how many events of that time come before it."""

    __slots__ = ("path", "starts", "skips", "count", "sensor")

    def __init__(self, path, starts, skips, sensor):
        self.path, self.starts, self.skips, self.sensor = path, starts, skips, sensor
        self.count = len(starts)


class WindowDataset:
    """A map-style dataset of windows over event files, for ``torch.utils.data.DataLoader``.

    ``WindowDataset(paths, window, step=None, *, by="time", representation=None, sensor_size=None,
    transform=None, label=None, include_incomplete=False, format=None, **options)``

    - ``by="time"``: windows of `window` us every `step` us (default: `window`) from each file's
      first event, as `slice_events` makes them over the file (complete windows, or one more
      with include_incomplete); the index is built from the files' time access (RAW index,
      AEDAT 4.0 packet table, DAT and HDF5 bisection), a few dozen seeks per file, not a read.
      Item k holds the events of ``read(path, start=a, stop=a + window)``.
    - ``by="count"``: windows of `window` events every `step` events; the index is built by one
      pass over each file (one chunk in memory), and an item seeks to its window's first time.
    - ``representation``: None (the events, as an (N, 4) int64 tensor of t, x, y, p), a name of
      `REPRESENTATIONS` ("voxel_grid", "frame", "timesurface", ...) called with `sensor_size`
      and `options` (``n_time_bins=5``, ...), or a callable ``f(events, sensor_size)``.
      `sensor_size` defaults to each file's (W, H) with 2 polarities.
    - ``transform``: applied to the representation's array before it becomes a tensor
      (``torch.from_numpy``, no copy).
    - ``label``: a callable ``label(path, start, stop)`` (stop excluded, us) giving the item's
      label, for example `TimeRangeLabels`; items are then ``(tensor, label)``.

    Readers are opened lazily in each process that reads items (a DataLoader worker, started by
    fork, spawn or forkserver), one per file, and never shared across processes: one inherited
    through fork is dropped, and pickling leaves them behind. ``close()`` (or the context
    manager) closes those of this process. A worker holds one window, not the file.
    """

    def __init__(self, paths, window, step=None, *, by="time", representation=None, sensor_size=None,
                 transform=None, label=None, include_incomplete=False, format=None, **options):
        if isinstance(paths, (str, bytes, os.PathLike)):
            paths = [paths]
        self.paths = [os.fspath(p) for p in paths]
        if not self.paths:
            raise ValueError("paths must name at least one file")
        if by not in ("time", "count"):
            raise ValueError(f"by must be 'time' or 'count', got {by!r}")
        self.by = by
        self.window = _positive(window, "window", integer=True)
        self.step = self.window if step is None else _positive(step, "step", integer=True)
        if representation is not None and not callable(representation) and representation not in REPRESENTATIONS:
            raise ValueError(f"representation must be None, a callable or one of "
                             f"{', '.join(sorted(REPRESENTATIONS))}, got {representation!r}")
        if representation is None and options:
            raise ValueError(f"options {sorted(options)} need a representation")
        if sensor_size is not None:
            _sensor(sensor_size)
        if label is not None and not callable(label):
            raise ValueError("label must be a callable label(path, start, stop)")
        self.representation = representation
        self.options = options
        self.sensor_size = None if sensor_size is None else tuple(int(v) for v in sensor_size)
        self.transform = transform
        self.label = label
        self.include_incomplete = bool(include_incomplete)
        self.format = format
        self._readers: Dict[str, object] = {}
        self._pid = os.getpid()
        self._files: List[_FileWindows] = [self._index(p) for p in self.paths]
        self._offsets = [0]
        for f in self._files:
            self._offsets.append(self._offsets[-1] + f.count)
        self.close()  # the index's readers; each process opens its own

    # -- the index

    def _index(self, path) -> _FileWindows:
        reader = self._reader(path)
        size = reader.sensor_size
        sensor = self.sensor_size or ((int(size[0]), int(size[1]), 2) if size else None)
        if self.by == "time":
            extent = _time_extent(reader)
            if extent is None:
                return _FileWindows(path, np.zeros(0, np.int64), None, sensor)
            first, last = extent
            n = _window_count(last - first, self.window, self.step, self.include_incomplete)
            return _FileWindows(path, first + np.arange(n, dtype=np.int64) * self.step, None, sensor)
        reader.seek(0)
        starts: List[int] = []
        skips: List[int] = []
        total = 0
        last_t, last_begin = None, 0  # the last time read, and the index of its first event
        nxt = 0  # the next window's first event
        for chunk in reader.chunks(1 << 16):
            t = chunk["t"]
            end = total + len(chunk)
            while nxt < end:
                ti = int(t[nxt - total])
                j = int(np.searchsorted(t, ti, "left"))
                begin = last_begin if j == 0 and last_t == ti else total + j
                starts.append(ti)
                skips.append(nxt - begin)
                nxt += self.step
            j = int(np.searchsorted(t, t[-1], "left"))
            if not (j == 0 and last_t == int(t[-1])):
                last_begin = total + j
            last_t = int(t[-1])
            total = end
        n = _window_count(total, self.window, self.step, self.include_incomplete) if total else 0
        if total and self.window > total:
            n = 1
        return _FileWindows(path, np.asarray(starts[:n], np.int64), np.asarray(skips[:n], np.int64), sensor)

    # -- readers

    def _reader(self, path):
        if self._pid != os.getpid():
            # Readers inherited through fork belong to the parent: close this process's copies.
            inherited, self._readers = self._readers, {}
            self._pid = os.getpid()
            for r in inherited.values():
                try:
                    r.close()
                except Exception:
                    pass
        reader = self._readers.get(path)
        if reader is None or reader.closed:
            from . import _entrance

            reader = _entrance.open(path, format=self.format)
            self._readers[path] = reader
        return reader

    def close(self) -> None:
        readers, self._readers = self._readers, {}
        if self._pid != os.getpid():
            return
        for r in readers.values():
            r.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __getstate__(self):
        state = self.__dict__.copy()
        state["_readers"] = {}
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._pid = os.getpid()

    # -- items

    def __len__(self) -> int:
        return self._offsets[-1]

    def locate(self, index: int) -> Tuple[str, int, int]:
        """(path, start, stop) of item `index`: by time its window [start, stop) in us; by count
        the index of its first event in the file and one past its last."""
        f, k = self._where(index)
        if self.by == "time":
            a = int(f.starts[k])
            return f.path, a, a + self.window
        a = k * self.step
        return f.path, a, a + self.window

    def _where(self, index):
        if isinstance(index, bool) or not isinstance(index, (int, np.integer)):
            raise TypeError(f"indices must be integers, got {type(index).__name__}")
        n = len(self)
        i = int(index) + (n if index < 0 else 0)
        if not 0 <= i < n:
            raise IndexError(f"index {index} is out of range for {n} windows")
        j = bisect.bisect_right(self._offsets, i) - 1
        return self._files[j], i - self._offsets[j]

    def events(self, index: int) -> np.ndarray:
        """The events of item `index` (EVENT_DTYPE)."""
        f, k = self._where(index)
        reader = self._reader(f.path)
        if self.by == "time":
            a = int(f.starts[k])
            return reader.read_all(start=a, stop=a + self.window)
        reader.seek(int(f.starts[k]))
        skip = int(f.skips[k])
        for chunk in reader.chunks(skip + self.window):
            return chunk[skip:]
        return np.zeros(0, EVENT_DTYPE)

    def __getitem__(self, index):
        torch = _import_torch()
        f, k = self._where(index)
        events = self.events(index)
        if self.representation is None:
            x = np.empty((len(events), 4), np.int64)
            for c, name in enumerate("txyp"):
                x[:, c] = events[name]
        else:
            fn = REPRESENTATIONS.get(self.representation) if isinstance(self.representation, str) else None
            if f.sensor is None:
                raise ValueError(f"{f.path}: the file gives no sensor size; give sensor_size=")
            x = fn(events, f.sensor, **self.options) if fn else self.representation(events, f.sensor)
        if self.transform is not None:
            x = self.transform(x)
        if isinstance(x, np.ndarray):
            x = torch.from_numpy(x)
        if self.label is None:
            return x
        if self.by == "time":
            start = int(f.starts[k])
            stop = start + self.window
        else:
            start = int(events["t"][0]) if len(events) else int(f.starts[k])
            stop = int(events["t"][-1]) + 1 if len(events) else start
        return x, self.label(f.path, start, stop)


def collate_events(batch, *, pad: bool = False, pad_value: int = 0):
    """Batches items of different lengths along their first dimension (the (N, 4) event
    tensors of WindowDataset without a representation, or any tensors of one trailing shape).

    Concatenation (the default): ``(events, offsets)``, all items one after the other and the
    int64 offsets (B + 1) where each begins (item b is ``events[offsets[b]:offsets[b + 1]]``).
    With pad=True: ``(padded, lengths)``, a (B, max N, ...) tensor filled with pad_value past
    each item's length. Items that are ``(tensor, label)`` pairs add the labels, collated by
    torch's default_collate, as a third element."""
    torch = _import_torch()
    if not len(batch):
        raise ValueError("batch must hold at least one item")
    labels = None
    if isinstance(batch[0], (tuple, list)):
        tensors = [b[0] for b in batch]
        from torch.utils.data import default_collate

        labels = default_collate([b[1] for b in batch])
    else:
        tensors = list(batch)
    tensors = [torch.as_tensor(t) for t in tensors]
    lengths = torch.tensor([len(t) for t in tensors], dtype=torch.int64)
    if pad:
        longest = int(lengths.max()) if len(tensors) else 0
        out = tensors[0].new_full((len(tensors), longest, *tensors[0].shape[1:]), pad_value)
        for b, t in enumerate(tensors):
            out[b, :len(t)] = t
        head = (out, lengths)
    else:
        offsets = torch.zeros(len(tensors) + 1, dtype=torch.int64)
        torch.cumsum(lengths, 0, out=offsets[1:])
        head = (torch.cat(tensors), offsets)
    return head if labels is None else (*head, labels)


class TimeRangeLabels:
    """Labels from time ranges of recordings, as a `WindowDataset` label callable:
    ``TimeRangeLabels({path: [(label, start, stop), ...]}, default=-1)`` gives a window the
    label of the range it overlaps most (the first of equal overlaps), or `default`.

    ``TimeRangeLabels.from_csv({recording: labels_csv})`` reads files of rows
    ``label,start_us,stop_us`` after a header (DVS Gesture's ``*_labels.csv``)."""

    def __init__(self, ranges, default=-1):
        self.default = default
        self.ranges = {self._key(p): sorted((int(a), int(b), lab) for lab, a, b in rows) for p, rows in ranges.items()}

    @staticmethod
    def _key(path) -> str:
        return os.path.realpath(os.fspath(path))

    @classmethod
    def from_csv(cls, files, default=-1):
        ranges = {}
        for recording, labels in files.items():
            with open(labels, newline="") as f:
                rows = [r for r in csv.reader(f) if r and any(c.strip() for c in r)]
            body = rows[1:] if rows and not rows[0][1].strip().lstrip("-").isdigit() else rows
            try:
                ranges[recording] = [(int(r[0]), int(r[1]), int(r[2])) for r in body]
            except (IndexError, ValueError):
                raise ValueError(f"{labels}: rows must be label,start_us,stop_us") from None
        return cls(ranges, default)

    def __call__(self, path, start, stop):
        best, label = 0, self.default
        for a, b, lab in self.ranges.get(self._key(path), ()):
            overlap = min(b, stop) - max(a, start)
            if overlap > best:
                best, label = overlap, lab
        return label
