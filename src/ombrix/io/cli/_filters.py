"""The event filters of `convert`, `render` and `info`: an index range, hot pixels, a crop, a
polarity, flips, rotations and decimation, run natively on each chunk (ombrix.io._filters), so
memory stays that of a chunk whatever the file's length.

They run in this order: the index range (--events, by the events' places in the file), the time
range (--start, --duration), hot pixels (in the file's coordinates), the crop (whose corner
becomes the origin), the polarity, the flips, the rotation and the decimation (one event in N
of those that passed). Hot pixels take a first pass over the file that counts each pixel's
events.
"""

from __future__ import annotations

import argparse
from dataclasses import dataclass, field
from typing import List, Optional, Tuple

import numpy as np

from ._sources import DEFAULT_CHUNK, OptionError

#: The rate above which --hot-pixels without a value takes a pixel for hot, in events a second
#: over the whole recording: far above what a pixel of a moving scene keeps up on average.
DEFAULT_HOT_RATE = 1000.0
#: Hot pixels listed by `info` (the most active first).
LISTED_HOT_PIXELS = 10
#: The most pixels whose events --hot-pixels counts (a count of 8 bytes each).
MAX_COUNTED_PIXELS = 1 << 26
MAX_COORD = 65_536
_NO_END = (1 << 64) - 1

# The state array's slots (see ombrix.io._filters.filter_into).
INDEX, EVENTS_LO, EVENTS_HI, T_LO, T_HI, FLAGS, X0, Y0, X1, Y1, POLARITY, MASK_W, MASK_H, \
    WIDTH, HEIGHT, ROTATE, DECIMATE, PHASE = range(18)
FLAG_T_HI, FLAG_CROP, FLAG_FLIP_X, FLAG_FLIP_Y = 1, 2, 4, 8


#: A filter value that does not fit the file (a crop outside its sensor).
FilterUsage = OptionError


def coordinate(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a pixel coordinate, got {text!r}") from None
    if not 0 <= value <= MAX_COORD:
        raise argparse.ArgumentTypeError(f"expected a coordinate from 0 to {MAX_COORD}, got {text!r}")
    return value


def index_range(text: str) -> Tuple[int, Optional[int]]:
    """N:M, N: or :M, event indices from 0 (M excluded)."""
    lo, sep, hi = text.partition(":")
    try:
        if not sep:
            raise ValueError
        a = int(lo) if lo.strip() else 0
        b = int(hi) if hi.strip() else None
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected N:M (events N to M - 1, counted from 0; N: or :M for no bound), got {text!r}"
        ) from None
    if a < 0 or (b is not None and b < 0):
        raise argparse.ArgumentTypeError(f"event indices count from 0, got {text!r}")
    if b is not None and b <= a:
        raise argparse.ArgumentTypeError(f"expected N < M, got {text!r}")
    return a, b


def count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a number >= 1, got {text!r}")
    return value


def rate(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected events a second, got {text!r}") from None
    if not (value > 0 and np.isfinite(value)):
        raise argparse.ArgumentTypeError(f"expected a rate more than 0, got {text!r}")
    return value


def add_filter_options(parser) -> None:
    group = parser.add_argument_group(
        "filters", "applied in this order to the events read (memory stays that of a chunk)")
    group.add_argument("--events", type=index_range, metavar="N:M",
                       help="keep the events N to M - 1 of the file, counted from 0 (N: or :M)")
    group.add_argument("--hot-pixels", nargs="?", type=rate, const=DEFAULT_HOT_RATE,
                       metavar="RATE", help="drop the pixels whose mean rate over the recording "
                       f"is above RATE events a second (default {DEFAULT_HOT_RATE:g}); info lists "
                       "them")
    group.add_argument("--crop", nargs=4, type=coordinate, metavar=("X0", "Y0", "X1", "Y1"),
                       help="keep X0 <= x < X1 and Y0 <= y < Y1, moved so that (X0, Y0) is the "
                       "origin; the sensor becomes (X1 - X0) x (Y1 - Y0)")
    group.add_argument("--polarity", choices=["on", "off"], help="keep one polarity")
    group.add_argument("--flip", choices=["x", "y"], action="append",
                       help="mirror x (left-right) or y (up-down); may be given twice")
    group.add_argument("--rotate", type=int, choices=[90, 180, 270], metavar="90|180|270",
                       help="turn the picture clockwise by these degrees")
    group.add_argument("--decimate", type=count, metavar="N",
                       help="keep one event in N (the first, the N + 1th, ...)")


@dataclass
class Filters:
    events: Optional[Tuple[int, Optional[int]]] = None
    hot_rate: Optional[float] = None
    crop: Optional[Tuple[int, int, int, int]] = None
    polarity: Optional[int] = None
    flip: Tuple[str, ...] = ()
    rotate: int = 0
    decimate: int = 1
    #: Set by prepare(): the size the filters turn within, the hot-pixel mask (in the file's
    #: coordinates) and the hot pixels found, as (x, y, events, rate), the most active first.
    geometry: Optional[Tuple[int, int]] = None
    mask: Optional[np.ndarray] = None
    hot: List[Tuple[int, int, int, float]] = field(default_factory=list)

    @property
    def spatial(self) -> bool:
        return bool(self.crop or self.flip or self.rotate)

    def check(self) -> None:
        if self.crop is not None:
            x0, y0, x1, y1 = self.crop
            if not (x0 < x1 and y0 < y1):
                raise FilterUsage("--crop", f"expected X0 < X1 and Y0 < Y1, got {x0} {y0} {x1} {y1}")

    def prepare(self, path: str, sensor_size: Optional[Tuple[int, int]],
                chunk_size: int = DEFAULT_CHUNK) -> None:
        """Checks the filters against the file's sensor size (or the one given) and makes the
        hot-pixel mask (a pass over the file)."""
        self.check()
        size = tuple(int(v) for v in sensor_size) if sensor_size else None
        if self.crop is not None:
            x0, y0, x1, y1 = self.crop
            if size is not None and (x1 > size[0] or y1 > size[1]):
                raise FilterUsage("--crop", f"{x0} {y0} {x1} {y1} reaches outside the "
                                  f"{size[0]}x{size[1]} sensor (X1 <= {size[0]}, Y1 <= {size[1]})")
            self.geometry = (x1 - x0, y1 - y0)
        elif size is not None:
            self.geometry = size
        elif self.flip or self.rotate:
            option = "--flip" if self.flip else "--rotate"
            raise FilterUsage(option, f"{path} gives no sensor size to turn within; give "
                              "--sensor-size or --crop")
        if self.hot_rate is not None:
            self.mask, self.hot = hot_pixels(path, self.hot_rate, size, chunk_size)

    def sensor_size(self, size: Optional[Tuple[int, int]]) -> Optional[Tuple[int, int]]:
        """The sensor size after the filters, from the one before them."""
        if self.crop is not None or (self.spatial and self.geometry is not None):
            w, h = self.geometry
        elif size is None:
            return None
        else:
            w, h = size
        return (h, w) if self.rotate in (90, 270) else (w, h)

    def run(self) -> "FilterRun":
        return FilterRun(self)


def filters_of(args) -> Optional[Filters]:
    """The filters the arguments of a command ask for, or None for none."""
    f = Filters(events=getattr(args, "events", None), hot_rate=getattr(args, "hot_pixels", None),
                crop=tuple(args.crop) if getattr(args, "crop", None) else None,
                polarity=None if getattr(args, "polarity", None) is None else
                int(args.polarity == "on"),
                flip=tuple(dict.fromkeys(getattr(args, "flip", None) or ())),
                rotate=getattr(args, "rotate", None) or 0, decimate=getattr(args, "decimate", None) or 1)
    if (f.events is None and f.hot_rate is None and f.crop is None and f.polarity is None
            and not f.flip and not f.rotate and f.decimate == 1):
        return None
    f.check()
    return f


class FilterRun:
    """The filters over the chunks of one reading of a file, in order."""

    def __init__(self, filters: Filters):
        from ombrix.io._filters import filter_into

        self._filter_into = filter_into
        f = filters
        s = np.zeros(18, np.uint64)
        lo, hi = f.events if f.events is not None else (0, None)
        s[EVENTS_LO] = lo
        s[EVENTS_HI] = _NO_END if hi is None else hi
        flags = 0
        if f.crop is not None:
            flags |= FLAG_CROP
            s[X0], s[Y0], s[X1], s[Y1] = f.crop
        if "x" in f.flip:
            flags |= FLAG_FLIP_X
        if "y" in f.flip:
            flags |= FLAG_FLIP_Y
        s[FLAGS] = flags
        s[POLARITY] = 2 if f.polarity is None else f.polarity
        if f.mask is not None:
            s[MASK_H], s[MASK_W] = f.mask.shape
            self._mask = np.ascontiguousarray(f.mask, np.uint8).reshape(-1)
        else:
            self._mask = np.zeros(0, np.uint8)
        geometry = f.geometry
        if geometry is None and f.crop is not None:
            geometry = (f.crop[2] - f.crop[0], f.crop[3] - f.crop[1])
        if geometry is not None:
            s[WIDTH], s[HEIGHT] = geometry
        s[ROTATE] = f.rotate
        s[DECIMATE] = f.decimate
        self.state = s
        self._events_hi = hi

    def times(self, lo: Optional[int], hi: Optional[int]) -> None:
        """The time range kept from now on: lo <= t < hi (None: no bound)."""
        s = self.state
        s[T_LO] = lo or 0
        if hi is not None and hi < 2**64:
            s[T_HI] = hi
            s[FLAGS] |= np.uint64(FLAG_T_HI)
        else:
            s[FLAGS] &= ~np.uint64(FLAG_T_HI)

    @property
    def done(self) -> bool:
        """True once the index range is behind: no later event passes."""
        return self._events_hi is not None and int(self.state[INDEX]) >= self._events_hi

    def __call__(self, chunk: np.ndarray) -> np.ndarray:
        """The chunk's events that pass, in their order (written over the chunk where it can
        be: the caller reads what it needs of the chunk first)."""
        from ombrix.io.streaming import EVENT_DTYPE

        if type(chunk) is not np.ndarray or chunk.dtype != EVENT_DTYPE or not chunk.flags.c_contiguous:
            chunk = np.array(chunk, EVENT_DTYPE)
        out = chunk if chunk.flags.writeable else np.empty_like(chunk)
        n = self._filter_into(out, chunk, self.state, self._mask)
        return out[:n]


def hot_pixels(path: str, threshold: float, size: Optional[Tuple[int, int]],
               chunk_size: int = DEFAULT_CHUNK):
    """The mask (height x width, 1 for a hot pixel) of the pixels whose mean rate over the
    recording (its events over its span) is above `threshold` events a second, and the hot
    pixels as (x, y, events, rate), the most active first. A pass over the file, with a count
    for each pixel of the sensor (or of the events' extent)."""
    from ._sources import open_events

    w, h = size if size is not None else (1, 1)

    def check(w: int, h: int) -> None:
        if w * h > MAX_COUNTED_PIXELS:
            raise OptionError("--hot-pixels", f"{path}: its {w}x{h} pixels (the sensor's, or "
                              f"the events' extent) are more than the {MAX_COUNTED_PIXELS:,} it "
                              f"counts")

    check(w, h)
    counts = np.zeros(w * h, np.int64)
    t_min = t_max = None
    with open_events(path) as source:
        for chunk in source.chunks(chunk_size):
            if not len(chunk):
                continue
            x = chunk["x"].astype(np.int64)
            y = chunk["y"].astype(np.int64)
            mx, my = int(x.max()) + 1, int(y.max()) + 1
            if size is None and (mx > w or my > h):  # the extent grows: so do the counts
                nw, nh = max(w, mx), max(h, my)
                check(nw, nh)
                grown = np.zeros((nh, nw), np.int64)
                grown[:h, :w] = counts.reshape(h, w)
                w, h, counts = nw, nh, grown.reshape(-1)
            inside = (x < w) & (y < h)
            if not inside.all():
                x, y = x[inside], y[inside]
            counts += np.bincount(y * w + x, minlength=w * h)
            lo, hi = int(chunk["t"].min()), int(chunk["t"].max())
            t_min = lo if t_min is None else min(t_min, lo)
            t_max = hi if t_max is None else max(t_max, hi)
    # Over a second at least: a burst in a short recording is not a pixel that stays on.
    span = max((t_max - t_min) / 1e6 if t_min is not None else 0.0, 1.0)
    hot = counts / span > threshold
    mask = hot.reshape(h, w).astype(np.uint8)
    where = np.flatnonzero(hot)
    where = where[np.argsort(-counts[where], kind="stable")]
    listed = [(int(i % w), int(i // w), int(counts[i]), float(counts[i] / span)) for i in where]
    return mask, listed
