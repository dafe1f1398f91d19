"""Event sources for the command line: RAW recordings, .npy files and raw record files, each
read chunk by chunk into arrays of the event record."""

from __future__ import annotations

import os
import tempfile
from typing import Iterator, Optional, Tuple

import numpy as np

from ombrix.io.streaming import EVENT_DTYPE, BufferedEventReader

#: Events per chunk when a command streams a file.
DEFAULT_CHUNK = 1_000_000

NPY_MAGIC = b"\x93NUMPY"


class CommandError(Exception):
    """An expected failure, reported by the command as one line."""


def missing_extra(what: str, extra: str, module: str) -> CommandError:
    return CommandError(
        f"{what} needs the '{module}' package, which is not installed: "
        f"pip install 'ombrix-io[{extra}]'"
    )


def temp_beside(path: str):
    """A new file (descriptor, name) in the folder of `path`, to be renamed onto it once
    complete; it gets the permissions a file created under `path` would have."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".part",
                                dir=folder)
    umask = os.umask(0)
    os.umask(umask)
    os.fchmod(fd, 0o666 & ~umask)
    return fd, temp


def raw_module():
    """The RAW reader and writer module, or a CommandError if this build has none."""
    try:
        from ombrix.io import raw
    except ImportError as exc:
        raise CommandError(f"this build of ombrix.io has no RAW support ({exc})") from None
    return raw


def sniff_kind(path: str) -> str:
    """"raw", "npy" or "bin", from the first bytes of the file, then its name.

    A RAW recording starts with a header line "% ...", a .npy file with NumPy's magic string;
    anything else is taken as a raw record file (headerless 13-byte records).
    """
    with open(path, "rb") as f:
        head = f.read(64)
    if head.startswith(NPY_MAGIC):
        return "npy"
    ext = os.path.splitext(path)[1].lower()
    if ext == ".raw":
        return "raw"
    if ext == ".npy":
        return "npy"
    if head.startswith(b"% ") and ext not in (".bin", ".dat"):
        return "raw"
    return "bin"


class EventSource:
    """Events of one file, read in chunks of the event record.

    `format` is "evt2", "evt2.1" or "evt3" for a RAW recording, "npy" or "bin" otherwise;
    `sensor_size` is (width, height) where the file says it, else None; `size` is the file's
    length in bytes; `monotonic` is true where the reader guarantees non-decreasing time.
    """

    kind: str
    format: str
    sensor_size: Optional[Tuple[int, int]]
    monotonic: bool

    def __init__(self, path: str):
        self.path = path
        self.size = os.path.getsize(path)
        self.counts: dict = {}
        self.header: dict = {}
        self.monotonic = False
        self.sensor_size = None

    def chunks(self, n_events: int = DEFAULT_CHUNK) -> Iterator[np.ndarray]:
        raise NotImplementedError

    @property
    def n_triggers(self) -> Optional[int]:
        return None

    def new_triggers(self) -> Optional[np.ndarray]:
        """Triggers decoded since the last call (RAW recordings only)."""
        return None

    def close(self) -> None:
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class RawSource(EventSource):
    kind = "raw"
    monotonic = True

    def __init__(self, path: str):
        super().__init__(path)
        raw = raw_module()
        self._reader = raw.RawReader(path)
        self.format = self._reader.format
        self.sensor_size = self._reader.sensor_size
        self.header = dict(self._reader.header)
        self.monotonic = True
        self._triggers_seen = 0

    def chunks(self, n_events: int = DEFAULT_CHUNK) -> Iterator[np.ndarray]:
        for chunk in self._reader.chunks(n_events):
            self.counts = dict(self._reader.counts)
            yield chunk
        self.counts = dict(self._reader.counts)

    @property
    def n_triggers(self) -> int:
        return len(self._reader.triggers)

    def new_triggers(self) -> np.ndarray:
        triggers = self._reader.triggers
        out = triggers[self._triggers_seen :]
        self._triggers_seen = len(triggers)
        return out

    def close(self) -> None:
        self._reader.close()


class BinSource(EventSource):
    kind = "bin"
    format = "bin"

    def __init__(self, path: str):
        super().__init__(path)
        if self.size % EVENT_DTYPE.itemsize:
            raise CommandError(
                f"{path}: {self.size} bytes is not a whole number of "
                f"{EVENT_DTYPE.itemsize}-byte event records"
            )

    def chunks(self, n_events: int = DEFAULT_CHUNK) -> Iterator[np.ndarray]:
        yield from BufferedEventReader(self.path, chunk_size=n_events)


class NpySource(EventSource):
    kind = "npy"
    format = "npy"

    def __init__(self, path: str):
        super().__init__(path)
        self._file = open(path, "rb")
        try:
            version = np.lib.format.read_magic(self._file)
            if version == (1, 0):
                shape, fortran, dtype = np.lib.format.read_array_header_1_0(self._file)
            else:
                shape, fortran, dtype = np.lib.format.read_array_header_2_0(self._file)
            fields = set(dtype.names or ())
            if len(shape) != 1 or not {"t", "x", "y", "p"} <= fields:
                raise CommandError(
                    f"{path}: not a one-dimensional array of events (shape {shape}, dtype {dtype})"
                )
            if dtype.hasobject:
                raise CommandError(f"{path}: an array of Python objects is not an event array")
        except Exception:
            self._file.close()
            raise
        self._dtype = dtype
        self._count = shape[0]

    def chunks(self, n_events: int = DEFAULT_CHUNK) -> Iterator[np.ndarray]:
        left = self._count
        item = self._dtype.itemsize
        n_events = max(1, n_events)
        while left > 0:
            n = min(n_events, left)
            data = self._file.read(n * item)
            if len(data) < n * item:
                raise CommandError(f"{self.path}: the file ends before its last event record")
            chunk = np.frombuffer(data, dtype=self._dtype)
            if chunk.dtype != EVENT_DTYPE:
                out = np.empty(n, EVENT_DTYPE)
                for name in EVENT_DTYPE.names:
                    out[name] = chunk[name]
                chunk = out
            left -= n
            yield chunk

    def close(self) -> None:
        self._file.close()


def open_events(path: str) -> EventSource:
    """Opens a RAW recording, a .npy event array or a raw record file as an EventSource."""
    path = os.fspath(path)
    if os.path.isdir(path):
        raise IsADirectoryError(21, "Is a directory", path)
    kind = sniff_kind(path)
    return {"raw": RawSource, "npy": NpySource, "bin": BinSource}[kind](path)
