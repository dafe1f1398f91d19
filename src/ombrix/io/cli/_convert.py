"""Conversion between RAW recordings, .npy event arrays and raw record files, in chunks."""

from __future__ import annotations

import os
from typing import Callable, Optional, Tuple

import numpy as np

from ombrix.io.streaming import EVENT_DTYPE

from ._sources import DEFAULT_CHUNK, CommandError, EventSource, open_events, raw_module, temp_beside

RAW_FORMATS = ("evt2", "evt2.1", "evt3")
FORMATS = (*RAW_FORMATS, "npy", "bin")
EXTENSIONS = {".npy": "npy", ".bin": "bin", ".dat": "bin"}


def output_format(out_path: str, asked: Optional[str], source: EventSource) -> str:
    """The format to write: the one asked for, else the one the output's name says (.raw
    keeps a RAW input's encoding and is EVT 3.0 otherwise)."""
    if asked is not None:
        return asked
    ext = os.path.splitext(out_path)[1].lower()
    if ext == ".raw":
        return source.format if source.format in RAW_FORMATS else "evt3"
    if ext in EXTENSIONS:
        return EXTENSIONS[ext]
    raise CommandError(
        f"cannot tell the output format from the name {out_path!r}; "
        f"give --format ({', '.join(FORMATS)})"
    )


class _TempOutput:
    """A file written beside its target and renamed onto it only when complete."""

    def __init__(self, path: str):
        self.path = path
        fd, self.temp = temp_beside(path)
        self.file = os.fdopen(fd, "wb")

    def write(self, data) -> None:
        try:
            self.file.write(data)
        except OSError as exc:  # a full disk or a file-size limit: the output's fault
            raise OSError(exc.errno, exc.strerror, self.path) from None

    def commit(self) -> None:
        try:
            self.file.close()
            os.replace(self.temp, self.path)
        except OSError as exc:
            self.abort()
            raise OSError(exc.errno, exc.strerror, self.path) from None
        except BaseException:
            self.abort()
            raise

    def abort(self) -> None:
        self.file.close()
        try:
            os.unlink(self.temp)
        except FileNotFoundError:
            pass


class _Writer:
    """A context manager that commits the output on a normal exit and removes it otherwise."""

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if kind is None:
            self.close()
        else:
            self.abort()


class BinWriter(_Writer):
    """Raw record file: the records back to back."""

    def __init__(self, path: str):
        self.out = _TempOutput(path)

    def write(self, events: np.ndarray, triggers=None) -> None:
        self.out.write(memoryview(np.ascontiguousarray(events, EVENT_DTYPE)).cast("B"))

    def close(self) -> None:
        self.out.commit()

    def abort(self) -> None:
        self.out.abort()


class NpyWriter(_Writer):
    """A .npy file of EVENT_DTYPE written in chunks.

    The header is written first with the count as a fixed-width number and rewritten with the
    final count on close; its length does not change, so the records are never moved.
    """

    COUNT_WIDTH = 20

    def __init__(self, path: str):
        self.out = _TempOutput(path)
        self.n = 0
        self.out.write(self._header(0))

    def _header(self, n: int) -> bytes:
        descr = np.lib.format.dtype_to_descr(EVENT_DTYPE)
        text = "{'descr': %r, 'fortran_order': False, 'shape': (%*d,), }" % (
            descr, self.COUNT_WIDTH, n)
        magic = np.lib.format.MAGIC_PREFIX + b"\x01\x00"
        total = len(magic) + 2 + len(text) + 1
        pad = -total % np.lib.format.ARRAY_ALIGN
        text = text + " " * pad + "\n"
        return magic + len(text).to_bytes(2, "little") + text.encode("latin1")

    def write(self, events: np.ndarray, triggers=None) -> None:
        self.out.write(memoryview(np.ascontiguousarray(events, EVENT_DTYPE)).cast("B"))
        self.n += len(events)

    def close(self) -> None:
        self.out.file.seek(0)
        self.out.write(self._header(self.n))
        self.out.commit()

    def abort(self) -> None:
        self.out.abort()


def make_writer(path: str, fmt: str, sensor_size: Tuple[int, int]):
    if fmt in RAW_FORMATS:
        # The RAW writer keeps the file under a temporary name until it is closed, and
        # removes it when the with block ends by an exception.
        raw = raw_module()
        if not hasattr(raw, "RawWriter"):
            raise CommandError("this build of ombrix.io reads RAW recordings but cannot write them")
        try:
            return raw.RawWriter(path, fmt, sensor_size)
        except ValueError as exc:  # the geometry asked for: a fault of the output, not the input
            raise CommandError(f"{path}: {exc}") from None
    return NpyWriter(path) if fmt == "npy" else BinWriter(path)


def select(chunk: np.ndarray, start: Optional[int], end: Optional[int]) -> np.ndarray:
    """The events of a chunk with start <= t < end (either bound may be None)."""
    if end is not None and end >= 2**64:
        end = None  # past the largest time: no end
    if start is None and end is None:
        return chunk
    t = chunk["t"]
    keep = np.ones(len(chunk), bool)
    if start is not None:
        keep &= t >= np.uint64(start)
    if end is not None:
        keep &= t < np.uint64(end)
    return chunk if keep.all() else chunk[keep]


def check_times(start: Optional[int], duration: Optional[int]) -> None:
    if start is not None and start < 0:
        raise CommandError(f"--start must be >= 0, got {start}")
    if duration is not None and duration < 0:
        raise CommandError(f"--duration must be >= 0, got {duration}")


def convert(in_path: str, out_path: str, *, fmt: Optional[str] = None,
            start: Optional[int] = None, duration: Optional[int] = None,
            sensor_size: Optional[Tuple[int, int]] = None, chunk_size: int = DEFAULT_CHUNK,
            progress: Optional[Callable[..., None]] = None) -> dict:
    """Copies the events of `in_path` with start <= t < start + duration into `out_path` in
    the format `fmt` (evt2, evt2.1, evt3, npy or bin), chunk by chunk; `start` defaults to the
    first event's time. Triggers of a RAW input go to a RAW output. The output appears under
    its name only once it is complete. `progress`, when given, is called after each chunk read
    with its number of events and the source it came from."""
    if fmt is not None and fmt not in FORMATS:
        raise CommandError(f"unknown output format {fmt!r}; supported: {', '.join(FORMATS)}")
    check_times(start, duration)
    lo = start
    hi = start + duration if start is not None and duration is not None else None
    if os.path.exists(out_path) and os.path.exists(in_path) and os.path.samefile(in_path, out_path):
        raise CommandError(f"{out_path}: the output is the input file")
    with open_events(in_path) as source:
        fmt = output_format(out_path, fmt, source)
        size = sensor_size or source.sensor_size or (1280, 720)
        written = 0
        pending = None
        with make_writer(out_path, fmt, size) as writer:
            for chunk in source.chunks(chunk_size):
                if progress is not None:
                    progress(len(chunk), source)
                if duration is not None and hi is None and len(chunk):
                    hi = int(chunk["t"][0]) + duration
                part = select(chunk, lo, hi)
                triggers = source.new_triggers() if fmt in RAW_FORMATS else None
                if triggers is not None:
                    if pending is not None and len(pending):
                        triggers = np.concatenate([pending, triggers])
                    triggers = select(triggers, lo, hi)
                    # Triggers decoded past this chunk's last event wait for the next write, so
                    # the writer always sees time going forward.
                    if len(chunk):
                        later = triggers["t"] > chunk["t"][-1]
                        pending, triggers = triggers[later], triggers[~later]
                if len(part) or (triggers is not None and len(triggers)):
                    writer.write(part, triggers)
                    written += len(part)
                if source.monotonic and hi is not None and len(chunk) and chunk["t"][-1] >= hi:
                    break
            if fmt in RAW_FORMATS:
                rest = source.new_triggers()
                parts = [a for a in (pending, rest) if a is not None and len(a)]
                if parts:
                    rest = select(np.concatenate(parts), lo, hi)
                    if len(rest):
                        writer.write(np.zeros(0, EVENT_DTYPE), rest)
    return {"events": written, "format": fmt, "sensor_size": list(size)}
