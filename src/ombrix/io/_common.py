"""Pieces shared by the readers and writers written in Python (HDF5, NumPy, record files): the
record types, conversion of other record layouts with range checks, the chunk and window
generators of the reader interface, and the output file that appears only when complete."""

from __future__ import annotations

import os
import stat
import tempfile
import threading
from typing import Iterator, Optional, Tuple

import numpy as np

from ombrix.io.streaming import EVENT_DTYPE

# The trigger record of the RAW module (t <u8, id u1, p u1, packed); the same layout is made
# here so that formats without the RAW module still give empty trigger arrays of that type.
try:
    from ombrix.io.raw import TRIGGER_DTYPE
except ImportError:  # a build without the RAW module
    TRIGGER_DTYPE = np.dtype([("t", "<u8"), ("id", "u1"), ("p", "u1")])

DEFAULT_CHUNK = 1_000_000

# Field names accepted for each member of the event record, in order of preference.
FIELD_NAMES = {
    "t": ("t", "ts", "timestamp"),
    "x": ("x",),
    "y": ("y",),
    "p": ("p", "on", "polarity"),
}
_LIMITS = {"t": (0, 2**64 - 1), "x": (0, 2**16 - 1), "y": (0, 2**16 - 1)}


def check_count(n_events, what: str = "n_events") -> int:
    if isinstance(n_events, bool) or not isinstance(n_events, (int, np.integer)):
        raise TypeError(f"{what} must be an integer, got {type(n_events).__name__}")
    if n_events < 1:
        raise ValueError(f"{what} must be >= 1, got {n_events}")
    return int(n_events)


def field_map(dtype: np.dtype) -> Optional[dict]:
    """{member of the event record: field of `dtype`}, or None when `dtype` is not a record
    whose fields name t, x, y and p (or on/polarity, ts/timestamp)."""
    names = dtype.names or ()
    out = {}
    for member, choices in FIELD_NAMES.items():
        found = [n for n in choices if n in names]
        if not found:
            return None
        out[member] = found[0]
    for member, name in out.items():
        kind = dtype.fields[name][0]
        if kind.subdtype is not None or kind.kind not in "biu":
            return None
    return out


def describe_mismatch(dtype: np.dtype) -> str:
    """Why `dtype` does not map onto the event record (for error messages)."""
    names = dtype.names or ()
    if not names:
        return f"the dtype {dtype} is not a record type with fields t, x, y and p"
    missing = [m for m, choices in FIELD_NAMES.items() if not any(n in names for n in choices)]
    if missing:
        return (f"the dtype {dtype} has no field for {', '.join(missing)} "
                f"(fields t, x, y and p or on are needed)")
    for member, choices in FIELD_NAMES.items():
        name = next(n for n in choices if n in names)
        kind = dtype.fields[name][0]
        if kind.subdtype is not None or kind.kind not in "biu":
            return (f"the field {name!r} of the dtype {dtype} is {kind}; the event fields must "
                    f"be integers (times in microseconds) or, for the polarity, booleans")
    return f"the dtype {dtype} does not map onto the event record"


def to_events(arr: np.ndarray, fields: Optional[dict] = None, where: str = "",
              offset: int = 0) -> np.ndarray:
    """`arr` (a 1-D record array whose fields map onto the event record) as EVENT_DTYPE, with
    range checks: t, x and y must fit their fields, the polarity must be 0/1, -1/+1 or
    boolean (-1 gives 0). Raises ValueError naming the first value out of range."""
    if arr.dtype == EVENT_DTYPE:
        return arr
    if fields is None:
        fields = field_map(arr.dtype)
        if fields is None:
            raise ValueError(f"{where}{describe_mismatch(arr.dtype)}")
    out = np.empty(len(arr), EVENT_DTYPE)
    for member in ("t", "x", "y"):
        col = arr[fields[member]]
        lo, hi = _LIMITS[member]
        if col.dtype.kind == "b":
            col = col.astype(np.uint8)
        info = np.iinfo(col.dtype)
        if len(col) and ((info.min < lo and col.min() < lo) or (info.max > hi and col.max() > hi)):
            bad = int(np.flatnonzero((col < lo) | (col > hi))[0])
            raise ValueError(f"{where}{fields[member]!r} of event {offset + bad} is {col[bad]}, "
                             f"outside {lo}..{hi}")
        out[member] = col
    p = arr[fields["p"]]
    if p.dtype.kind == "b":
        out["p"] = p
    else:
        if len(p) and (p.min() < -1 or p.max() > 1):
            bad = int(np.flatnonzero((p < -1) | (p > 1))[0])
            raise ValueError(f"{where}the polarity {fields['p']!r} of event {offset + bad} is {p[bad]}; "
                             f"polarities are 0/1 or -1/+1")
        out["p"] = p > 0
    return out


def as_events(events, what: str = "events") -> np.ndarray:
    """A batch given to a writer as a contiguous EVENT_DTYPE array (checked whole first)."""
    arr = np.asarray(events)
    if arr.ndim != 1:
        raise ValueError(f"{what} must be a one-dimensional array, got shape {arr.shape}")
    return np.ascontiguousarray(to_events(arr, where=f"{what}: "))


def as_triggers(triggers) -> Optional[np.ndarray]:
    if triggers is None:
        return None
    arr = np.asarray(triggers)
    if arr.ndim != 1 or not {"t", "id", "p"} <= set(arr.dtype.names or ()):
        raise ValueError(f"triggers must be a one-dimensional array with fields t, id and p, "
                         f"got {arr.dtype} of shape {arr.shape}")
    if arr.dtype == TRIGGER_DTYPE:
        return np.ascontiguousarray(arr)
    out = np.empty(len(arr), TRIGGER_DTYPE)
    for name, (lo, hi) in (("t", (0, 2**64 - 1)), ("id", (0, 255)), ("p", (0, 1))):
        col = arr[name]
        if len(col) and col.dtype.kind in "iu" and (col.min() < lo or col.max() > hi):
            raise ValueError(f"triggers: {name!r} must be within {lo}..{hi}")
        out[name] = col
    return out


def refuse_triggers(triggers, fmt: str) -> None:
    """A writer of a format that holds no triggers refuses a batch that has some, whole."""
    trig = as_triggers(triggers)
    if trig is not None and len(trig):
        raise ValueError(f"{fmt} files hold no triggers; {len(trig)} given "
                         f"(write them to a RAW, HDF5 or AEDAT file, or leave them out)")


def check_sensor_size(sensor_size) -> Optional[Tuple[int, int]]:
    if sensor_size is None:
        return None
    try:
        w, h = (int(v) for v in sensor_size)
    except (TypeError, ValueError):
        raise TypeError(f"sensor_size must be a (width, height) pair, got {sensor_size!r}") from None
    if not (1 <= w <= 65536 and 1 <= h <= 65536):
        raise ValueError(f"sensor_size must be within 1..65536 each, got {sensor_size!r}")
    return (w, h)


class ChunkReader:
    """Base of the Python readers: subclasses give `_fill(out)` (puts the next events into the
    EVENT_DTYPE array `out`, as many as fit and are left, and returns how many) and `_left()`
    (the events not yet handed out); chunks, windows and read_all continue where the previous
    one stopped, as the native readers do."""

    format = ""

    def __init__(self, path, sensor_size=None):
        self._path = os.fspath(path)
        self._closed = False
        self._sensor_size = check_sensor_size(sensor_size)
        self._header: dict = {}
        self._counts: dict = {}
        self._busy = threading.Lock()

    # -- what subclasses give
    def _fill(self, out: np.ndarray) -> int:
        raise NotImplementedError

    def _left(self) -> int:
        raise NotImplementedError

    def _release(self) -> None:
        pass

    def _take(self, n: int) -> np.ndarray:
        out = np.empty(min(n, self._left()), EVENT_DTYPE)
        got = self._guarded_fill(out) if len(out) else 0
        return out if got == len(out) else out[:got]

    def _guarded_fill(self, out: np.ndarray) -> int:
        """_fill for one thread at a time: a second thread gets a RuntimeError, as with the
        native readers, instead of events from a shared position."""
        if not self._busy.acquire(blocking=False):
            raise RuntimeError(f"{type(self).__name__} is in use by another thread")
        try:
            self._check_open()
            return self._fill(out)
        finally:
            self._busy.release()

    # -- the interface
    def _check_open(self):
        if self._closed:
            raise ValueError(f"I/O operation on a closed {type(self).__name__}")

    @property
    def sensor_size(self) -> Optional[Tuple[int, int]]:
        return self._sensor_size

    @property
    def header(self) -> dict:
        return dict(self._header)

    @property
    def counts(self) -> dict:
        return dict(self._counts)

    @property
    def triggers(self) -> np.ndarray:
        return np.zeros(0, TRIGGER_DTYPE)

    @property
    def closed(self) -> bool:
        return self._closed

    def chunks(self, n_events: int = DEFAULT_CHUNK) -> Iterator[np.ndarray]:
        n = check_count(n_events)
        self._check_open()
        while True:
            self._check_open()
            chunk = self._take(n)
            if not len(chunk):
                return
            yield chunk

    def __iter__(self) -> Iterator[np.ndarray]:
        return self.chunks()

    def read_all(self) -> np.ndarray:
        self._check_open()
        out = np.empty(self._left(), EVENT_DTYPE)
        done = 0
        while done < len(out):
            got = self._guarded_fill(out[done:done + (1 << 20)])
            if not got:
                break
            done += got
        return out if done == len(out) else out[:done]

    def windows(self, delta_t: int) -> Iterator[np.ndarray]:
        """One array per window [k*dt, (k+1)*dt) of absolute time, from the window of the first
        event to the window of the last, empty windows included; an event earlier than the
        window being filled goes into it."""
        dt = check_count(delta_t, "delta_t")
        self._check_open()
        return window_split(self.chunks(1 << 16), dt)

    def close(self) -> None:
        if self._closed:
            return
        if not self._busy.acquire(blocking=False):
            raise RuntimeError(f"{type(self).__name__} is in use by another thread")
        try:
            if not self._closed:
                self._closed = True
                self._release()
        finally:
            self._busy.release()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def window_split(chunks: Iterator[np.ndarray], dt: int) -> Iterator[np.ndarray]:
    """The windows of a stream of chunks (see ChunkReader.windows)."""
    current = None  # index of the window being filled
    parts: list = []
    empty = np.zeros(0, EVENT_DTYPE)
    for chunk in chunks:
        w = (chunk["t"] // np.uint64(dt)).astype(np.uint64)
        if current is not None:
            w = np.maximum(w, np.uint64(current))
        w = np.maximum.accumulate(w)
        starts = np.flatnonzero(w[1:] != w[:-1]) + 1
        bounds = np.r_[0, starts, len(w)]
        for i in range(len(bounds) - 1):
            k = int(w[bounds[i]])
            piece = chunk[bounds[i]:bounds[i + 1]]
            if current is None:
                current = k
            if k != current:
                yield np.concatenate(parts) if len(parts) != 1 else parts[0]
                for _ in range(k - current - 1):
                    yield empty.copy()
                parts, current = [], k
            parts.append(piece)
    if parts:
        yield np.concatenate(parts) if len(parts) != 1 else parts[0]


def _target(path: str) -> str:
    """The file a write to `path` replaces: a symlink is followed (the link stays)."""
    return os.path.realpath(path) if os.path.islink(path) else path


class TempOutput:
    """A file written beside its target under a temporary name and renamed onto it when
    complete, flushed to storage first; an existing target keeps its permission bits, a
    symlinked target has the file it names replaced. abort() removes the temporary file."""

    def __init__(self, path, *, open_file: bool = True):
        self.shown = os.fspath(path)
        self.path = _target(self.shown)
        folder = os.path.dirname(os.path.abspath(self.path))
        if os.path.isdir(self.path):
            raise IsADirectoryError(21, "Is a directory", self.shown)
        try:
            fd, self.temp = tempfile.mkstemp(prefix="." + os.path.basename(self.path) + ".",
                                             suffix=".part", dir=folder)
        except OSError as exc:
            raise OSError(exc.errno, exc.strerror, self.shown) from None
        try:
            mode = stat.S_IMODE(os.stat(self.path).st_mode)
        except OSError:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.fchmod(fd, mode)
        self.pid = os.getpid()
        if open_file:
            self.file = os.fdopen(fd, "wb")
        else:
            os.close(fd)
            self.file = None
        self.done = False

    def write(self, data) -> None:
        try:
            self.file.write(data)
        except OSError as exc:  # a full disk or a file-size limit: named by the output
            raise OSError(exc.errno, exc.strerror, self.shown) from None

    def commit(self) -> None:
        if self.done:
            return
        self.done = True
        try:
            if self.file is not None:
                self.file.flush()
                os.fsync(self.file.fileno())
                self.file.close()
            else:
                fd = os.open(self.temp, os.O_RDONLY)
                try:
                    os.fsync(fd)
                finally:
                    os.close(fd)
            os.replace(self.temp, self.path)
            folder = os.open(os.path.dirname(os.path.abspath(self.path)), os.O_RDONLY)
            try:
                os.fsync(folder)
            finally:
                os.close(folder)
        except OSError as exc:
            self._remove()
            raise OSError(exc.errno, exc.strerror, self.shown) from None
        except BaseException:
            self._remove()
            raise

    def abort(self) -> None:
        if self.done:
            return
        self.done = True
        self._remove()

    def _remove(self) -> None:
        if self.file is not None:
            try:
                self.file.close()
            except OSError:
                pass
        if os.getpid() != self.pid:  # a copy made by fork() leaves the parent's file alone
            return
        try:
            os.unlink(self.temp)
        except FileNotFoundError:
            pass


class FileWriter:
    """Base of the Python writers: the context manager commits on a normal exit and drops the
    file when the block ends by an exception."""

    format = ""

    def __init__(self):
        self._closed = False

    @property
    def closed(self) -> bool:
        return self._closed

    def _check_open(self):
        if self._closed:
            raise ValueError(f"write to a closed {type(self).__name__}")

    def close(self) -> None:
        if not self._closed:
            self._closed = True
            self._commit()

    def abort(self) -> None:
        if not self._closed:
            self._closed = True
            self._abort()

    def _commit(self) -> None:
        raise NotImplementedError

    def _abort(self) -> None:
        raise NotImplementedError

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if kind is None:
            self.close()
        else:
            self.abort()
        return False

    def __del__(self):
        # A writer dropped without close() leaves nothing at its path.
        try:
            self.abort()
        except Exception:
            pass
