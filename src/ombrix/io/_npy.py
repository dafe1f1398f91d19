"""NumPy .npy event arrays and raw record files (headerless 13-byte event records, as the
streaming module writes them), read chunk by chunk and written under a temporary name."""

from __future__ import annotations

import mmap
import os

import numpy as np

from ombrix.io.streaming import EVENT_DTYPE

from ._pyformat import (
    ChunkReader,
    FileWriter,
    TempOutput,
    as_events,
    describe_mismatch,
    field_map,
    refuse_triggers,
    to_events,
)

NPY_MAGIC = b"\x93NUMPY"


class NpyReader(ChunkReader):
    """A .npy file holding a one-dimensional record array whose fields map onto the event
    record (t; x; y; p, on or polarity), memory-mapped and converted chunk by chunk with range
    checks. Arrays of EVENT_DTYPE itself are copied out as they stand. The pages of the map
    that have been handed out are given back to the system as the reading goes, so memory
    stays in proportion to a chunk."""

    format = "npy"

    def __init__(self, path, *, sensor_size=None):
        super().__init__(path, sensor_size)
        with open(self._path, "rb") as f:
            try:
                version = np.lib.format.read_magic(f)
                if version == (1, 0):
                    shape, fortran, dtype = np.lib.format.read_array_header_1_0(f)
                elif version == (2, 0):
                    shape, fortran, dtype = np.lib.format.read_array_header_2_0(f)
                else:  # 3.0 (UTF-8 field names) has no public reader of its header
                    shape, fortran, dtype = np.lib.format._read_array_header(f, version)
                offset = f.tell()
            except Exception as exc:  # NumPy's header parser raises several kinds on bad bytes
                raise ValueError(f"{self._path}: not a readable .npy file "
                                 f"({' '.join(str(exc).split()) or type(exc).__name__})") from None
        if dtype.hasobject:
            raise ValueError(f"{self._path}: an array of Python objects ({dtype}) is not an "
                             f"event array")
        if len(shape) != 1:
            raise ValueError(f"{self._path}: not a one-dimensional array of events (shape "
                             f"{shape}, dtype {dtype})")
        self._fields = field_map(dtype)
        if self._fields is None:
            raise ValueError(f"{self._path}: not a one-dimensional array of events: "
                             f"{describe_mismatch(dtype)}")
        size = os.path.getsize(self._path)
        need = offset + shape[0] * dtype.itemsize
        if size < need:
            raise ValueError(f"{self._path}: the file ends before its last event record "
                             f"({size} bytes, the header announces {need})")
        self._header = {"dtype": str(dtype), "fields": ",".join(self._fields.values())}
        self._count = shape[0]
        self._pos = 0
        self._offset = offset
        self._item = dtype.itemsize
        self._map = None
        self._released = 0  # bytes of the map given back
        if shape[0]:  # an empty array cannot be mapped
            with open(self._path, "rb") as f:
                self._map = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
            self._data = np.frombuffer(self._map, dtype=dtype, count=shape[0], offset=offset)
        else:
            self._data = np.zeros(0, dtype)

    def _time_at(self, i: int) -> int:
        return int(to_events(np.asarray(self._data[i:i + 1]), self._fields, where=f"{self._path}: ",
                             offset=i)["t"][0])

    def _fill(self, out: np.ndarray) -> int:
        lo = self._pos
        hi = min(lo + len(out), self._count)
        part = np.asarray(self._data[lo:hi])
        if part.dtype == EVENT_DTYPE:
            out[:hi - lo] = part
        else:
            out[:hi - lo] = to_events(part, self._fields, where=f"{self._path}: ", offset=lo)
        self._pos = hi
        self._give_back(self._offset + hi * self._item)
        return hi - lo

    def _offset_of(self, i: int) -> int:
        return self._offset + i * self._item

    def _give_back(self, end: int) -> None:
        """Drops the map's pages before `end` from this process (they stay in the page cache)."""
        end -= end % mmap.PAGESIZE
        if self._map is None or end - self._released < (8 << 20) or not hasattr(mmap, "MADV_DONTNEED"):
            return
        try:
            self._map.madvise(mmap.MADV_DONTNEED, self._released, end - self._released)
        except OSError:
            return
        self._released = end

    def _release(self) -> None:
        self._data = None
        if self._map is not None:
            try:
                self._map.close()
            except BufferError:  # a view is still held (by a traceback): the map goes with it
                pass
            self._map = None


class NpyWriter(FileWriter):
    """A .npy file of EVENT_DTYPE written in batches.

    The header is written first with the count as a fixed-width number and rewritten with the
    final count on close; its length does not change, so the records are never moved.
    """

    format = "npy"
    COUNT_WIDTH = 20

    def __init__(self, path, sensor_size=None, *, fsync: bool = True):
        super().__init__()
        self._out = TempOutput(path, fsync=fsync)
        self._n = 0
        self._out.write(self._npy_header(0))

    @staticmethod
    def _npy_header(n: int) -> bytes:
        descr = np.lib.format.dtype_to_descr(EVENT_DTYPE)
        text = "{'descr': %r, 'fortran_order': False, 'shape': (%*d,), }" % (
            descr, NpyWriter.COUNT_WIDTH, n)
        magic = np.lib.format.MAGIC_PREFIX + b"\x01\x00"
        total = len(magic) + 2 + len(text) + 1
        text = text + " " * (-total % np.lib.format.ARRAY_ALIGN) + "\n"
        return magic + len(text).to_bytes(2, "little") + text.encode("latin1")

    def write(self, events, triggers=None) -> None:
        self._check_open()
        batch = as_events(events)
        refuse_triggers(triggers, "npy")
        self._out.write(memoryview(batch).cast("B"))
        self._n += len(batch)

    def _commit(self) -> None:
        try:
            self._out.file.seek(0)
            self._out.write(self._npy_header(self._n))
        except BaseException:
            self._out.abort()
            raise
        self._out.commit()

    def _abort(self) -> None:
        self._out.abort()


class RecordsReader(ChunkReader):
    """A raw record file: 13-byte event records back to back, no header."""

    format = "records"

    def __init__(self, path, *, sensor_size=None):
        super().__init__(path, sensor_size)
        self._file = open(self._path, "rb")
        try:
            size = os.fstat(self._file.fileno()).st_size
            if size % EVENT_DTYPE.itemsize:
                raise ValueError(f"{self._path}: {size} bytes is not a whole number of "
                                 f"{EVENT_DTYPE.itemsize}-byte event records")
        except BaseException:
            self._file.close()
            raise
        self._count = size // EVENT_DTYPE.itemsize
        self._pos = 0

    def _time_at(self, i: int) -> int:
        head = os.pread(self._file.fileno(), 8, i * EVENT_DTYPE.itemsize)
        if len(head) != 8:
            raise ValueError(f"{self._path}: the file became shorter while it was read")
        return int.from_bytes(head, "little")

    def _goto(self, i: int) -> None:
        self._file.seek(i * EVENT_DTYPE.itemsize)
        self._pos = i

    def _offset_of(self, i: int) -> int:
        return i * EVENT_DTYPE.itemsize

    def _fill(self, out: np.ndarray) -> int:
        n = min(len(out), self._count - self._pos)
        got = self._file.readinto(memoryview(out[:n]).cast("B")) if n else 0
        if got != n * EVENT_DTYPE.itemsize:
            raise ValueError(f"{self._path}: the file became shorter while it was read")
        self._pos += n
        return n

    def _release(self) -> None:
        self._file.close()


class RecordsWriter(FileWriter):
    """A raw record file: the records back to back."""

    format = "records"

    def __init__(self, path, sensor_size=None, *, fsync: bool = True):
        super().__init__()
        self._out = TempOutput(path, seeks=False, fsync=fsync)

    def write(self, events, triggers=None) -> None:
        self._check_open()
        batch = as_events(events)
        refuse_triggers(triggers, "records")
        self._out.write(memoryview(batch).cast("B"))

    def _commit(self) -> None:
        self._out.commit()

    def _abort(self) -> None:
        self._out.abort()
