"""Resume points of RAW recordings: time ranges, seeks and one file decoded on many threads.

A :class:`RawIndex` holds, every 128 KiB of a RAW file's words by default (EVT 2.0, 2.1 or
3.0), a resume point: the byte offset of a word together with the whole decoder state there
(time base, wrap count, the time-high candidate waiting for confirmation; for EVT 3.0 also y,
time low, vector base and polarity), the number of events before it and the time bounds of
the events up to the next point. Decoding from a point gives exactly the events a full read
gives from there on, so

- a time range [start, stop) decodes only the intervals whose time bounds meet it, and keeps
  exactly the events of a full read with start <= t < stop, in the same order;
- the intervals decode independently, on several threads, into one array (bit-identical to
  one thread, triggers and counts included).

An index is built by a native pass that steps the decoder's state through the words and
writes no records, on up to 4 threads for a file of 4 MiB or more (a tenth to a fifth of the
time of reading the file). Nothing is ever written
beside a recording unless asked: ``RawIndex.save`` (or ``ombrix index FILE``) writes one, and
every reader here takes ``index=`` (a RawIndex or the path of a saved one). Without one, a
time range or a multi-threaded read builds one in memory first (a RawReader keeps it for its
later seeks); nothing is scanned from the start event by event.

A saved index carries the size, modification time and a hash of the header and of sampled
blocks of its file, and a checksum of itself: one that does not match its file, or is
damaged, is refused with a ValueError, never used.

CSV files have no index: they are read sequentially.
"""

from __future__ import annotations

import hashlib
import json
import numbers
import operator
import os
import struct
import time
from typing import Any, Dict, Optional, Tuple

import numpy as np

__all__ = ["RawIndex", "POINT_DTYPE", "DEFAULT_INTERVAL", "read_raw", "decode_raw"]

# One resume point: the word's byte offset, the events before it, the lowest and highest time
# base in effect from it to the next point (every event there has low <= t < high + span), and
# the decoder state.
POINT_DTYPE = np.dtype([("offset", "<u8"), ("records", "<u8"), ("low", "<u8"), ("high", "<u8"), ("state", "V64")])
DEFAULT_INTERVAL = 1 << 17  # 128 KiB: a 100 ms window of a 10^7-event 40 s file decodes about one interval

_FORMAT_CODES = {"evt2": 0, "evt2.1": 1, "evt3": 2}
_WORD_BYTES = {"evt2": 4, "evt2.1": 8, "evt3": 2}
_SPAN = {"evt2": 64, "evt2.1": 64, "evt3": 4096}
_MAGIC = b"ombrix RAW index\n"
_VERSION = 1
_SAMPLES = 8
_SAMPLE_BYTES = 4096
_COUNT_NAMES = (
    "dropped_before_time_high",
    "dropped_unknown_base",
    "dropped_glitch",
    "glitches",
    "wraps",
    "time_falls",
    "reserved_words",
    "others_words",
    "continued_words",
    "partial_word",
)
_INT64_MAX = (1 << 63) - 1
_BEYOND = 1 << 64  # a time bound of RawReader._jump past every time (no end)
_MAX_EVENTS_PER_BYTE = 32  # far above what any encoding gives (a saved index is checked with it)
_SETTLED_NS = 2_000_000_000  # see RawIndex.check


def _native():
    from . import _rawindex

    return _rawindex


# ---------------------------------------------------------------------------------------------
# Arguments


def _time(value: Any, name: str) -> Optional[int]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int time in microseconds or None, got {type(value).__name__}")
    value = operator.index(value)
    if value < 0:
        raise ValueError(f"{name} must be >= 0, got {value}")
    return value


def time_range(start: Any, stop: Any) -> Tuple[Optional[int], Optional[int]]:
    """The checked pair (start, stop): ints >= 0 or None, start <= stop."""
    start = _time(start, "start")
    stop = _time(stop, "stop")
    if start is not None and stop is not None and start > stop:
        raise ValueError(f"start must be <= stop, got start={start}, stop={stop}")
    return start, stop


def thread_count(threads: Any) -> int:
    """The checked thread count: an int >= 1."""
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
        raise TypeError(f"threads must be an int, got {type(threads).__name__}")
    threads = operator.index(threads)
    if threads < 1:
        raise ValueError(f"threads must be >= 1, got {threads}")
    return threads


# ---------------------------------------------------------------------------------------------
# The file side


def _fingerprint(path: str, data_offset: int, size: int, fd: int = -1) -> str:
    """A hash of the header and of a few blocks spread over the file, and of its last block
    (read through `fd` when it is >= 0, which is left open)."""
    h = hashlib.blake2b(digest_size=16)
    h.update(struct.pack("<QQ", data_offset, size))
    # pread on a bare descriptor: a buffered file object costs several times the reads here,
    # and every ranged read with an index in hand pays this.
    own = fd < 0
    if own:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
    try:
        h.update(_pread_all(fd, data_offset, 0))
        span = max(size - data_offset - _SAMPLE_BYTES, 0)
        offsets = sorted({data_offset + span * i // (_SAMPLES - 1) for i in range(_SAMPLES)})
        for off in offsets:
            h.update(_pread_all(fd, _SAMPLE_BYTES, off))
    finally:
        if own:
            os.close(fd)
    return h.hexdigest()


def _pread_all(fd: int, n: int, offset: int) -> bytes:
    """n bytes at offset, fewer only at the end of the file."""
    data = os.pread(fd, n, offset)
    while len(data) < n:
        more = os.pread(fd, n - len(data), offset + len(data))
        if not more:
            break
        data += more
    return data


class IndexMismatchError(ValueError):
    """An index that does not belong to the file, or a damaged index file."""


class RawIndex:
    """Resume points of one RAW file; see the module docstring.

    Build one with :meth:`RawIndex.build` (or ``ombrix index FILE``), save it with
    :meth:`save` and load it with :meth:`RawIndex.load`. It pickles (for Dask and
    multiprocessing) and is small: 96 bytes a point, a point every 128 KiB by default (under
    0.1 % of the file).
    """

    def __init__(self, *, format: str, evt21_halves: bool, data_offset: int, time_offset: int, interval: int,
                 points: np.ndarray, size: int, mtime_ns: int, fingerprint: str) -> None:
        self.format = format
        self.evt21_halves = bool(evt21_halves)
        self.data_offset = int(data_offset)
        self.time_offset = int(time_offset)
        self.interval = int(interval)
        self.points = points
        self.size = int(size)
        self.mtime_ns = int(mtime_ns)
        self.fingerprint = fingerprint
        self._matched: Optional[Tuple[Any, ...]] = None  # see check

    def __getstate__(self) -> Dict[str, Any]:
        state = self.__dict__.copy()
        state["_matched"] = None  # (a file's identity on this machine only)
        state.pop("_ext", None)
        return state

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__dict__.update(state)
        self.__dict__.setdefault("_matched", None)

    # -- making one

    @classmethod
    def build(cls, path: str | os.PathLike[str], *, interval: int = DEFAULT_INTERVAL, format: Optional[str] = None,
              sensor_size: Optional[Tuple[int, int]] = None, evt21_halves: Optional[bool] = None) -> "RawIndex":
        """Index the RAW file at `path`: a resume point every `interval` bytes of its words.

        `format`, `sensor_size` and `evt21_halves` are those of ``RawReader``, which opens the
        file and settles the format, word order and time origin the points start from. Nothing
        is written.
        """
        if isinstance(interval, bool) or not isinstance(interval, numbers.Integral):
            raise TypeError(f"interval must be an int number of bytes, got {type(interval).__name__}")
        interval = operator.index(interval)
        if interval < 64:
            raise ValueError(f"interval must be >= 64 bytes, got {interval}")
        from .raw import RawReader

        with RawReader(path, format=format, sensor_size=sensor_size, evt21_halves=evt21_halves) as reader:
            return cls._of_reader(reader, interval)

    @classmethod
    def _of_reader(cls, reader: Any, interval: int = DEFAULT_INTERVAL, threads: Optional[int] = None) -> "RawIndex":
        """The index of the file an open RawReader reads, from its first resume point, on
        `threads` threads (None: the process default, else the pass's own count for the
        file's size, within the cores this process may use)."""
        from . import _threads

        path, data_offset, state, time_offset = reader._start_state
        fmt = reader.format
        path = os.fsdecode(path)
        # The reader's own open file (the one its header was read from), not the path again.
        fd = reader._dup_fd()
        if fd is None:
            raise ValueError(f"{path!r}: seeking needs a regular file")
        try:
            st0 = os.fstat(fd)
            if threads is None:
                threads = _threads.get_threads()
            if threads is None:
                # (0: the pass's own count: one for every 2 MiB, at most 4; capped here by the cores)
                cores = _threads.usable_cores() if st0.st_size >= 4 << 20 else 1
                threads = 1 if _threads.in_worker() else 0 if cores >= 4 else cores
            raw = _native().scan(path, data_offset, state, interval, threads, fd=fd)
            points = np.frombuffer(raw, POINT_DTYPE).copy()
            fingerprint = _fingerprint(path, data_offset, st0.st_size, fd)
            st1 = os.fstat(fd)
        finally:
            os.close(fd)
        if (st1.st_size, st1.st_mtime_ns) != (st0.st_size, st0.st_mtime_ns):
            raise ValueError(f"{path!r}: the file changed while it was indexed")
        return cls(format=fmt, evt21_halves=state[1] == 1, data_offset=data_offset, time_offset=time_offset,
                   interval=interval - interval % _WORD_BYTES[fmt], points=points, size=st0.st_size,
                   mtime_ns=st0.st_mtime_ns, fingerprint=fingerprint)

    # -- what it says

    @property
    def n_events(self) -> int:
        """The events a full read of the file gives."""
        return int(self.points["records"][-1])

    @property
    def n_intervals(self) -> int:
        return len(self.points) - 1

    @property
    def data_end(self) -> int:
        """The offset after the last whole word."""
        return int(self.points["offset"][-1])

    def __repr__(self) -> str:
        return (f"RawIndex(format={self.format!r}, events={self.n_events}, intervals={self.n_intervals}, "
                f"interval={self.interval}, size={self.size})")

    def intervals(self, start: Optional[int] = None, stop: Optional[int] = None) -> Tuple[int, int]:
        """The points (first, last) whose intervals hold every event with start <= t < stop:
        the intervals before `first` have only earlier events, those from `last` on only later
        ones. first == last when the range holds no event."""
        start, stop = time_range(start, stop)
        n = self.n_intervals
        first, last = 0, n
        span = _SPAN[self.format]
        # The bounds are decoder times: the header's t0 is added to every event's.
        # high + span + t0 > start and low + t0 < stop, compared in uint64 without overflow by
        # moving the Python-int sums to the bound's side. The first interval whose high passes a
        # bound is the first where the running highest high passes it, and the last whose low is
        # under a bound the last where the lowest low from it on is: both found by bisection.
        rising, falling = self._extremes()
        if start is not None:
            bound = start - span - self.time_offset
            if bound >= 0:
                first = int(np.searchsorted(rising, np.uint64(bound), "right")) if bound < 2**64 else n
        if stop is not None:
            bound = stop - self.time_offset
            if bound <= 0:
                last = 0
            elif bound < 2**64:
                last = int(np.searchsorted(falling, np.uint64(bound), "left"))
        return (first, last) if first < last else (first, first)

    def _extremes(self) -> Tuple[np.ndarray, np.ndarray]:
        """The running highest `high` of the intervals and the lowest `low` from each on."""
        ext = self.__dict__.get("_ext")
        if ext is None or ext[0] is not self.points:
            n = self.n_intervals
            rising = np.maximum.accumulate(self.points["high"][:n])
            falling = np.minimum.accumulate(self.points["low"][:n][::-1])[::-1].copy()
            ext = self._ext = (self.points, rising, falling)
        return ext[1], ext[2]

    # -- matching its file

    def check(self, path: str | os.PathLike[str]) -> None:
        """Raise IndexMismatchError (a ValueError) when the file at `path` is not the file this
        index was made of, as it was then (size, modification time, hashed samples)."""
        path = os.fsdecode(os.fspath(path))
        st = os.stat(path)
        if st.st_size != self.size:
            raise IndexMismatchError(
                f"{path!r}: the index does not match the file (it was made of a file of {self.size} bytes, "
                f"this one has {st.st_size}); build a new one")
        if st.st_mtime_ns != self.mtime_ns:
            raise IndexMismatchError(
                f"{path!r}: the index does not match the file (the file was modified after the index was made); "
                "build a new one")
        # The hashed samples tell another file of the same size and modification time (a copy
        # that kept its times, another recording of the same length put in its place). Once they
        # matched, the file is known by its device, inode, size, modification and change times:
        # a write moves the modification and change times, a file renamed onto the path has
        # another inode, and setting the modification time back moves the change time. So the
        # samples are read again only when one of these changed; every ranged read with an index
        # in hand checks it. A time stamp has a grain (a clock tick, 2 s on some file systems), so
        # a write in the same grain as the check would leave them all as they were: a file
        # written less than _SETTLED_NS before the check is hashed every time.
        key = (path, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
        if key == self._matched:
            return
        if _fingerprint(path, self.data_offset, st.st_size) != self.fingerprint:
            raise IndexMismatchError(
                f"{path!r}: the index does not match the file (its contents differ); build a new one")
        if time.time_ns() - max(st.st_mtime_ns, st.st_ctime_ns) > _SETTLED_NS:
            self._matched = key

    # -- saving and loading

    def _meta(self) -> Dict[str, Any]:
        return {"version": _VERSION, "format": self.format, "evt21_halves": self.evt21_halves,
                "data_offset": self.data_offset, "time_offset": self.time_offset, "interval": self.interval,
                "size": self.size,
                "mtime_ns": self.mtime_ns, "fingerprint": self.fingerprint, "points": len(self.points)}

    def to_bytes(self) -> bytes:
        meta = json.dumps(self._meta(), sort_keys=True).encode()
        body = _MAGIC + struct.pack("<I", len(meta)) + meta + np.ascontiguousarray(self.points, POINT_DTYPE).tobytes()
        return body + hashlib.blake2b(body, digest_size=32).digest()

    @classmethod
    def from_bytes(cls, data: bytes, name: str = "<bytes>") -> "RawIndex":
        def damaged(what: str) -> IndexMismatchError:
            return IndexMismatchError(f"{name}: not a usable RAW index ({what})")

        if not data.startswith(_MAGIC):
            raise damaged("it does not begin as one")
        if len(data) < len(_MAGIC) + 4 + 32:
            raise damaged("it is truncated")
        body, digest = data[:-32], data[-32:]
        if hashlib.blake2b(body, digest_size=32).digest() != digest:
            raise damaged("its checksum does not match: it is damaged or truncated")
        (n,) = struct.unpack_from("<I", body, len(_MAGIC))
        at = len(_MAGIC) + 4
        try:
            meta = json.loads(body[at : at + n])
        except ValueError:
            raise damaged("its description is not readable") from None
        if not isinstance(meta, dict) or meta.get("version") != _VERSION:
            raise damaged("another version of the index file")
        ints = ("data_offset", "time_offset", "interval", "size", "mtime_ns", "points")
        if (meta.get("format") not in _FORMAT_CODES or not isinstance(meta.get("evt21_halves"), bool)
                or not isinstance(meta.get("fingerprint"), str)
                or not all(isinstance(meta.get(k), int) and not isinstance(meta.get(k), bool) and 0 <= meta[k] < 2**64
                           for k in ints)
                or meta["data_offset"] > meta["size"]):
            raise damaged("its description lacks or misstates a field")
        raw = body[at + n :]
        if len(raw) != meta["points"] * POINT_DTYPE.itemsize or meta["points"] < 2:
            raise damaged("its points are cut")
        points = np.frombuffer(raw, POINT_DTYPE).copy()
        off, rec = points["offset"], points["records"]
        ws = _WORD_BYTES[meta["format"]]
        if (off[0] != meta["data_offset"] or np.any(np.diff(off.astype(np.int64)) < 0) or np.any(np.diff(rec.astype(np.int64)) < 0)
                or rec[0] != 0 or np.any((off - off[0]) % ws) or int(off[-1]) > meta["size"]):
            raise damaged("its points are not in file order")
        # No encoding gives more than a few events a byte: counts beyond 32 a byte of the file
        # are a forged or damaged index, refused before a read sizes its result by them.
        if int(rec[-1]) > _MAX_EVENTS_PER_BYTE * meta["size"]:
            raise damaged(f"it counts {int(rec[-1])} events, more than a file of {meta['size']} bytes holds")
        return cls(format=meta["format"], evt21_halves=meta["evt21_halves"], data_offset=meta["data_offset"],
                   time_offset=meta["time_offset"], interval=meta["interval"], points=points, size=meta["size"], mtime_ns=meta["mtime_ns"],
                   fingerprint=meta["fingerprint"])

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the index to `path` (a temporary name in the same folder, renamed onto it)."""
        path = os.fspath(path)
        folder = os.path.dirname(os.path.abspath(path))
        tmp = os.path.join(folder, f".{os.path.basename(path)}.{os.getpid()}.tmp")
        try:
            with open(tmp, "wb") as f:
                f.write(self.to_bytes())
            os.replace(tmp, path)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> "RawIndex":
        """Read an index that `save` wrote; IndexMismatchError if it is damaged."""
        path = os.fspath(path)
        with open(path, "rb") as f:
            data = f.read()
        return cls.from_bytes(data, repr(os.fsdecode(path)))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, RawIndex):
            return NotImplemented
        return self._meta() == other._meta() and np.array_equal(self.points, other.points)

    __hash__ = None  # type: ignore[assignment]


def get_index(path: str, index: Any, *, format: Optional[str] = None, sensor_size: Optional[Tuple[int, int]] = None,
              evt21_halves: Optional[bool] = None, interval: int = DEFAULT_INTERVAL,
              threads: Optional[int] = None) -> RawIndex:
    """The index to use for `path`: `index` (a RawIndex or the path of a saved one), checked
    against the file and against the way a RawReader with these options reads it, or one
    built now when it is None (on `threads` threads; None: the pass's own count)."""
    from .raw import RawReader

    if index is not None and format is None and sensor_size is None and evt21_halves is None:
        # The reading the index was made with is the file's own: its match is the file's.
        index = _loaded(index)
        index.check(path)
        return index
    with RawReader(path, format=format, sensor_size=sensor_size, evt21_halves=evt21_halves) as reader:
        if index is None:
            return RawIndex._of_reader(reader, interval, threads)
        return _checked(reader, index)


def _loaded(index: Any) -> RawIndex:
    if isinstance(index, (str, bytes, os.PathLike)):
        index = RawIndex.load(index)
    if not isinstance(index, RawIndex):
        raise TypeError(f"index must be a RawIndex, the path of a saved one, or None, got {type(index).__name__}")
    return index


def _checked(reader: Any, index: Any) -> RawIndex:
    """`index` loaded if it is a path, and checked against the file of the open `reader`."""
    index = _loaded(index)
    path, data_offset, state, time_offset = reader._start_state
    path = os.fsdecode(path)
    index.check(path)
    first = index.points["state"][0].tobytes()
    if (data_offset, state, time_offset) != (index.data_offset, first, index.time_offset) or reader.format != index.format:
        raise IndexMismatchError(
            f"{path!r}: the index was made for another reading of the file (format, word order or time origin)")
    return index


# ---------------------------------------------------------------------------------------------
# Decoding intervals


def decode_intervals(path: str, index: RawIndex, first: int, last: int, *, start: Optional[int] = None,
                     stop: Optional[int] = None, threads: int = 1) -> Tuple[np.ndarray, np.ndarray, Dict[str, int]]:
    """The events (start <= t < stop) of the intervals from point `first` to point `last`,
    their triggers and counts. Events decoded but outside the range are still counted."""
    from .raw import TRIGGER_DTYPE

    out, trig, counts = _decode(path, index, first, last, start, stop, threads)
    counts = dict(zip(_COUNT_NAMES, counts))
    if last == index.n_intervals and index.size > index.data_end:
        counts["partial_word"] = 1
    return out, np.frombuffer(trig, TRIGGER_DTYPE).copy(), counts


def _decode(path: str, index: RawIndex, first: int, last: int, start: Optional[int], stop: Optional[int],
            threads: int, fd: int = -1) -> Tuple[np.ndarray, bytes, Tuple[int, ...]]:
    """The native decode of the intervals from point `first` to `last` (from the open `fd`
    when it is >= 0): the events kept, the triggers' bytes and the counts' tuple."""
    from .streaming import EVENT_DTYPE

    pts = index.points[first : last + 1]
    rec = pts["records"]
    n = int(rec[-1]) - int(rec[0])
    out = np.empty(n, EVENT_DTYPE)
    stop_arg = -1 if stop is None or stop > _NO_END else stop
    start = start or 0
    if start > _NO_END:  # past every time: the empty range [2^64-1, 2^64-1)
        start = stop_arg = _NO_END
    # (more threads than intervals, or than a machine has use for, are not started)
    kept, trig, counts = _native().decode(path, pts.tobytes(), min(threads, 1024), start, stop_arg, out,
                                          index.time_offset, fd)
    if kept != n:
        out.resize((kept,), refcheck=False)  # in place: the array is ours alone
    return out, trig, counts


def decode_raw(path: str | os.PathLike[str], *, start: Any = None, stop: Any = None, index: Any = None,
               threads: Any = 1, format: Optional[str] = None, sensor_size: Optional[Tuple[int, int]] = None,
               evt21_halves: Optional[bool] = None) -> Tuple[np.ndarray, np.ndarray, Dict[str, int]]:
    """(events, triggers, counts) of the RAW file's time range [start, stop): the events are
    exactly those of a full read with start <= t < stop, in file order; the triggers those in
    the range; the counts those of the intervals decoded (all of them for a whole read)."""
    from . import _threads

    start, stop = time_range(start, stop)
    if threads is not None:
        threads = thread_count(threads)
    path = os.fsdecode(os.fspath(path))
    build = threads
    if index is None and threads is None:
        # An index built for this read: on the threads the file's size calls for when that is
        # more than one, else on the pass's own count.
        build = _threads.resolve(None, os.stat(path).st_size)
        build = build if build > 1 else None
    idx = get_index(path, index, format=format, sensor_size=sensor_size, evt21_halves=evt21_halves,
                    threads=build)
    first, last = idx.intervals(start, stop)
    # None: the process default or the automatic count for the bytes of the intervals decoded.
    pts = idx.points["offset"]
    threads = _threads.resolve(threads, int(pts[last]) - int(pts[first]))
    _threads.note_used(max(1, min(threads, last - first)))
    return decode_intervals(path, idx, first, last, start=start, stop=stop, threads=threads)


def read_raw(path: str | os.PathLike[str], *, start: Any = None, stop: Any = None, index: Any = None,
             threads: Any = 1, format: Optional[str] = None, sensor_size: Optional[Tuple[int, int]] = None,
             evt21_halves: Optional[bool] = None) -> np.ndarray:
    """The events of a RAW file with start <= t < stop (None: no bound), decoded from its
    index (built in memory when none is given) on `threads` threads."""
    return decode_raw(path, start=start, stop=stop, index=index, threads=threads, format=format,
                      sensor_size=sensor_size, evt21_halves=evt21_halves)[0]


# ---------------------------------------------------------------------------------------------
# The steps behind RawReader's index= and ranged read_all() (its seek() and the ranges of
# chunks() and windows() are found from the index's points natively, in raw.cpp)

_NO_END = (1 << 64) - 1


def _attach(reader: Any, index: Any) -> None:
    """RawReader(..., index=): checks the index against the reader's file and keeps it."""
    reader._index = None if index is None else _checked(reader, index)


def _reader_index(reader: Any) -> RawIndex:
    """The reader's index: the one attached, else one built now from its open file and kept."""
    idx = getattr(reader, "_index", None)
    if idx is None:
        idx = reader._index = RawIndex._of_reader(reader)
    return idx


def _read_range(reader: Any, start: Any, stop: Any) -> Optional[np.ndarray]:
    """RawReader.read_all(start=, stop=): the intervals of the range decoded from the
    reader's index, from the reader's own open file (the one the index was checked against
    when it was attached: once per reader, not once per range), on the threads the size of
    the intervals calls for. The reader ends as a seek to the range and a read to its end
    leave it: at the range's last point, its counts and triggers those of the words
    decoded. None for a reader of a stream (it has no index)."""
    from . import _threads

    start, stop = time_range(start, stop)
    fd = reader._dup_fd()
    if fd is None:
        return None
    try:
        idx = _reader_index(reader)
        first, last = idx.intervals(start, stop)
        off = idx.points["offset"]
        # (the count a read() asked for, else the process default or the automatic one)
        threads = _threads.resolve(getattr(_threads._local, "asked", None), int(off[last]) - int(off[first]))
        _threads.note_used(max(1, min(threads, last - first)))
        out, trig, counts = _decode(os.fsdecode(reader._start_state[0]), idx, first, last, start, stop, threads, fd)
    finally:
        os.close(fd)
    if stop is None and idx.size > idx.data_end:
        counts = counts[:-1] + (counts[-1] + 1,)  # the partial word a read to the end meets
    pt = idx.points[last]
    limit = int(pt["offset"])
    reader._jump(limit, pt["state"].tobytes(), min(start or 0, _BEYOND), _BEYOND if stop is None else min(stop, _BEYOND),
                 limit, counts, trig)
    return out
