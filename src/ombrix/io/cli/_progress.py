"""The `ombrix` command's progress bars: by events where a file's count is known before reading
it, else by the bytes its reader says it has consumed (`tell()` against the file's size)."""

from __future__ import annotations

import os
import stat
import sys
from typing import Optional


class Progress:
    """What a command tells as it reads: a tqdm bar on standard error when it is a terminal and
    --quiet is not given, by events where the file's count is known before reading it (NumPy,
    record files, HDF5) and by bytes otherwise (a percentage of the file, from the reader's
    tell() against the file's size: RAW, CSV, AEDAT, ...), each event counted once. Called with the events of a chunk and their source; it also keeps the
    last source, whose counters the command checks at the end."""

    def __init__(self, quiet: bool):
        self.show = not quiet and sys.stderr is not None and sys.stderr.isatty()
        self.bar = None
        self.source = None
        self.events = 0
        self.by_bytes = False

    def stage(self, desc: str, path: Optional[str] = None, total: Optional[int] = None) -> None:
        """A new bar: by events with the `total` given or the count of the file at `path` where
        it is known before reading, else by bytes of that file (a regular one)."""
        self.close()
        self.events = 0
        if not self.show:
            return
        try:
            from tqdm import tqdm
        except ImportError:  # a progress bar is only a courtesy: the work goes on without it
            self.show = False
            return
        size = None
        self.by_bytes = False
        if total is None and path is not None:
            total = events_in(path)
            if total is None and is_regular(path):
                # A file whose count is not known before decoding it (RAW, CSV, AEDAT, DAT...):
                # its bytes, as far as its reader's tell() says it has consumed them.
                size = file_size(path)
                self.by_bytes = bool(size)
        try:
            width, height = os.get_terminal_size(sys.stderr.fileno())
        except (OSError, ValueError):
            width = height = 0
        # A terminal that reports no size (a bare pseudo-terminal) would get no bar at all.
        sizing = {"dynamic_ncols": True} if width and height else {"ncols": 80, "nrows": 24}
        if self.by_bytes:
            self.bar = tqdm(total=size, desc=desc, unit="B", unit_scale=True, unit_divisor=1024,
                            file=sys.stderr, leave=False, **sizing)
        else:
            self.bar = tqdm(total=total, desc=desc, unit="ev", unit_scale=True,
                            file=sys.stderr, leave=False, **sizing)

    def __call__(self, n_events: int, source=None) -> None:
        self.events += n_events
        if source is not None:
            self.source = source
        bar = self.bar
        if bar is None:
            return
        if self.by_bytes:
            position = read_position(source)
            if position is not None:
                position = min(position, bar.total)
                if position > bar.n:
                    bar.update(position - bar.n)
            bar.set_postfix_str(f"{self.events:,} ev", refresh=False)
        else:
            bar.update(n_events)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None

    def counts(self) -> dict:
        """The last source's counters."""
        return dict(getattr(self.source, "counts", None) or {})

    def dropped(self) -> dict:
        """The reader's counters of dropped events that are not zero."""
        counts = getattr(self.source, "counts", None) or {}
        return {str(k): int(v) for k, v in counts.items() if "dropped" in str(k) and v}


def is_regular(path: str) -> bool:
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except (OSError, ValueError):
        return False


def file_size(path: str) -> Optional[int]:
    try:
        return os.path.getsize(path)
    except OSError:
        return None


def read_position(source) -> Optional[int]:
    """How far the reader of `source` is in its file, as its tell() says (None where it cannot
    tell)."""
    reader = getattr(source, "_reader", source)
    tell = getattr(reader, "tell", None)
    if not callable(tell):
        return None
    try:
        return int(tell())
    except (OSError, ValueError, TypeError):
        return None


def events_in(path: str) -> Optional[int]:
    """The event count of a file where it can be known without reading it."""
    from ._sources import known_count

    return known_count(path)
