"""Event sources for the command line: any file the entrance (`ombrix.io.open`) reads, told by
its content or named by --input-format, read chunk by chunk into arrays of the event record."""

from __future__ import annotations

import contextlib
import os
import shutil
import stat
import sys
import tempfile
from typing import Iterator, Optional

import numpy as np

#: Events per chunk when a command streams a file.
DEFAULT_CHUNK = 1_000_000

#: Names of formats the command line takes besides the entrance's: "bin" is the raw record file.
ALIASES = {"bin": "records"}


class CommandError(Exception):
    """An expected failure, reported by the command as one line."""


class OptionError(CommandError):
    """An option's value that does not fit the file (a crop outside its sensor, a stream it
    lacks): a usage error of the option it names (exit status 2)."""

    def __init__(self, option: str, message: str):
        super().__init__(f"argument {option}: {message}")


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


def entrance():
    from ombrix.io import _entrance

    return _entrance


#: The RAW encodings (EVT 2.0, 2.1 and 3.0): the rows of the table found in time through the
#: RAW index's resume points.
RAW_FORMATS = tuple(row.name for row in entrance().REGISTRY if row.time_access == "index")
#: Formats whose reader guarantees times that never go back: the RAW encodings, whose resume
#: points only such times allow.
MONOTONIC = RAW_FORMATS


def format_name(name: Optional[str]) -> Optional[str]:
    return ALIASES.get(name, name) if name is not None else None


def read_options(input_format: Optional[str] = None, evt21_halves: Optional[bool] = None,
                 stream=None, topic: Optional[str] = None, time_unit: Optional[str] = None) -> dict:
    """The entrance's reading options from the command's --input-format, --evt21-halves,
    --stream, --topic and --time-unit."""
    options = {}
    if input_format is not None:
        options["format"] = format_name(input_format)
    if evt21_halves is not None:
        options["evt21_halves"] = evt21_halves
    if stream is not None:
        options["stream"] = stream
    if topic is not None:
        options["topic"] = topic
    if time_unit is not None:
        options["time_unit"] = time_unit
    return options


def _regular(path: str) -> bool:
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except (OSError, ValueError):
        return False


def sniff_kind(path: str) -> str:
    """The kind of a file as its content shows it: "raw" for the EVT formats, "bin" for a raw
    record file, else the entrance's format name; "unknown" when it cannot be told, and for
    a pipe or a device, whose bytes must be left to the command's reading."""
    if not _regular(path):
        return "unknown"
    try:
        name = entrance().detect(path)
    except (OSError, ValueError):
        return "unknown"
    if name in MONOTONIC or name == "raw":
        return "raw"
    return "bin" if name == "records" else name


def known_count(path: str) -> Optional[int]:
    """The event count of a file where it can be known without decoding it (NumPy and record
    files, HDF5), else None; pipes and devices are not opened."""
    if not _regular(path) or sniff_kind(path) not in ("bin", "npy", "hdf5"):
        return None
    try:
        with open_events(path) as source:
            inner = getattr(source._reader, "_inner", None)
            left = getattr(inner, "_left", None)
            return int(left()) if left is not None else None
    except Exception:  # the command itself reports what is wrong with the file
        return None


# The command's session: reading options for every opening of an input, and the copies of
# pipes that a command reads more than once (render and a relative --start read twice).
_session: Optional[dict] = None


@contextlib.contextmanager
def input_session(args):
    """Within it, open_events gives the inputs --input-format and --evt21-halves, and a pipe
    or device is copied once to a temporary file that every later opening reads."""
    global _session
    before = _session
    _session = {"options": input_options(args), "copies": {}}
    try:
        yield
    finally:
        for copy in _session["copies"].values():
            try:
                os.unlink(copy)
            except OSError:
                pass
        _session = before


#: The name that stands for standard input (and output) on the command line.
STDIO = "-"
#: How standard input is named in messages.
STDIN_NAME = "<stdin>"


def _session_copy(path: str) -> str:
    copies = _session["copies"]
    if path not in copies:
        suffix = "" if path == STDIO else os.path.splitext(path)[1]
        if path == STDIO and (sys.stdin is None or sys.stdin.isatty()):
            raise CommandError("standard input (-) is a terminal: pipe a recording into it "
                               "(< FILE or COMMAND |) or name an input file")
        fd, copy = tempfile.mkstemp(prefix="ombrix-input-", suffix=suffix)
        copies[path] = copy
        with os.fdopen(fd, "wb") as out:
            if path == STDIO:
                shutil.copyfileobj(sys.stdin.buffer, out, 1 << 20)
            else:
                with open(path, "rb") as f:
                    shutil.copyfileobj(f, out, 1 << 20)
    return copies[path]


class EventSource:
    """Events of one file, read in chunks of the event record, through the entrance.

    `format` is the entrance's format name; `sensor_size` is (width, height) where the file
    says it, else None; `size` is the file's length in bytes; `monotonic` is true where the
    reader guarantees non-decreasing time; `header` and `counts` are the reader's.
    """

    def __init__(self, path: str, format: Optional[str] = None, **options):
        self.path = path
        e = entrance()
        target = path
        if _session is not None:
            for key, value in _session["options"].items():
                if key == "format" and format is None:
                    format = value
                elif key != "format":
                    options.setdefault(key, value)
            if path == STDIO or (not _regular(path) and os.path.exists(path)
                                 and not os.path.isdir(path)):
                target = _session_copy(path)
        try:
            self._reader = e.open(target, format=format_name(format), **options)
        except e.DetectionError as exc:
            raise CommandError(_shown(exc, target, path).replace(
                "with format=", "with --input-format")) from None
        except ImportError as exc:
            raise CommandError(str(exc)) from None
        except TypeError as exc:  # an option the format does not take (--evt21-halves)
            if "option 'stream'" in str(exc):
                raise OptionError("--stream", f"{_name(path)} is not an AEDAT 4.0 file; "
                                  "--stream chooses a stream of one") from None
            if "option 'time_unit'" in str(exc):
                raise OptionError("--time-unit", f"{_name(path)} is not a text file; "
                                  "--time-unit gives the unit of a text file's times") from None
            raise CommandError(_shown(exc, target, path).replace(
                "option 'evt21_halves'", "--evt21-halves")) from None
        except ValueError as exc:
            if "stream" in options and "has no stream" in str(exc):
                raise OptionError("--stream", f"{_name(path)} has no stream "
                                  f"{options['stream']!r}; its streams: "
                                  f"{_streams(e, target)}") from None
            if target == path:
                raise
            raise CommandError(_shown(exc, target, path)) from None
        except OSError as exc:
            if target == path:
                raise
            raise CommandError(_shown(exc, target, path)) from None
        r = self._reader
        try:
            self.size = os.stat(target).st_size
        except OSError:
            self.size = 0
        self.format = r.format
        self.sensor_size = r.sensor_size
        self.header = dict(r.header)
        self.counts: dict = dict(r.counts)
        self.monotonic = r.format in MONOTONIC
        self._holds_triggers = e._BY_NAME[r.format].triggers if r.format in e._BY_NAME else True
        self._triggers_seen = 0

    def chunks(self, n_events: int = DEFAULT_CHUNK) -> Iterator[np.ndarray]:
        for chunk in self._reader.chunks(n_events):
            self.counts = dict(self._reader.counts)
            yield chunk
        self.counts = dict(self._reader.counts)

    @property
    def n_triggers(self) -> Optional[int]:
        """Triggers decoded so far, or None for a format that holds none."""
        return len(self._reader.triggers) if self._holds_triggers else None

    def new_triggers(self) -> Optional[np.ndarray]:
        """Triggers decoded since the last call (None for a format that holds none)."""
        if not self._holds_triggers:
            return None
        triggers = self._reader.triggers
        out = triggers[self._triggers_seen:]
        self._triggers_seen = len(triggers)
        return out

    def close(self) -> None:
        self._reader.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _name(path: str) -> str:
    return STDIN_NAME if path == STDIO else path


def _streams(e, target: str) -> str:
    """The streams of an AEDAT 4.0 file, as --stream takes them."""
    try:
        with e.open(target, format="aedat4") as reader:
            streams = reader.header.get("streams", [])
    except Exception:  # the command reports the file's own fault when it reads it
        return "(they cannot be read)"
    parts = []
    for s in streams:
        size = s.get("sensor_size")
        extra = f", {size[0]}x{size[1]}" if size else ""
        parts.append(f"{s.get('id')} '{s.get('name')}' ({s.get('type')}{extra})")
    return ", ".join(parts) or "none"


def _shown(exc: BaseException, target: str, path: str) -> str:
    text = str(exc)
    if path == STDIO:
        path = STDIN_NAME
    return text.replace(target, path) if target != path else text


def open_events(path: str, format: Optional[str] = None, **options) -> EventSource:
    """Opens any event file the entrance reads as an EventSource; `format` (or "bin" for a
    raw record file) overrides detection, `options` are the format's own."""
    path = os.fspath(path)
    if os.path.isdir(path):
        from ..files.rosbag import is_bag_folder  # a ROS 2 bag is a folder

        if not is_bag_folder(path):
            raise IsADirectoryError(21, "Is a directory", path)
    return EventSource(path, format, **options)


def input_formats():
    return (*entrance().file_formats(), *ALIASES)


def add_input_options(parser) -> None:
    """--input-format and --evt21-halves, which override what the input's content shows."""
    parser.add_argument("--input-format", choices=input_formats(), metavar="FORMAT",
                        help="the input's format, instead of the one its content shows: "
                        + ", ".join(input_formats()) + " ('bin' is 'records')")
    parser.add_argument("--evt21-halves", choices=["0", "1"], default=None, metavar="0|1",
                        help="EVT 2.1 word order: 1 for 32-bit halves, 0 for whole 64-bit "
                        "words (instead of the header's key or the detector)")
    parser.add_argument("--stream", type=stream_choice, metavar="NAME|ID",
                        help="the stream of an AEDAT 4.0 file to read (its name or number; "
                        "default: its first event stream), such as the second camera of a "
                        "stereo recording")
    parser.add_argument("--topic", metavar="NAME",
                        help="the topic of a ROS bag to read (default: its one topic of events)")
    parser.add_argument("--time-unit", choices=["s", "ms", "us", "ns"], metavar="s|ms|us|ns",
                        help="the unit of a text file's times (default: seconds where the first "
                        "row's time has a point, else integer microseconds)")


def stream_choice(text: str):
    return int(text) if text.strip().isdigit() else text


def input_options(args) -> dict:
    """The entrance's reading options from the arguments add_input_options added."""
    halves = getattr(args, "evt21_halves", None)
    return read_options(getattr(args, "input_format", None),
                        None if halves is None else halves == "1", getattr(args, "stream", None),
                        getattr(args, "topic", None), getattr(args, "time_unit", None))

