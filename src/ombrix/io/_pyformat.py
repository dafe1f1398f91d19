"""Pieces shared by the readers and writers written in Python (HDF5, NumPy, record files): the
record types, conversion of other record layouts with range checks, the chunk and window
generators of the reader interface, their time access (seek and time ranges, by bisection
over the times), and the output file that appears only when complete."""

from __future__ import annotations

import errno
import functools
import operator
import os
import signal
import stat
import tempfile
import threading
from typing import Iterator, Optional, Tuple

import numpy as np

from ombrix.io.streaming import EVENT_DTYPE

from .index import _time, time_range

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
            _polarity_fault(p, fields["p"], where, offset)
        out["p"] = p > 0
    return out


def as_events(events, what: str = "events", check: bool = True) -> np.ndarray:
    """A batch given to a writer as a contiguous EVENT_DTYPE array (checked whole first).
    Another layout is converted with its checks; an EVENT_DTYPE batch is taken as it is, its
    polarities checked to be 0/1 unless `check` is false (a native writer checks them)."""
    arr = np.asarray(events)
    if arr.ndim != 1:
        raise ValueError(f"{what} must be a one-dimensional array, got shape {arr.shape}")
    if arr.dtype == EVENT_DTYPE:
        if check and len(arr) and arr["p"].max() > 1:
            _polarity_fault(arr["p"], "p", f"{what}: ")
        return np.ascontiguousarray(arr)
    return np.ascontiguousarray(to_events(arr, where=f"{what}: "))


def _polarity_fault(p: np.ndarray, name: str, where: str, offset: int = 0) -> None:
    """Raises the ValueError naming the first polarity of `p` that is not 0/1 or -1/+1."""
    bad = int(np.flatnonzero((p < -1) | (p > 1))[0]) if p.dtype.kind == "i" else int(np.flatnonzero(p > 1)[0])
    raise ValueError(f"{where}the polarity {name!r} of event {offset + bad} is {p[bad]}; "
                     f"polarities are 0/1 or -1/+1")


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
        if col.dtype.kind not in "biu":
            raise ValueError(f"triggers: the field {name!r} is {col.dtype}; trigger fields must "
                             f"be integers")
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


# The largest width or height any reader takes for sensor_size= (a writer's format may hold
# less: its row in the table of formats says how much).
MAX_SIDE = 65536


def check_sensor_size(sensor_size, limit: int = MAX_SIDE) -> Optional[Tuple[int, int]]:
    """`sensor_size=` of every reader and writer: None, or a (width, height) pair of integers
    (Python's or NumPy's, in a tuple, a list or an array) each from 1 to `limit`, returned as
    a tuple of two ints. TypeError for what is not such a pair, ValueError for a size out of
    range."""
    if sensor_size is None:
        return None
    if isinstance(sensor_size, (str, bytes)):
        items = None
    else:
        try:
            items = tuple(sensor_size)
        except TypeError:
            items = None
    if items is None or len(items) != 2:
        raise TypeError(f"sensor_size must be a (width, height) pair, got {sensor_size!r}")
    try:
        if any(isinstance(v, (bool, np.bool_)) for v in items):
            raise TypeError
        w, h = (operator.index(v) for v in items)
    except TypeError:
        raise TypeError(f"sensor_size must hold two integers, got {sensor_size!r}") from None
    if not (1 <= w <= limit and 1 <= h <= limit):
        raise ValueError(f"sensor_size must be (width, height) with each from 1 to {limit}, "
                         f"got {(w, h)!r}")
    return (w, h)


def explain_refusal(batch: np.ndarray, sensor_size: Optional[Tuple[int, int]], where: str = "events: ") -> None:
    """After a writer refused the EVENT_DTYPE `batch`: raises the message that the conversion
    of other layouts gives when the fault is a polarity that is not 0/1, or a coordinate
    outside the sensor; returns (and the writer's own message stands) for any other fault."""
    faults = []
    if len(batch):
        p = batch["p"]
        if p.max() > 1:
            try:
                _polarity_fault(p, "p", where)
            except ValueError as exc:
                faults.append((int(np.flatnonzero(p > 1)[0]), str(exc)))
        if sensor_size is not None:
            for m, bound in zip("xy", sensor_size):
                col = batch[m]
                bad = np.flatnonzero(col >= bound)
                if len(bad):
                    i = int(bad[0])
                    faults.append((i, f"{m} of event {i} is {col[i]}, outside the sensor's "
                                      f"0..{bound - 1}"))
    if faults:
        raise ValueError(min(faults)[1]) from None


def check_fsync(fsync) -> bool:
    """`fsync=` of every writer: a bool (whether close() flushes the file and its folder entry
    to stable storage before it returns)."""
    if not isinstance(fsync, (bool, np.bool_)):
        raise TypeError(f"fsync must be a bool, got {type(fsync).__name__}")
    return bool(fsync)


_NO_END = (1 << 64) - 1


def _seek_time(t) -> int:
    """seek()'s t: an int time in microseconds, >= 0 (the messages of RawReader.seek)."""
    if isinstance(t, bool) or not isinstance(t, (int, np.integer)):
        raise TypeError(f"t must be an int time in microseconds, got {type(t).__name__}")
    return _time(t, "t")


def first_at(time_of, t: int, lo: int, hi: int) -> int:
    """The first index i in [lo, hi) with time_of(i) >= t (hi when none), by bisection: one
    probe of time_of per halving. Right when the times from lo to hi do not go back."""
    while lo < hi:
        mid = (lo + hi) // 2
        if time_of(mid) < t:
            lo = mid + 1
        else:
            hi = mid
    return lo


class ChunkReader:
    """Base of the Python readers: subclasses give `_fill(out)` (puts the next events into the
    EVENT_DTYPE array `out`, as many as fit, and returns how many), `_count` (the events of the
    file) and `_pos` (the index of the next one), and `_time_at(i)` (the time of event i in
    file order, as a full read gives it); `_goto(i)` moves the position (subclasses that read
    in sequence extend it). chunks, windows and read_all continue where the previous one
    stopped, as the native readers do.

    seek(t) and the start/stop of chunks, windows and read_all find their events by bisection
    on the time column (a probe reads one event), which relies on times that do not go back,
    as these files' writers make them. From a seek on, events before its time are not given
    (should the file's times go back after it); a stop ends the reading at the first event at
    or after it, until the next seek.
    """

    format = ""

    def __init__(self, path, sensor_size=None):
        self._path = os.fspath(path)
        self._closed = False
        self._sensor_size = check_sensor_size(sensor_size)
        self._header: dict = {}
        self._counts: dict = {}
        # The time access: events with t < _floor are dropped, with t >= _stop too, and the
        # reading ends before event _end (None: no bound).
        self._floor: Optional[int] = None
        self._stop: Optional[int] = None
        self._end: Optional[int] = None
        # Reentrant, so the thread that holds it can still close the reader: a signal handler
        # that raises (Ctrl-C, the command line's SIGTERM) may run right after the guard is
        # taken and before the block that gives it back, and a plain lock would then refuse
        # the close on the way out as use by another thread.
        self._busy = threading.RLock()

    # -- what subclasses give
    _count = 0
    _pos = 0

    def _fill(self, out: np.ndarray) -> int:
        raise NotImplementedError

    def _time_at(self, i: int) -> int:
        raise NotImplementedError

    def _goto(self, i: int) -> None:
        self._pos = i

    # A format whose probes cost a block each (a compressed HDF5 chunk) gives the block's
    # length and `_times_of(lo, hi)` (the times of events lo..hi as a uint64 array): the last
    # block of a bisection is then read whole, once.
    _probe_block = 0

    def _times_of(self, lo: int, hi: int) -> np.ndarray:
        raise NotImplementedError

    def _release(self) -> None:
        pass

    def _left(self) -> int:
        end = self._count if self._end is None else min(self._end, self._count)
        return max(end - self._pos, 0)

    def _take(self, n: int) -> np.ndarray:
        out = np.empty(min(n, self._left()), EVENT_DTYPE)
        got = self._read_into(out)
        return out if got == len(out) else out[:got]

    def _read_into(self, out: np.ndarray) -> int:
        """Fills `out` with the next events that the time access keeps (steps of at most 2^20
        read at a time); returns how many, fewer only at the end. A read that fails or is
        interrupted (Ctrl-C, SIGTERM) goes back to where it began, so the next read gives its
        events again: nothing is lost."""
        begin = self._pos
        done = 0
        try:
            while done < len(out):
                room = min(len(out) - done, self._left(), 1 << 20)
                if room <= 0:
                    break
                part = out[done:done + room]
                got = self._guarded_fill(part)
                if not got:
                    break
                done += self._masked(part[:got])
        except BaseException:
            if not self._closed:  # (a file's offset may have moved on before its count)
                try:
                    self._goto(begin)
                except Exception:
                    pass  # the error already leaving this call is the one reported
            raise
        return done

    def _masked(self, part: np.ndarray) -> int:
        """Moves the events of `part` that the time access keeps to its front; how many."""
        if self._floor is None and self._stop is None:
            return len(part)
        t = part["t"]
        keep = np.ones(len(part), bool)
        if self._floor is not None:
            if self._floor > _NO_END:
                keep[:] = False
            else:
                keep &= t >= np.uint64(self._floor)
        if self._stop is not None and self._stop <= _NO_END:
            keep &= t < np.uint64(self._stop)
        if keep.all():
            return len(part)
        kept = part[keep]
        part[:len(kept)] = kept
        return len(kept)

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

    def _first_at(self, t: int, lo: int = 0, seen: Optional[dict] = None) -> int:
        """The index of the first event at or after t (the file's count when none). `seen`
        keeps the probes of the searches of one move ({index: time}, and the last block read
        whole under None), so that the search for a stop near its start reads little more."""
        if t <= 0:
            return lo
        hi = self._count
        seen = {} if seen is None else seen
        for i, ti in seen.items():  # the bracket the earlier probes give
            if i is None or i < lo:
                continue
            if ti < t:
                lo = max(lo, i + 1)
            else:
                hi = min(hi, i)
        lo = min(lo, hi)

        def time_at(i: int) -> int:
            if i not in seen:
                seen[i] = self._time_at(i)
            return seen[i]

        if not self._probe_block:
            return first_at(time_at, t, lo, hi)
        while hi - lo > self._probe_block:
            mid = (lo + hi) // 2
            if time_at(mid) < t:
                lo = mid + 1
            else:
                hi = mid
        if t > _NO_END or lo == hi:
            return hi
        block = seen.get(None)
        if block is None or not (block[0] <= lo and hi <= block[1]):
            block = seen[None] = (lo, hi, self._times_of(lo, hi))
        a, _, times = block
        return lo + int(np.searchsorted(times[lo - a:hi - a], np.uint64(t), "left"))

    def _move(self, floor: Optional[int], stop: Optional[int]) -> None:
        """To the first event at or after `floor` (the start for None), dropping the events
        before it from then on, and ending at the first event at or after `stop` (None: no
        end)."""
        if not self._busy.acquire(blocking=False):
            raise RuntimeError(f"{type(self).__name__} is in use by another thread")
        try:
            self._check_open()
            seen: dict = {}
            i = self._first_at(floor or 0, 0, seen)
            end = None if stop is None else self._first_at(stop, i, seen)
            self._goto(i)
            self._floor = floor or None
            self._stop = stop
            self._end = end
        finally:
            self._busy.release()

    def _range(self, start, stop) -> None:
        start, stop = time_range(start, stop)
        if start is not None or stop is not None:
            self._move(start, stop)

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

    def seek(self, t: int) -> None:
        """Move to time t (us): the next event read is the first at or after t, and events
        before t are not given until the next seek (which may go backwards); a stop is
        cleared. Found by bisection on the times, which relies on times that do not go back,
        as these files' writers make them."""
        self._move(_seek_time(t), None)

    def chunks(self, n_events: int = DEFAULT_CHUNK, *, start: Optional[int] = None,
               stop: Optional[int] = None) -> Iterator[np.ndarray]:
        """The events of the rest of the file in arrays of exactly n_events events; only the
        last may be shorter. With start or stop (us), the reader first moves to the time range
        [start, stop) (None: the file's start, its end) and gives the events of a full read
        with start <= t < stop, in file order, ending at stop until the next seek."""
        n = check_count(n_events)
        self._check_open()
        self._range(start, stop)
        return self._chunks(n)

    def _chunks(self, n: int) -> Iterator[np.ndarray]:
        while True:
            self._check_open()
            chunk = self._take(n)
            if not len(chunk):
                return
            yield chunk

    def __iter__(self) -> Iterator[np.ndarray]:
        return self.chunks()

    def read_all(self, *, start: Optional[int] = None, stop: Optional[int] = None) -> np.ndarray:
        """The events of the rest of the file as one array; start and stop as for chunks."""
        self._check_open()
        self._range(start, stop)
        out = np.empty(self._left(), EVENT_DTYPE)
        done = self._read_into(out)
        return out if done == len(out) else out[:done]

    def readinto(self, array) -> int:
        """Fills `array` (one-dimensional, contiguous, writeable, of EVENT_DTYPE) with the next
        events and returns how many it got, 0 at the end of the file; fewer than its length
        only at the end."""
        if not isinstance(array, np.ndarray):
            raise TypeError(f"readinto() argument must be a NumPy array of EVENT_DTYPE, not "
                            f"{type(array).__name__}")
        if array.dtype != EVENT_DTYPE:
            raise TypeError(f"readinto() argument must be an array of EVENT_DTYPE, got dtype "
                            f"{array.dtype!r}")
        if array.ndim != 1:
            raise ValueError(f"readinto() argument must be one-dimensional, got {array.ndim} "
                             f"dimensions")
        if not array.flags.c_contiguous:
            raise ValueError("readinto() argument must be contiguous")
        if not array.flags.writeable:
            raise ValueError("readinto() argument must be writeable")
        self._check_open()
        return self._read_into(array)

    def tell(self) -> int:
        """The bytes of the file consumed so far, header included: with `size`, the progress of
        a read."""
        self._check_open()
        return self._offset_of(self._pos)

    @property
    def size(self) -> Optional[int]:
        """The file's size in bytes, or None when the input is no regular file (a pipe)."""
        self._check_open()
        st = os.stat(self._path)
        return st.st_size if stat.S_ISREG(st.st_mode) else None

    def _offset_of(self, i: int) -> int:
        """Where event i starts in the file; a format whose records have no fixed place (a
        compressed HDF5 dataset) gives the same share of the file's size."""
        total = os.stat(self._path).st_size
        return total if not self._count else total * min(i, self._count) // self._count

    def windows(self, delta_t: int, *, start: Optional[int] = None,
                stop: Optional[int] = None) -> Iterator[np.ndarray]:
        """One array per window [k*dt, (k+1)*dt) of absolute time, from the window of the first
        event to the window of the last, empty windows included; an event earlier than the
        window being filled goes into it. start and stop as for chunks."""
        dt = check_count(delta_t, "delta_t")
        self._check_open()
        self._range(start, stop)
        return window_split(self._chunks(1 << 16), dt)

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


def _stream_target(path, shown: str) -> bool:
    """True when `path` is a character device or a FIFO, which are written straight into;
    False for a regular file or a name not taken. A folder, a block device and a socket are
    refused (OSError naming `shown`)."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False  # not there (or not to be seen): creating the file tells
    if stat.S_ISREG(mode):
        return False
    if stat.S_ISCHR(mode) or stat.S_ISFIFO(mode):
        return True
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, "Is a directory", shown)
    what = "a block device" if stat.S_ISBLK(mode) else "a socket" if stat.S_ISSOCK(mode) else \
        "not a regular file"
    raise OSError(errno.EINVAL, f"{what} is not written to; give a file, a character device or "
                                f"a FIFO", shown)


#: The signals that end a program the way Ctrl-C does.
HELD_SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP")
                     if hasattr(signal, name))


def _check_pending() -> None:
    """Nothing; a call of a Python function lets a signal that arrived during a native call
    run its handler first."""


class HeldSignals:
    """Within the block, SIGINT, SIGTERM and SIGHUP wait instead of raising (in the main
    thread, for the handlers set from Python: the others do not raise). `deliver()` then gives
    the first of those that came to the handler it was meant for; `written`, when given,
    becomes the attribute `written` of the exception the handler raises (the path that was
    completed before it). Blocks nest: an inner block gives its signal to the outer one."""

    def __init__(self):
        self.pending: list = []
        self._saved: dict = {}

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            for sig in HELD_SIGNALS:
                handler = signal.getsignal(sig)
                if callable(handler):
                    self._saved[sig] = handler
                    signal.signal(sig, self._keep)
        return self

    def _keep(self, signum, frame):
        self.pending.append((signum, frame))

    def __exit__(self, *exc):
        _check_pending()
        for sig, handler in self._saved.items():
            signal.signal(sig, handler)
        return False

    def deliver(self, written: Optional[str] = None) -> None:
        if not self.pending:
            return
        (signum, frame), self.pending = self.pending[0], []
        try:
            self._saved[signum](signum, frame)
        except BaseException as exc:
            if written is not None:
                exc.written = written
            raise


def _spool_file(named: bool):
    """A temporary file in the system's temporary folder: (file object or None, name or None)."""
    if not named:
        return tempfile.TemporaryFile(prefix="ombrix-", suffix=".part"), None
    fd, name = tempfile.mkstemp(prefix="ombrix-", suffix=".part")
    os.close(fd)
    return None, name


class TempOutput:
    """A file written beside its target under a temporary name and renamed onto it when
    complete, flushed to storage first; an existing target keeps its permission bits, a
    symlinked target has the file it names replaced. abort() removes the temporary file.

    A character device or a FIFO is written straight into, as a copy to it would be: with no
    temporary name, rename or flush. A writer that moves back in its file (`seeks`, or one
    that opens `temp` by name: open_file=False) writes to a temporary file in the system's
    temporary folder instead, which is copied into the device or FIFO by commit(). A folder,
    a block device and a socket are refused. With `fsync` false, commit() leaves the flush of
    the file and its folder entry to the system."""

    def __init__(self, path, *, open_file: bool = True, seeks: bool = True, fsync: bool = True):
        self.shown = os.fspath(path)
        self.durable = check_fsync(fsync)
        self.path = _target(self.shown)
        self.file = None
        self.temp = None
        self.sink = None  # the device or FIFO that `file` is copied into, its descriptor
        self.direct = False  # `file` is the device or FIFO itself
        self.writes = 0  # calls of write(), which a failed writer is told by
        self.done = False
        self.pid = os.getpid()
        # (Asked of the path as given: a link of /proc, such as /dev/stdout, names no path.)
        if _stream_target(self.shown, self.shown):
            self.path = self.shown
            self._open_stream(open_file, seeks)
            return
        folder = os.path.dirname(os.path.abspath(self.path))
        # A signal waits until the temporary file is known, then removes it.
        with HeldSignals() as held:
            try:
                fd, self.temp = tempfile.mkstemp(prefix="." + os.path.basename(self.path) + ".",
                                                 suffix=".part", dir=folder)
            except OSError as exc:
                raise OSError(exc.errno, exc.strerror, self.shown) from None
        try:
            held.deliver()
            try:
                mode = stat.S_IMODE(os.stat(self.path).st_mode)
            except OSError:
                umask = os.umask(0)
                os.umask(umask)
                mode = 0o666 & ~umask
            os.fchmod(fd, mode)
            if open_file:
                self.file = os.fdopen(fd, "wb")
            else:
                os.close(fd)
        except BaseException:
            if self.file is None:
                os.close(fd)
            self._remove()
            raise

    def _open_stream(self, open_file: bool, seeks: bool) -> None:
        # A FIFO's opening waits for its reader (a signal still ends the wait).
        try:
            self.sink = os.open(self.path, os.O_WRONLY | getattr(os, "O_NOCTTY", 0))
        except OSError as exc:
            raise OSError(exc.errno, exc.strerror, self.shown) from None
        try:
            if open_file and not seeks:
                self.file = os.fdopen(self.sink, "wb")
                self.sink = None
                self.direct = True
                return
            self.file, self.temp = _spool_file(not open_file)
        except BaseException:
            os.close(self.sink)
            self.sink = None
            raise

    @property
    def stream(self) -> bool:
        """Whether the target is a character device or a FIFO."""
        return self.sink is not None or self.direct

    def write(self, data) -> None:
        self.writes += 1
        try:
            self.file.write(data)
        except OSError as exc:  # a full disk or a file-size limit: named by the output
            raise OSError(exc.errno, exc.strerror, self.shown) from None

    def commit(self) -> None:
        """Completes the output. A signal that arrives meanwhile waits until it is done: the
        rename and the flush of the folder are not cut apart."""
        if self.done:
            return
        if self.stream:
            self.done = True
            self._commit_stream()
            return
        with HeldSignals() as held:
            # (Marked done only once a signal waits: one that comes before the block leaves
            # the output to abort(), which removes the temporary file.)
            self.done = True
            try:
                if self.file is not None:
                    self.file.flush()
                    if self.durable:
                        os.fsync(self.file.fileno())
                    self.file.close()
                elif self.durable:
                    fd = os.open(self.temp, os.O_RDONLY)
                    try:
                        os.fsync(fd)
                    finally:
                        os.close(fd)
                os.replace(self.temp, self.path)
                if self.durable:
                    folder = os.open(os.path.dirname(os.path.abspath(self.path)), os.O_RDONLY)
                    try:
                        os.fsync(folder)
                    finally:
                        os.close(folder)
            except BaseException as exc:
                self._remove()
                failure = exc
            else:
                failure = None
        # The old target stays after a failure; a signal that came is raised all the same.
        held.deliver(None if failure is not None else self.shown)
        if isinstance(failure, OSError):
            raise OSError(failure.errno, failure.strerror, self.shown) from None
        if failure is not None:
            raise failure

    def _commit_stream(self) -> None:
        """The rest of the bytes into the device or FIFO (the spooled file, copied)."""
        try:
            if self.sink is None:  # written straight into
                self.file.close()
                self.file = None
                return
            if self.file is not None:
                self.file.flush()
                spool = self.file
            else:
                spool = open(self.temp, "rb")
            with spool, open(self.sink, "wb", closefd=False) as out:
                spool.seek(0)
                while True:
                    data = spool.read(1 << 20)
                    if not data:
                        break
                    out.write(data)
            self.file = None
        except OSError as exc:
            raise OSError(exc.errno, exc.strerror, self.shown) from None
        finally:
            self._remove()

    def abort(self) -> None:
        if self.done:
            return
        # A signal waits until the temporary file is gone (closing the file flushes what is
        # buffered, which takes a moment: a signal then would leave the file behind).
        with HeldSignals() as held:
            self.done = True
            self._remove()
        held.deliver()

    def _remove(self) -> None:
        if self.file is not None:
            try:
                self.file.close()
            except OSError:
                pass
            self.file = None
        if self.sink is not None:
            os.close(self.sink)
            self.sink = None
        if os.getpid() != self.pid:  # a copy made by fork() leaves the parent's file alone
            return
        if self.temp is not None:
            try:
                os.unlink(self.temp)
            except FileNotFoundError:
                pass


class FileWriter:
    """Base of the Python writers: the context manager commits on a normal exit and drops the
    file when the block ends by an exception.

    A write that fails once it has begun to change the output (an OSError such as a full disk
    or a file-size limit, a signal, anything but the refusal of a bad batch before it is
    written) fails the writer: the output no longer holds what was given, so every later
    write raises and close() removes the temporary file, keeping what was at the path.
    Subclasses take `fsync=` (default True): whether close() flushes the file and its folder
    entry to stable storage before it returns."""

    format = ""

    def __init__(self):
        self._closed = False
        self._failed: Optional[BaseException] = None

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if "write" in cls.__dict__:
            cls.write = _failing_writer(cls.__dict__["write"])
        if "__init__" in cls.__dict__:
            cls.__init__ = _cleaning_init(cls.__dict__["__init__"])

    @property
    def closed(self) -> bool:
        return self._closed

    def _check_open(self):
        if self._closed:
            raise ValueError(f"write to a closed {type(self).__name__}")
        if self._failed is not None:
            raise ValueError(f"write to a {type(self).__name__} whose file failed; nothing was "
                             f"kept")

    def _check_init(self) -> None:
        if "_closed" not in self.__dict__:
            raise ValueError(f"the {type(self).__name__} was not initialised")

    def close(self) -> None:
        self._check_init()
        if self._closed:
            return
        self._closed = True
        if self._failed is not None:
            self._abort()
            out = getattr(self, "_out", None)
            shown = out.shown if out is not None else "the output"
            raise OSError(errno.EIO, f"the file {shown!r} was not written: an earlier write "
                                     f"failed")
        try:
            self._commit()
        except BaseException:
            # (A signal raised before the commit began leaves no temporary file either.)
            out = getattr(self, "_out", None)
            if out is not None and not out.done:
                out.abort()
            raise

    def abort(self) -> None:
        if not self.__dict__.get("_closed", True):
            self._abort()
            self._closed = True  # (after: an abort cut by a signal is done again by __del__)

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


def _cleaning_init(init):
    """`__init__` of a FileWriter subclass, removing its temporary output when it fails (a
    signal during the first write of a header, say) instead of leaving that to the collector."""

    @functools.wraps(init)
    def guarded(self, *args, **kwargs):
        try:
            init(self, *args, **kwargs)
        except BaseException:
            self._closed = True
            out = getattr(self, "_out", None)
            if out is not None:
                out.abort()
            raise

    return guarded


def _failing_writer(write):
    """`write` of a FileWriter subclass, failing the writer when it fails past its checks."""

    @functools.wraps(write)
    def guarded(self, *args, **kwargs):
        self._check_init()
        self._check_open()
        out = getattr(self, "_out", None)
        mark = getattr(out, "writes", 0)
        try:
            return write(self, *args, **kwargs)
        except (ValueError, TypeError) as exc:
            # A batch is checked whole before any byte of it is written: a refusal leaves the
            # writer as it was, unless the output was written to meanwhile.
            if getattr(out, "writes", 0) != mark:
                self._failed = exc
            raise
        except BaseException as exc:
            self._failed = exc
            raise

    return guarded
