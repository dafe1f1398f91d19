"""What the readers of AEDAT 3.x, AEDAT 2.0 and N-MNIST-style files share: the file's bytes,
mapped (or read whole when small), under the Python reader interface of `ChunkReader`, and the
reader of files of fixed-size records after a header."""

from __future__ import annotations

import mmap
import os
import stat

import numpy as np

from ombrix.io._pyformat import ChunkReader

# Files up to this size are read whole (one system call); larger ones are mapped.
SMALL_FILE = 1 << 20
# A read_all of at least this many events (records or slots) decodes natively into a new
# array whose pages a helper thread faults in ahead, as the native readers' results are.
WHOLE_READ = 1 << 16


def header_lines(data, limit: int = 1 << 20):
    """The '#' lines at the start of `data` (a jAER or cAER header) as (text, end offset) pairs:
    a header line starts with '#', holds no control character but tabs and ends with '\\n'
    (with the '\\r' before it dropped) within 4 KiB and `limit` bytes; its text is read as
    Latin-1. Stops at the first line that is not one (binary records that start with '#')."""
    out = []
    at = 0
    end = min(len(data), limit)
    while at < end and data[at] == 0x23:
        lf = bytes(data[at:min(at + 4096, end)]).find(b"\n")
        if lf < 0:
            break
        raw = bytes(data[at:at + lf]).rstrip(b"\r")
        if any(b < 0x20 or b == 0x7F for b in raw if b != 0x09):
            break
        out.append((raw.decode("latin-1"), at + lf + 1))
        at += lf + 1
    return out


class MappedReader(ChunkReader):
    """A ChunkReader over the bytes of a regular file: `self._data` (bytes, or a read-only
    mapping for files over 1 MiB); the mapping goes at close."""

    def __init__(self, path, sensor_size=None):
        super().__init__(path, sensor_size)
        self._data = b""
        try:
            fd = os.open(self._path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        except OSError:
            self._closed = True
            raise
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                raise ValueError(f"{self._path}: not a regular file (ombrix.io.open reads a stream "
                                 f"of this format: it copies it into a file first)")
            if st.st_size <= SMALL_FILE:
                parts = []
                left = st.st_size
                while left > 0:
                    part = os.read(fd, left)
                    if not part:
                        break
                    parts.append(part)
                    left -= len(part)
                self._data = parts[0] if len(parts) == 1 else b"".join(parts)
            else:
                self._data = mmap.mmap(fd, 0, access=mmap.ACCESS_READ)
        except BaseException:
            self._closed = True
            raise
        finally:
            os.close(fd)

    def _release(self) -> None:
        data, self._data = self._data, b""
        if isinstance(data, mmap.mmap):
            data.close()

    def _limit(self) -> int:
        """The index the reading ends before: the file's count, or a stop's."""
        return self._count if self._end is None else min(self._end, self._count)

    def read_all(self, *, start=None, stop=None) -> np.ndarray:
        """The events of the rest of the file as one array; start and stop as for chunks."""
        self._check_open()
        self._range(start, stop)
        if self._floor is not None or self._stop is not None or self._left() < WHOLE_READ:
            return super().read_all()
        if not self._busy.acquire(blocking=False):
            raise RuntimeError(f"{type(self).__name__} is in use by another thread")
        try:
            self._check_open()
            return self._read_rest()
        finally:
            self._busy.release()

    def _read_rest(self) -> np.ndarray:
        """The events from `_pos` to `_limit()` as a new array, `_pos` moved past them."""
        raise NotImplementedError


class RecordFile(MappedReader):
    """A file of `_unit`-byte records from byte `_start` on; a partial record at the end is
    counted (counts["partial_record"]) and not read. Subclasses give `_decode(out, at, n)`
    (decodes up to n records from record `_pos` into out[at:], returning (events, records
    taken)), `_state_at(i)` (the decoder's state for reading on from record i) and
    `_time_at(i)`."""

    _unit = 1

    def _records_from(self, start: int) -> None:
        self._start = start
        body = max(len(self._data) - start, 0)
        self._count = body // self._unit
        self._partial = int(body % self._unit != 0)

    def _fill(self, out: np.ndarray) -> int:
        done = 0
        end = self._limit()
        while done < len(out) and self._pos < end:
            got, used = self._decode(out, done, end - self._pos)
            if not used:
                break
            done += got
            self._pos += used
        return done

    def _goto(self, i: int) -> None:
        if i != self._pos:
            self._state_at(i)
            self._pos = i

    def _read_rest(self) -> np.ndarray:
        events, used = self._read_records(self._limit() - self._pos)
        self._pos += used
        return events

    def _offset_of(self, i: int) -> int:
        if i >= self._count:
            return len(self._data)
        return self._start + i * self._unit
