"""File summaries: what `ombrix info` shows, computed in one streaming pass, and the command."""

from __future__ import annotations

import json
import textwrap
from typing import Callable, Optional

import numpy as np

from ._sources import DEFAULT_CHUNK, open_events, read_options

#: Width of the windows over which the peak rate is taken, in microseconds.
RATE_WINDOW_US = 10_000


class RateCounter:
    """Counts events per absolute window [k·w, (k+1)·w) and keeps the largest count.

    Windows behind a time-ordered stream are settled as soon as time has moved past them, so
    such a stream needs memory for one open window only; once an event goes back in time, a
    count is kept for every window seen, so the result stays exact for any order.
    """

    def __init__(self, window_us: int = RATE_WINDOW_US):
        self.window = np.uint64(window_us)
        self.keys = np.zeros(0, np.uint64)
        self.counts = np.zeros(0, np.int64)
        self.peak = 0
        self.ordered = True
        self.last_t = None

    def add(self, t: np.ndarray) -> None:
        if len(t) == 0:
            return
        bins = t // self.window
        # Order is of the times themselves: [5, 3] within one window is out of order too.
        if self.ordered and (np.any(t[1:] < t[:-1])
                             or (self.last_t is not None and t[0] < self.last_t)):
            self.ordered = False
        self.last_t = t[-1]
        if self.ordered:
            starts = np.flatnonzero(np.diff(bins)) + 1
            keys = bins[np.r_[0, starts]]
            counts = np.diff(np.r_[0, starts, len(bins)])
        else:
            keys, counts = np.unique(bins, return_counts=True)
        if self.ordered and len(self.keys) and keys[0] < self.keys[-1]:
            self.ordered = False
        if self.ordered:
            done = self.keys < keys[0]
            if done.any():
                self.peak = max(self.peak, int(self.counts[done].max()))
            self.keys, self.counts = self.keys[~done], self.counts[~done]
        all_keys = np.concatenate([self.keys, keys])
        all_counts = np.concatenate([self.counts, counts.astype(np.int64)])
        self.keys, inverse = np.unique(all_keys, return_inverse=True)
        self.counts = np.bincount(inverse, weights=all_counts).astype(np.int64)

    def result(self) -> int:
        return max(self.peak, int(self.counts.max()) if len(self.counts) else 0)


def summarize(path: str, *, chunk_size: int = DEFAULT_CHUNK,
              progress: Optional[Callable[[int], None]] = None,
              input_format: Optional[str] = None, evt21_halves: Optional[bool] = None,
              filters=None) -> dict:
    """A summary of one recording: format, sensor size, event count, time range, rates,
    triggers and the reader's counters of skipped words.

    Times are microseconds as in the file; rates are events per second, the peak one taken
    over windows of 10 ms of absolute time (and never below the mean rate, which a recording
    shorter than a few windows can exceed). Works on every file the entrance reads, told by its
    content unless `input_format` names it, reading it chunk by chunk. With `filters`
    (cli._filters.Filters), the figures are those of the events that pass them, and
    "hot_pixels" lists the hot pixels found, as [x, y, events, rate], the most active first.
    """
    with open_events(path, **read_options(input_format, evt21_halves)) as source:
        run = None
        sensor = source.sensor_size
        if filters is not None:
            filters.prepare(path, sensor, chunk_size)
            sensor = filters.sensor_size(sensor)
            run = filters.run()
        n = 0
        first = last = None
        t_min = t_max = None
        x_max = y_max = -1
        rates = RateCounter()
        for chunk in source.chunks(chunk_size):
            if progress is not None:
                progress(len(chunk))
            if run is not None:
                chunk = run(chunk)
                if run.done and not len(chunk):
                    break
            if len(chunk) == 0:
                continue
            t = chunk["t"]
            if first is None:
                first = int(t[0])
            last = int(t[-1])
            lo, hi = int(t.min()), int(t.max())
            t_min = lo if t_min is None else min(t_min, lo)
            t_max = hi if t_max is None else max(t_max, hi)
            x_max = max(x_max, int(chunk["x"].max()))
            y_max = max(y_max, int(chunk["y"].max()))
            rates.add(t)
            n += len(chunk)
        duration = (t_max - t_min) if n else None
        peak = rates.result() if n else 0
        mean_rate = (n * 1e6 / duration) if duration else None
        # A recording a few windows long or less can be denser as a whole than any of its
        # absolute windows shows (its events straddle their edges): its peak rate is at least
        # its mean rate.
        peak_rate = max(peak * 1e6 / RATE_WINDOW_US, mean_rate or 0.0)
        # AEDAT 4.0 frames (one a packet, counted while the events were read) and IMU samples.
        reader = getattr(source._reader, "_inner", source._reader)
        extra = ({"frames": int(source.counts.get("frame_packets", 0)), "imu_samples": len(reader.imu())}
                 if hasattr(reader, "imu") else {})
        out = {
            "path": str(path),
            "format": source.format,
            "sensor_size": list(sensor) if sensor else None,
            "extent": [x_max + 1, y_max + 1] if n else None,
            "events": n,
            "first_t": first,
            "last_t": last,
            "t_min": t_min,
            "t_max": t_max,
            "ordered": rates.ordered,
            "duration_us": duration,
            "mean_rate": mean_rate,
            "peak_rate": peak_rate,
            "peak_events_per_10ms": peak,
            "triggers": source.n_triggers,
            "counts": {str(k): int(v) for k, v in source.counts.items()},
            "header": {str(k): str(v) for k, v in source.header.items()},
            "size_bytes": source.size,
            **extra,
        }
        if filters is not None and filters.hot_rate is not None:
            out["hot_pixels"] = [list(h) for h in filters.hot]
            out["hot_pixel_rate"] = filters.hot_rate
        return out


# --- the command


def fmt_rate(rate: Optional[float]) -> str:
    if rate is None:
        return "-"
    for scale, unit in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if rate >= scale:
            return f"{rate / scale:.3g} {unit}ev/s"
    return f"{rate:.3g} ev/s"


def fmt_us(value: Optional[int]) -> str:
    if value is None:
        return "-"
    return f"{value:,} us ({value / 1e6:.6f} s)"


def text_summary(s: dict) -> str:
    from ._args import FORMAT_NAMES

    lines = [s["path"]]
    size = s["sensor_size"]

    def row(name, value):
        lines.append(f"  {name:<13}{value}")

    row("format", f"{FORMAT_NAMES.get(s['format'], s['format'])} ({s['format']})")
    row("sensor size", f"{size[0]} x {size[1]}" if size else
        "not in the file" + (f" (events span {s['extent'][0]} x {s['extent'][1]})"
                             if s["extent"] else ""))
    row("events", f"{s['events']:,}")
    row("first t", fmt_us(s["first_t"]))
    row("last t", fmt_us(s["last_t"]))
    row("duration", fmt_us(s["duration_us"]))
    row("mean rate", fmt_rate(s["mean_rate"]))
    row("peak rate", f"{fmt_rate(s['peak_rate'])} ({s['peak_events_per_10ms']:,} events in 10 ms)")
    if not s["ordered"]:
        row("order", f"time goes back within the file (t from {s['t_min']:,} to {s['t_max']:,} us)")
    row("triggers", "-" if s["triggers"] is None else f"{s['triggers']:,}")
    if "hot_pixels" in s:
        hot = s["hot_pixels"]
        listed = ", ".join(f"{x},{y} ({r:,.0f} ev/s)" for x, y, _, r in hot[:10])
        more = f", and {len(hot) - 10:,} more" if len(hot) > 10 else ""
        text = (f"{len(hot):,} above {s['hot_pixel_rate']:g} ev/s, dropped" +
                (f": {listed}{more}" if hot else ""))
        for i, part in enumerate(textwrap.wrap(text, 64, break_on_hyphens=False)):
            row("hot pixels" if i == 0 else "", part)
    if s.get("header"):
        # What the format's reader knows of the file (its header keys, topics, chip class,
        # time unit...), shown for every format alike, a key a line.
        first = True
        for k, v in s["header"].items():
            for part in textwrap.wrap(f"{k}: {v}" if v else k, 64, break_on_hyphens=False):
                row("header" if first else "", part)
                first = False
    if s["counts"]:
        # The reader's counters: words skipped, events dropped, wraps and glitches of time.
        text = ", ".join(f"{k} {v:,}" for k, v in s["counts"].items())
        for i, part in enumerate(textwrap.wrap(text, 64, break_on_hyphens=False)):
            row("counters" if i == 0 else "", part)
    return "\n".join(lines)


def cmd_info(args) -> int:
    from ._errors import Terminated, report, warn_damaged, warn_dropped
    from ._filters import FilterUsage, filters_of

    status = 0
    results = []
    for path in args.files:
        try:
            summary = summarize(path, filters=filters_of(args))
        except (KeyboardInterrupt, Terminated, FilterUsage):
            raise
        except Exception as exc:
            report(exc, path)
            status = 1
            continue
        if args.json:
            results.append(summary)
        else:
            if results:
                print()
            results.append(summary)
            print(text_summary(summary), flush=True)
        warn_damaged(path, summary["counts"])
        warn_dropped(path, {k: v for k, v in summary["counts"].items() if "dropped" in k and v})
    if args.json:
        print(json.dumps(results, indent=2))
    return status
