"""One entrance for every event file: `open`, `read`, `write` and the table of formats.

The table `REGISTRY` names, for each format, the module and the classes that read and write it,
the extensions that choose it when writing, what it can hold, and the test of its first bytes.
A format is one row; its module is imported only when a file of it is opened, and a module
that this build lacks gives a clear error.
"""

from __future__ import annotations

import builtins
import importlib
import importlib.util
import inspect
import os
import re
import shutil
import stat
import tempfile
from typing import List, Optional, Tuple

import numpy as np

from . import _detect
from . import files as _files
from ._spec import CONTENT, HEADER, NAME, TEXT, FormatSpec, Probe, by_signature  # noqa: F401

__all__ = ["FILE_FORMATS", "REGISTRY", "FormatSpec", "Probe", "DetectionError", "EventReader", "EventWriter", "detect", "open",
           "read", "write", "format_for_name"]


FileFormat = FormatSpec  # the name the table's rows had before they were declared by keyword

_raw = "ombrix.io.raw"
# One probe of the '% ' header serves the RAW rows and DAT: it names the encoding of a RAW
# header, or "dat"; rows that share a probe share its result.
_percent = by_signature(_detect.percent_header, HEADER, "its '% ' header")


def _raw_row(name: str, title: str, extensions=()) -> FormatSpec:
    return FormatSpec(name=name, title=title, module=_raw, reader="RawReader", writer="RawWriter",
                      extensions=extensions, triggers=True, header_keys=True,
                      fixed=(("format", name),), probe=_percent, max_side=2048,
                      time_access="index")


def _records_probe(head: bytes, name: str, size) -> Optional[Probe]:
    if os.path.splitext(name)[1].lower() == ".bin":
        return Probe(NAME, "records", "its name ends in .bin and no signature matches")
    return None


_CORE: Tuple[FormatSpec, ...] = (
    _raw_row("evt2", "EVT 2.0 RAW"),
    _raw_row("evt2.1", "EVT 2.1 RAW"),
    _raw_row("evt3", "EVT 3.0 RAW", (".raw",)),
    FormatSpec(name="dat", title="DAT", module="ombrix.io.dat", reader="DatReader",
               writer="DatWriter", extensions=(".dat",), header_keys=True, probe=_percent,
               max_side=16384, time_access="bisect"),
    FormatSpec(name="aedat4", title="AEDAT 4.0", module="ombrix.io.aedat", reader="AedatReader",
               writer="AedatWriter", extensions=(".aedat4", ".aedat"), triggers=True,
               probe=by_signature(_detect.aedat), max_side=32768, time_access="packets"),
    FormatSpec(name="hdf5", title="HDF5", module="ombrix.io._hdf5", reader="Hdf5Reader",
               writer="Hdf5Writer", extensions=(".h5", ".hdf5", ".hdf"), triggers=True,
               probe=by_signature(_detect.hdf5), needs=("h5py",), extra="hdf5",
               time_access="bisect"),
    FormatSpec(name="csv", title="CSV", module="ombrix.io.text", reader="CsvReader",
               writer="CsvWriter", extensions=(".csv", ".txt"), sensor_size=False,
               probe=by_signature(_detect.csv, TEXT, "its first line of text")),
    FormatSpec(name="npy", title="NumPy .npy", module="ombrix.io._npy", reader="NpyReader",
               writer="NpyWriter", extensions=(".npy",), sensor_size=False,
               probe=by_signature(_detect.npy), time_access="bisect"),
    # No signature: taken when asked for, or for a .bin name that no signature matches.
    FormatSpec(name="records", title="raw record (13-byte records)", module="ombrix.io._npy",
               reader="RecordsReader", writer="RecordsWriter", extensions=(".bin",),
               sensor_size=False, probe=_records_probe, headerless=True, time_access="bisect"),
)
REGISTRY: Tuple[FormatSpec, ...] = _CORE + _files.specs()
_BY_NAME = {row.name: row for row in REGISTRY}
RAW_FORMATS = ("evt2", "evt2.1", "evt3")

_available: Optional[Tuple[str, ...]] = None


def _has_module(row: FileFormat) -> bool:
    try:
        return importlib.util.find_spec(row.module) is not None
    except (ImportError, ValueError):
        return False


def _has_needs(row: FileFormat) -> bool:
    try:
        return all(importlib.util.find_spec(name) is not None for name in row.needs)
    except (ImportError, ValueError):
        return False


def file_formats() -> Tuple[str, ...]:
    """The names of the formats this build reads or writes: their modules are built and the
    packages they read through (h5py for HDF5) are installed."""
    global _available
    if _available is None:
        _available = tuple(row.name for row in REGISTRY if _has_module(row) and _has_needs(row))
    return _available


def __getattr__(name):
    if name == "FILE_FORMATS":
        return file_formats()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


class DetectionError(ValueError):
    """A file whose format cannot be read: empty, recognised but not read, or unrecognised."""


def _row(name, purpose: str) -> FileFormat:
    if not isinstance(name, str):
        raise TypeError(f"format must be a str, got {type(name).__name__}")
    row = _BY_NAME.get(name.lower())
    if row is None:
        raise ValueError(f"unknown format {name!r}; the formats are {', '.join(file_formats())}")
    if getattr(row, purpose) is None:
        raise ValueError(f"{row.title} files are not {'read' if purpose == 'reader' else 'written'}"
                         f" by ombrix.io")
    return row


def _module(row: FileFormat, shown: str):
    try:
        return importlib.import_module(row.module)
    except ModuleNotFoundError as exc:
        if exc.name != row.module:
            raise
        raise DetectionError(f"{shown}{row.title} files are not supported by this build of "
                             f"ombrix.io (it has no {row.module}); supported: "
                             f"{', '.join(file_formats())}") from None


def _options_of(cls) -> str:
    try:
        params = inspect.signature(cls).parameters.values()
    except (TypeError, ValueError):
        return ""
    names = [p.name for p in params if p.kind == p.KEYWORD_ONLY or
             (p.kind == p.POSITIONAL_OR_KEYWORD and p.name not in ("path", "self"))]
    return f" (its options: {', '.join(names)})" if names else " (it takes no options)"


def _construct(cls, row: FileFormat, shown: str, verb: str, args: tuple, kwargs: dict):
    """cls(*args, **kwargs), a call with an unknown option being a TypeError that names it."""
    try:
        return cls(*args, **kwargs)
    except TypeError as exc:
        m = re.search(r"unexpected keyword argument '([^']+)'", str(exc))
        if m is None or m.group(1) not in kwargs:
            raise
        raise TypeError(f"unknown option {m.group(1)!r} for {verb} {row.name} files"
                        f"{_options_of(cls)}") from None


# --- detection -----------------------------------------------------------------------------


def _head(f) -> bytes:
    """Up to HEAD_BYTES from a file object (a pipe returns less than asked at a time)."""
    parts, left = [], _detect.HEAD_BYTES
    while left > 0:
        data = f.read(left)
        if not data:
            break
        parts.append(data)
        left -= len(data)
    return b"".join(parts)


def probe(head: bytes, name: str = "", size: Optional[int] = None) -> Optional[Probe]:
    """The best of the rows' probes of a file's first bytes, its name and its size (None for a
    stream): the highest score, the first row's on a tie; None when no probe matches."""
    best: Optional[Probe] = None
    tried = set()
    for row in REGISTRY:
        test = row.probe
        if test is None or test in tried:
            continue
        tried.add(test)
        found = test(head, name, size)
        if found is not None and (best is None or found.score > best.score):
            best = found
    return best


def sniff(head: bytes, name: str = "", size: Optional[int] = None) -> Optional[str]:
    """What the first bytes of a file show: a format name of the table, "raw" for a RAW
    header whose encoding the RAW reader judges itself, "foreign:<what>" for a recognised
    format that is not read, "empty", or None when nothing matches. A probe that needs the
    name (a headerless format) only matches when `name` is given."""
    found = probe(head, name, size) if head or name else None
    if found is not None and found.score > NAME:
        return found.format
    what = _detect.foreign(head) if head else None
    if what:
        return "foreign:" + what
    if found is not None:
        return found.format
    return None if head else "empty"


def _choose(shown: str, head: bytes, size: Optional[int] = None) -> str:
    """The format of a file from its first bytes, then its name; "raw" for a RAW header whose
    encoding the RAW reader reads itself. Raises DetectionError when it cannot be read."""
    tag = sniff(head, shown, size)
    supported = ", ".join(file_formats())
    if tag == "empty":
        raise DetectionError(f"{shown}: the file is empty")
    if tag is None:
        what = ("it is text, but its first line names no t, x, y and p columns and holds no "
                "four numbers" if _detect._looks_like_text(head) else
                "its first bytes match none of the formats")
        raise DetectionError(f"{shown}: not an event file this package recognises ({what}); "
                             f"if it is one, name its format with format= (one of: {supported})")
    if tag.startswith("foreign:"):
        raise DetectionError(f"{shown}: {tag[8:]} are not read; supported: {supported}")
    if tag != "raw":
        row = _BY_NAME.get(tag)
        if row is None:  # a version of a family that has no row (yet)
            raise DetectionError(f"{shown}: {_detect.TITLES.get(tag, tag)} files are not read; "
                                 f"supported: {supported}")
        if not _has_module(row):
            raise DetectionError(f"{shown}: {row.title} files are not supported by this build "
                                 f"of ombrix.io (it has no {row.module}); supported: {supported}")
    return tag


#: The formats of the '% ' header: a file of one may be read as any of them with format= (a
#: header can name the wrong encoding), while a file whose first bytes show another format
#: (its magic number) is refused as any but its own.
_PERCENT_FAMILY = ("raw", "evt2", "evt2.1", "evt3", "dat")


def _check_forced(shown: str, head: bytes, asked: FileFormat) -> None:
    """Refuses to read as `asked` a file whose first bytes show plainly another format (its
    magic number or header), which would give made-up events."""
    tag = sniff(head)
    if tag in (None, "empty", "csv") or tag == asked.name:
        return
    if tag in _PERCENT_FAMILY and asked.name in _PERCENT_FAMILY:
        return
    if tag.startswith("foreign:"):
        what = tag[8:]
        one = _detect.FOREIGN_ONE.get(what, f"one of the {what}")
        raise DetectionError(f"{shown}: the file is {one} (its first bytes say so), not "
                             f"{asked.title}; {what} are not read")
    if tag in _PERCENT_FAMILY:
        what = "DAT" if tag == "dat" else "RAW"
        title = f"a {what} file (its '% ' header)"
    else:
        row = _BY_NAME.get(tag)
        title = f"{'an' if tag.startswith(('aedat', 'hdf5')) else 'a'} " \
                f"{row.title if row else _detect.TITLES.get(tag, tag)} file (its first bytes)"
    raise DetectionError(f"{shown}: the file is {title}, not {asked.title}; read it without "
                         f"format= to read what it holds")


def detect(path) -> str:
    """The format name of the file at `path`, told by its first bytes (at most 64 KiB), then
    by its name: "records" only for a .bin name that no signature matches. A '% ' header that
    names no EVT encoding the reader knows gives "raw": the RAW reader judges it (and says what
    it lacks). Raises DetectionError (a ValueError) for a file that cannot be read."""
    shown = os.fsdecode(os.fspath(path))
    st = os.stat(shown)
    with builtins.open(shown, "rb") as f:
        return _choose(shown, _head(f), st.st_size if stat.S_ISREG(st.st_mode) else None)


# --- reading -------------------------------------------------------------------------------


class EventReader:
    """A reader of any event file, as `ombrix.io.open(path)` gives it.

    `format`, `sensor_size` (or None), `header` (a dict), `counts` (what was dropped or
    skipped), `triggers` (TRIGGER_DTYPE: those of the events read so far, empty where the
    format has none), `closed`;
    `chunks(n_events)` (iterating the reader is the same), `windows(delta_t)` (absolute
    windows [k*dt, (k+1)*dt), empty ones included) and `read_all()` continue where the
    previous one stopped; `seek(t)` moves to the first event at or after t, and their
    `start=`/`stop=` to a time range (see the format's reader for what that costs);
    `close()` and the context manager.
    """

    threads_used = None  # the threads the last read_all decoded on (AEDAT 4.0 reads on several)

    def __init__(self, inner, path: str, spool: Optional[str] = None):
        self._inner = inner
        self.path = path
        self._spool = spool

    @property
    def format(self) -> str:
        """The format's name, as in FILE_FORMATS ("evt3", "aedat4", "hdf5", ...)."""
        return self._inner.format

    @property
    def sensor_size(self):
        """(width, height) as the file gives it, or None where it gives none."""
        return self._inner.sensor_size

    @property
    def header(self) -> dict:
        """The file's header as a dict (keys and values as the format's reader gives them)."""
        return self._inner.header

    @property
    def counts(self) -> dict:
        """What the reader dropped or skipped so far, by kind (a dict of counts)."""
        return self._inner.counts

    @property
    def triggers(self) -> np.ndarray:
        """The file's external triggers (TRIGGER_DTYPE: t, id, p) of the events read so far;
        empty where it has none. Reading is lazy, so where triggers are decoded with the events
        (RAW, AEDAT) this is empty after `open` and fills as events are read.
        `ombrix.io.read(path, triggers=True)` gives all of them with the events."""
        return self._inner.triggers

    @property
    def closed(self) -> bool:
        """Whether the reader is closed."""
        return self._inner.closed

    # A format's own keywords (a time range of an indexed file, ...) pass through.
    def chunks(self, n_events: int = 1_000_000, **options):
        """Yields the next events in arrays of exactly `n_events` (the last may be shorter);
        `start=`/`stop=` (us) keep a time range."""
        return self._inner.chunks(n_events, **options)

    def __iter__(self):
        """The same as chunks()."""
        return self.chunks()

    def windows(self, delta_t: int, **options):
        """Yields the events of each absolute window [k*delta_t, (k+1)*delta_t) (us), empty
        windows included; `start=`/`stop=` (us) keep a time range."""
        return self._inner.windows(delta_t, **options)

    def read_all(self, **options) -> np.ndarray:
        """The rest of the events as one EVENT_DTYPE array; `start=`/`stop=` (us) keep a time
        range."""
        from . import _threads

        _threads.note_used(1)
        try:
            return self._inner.read_all(**options)
        finally:
            self.threads_used = _threads.used()

    def seek(self, t: int) -> None:
        """Moves the reader so that the next event read is the first at or after time `t`."""
        self._inner.seek(t)

    def readinto(self, array) -> int:
        """Fills `array` (one-dimensional, contiguous, writeable, of EVENT_DTYPE) with the next
        events and returns how many it got, 0 at the end; fewer than its length only at the
        end."""
        return self._inner.readinto(array)

    def tell(self) -> int:
        """The bytes of the file consumed so far, header included (for a compressed HDF5
        dataset, the share of the file's size that the events read so far are of its
        events): with `size`, the progress of a read."""
        return self._inner.tell()

    @property
    def size(self):
        """The file's size in bytes, or None when the input is no regular file (a pipe)."""
        return self._inner.size

    def close(self) -> None:
        """Closes the file (and removes the copy of a pipe); closing twice does nothing."""
        try:
            self._inner.close()
        finally:
            if self._spool is not None:
                spool, self._spool = self._spool, None
                try:
                    os.unlink(spool)
                except FileNotFoundError:
                    pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            if self._spool is not None:
                self.close()
        except Exception:
            pass

    def __getattr__(self, name):
        # What a format's reader offers beyond the common interface (tell(), ...).
        if name.startswith("_"):
            raise AttributeError(name)
        return getattr(self._inner, name)

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return f"<ombrix.io.EventReader {self.format} {self.path!r} ({state})>"


def _spool(f, head: bytes, suffix: str) -> str:
    """A temporary file holding `head` and the rest of the stream `f`: the readers take a
    path, and a pipe cannot be read twice."""
    fd, name = tempfile.mkstemp(prefix="ombrix-stream-", suffix=suffix)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(head)
            shutil.copyfileobj(f, out, 1 << 20)
    except BaseException:
        os.unlink(name)
        raise
    return name


def _reader_options(options: dict) -> dict:
    """The options of a reader, sensor_size= converted (NumPy integers, a list)."""
    if options.get("sensor_size") is None:
        return options
    from ._pyformat import check_sensor_size

    return {**options, "sensor_size": check_sensor_size(options["sensor_size"])}


def _open_reader(path, fmt, options) -> EventReader:
    shown = os.fsdecode(os.fspath(path))
    options = _reader_options(options)
    asked = _row(fmt, "reader") if fmt is not None else None
    st = os.stat(shown)
    spool = None
    if stat.S_ISDIR(st.st_mode):
        # A ROS 2 bag is a folder (its metadata.yaml beside its storage files); no other is read.
        from .files.rosbag import is_bag_folder

        if not is_bag_folder(shown) or (asked is not None and asked.name != "rosbag"):
            raise IsADirectoryError(21, "Is a directory", shown)
        name, head, target = "rosbag", b"", shown
    elif stat.S_ISREG(st.st_mode):
        with builtins.open(shown, "rb") as f:
            head = _head(f)
        if asked is None:
            name = _choose(shown, head, st.st_size)
        target = shown
    else:
        # A pipe or a device: the bytes detection looked at are kept, with the rest of the
        # stream, in a temporary file that the reader reads and that goes when it closes.
        with builtins.open(shown, "rb") as f:
            head = _head(f)
            name = asked.name if asked is not None else _choose(shown, head)
            spool = target = _spool(f, head, os.path.splitext(shown)[1])
    try:
        if asked is not None:
            row, kwargs = asked, dict(asked.fixed)
        elif name == "raw":
            row, kwargs = _BY_NAME["evt3"], {}
        else:
            row, kwargs = _BY_NAME[name], {}
            if row.name in RAW_FORMATS:
                kwargs = {}  # the reader reads the header itself
        cls = getattr(_module(row, f"{shown}: "), row.reader)
        kwargs.update(options)
        try:
            inner = _construct(cls, row, shown, "reading", (target,), kwargs)
        except (OSError, ValueError) as exc:
            if asked is not None:
                _check_forced(shown, head, asked)  # a clearer reason than the reader's
            if spool is None:
                raise
            text = str(exc).replace(spool, shown)  # the stream's name, not the copy's
            try:
                named = type(exc)(text)
            except Exception:  # an error type that takes more than a message
                named = ValueError(text)
            raise named from None
        if asked is not None:
            # A file whose content plainly shows another format is refused, not decoded into
            # made-up events; its options were checked by opening it.
            try:
                _check_forced(shown, head, asked)
            except BaseException:
                inner.close()
                raise
    except BaseException:
        if spool is not None:
            os.unlink(spool)
        raise
    return EventReader(inner, shown, spool)


# --- writing -------------------------------------------------------------------------------


def format_for_name(path) -> Optional[str]:
    """The format a file named `path` is written in when format= is not given, or None."""
    ext = os.path.splitext(os.fsdecode(os.fspath(path)))[1].lower()
    for row in REGISTRY:
        if ext in row.extensions and row.writer is not None:
            return row.name
    return None


class EventWriter:
    """A writer of any event file, as `ombrix.io.open(path, "w")` gives it.

    Every format's writer takes the same batches: EVENT_DTYPE records, or any one-dimensional
    record array whose fields map onto them (t or ts/timestamp; x; y; p or on/polarity), with
    integer or boolean fields and polarities 0/1, -1/+1 or booleans; a batch that does not
    map, or holds a value its field cannot, is refused whole with the same ValueError for
    every format. `write(events, triggers=None)` (triggers where the format holds them),
    `close()` (the file appears under its name; `fsync=True`, the default of every writer,
    flushes it and its folder entry to stable storage first), `abort()` (nothing is left at
    the path, what was there stays), the context manager (close on a normal exit, abort when the block raises; never swallows the
    exception), `closed`, `format`, `path`. What a format's writer offers beyond these
    (write_frame, ...) passes through.
    """

    def __init__(self, inner, row: FileFormat, path: str, sensor_size):
        self._inner = inner
        self._row = row
        self._sensor = sensor_size
        self._done = False  # closed or aborted through this object
        self.path = path

    @property
    def format(self) -> str:
        """The format's name, as in FILE_FORMATS."""
        return self._row.name

    @property
    def closed(self) -> bool:
        """Whether the writer is closed (completed, aborted, or failed)."""
        return self._done or bool(self._inner.closed)

    def _refuse_closed(self) -> None:
        if self._done:
            raise ValueError(f"write to a closed {type(self._inner).__name__}")

    def write(self, events, triggers=None) -> None:
        """Appends a batch of events (and triggers); a refused batch writes nothing."""
        self._refuse_closed()
        from ._pyformat import as_events, as_triggers, explain_refusal, refuse_triggers

        batch = as_events(events, check=False)  # (the writer checks the polarities)
        if self._row.triggers:
            trig = as_triggers(triggers)
        else:
            refuse_triggers(triggers, self._row.name)
            trig = None
        try:
            self._inner.write(batch, trig)
        except ValueError:
            # The writers check EVENT_DTYPE batches themselves (they are not copied here):
            # a polarity or coordinate fault gets the message of the conversion above.
            explain_refusal(batch, self._sensor)
            raise

    def close(self) -> None:
        """Completes the file under its name; closing again does nothing."""
        if self._done:
            return
        self._done = True
        try:
            self._inner.close()
        except BaseException:
            if not self._inner.closed:  # interrupted before the writer began to close
                self._drop()
            raise

    def abort(self) -> None:
        """Drops the file: nothing is left at the path (what was there stays); after close()
        it does nothing."""
        if self._done:
            return
        self._done = True
        self._drop()

    def _drop(self) -> None:
        abort = getattr(self._inner, "abort", None)
        if abort is not None:
            abort()
        else:  # a native writer drops its file when its block ends by an exception
            self._inner.__exit__(_Aborted, _Aborted(), None)

    def __enter__(self):
        self._refuse_closed()
        return self

    def __exit__(self, kind, value, tb) -> bool:
        if kind is None:
            self.close()
        else:
            self.abort()
        return False

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return getattr(self._inner, name)

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return f"<ombrix.io.EventWriter {self.format} {self.path!r} ({state})>"


class _Aborted(Exception):
    """What a native writer's __exit__ is told when its writer is aborted."""


def _sensor_limit(row: Optional[FileFormat]) -> int:
    from ._pyformat import MAX_SIDE

    return MAX_SIDE if row is None or row.max_side is None else row.max_side


def _open_writer(path, fmt, sensor_size, options):
    shown = os.fsdecode(os.fspath(path))
    ext = os.path.splitext(shown)[1].lower()
    if fmt is None:
        name = format_for_name(shown)
        if name is None and _detect.foreign_name(shown):
            raise ValueError(f"{shown}: {_detect.foreign_name(shown)} are not written; give "
                             f"another name or format= (one of: "
                             f"{', '.join(n for n in file_formats() if _BY_NAME[n].writer)})")
        if name is None:
            raise ValueError(f"{shown}: cannot tell the format from the name; give format= "
                             f"(one of: {', '.join(n for n in file_formats() if _BY_NAME[n].writer)})")
        row = _BY_NAME[name]
    else:
        row = _row(fmt, "writer")
        if ext == ".raw" and row.name not in RAW_FORMATS:
            raise ValueError(f"{shown}: a .raw file holds EVT 2.0, 2.1 or 3.0 words, not "
                             f"{row.title}; give format='evt2', 'evt2.1' or 'evt3', or another name")
    from ._pyformat import check_fsync, check_sensor_size

    size = check_sensor_size(sensor_size, _sensor_limit(row))
    cls = getattr(_module(row, f"{shown}: "), row.writer)
    kwargs = dict(row.fixed)
    if size is not None:
        kwargs["sensor_size"] = size
    kwargs.update(options)
    if "fsync" in kwargs:  # every writer takes it, as a bool
        kwargs["fsync"] = check_fsync(kwargs["fsync"])
    inner = _construct(cls, row, shown, "writing", (path,), kwargs)
    return EventWriter(inner, row, shown, size)


def open(path, mode: str = "r", *, format: Optional[str] = None, **options):
    """Opens an event file.

    Mode "r" gives an `EventReader` of any format this build reads, told by the file's first
    bytes (at most 64 KiB) unless `format` names it (a `format` that those bytes plainly
    contradict, such as EVT 2.0 for an HDF5 file or a ROS bag, is refused); mode "w" gives an
    `EventWriter` (`write(events, triggers=None)`, `close()`, `abort()`, the context manager),
    the format told by the name's extension unless `format` names it; the file appears under
    its name only when the writer is closed. `options` are the format's own (for example
    `evt21_halves`, an HDF5 `group`, `sensor_size`); an option the format does not take is a
    TypeError.
    """
    if mode == "r":
        return _open_reader(path, format, options)
    if mode == "w":
        sensor_size = options.pop("sensor_size", None)
        return _open_writer(path, format, sensor_size, options)
    raise ValueError(f"mode must be 'r' or 'w', got {mode!r}")


def _within(a: np.ndarray, start, stop) -> np.ndarray:
    keep = np.ones(len(a), bool)
    if start is not None:
        keep &= a["t"] >= start
    if stop is not None:
        keep &= a["t"] < stop
    return a if keep.all() else a[keep]


def read(path, *, format: Optional[str] = None, start=None, stop=None, threads=None,
         triggers: bool = False, layout: str = "records", **options):
    """All events of an event file of any readable format, as an EVENT_DTYPE array.

    With `start`/`stop` (us), the events of a full read with start <= t < stop, in its order:
    RAW files decode only the intervals between their resume points that can hold them
    (ombrix.io.index; `index=` gives a saved index, else one is built in memory), AEDAT 4.0
    files use their packet table, DAT, HDF5, NumPy and record files find the range by
    bisection on their times (which relies on times that do not go back, as these files'
    writers make them), and CSV files, which are sequential, are read from the start and
    masked. `threads`: RAW files (their intervals), AEDAT 4.0 files (their packets), HDF5
    files (their chunks) and CSV files (pieces cut at line starts) are decoded on this many
    threads into one array, the same result for every count. None: the process default
    (`ombrix.io.set_threads`, else the environment variable OMBRIX_NUM_THREADS), else
    automatic: one thread under 64 MiB to decode, otherwise up to 8 and no more than the cores
    this process may use (CPU affinity, cgroup quota); one thread inside a Dask worker or a
    torch DataLoader worker. `ombrix.io.threads_used()` tells the count the calling thread's
    last read used. `triggers=True` returns (events, triggers), the triggers of the same range
    (TRIGGER_DTYPE; empty where the format holds none). `layout="columns"`: the events as
    `EventColumns(t, x, y, p)`, four contiguous arrays decoded chunk by chunk (no record array
    of the whole file is made).
    """
    from . import _threads

    options = _reader_options(options)
    if layout != "records":
        from . import _layout

        if layout not in _layout.LAYOUTS:
            raise ValueError(f"layout must be one of {', '.join(map(repr, _layout.LAYOUTS))}, got {layout!r}")
        if threads is not None and (type(threads) is not int or threads != 1):
            raise ValueError("layout='columns' reads on one thread")
        if triggers:
            raise ValueError("triggers=True goes with layout='records'")
        return _layout.read_columns(_open_reader, path, format, start, stop, options)
    if start is None and stop is None and (threads is None or type(threads) is int and threads == 1):
        with _threads.asking(threads), _open_reader(path, format, options) as reader:
            fmt = reader.format
            if fmt in RAW_FORMATS and reader._spool is None:
                n = _threads.resolve(threads, os.stat(reader.path).st_size)
                if n > 1:
                    from .index import decode_raw

                    keep = ("index", "sensor_size", "evt21_halves")
                    events, trig, _ = decode_raw(reader.path, threads=n, format=fmt,
                                                 **{k: options[k] for k in keep if k in options})
                    return (events, trig) if triggers else events
            _threads.note_used(1)
            with _threads.asking(threads):
                events = reader.read_all()
            return (events, reader.triggers.copy()) if triggers else events
    from .index import decode_raw, time_range

    start, stop = time_range(start, stop)
    if threads is not None:
        threads = _threads._checked(threads, "threads")
    _threads.note_used(1)
    if format is None and list(options) == ["index"]:
        # A RAW index that matches the file tells what it is: no reader needs opening.
        shown = os.fsdecode(os.fspath(path))
        idx = _matching_index(shown, options["index"])
        if idx is not None:
            events, trig, _ = decode_raw(shown, start=start, stop=stop, index=idx, threads=threads)
            return (events, trig) if triggers else events
    with _threads.asking(threads), _open_reader(path, format, options) as reader:
        if reader.format in RAW_FORMATS and reader._spool is None:
            # The range's intervals decoded from the reader's index, through the reader's own
            # open file: the header read once, the file opened once. (start=0 for a whole
            # read on threads: every time is at or after 0.)
            events = reader.read_all(start=0 if start is None else start, stop=stop)
            return (events, reader.triggers.copy()) if triggers else events
        if threads not in (None, 1) and reader.format not in _PARALLEL:
            raise ValueError(f"{reader.path}: threads= decodes RAW, AEDAT 4.0, HDF5 and CSV files; "
                             f"this file is {_BY_NAME[reader.format].title}")
        if reader.format not in RAW_FORMATS:
            with _threads.asking(threads):
                events = reader.read_all(start=start, stop=stop)
        else:
            events = _within(reader.read_all(), start, stop)  # a RAW stream spooled from a pipe
        trig = _within(reader.triggers, start, stop).copy() if triggers else None
    return (events, trig) if triggers else events


_PARALLEL = RAW_FORMATS + ("aedat4", "hdf5", "csv")  # the formats read() decodes on several threads


def _folder_files(folder: str) -> List[str]:
    """The files under `folder`, recursively, sorted by their path relative to it; names that
    start with a dot (hidden files and folders) are left out."""
    found = []
    for root, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        rel = os.path.relpath(root, folder)
        parts = () if rel == os.curdir else tuple(rel.split(os.sep))
        found.extend((parts + (f,), os.path.join(root, f)) for f in files if not f.startswith("."))
    found.sort()
    return [path for _, path in found]


def _detect_many(files: List[str], sizes: List[int]) -> List[str]:
    """detect() of each file, the same names and errors, with less work a file: the first
    bytes read by one system call, a row's module looked for once. Appends each file's size
    (0 where unknown) to `sizes`."""
    found: List[str] = []
    readable: dict = {}
    for shown in files:
        try:
            fd = os.open(shown, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
        except OSError:
            found.append(detect(shown))  # raises as detect does
            sizes.append(0)
            continue
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                head = None
            else:
                head = os.read(fd, _detect.HEAD_BYTES)
                if len(head) < min(_detect.HEAD_BYTES, st.st_size):  # a short read: the careful way
                    head = None
        finally:
            os.close(fd)
        sizes.append(st.st_size)
        if head is None:
            found.append(detect(shown))
            continue
        tag = sniff(head, shown, st.st_size)
        if tag is not None and tag in _BY_NAME:
            if tag not in readable:
                readable[tag] = _has_module(_BY_NAME[tag])
            if readable[tag]:
                found.append(tag)
                continue
        found.append(_choose(shown, head, st.st_size))  # "raw", or the error it raises
    return found


def read_many(paths, *, format: Optional[str] = None, threads=None, **options) -> List[np.ndarray]:
    """The events of each file of `paths`, in their order, as EVENT_DTYPE arrays: one
    `read(path, format=format, **options)` a file, the same arrays.

    `paths`: a list (or other iterable) of paths, or a folder: its files, recursively, sorted by
    their path within it, names starting with a dot left out; every one of them must be an
    event file that detection takes (format=None), the first that it refuses raises
    DetectionError naming it. N-MNIST-style files (format="nmnist", or detected as such) are
    opened, read and decoded in one native call on `threads` threads (None: the package's rule,
    ``ombrix.io.set_threads``, OMBRIX_NUM_THREADS, else automatic by the batch's total bytes);
    with format="nmnist" every file is read as one, its content not checked. Other formats are
    read one by one through `read`. A file that fails raises an error naming it.
    """
    from . import _threads

    if isinstance(paths, (str, bytes, os.PathLike)):
        shown = os.fsdecode(os.fspath(paths))
        if not os.path.isdir(shown):
            raise NotADirectoryError(20, "paths must be a folder or a list of paths", shown)
        files = _folder_files(shown)
    else:
        files = [os.fsdecode(os.fspath(p)) for p in paths]
    if threads is not None:
        threads = _threads._checked(threads, "threads")
    sizes: List[int] = []
    if format is not None:
        _row(format, "reader")
        kinds = [format] * len(files)
    else:
        kinds = _detect_many(files, sizes)
    native = not options or list(options) == ["sensor_size"]  # sensor_size changes no event
    batch = [i for i, k in enumerate(kinds) if k == "nmnist"] if native else []
    out: List[Optional[np.ndarray]] = [None] * len(files)
    if batch:
        from .files.nmnist.many import read_files

        names = [files[i] for i in batch]
        n = threads if threads is not None else _threads.get_threads()
        if n is None and _threads.in_worker():
            n = 1
        elif n is None:  # automatic: the batch's total bytes decide
            if not sizes:
                sizes = [os.stat(p).st_size for p in files]
            n = _threads.resolve(None, sum(sizes[i] for i in batch))
        n = max(1, min(n, len(names)))
        _threads.note_used(n)
        if options:
            _reader_options(options)  # a sensor size that is no size is refused as read() does
        for i, events in zip(batch, read_files(names, n)):
            out[i] = events
    for i, kind in enumerate(kinds):
        if out[i] is None:
            fmt = None if format is None and kind == "raw" else kind
            more = {"threads": threads} if kind in _PARALLEL or kind == "raw" else {}
            out[i] = read(files[i], format=fmt, **more, **options)
    return out  # type: ignore[return-value]



def _matching_index(path, index):
    """`index` (a RawIndex or a saved one's path) loaded, if it matches the file at `path`
    (size, modification time, hashed samples), else None: the reader says what is wrong."""
    from .index import IndexMismatchError, _loaded

    try:
        idx = _loaded(index)
        idx.check(path)
    except (IndexMismatchError, TypeError):
        return None
    return idx


def write(path, events, *, format: Optional[str] = None, sensor_size=None, triggers=None,
          **options) -> None:
    """Writes `events` (and `triggers`, where the format holds them) to `path`, in the format
    its extension names unless `format` is given (".raw" is EVT 3.0). Nothing is left at
    `path` when it fails."""
    with _open_writer(path, format, sensor_size, options) as writer:
        writer.write(events, triggers)
