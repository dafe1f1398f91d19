"""HDF5 event files: the writer, /events/{t,x,y,p} into a temporary file renamed over the
target when complete."""

from __future__ import annotations

import atexit
import errno
import os
import sys
import weakref
from typing import Optional

import numpy as np

from ombrix.io.streaming import EVENT_DTYPE

from ._hdf5_layouts import STEP, h5py_module, held_signals
from ._pyformat import (
    TRIGGER_DTYPE,
    FileWriter,
    TempOutput,
    as_events,
    as_triggers,
    check_count,
    check_fsync,
    check_sensor_size,
)


class _Storage:
    """The temporary file under a writer's HDF5 file, given to h5py as a file object: HDF5's
    reads and writes go to the descriptor at their offsets (the descriptor's own offset, which
    a child of fork() shares, is never used).

    A write that fails (a full disk, a file-size limit) is noted in `error` and reported to
    HDF5 as done, and the writes after it are dropped: HDF5 that sees a write fail can leave
    its file impossible to close (a flush that fails halfway fails every close after it), the
    descriptor open, and h5py's objects then crash the interpreter when they are collected.
    The writer looks at `error` after each call and fails. Writes are dropped too once `drop`
    is set, and always in a child of fork(): the child's copy of the file must leave the
    parent's alone, whatever it flushes when it closes or exits."""

    def __init__(self, path: str):
        self.fd = os.open(path, os.O_RDWR | getattr(os, "O_CLOEXEC", 0))
        self.pid = os.getpid()
        self.pos = 0
        self.drop = False
        self.error: Optional[OSError] = None  # the first failed write or truncation

    def _dropped(self) -> bool:
        return self.drop or self.pid != os.getpid() or self.fd < 0

    def seek(self, offset, whence=os.SEEK_SET):
        if whence == os.SEEK_CUR:
            offset += self.pos
        elif whence == os.SEEK_END:
            offset += os.fstat(self.fd).st_size if self.fd >= 0 else 0
        self.pos = offset
        return offset

    def tell(self):
        return self.pos

    def readinto(self, buf):
        if self.fd < 0:
            return 0
        n = os.preadv(self.fd, [buf], self.pos)
        self.pos += n
        return n

    def read(self, size=-1):
        if self.fd < 0:
            return b""
        if size is None or size < 0:
            size = max(os.fstat(self.fd).st_size - self.pos, 0)
        data = os.pread(self.fd, size, self.pos)
        self.pos += len(data)
        return data

    def write(self, buf):
        view = memoryview(buf).cast("B")
        n = len(view)
        if not self._dropped():
            done = 0
            try:
                while done < n:
                    done += os.pwrite(self.fd, view[done:], self.pos + done)
            except OSError as exc:
                self._failed(exc)
        self.pos += n
        return n

    def _failed(self, exc: OSError) -> None:
        if self.error is None:
            self.error = exc
        self.drop = True

    def truncate(self, size=None):
        size = self.pos if size is None else size
        if not self._dropped():
            try:
                os.ftruncate(self.fd, size)
            except OSError as exc:
                self._failed(exc)
        return size

    def flush(self):
        pass  # the writes are the descriptor's; the commit makes them durable

    def check(self) -> None:
        """Raises the error of a failed write, if one failed."""
        if self.error is not None:
            raise OSError(self.error.errno, self.error.strerror)

    def close(self):
        fd, self.fd = self.fd, -1
        if fd >= 0:
            os.close(fd)


# The open writers: a child of fork() closes its copies of them at once (their writes dropped),
# and those still open when the interpreter ends are discarded before it is torn down (HDF5
# would otherwise close them after Python is gone, through its file objects).
_open_writers: "weakref.WeakSet" = weakref.WeakSet()
_hooks_set = False


def _drop_in_child() -> None:
    for w in list(_open_writers):
        try:
            w._drop_file()
        except BaseException:
            pass
        try:
            w._storage.close()
        except OSError:
            pass
    _open_writers.clear()


def _discard_at_exit() -> None:
    for w in list(_open_writers):
        try:
            w.abort()
        except BaseException:
            pass


def _set_hooks() -> None:
    global _hooks_set
    if not _hooks_set:
        _hooks_set = True
        if hasattr(os, "register_at_fork"):
            os.register_at_fork(after_in_child=_drop_in_child)
        atexit.register(_discard_at_exit)


class Hdf5Writer(FileWriter):
    """Events as /events/{t,x,y,p} (uint64 µs, uint16, uint16, uint8), chunked and compressed
    (gzip with byte shuffling: every HDF5 reader has it), the sensor size as the attributes
    width and height of /events, and triggers as /triggers/{t,id,p}. `group` names another
    group than /events; `compression` is "gzip" (with `compression_level`, default 1), "lzf"
    or None.

    With a sensor size, a batch with an event outside it is refused whole (ValueError). A write
    that fails (a full disk) or is interrupted fails the writer: its file is removed at once,
    later writes raise ValueError, and close() raises OSError; the old target is kept. close()
    flushes the file and its folder entry to stable storage first (fsync=False leaves that to
    the system)."""

    format = "hdf5"
    CHUNK = 1 << 16

    def __init__(self, path, sensor_size=None, *, group: str = "events",
                 compression: Optional[str] = "gzip", compression_level: Optional[int] = None,
                 chunk_size: int = CHUNK, fsync: bool = True):
        super().__init__()
        h5py = h5py_module()
        size = check_sensor_size(sensor_size)
        check_fsync(fsync)
        if compression not in ("gzip", "lzf", None):
            raise ValueError(f"compression must be 'gzip', 'lzf' or None, got {compression!r}")
        if compression_level is not None and compression != "gzip":
            raise ValueError("compression_level goes with compression='gzip'")
        chunk = check_count(chunk_size, "chunk_size")
        self._pid = os.getpid()
        self._storage = None
        self._file = None
        self._size = size
        _set_hooks()
        with held_signals():
            self._out = TempOutput(path, open_file=False, fsync=fsync)
            try:
                self._storage = _Storage(self._out.temp)
                self._file = h5py.File(self._storage, "w")
                g = self._file.create_group(group)
                options = {}
                if compression is not None:
                    options = {"compression": compression, "shuffle": True}
                    if compression == "gzip":
                        options["compression_opts"] = (1 if compression_level is None
                                                       else compression_level)
                self._cols = {m: g.create_dataset(m, (0,), dtype=EVENT_DTYPE.fields[m][0],
                                                  maxshape=(None,), chunks=(chunk,), **options)
                              for m in ("t", "x", "y", "p")}
                if size is not None:
                    g.attrs["width"], g.attrs["height"] = size
                del g  # (h5py's objects die in the block)
                self._options = options
                self._chunk = chunk
                self._trig = None
                self._count = 0
                self._trig_count = 0
                self._storage.check()
            except BaseException:
                self._closed = True
                self._fail()
        _open_writers.add(self)

    def _check_owner(self):
        if self._pid != os.getpid():
            raise RuntimeError(f"this {type(self).__name__} was opened in another process; a "
                               f"copy made by fork() writes nothing")

    def _check_open(self):
        self._check_owner()
        if self._failed:
            raise ValueError(f"write to a {type(self).__name__} whose file failed; nothing "
                             f"was kept")
        super()._check_open()

    def _check_sensor(self, batch: np.ndarray) -> None:
        if self._size is None or not len(batch):
            return
        for m, bound in zip("xy", self._size):
            col = batch[m]
            if col.max() >= bound:
                i = int(np.flatnonzero(col >= bound)[0])
                raise ValueError(f"{m} of event {i} is {col[i]}, outside the sensor's "
                                 f"0..{bound - 1}")

    def write(self, events, triggers=None) -> None:
        self._check_open()
        batch = as_events(events)
        trig = as_triggers(triggers)
        self._check_sensor(batch)
        # Steps of at most STEP events, each one block of HDF5 calls: a signal waits for one
        # step at most. A step that fails or is interrupted leaves the file without what was
        # given: the writer fails.
        try:
            n0 = self._count
            for s0 in range(0, len(batch), STEP):
                part = batch[s0:s0 + STEP]
                with held_signals():
                    for m, ds in self._cols.items():
                        ds.resize((n0 + s0 + len(part),))
                        ds[n0 + s0:] = part[m]
                self._storage.check()
            self._count = n0 + len(batch)
            if trig is not None and len(trig):
                with held_signals():
                    if self._trig is None:
                        g = self._file.create_group("triggers")
                        self._trig = {m: g.create_dataset(m, (0,),
                                                          dtype=TRIGGER_DTYPE.fields[m][0],
                                                          maxshape=(None,), chunks=(4096,),
                                                          **self._options)
                                      for m in ("t", "id", "p")}
                        del g
                    k0 = self._trig_count
                    for m, ds in self._trig.items():
                        ds.resize((k0 + len(trig),))
                        ds[k0:] = trig[m]
                    self._trig_count = k0 + len(trig)
                self._storage.check()
        except BaseException:
            self._fail()

    def _fail(self) -> None:
        """Fails the writer on the error being handled: the file is discarded and the error
        raised again, a failed write to the file as an OSError naming the target."""
        error = self._storage.error if self._storage is not None else None
        self._failed = sys.exc_info()[1] or OSError(errno.EIO, "the write failed")
        self._discard()
        if error is not None:
            raise OSError(error.errno, error.strerror, self._out.shown) from None
        raise

    def _discard(self) -> None:
        """HDF5's file closed without another write, its descriptor closed, the temporary
        file removed."""
        _open_writers.discard(self)
        try:
            self._drop_file()
        finally:
            try:
                if self._storage is not None:
                    self._storage.close()
            finally:
                self._out.abort()

    def _drop_file(self) -> None:
        """HDF5's file closed with its writes dropped."""
        if self._storage is not None:
            self._storage.drop = True
        if self._file is None:
            return
        with held_signals():
            try:
                # Emptied first: the close would otherwise compress every chunk waiting in
                # HDF5's cache (a tenth of a second) for nothing.
                for group in (self._cols, self._trig):
                    for ds in (group or {}).values():
                        try:
                            ds.resize((0,))
                        except Exception:
                            pass
                self._file.close()
            finally:
                self._file = self._cols = self._trig = None

    def _commit(self) -> None:
        self._check_owner()
        if self._failed:
            raise OSError(errno.EIO, f"the recording {self._out.shown!r} was not written: an "
                                     f"earlier write failed")
        # Flushed first and checked: after a failed write, the close only drops what is left.
        try:
            with held_signals():
                self._file.flush()
                self._storage.check()
                self._file.close()
                self._file = self._cols = self._trig = None
            self._storage.check()
        except BaseException:
            self._fail()
        _open_writers.discard(self)
        try:
            self._storage.close()
        except BaseException:
            self._out.abort()
            raise
        self._out.commit()

    def _abort(self) -> None:
        if not self._failed and self._pid == os.getpid():
            self._discard()
