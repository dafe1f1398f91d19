"""Event sources for the command line: any file the entrance (`ombrix.io.open`) reads, told by
its content or named by --input-format, read chunk by chunk into arrays of the event record."""

from __future__ import annotations

import os
import tempfile
from typing import Iterator, Optional

import numpy as np

#: Events per chunk when a command streams a file.
DEFAULT_CHUNK = 1_000_000

#: Names of formats the command line takes besides the entrance's: "bin" is the raw record file.
ALIASES = {"bin": "records"}
#: Formats whose reader guarantees times that never go back.
MONOTONIC = ("evt2", "evt2.1", "evt3")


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


def entrance():
    from ombrix.io import _entrance

    return _entrance


def format_name(name: Optional[str]) -> Optional[str]:
    return ALIASES.get(name, name) if name is not None else None


def read_options(input_format: Optional[str] = None, evt21_halves: Optional[bool] = None) -> dict:
    """The entrance's reading options from the command's --input-format and --evt21-halves."""
    options = {}
    if input_format is not None:
        options["format"] = format_name(input_format)
    if evt21_halves is not None:
        options["evt21_halves"] = evt21_halves
    return options


def sniff_kind(path: str) -> str:
    """The format of a file as its content shows it ("records" shows as "bin"); "unknown"
    when it cannot be told."""
    try:
        name = entrance().detect(path)
    except ValueError:
        return "unknown"
    return "bin" if name == "records" else name


class EventSource:
    """Events of one file, read in chunks of the event record, through the entrance.

    `format` is the entrance's format name; `sensor_size` is (width, height) where the file
    says it, else None; `size` is the file's length in bytes; `monotonic` is true where the
    reader guarantees non-decreasing time; `header` and `counts` are the reader's.
    """

    def __init__(self, path: str, format: Optional[str] = None, **options):
        self.path = path
        e = entrance()
        try:
            self._reader = e.open(path, format=format_name(format), **options)
        except e.DetectionError as exc:
            raise CommandError(str(exc).replace("with format=", "with --input-format")) from None
        except ImportError as exc:
            raise CommandError(str(exc)) from None
        except TypeError as exc:  # an option the format does not take (--evt21-halves)
            raise CommandError(str(exc).replace("option 'evt21_halves'", "--evt21-halves")) from None
        r = self._reader
        try:
            self.size = os.stat(path).st_size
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


def open_events(path: str, format: Optional[str] = None, **options) -> EventSource:
    """Opens any event file the entrance reads as an EventSource; `format` (or "bin" for a
    raw record file) overrides detection, `options` are the format's own."""
    path = os.fspath(path)
    if os.path.isdir(path):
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


def input_options(args) -> dict:
    """The entrance's reading options from the arguments add_input_options added."""
    halves = getattr(args, "evt21_halves", None)
    return read_options(getattr(args, "input_format", None),
                        None if halves is None else halves == "1")


def input_keywords(args) -> dict:
    """--input-format and --evt21-halves as the keywords of summarize() and convert()."""
    out = {}
    if getattr(args, "input_format", None) is not None:
        out["input_format"] = args.input_format
    if getattr(args, "evt21_halves", None) is not None:
        out["evt21_halves"] = args.evt21_halves == "1"
    return out
