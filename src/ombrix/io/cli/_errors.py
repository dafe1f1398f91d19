"""What the `ombrix` command says on standard error: warnings, the one line of a failure in
the command's words, and the signals that end a command as Ctrl-C does."""

from __future__ import annotations

import contextlib
import os
import signal
import sys
import threading
from typing import Optional

from ._args import PROG
from ._sources import CommandError


def warn(text: str) -> None:
    say(f"{PROG}: warning: {text}")


def say(text: str) -> None:
    """A line on standard error; a terminal that has gone (after SIGHUP) is no failure."""
    try:
        print(" ".join(text.split()), file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


#: Words in the names of the readers' counters that say that the input is cut short or damaged.
DAMAGE_WORDS = ("truncated", "partial", "damaged", "corrupt")


def damaged(counts: dict) -> dict:
    """The counters that say that the input is cut short or damaged, those that are not zero."""
    return {str(k): int(v) for k, v in (counts or {}).items()
            if v and any(w in str(k) for w in DAMAGE_WORDS)}


def warn_damaged(path: str, counts: dict) -> None:
    found = damaged(counts)
    if found:
        text = ", ".join(f"{k} {v:,}" for k, v in found.items())
        warn(f"{path}: the file is cut short or damaged ({text}); what could be decoded was read")


def warn_dropped(path: str, dropped: dict) -> None:
    if dropped:
        text = ", ".join(f"{k} {v:,}" for k, v in dropped.items())
        warn(f"{path}: the reader dropped events ({text})")


class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived: the command stops as on Ctrl-C, removing its temporary
    output on the way out."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


#: Signals that end a command the way Ctrl-C does.
END_SIGNALS = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP")
                    if hasattr(signal, name))


@contextlib.contextmanager
def ending_signals():
    """SIGTERM and SIGHUP raise `Terminated` in the main thread while the command runs, so the
    with blocks that own temporary files remove them; a second signal during that cleanup is
    ignored."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def handler(signum, frame):
        for s in (*END_SIGNALS, signal.SIGINT):
            signal.signal(s, signal.SIG_IGN)
        raise Terminated(signum)

    previous = {s: signal.signal(s, handler) for s in END_SIGNALS}
    previous_int = signal.getsignal(signal.SIGINT)
    try:
        yield
    finally:
        for s, h in previous.items():
            signal.signal(s, h)
        signal.signal(signal.SIGINT, previous_int)


#: What the library's messages call its arguments, and the command's options that do the same.
OPTION_NAMES = (
    ("pass format='evt2', 'evt2.1' or 'evt3'", "give --input-format evt2, evt2.1 or evt3"),
    ("(pass format= to override)", "(give --input-format to override)"),
    ("give format='evt2', 'evt2.1' or 'evt3'", "give --format evt2, evt2.1 or evt3"),
    ("name its format with format=", "name its format with --input-format"),
    ("read it without format=", "read it without --input-format"),
    ("give another name or format=", "give another name or --format"),
    ("pass sensor_size=(width, height)", "give --sensor-size WxH"),
    ("option 'evt21_halves'", "--evt21-halves"),
    (" (give group= to name the group or dataset)", ""),
    ("; give format= (one of:", "; give --format (one of:"),
)


def cli_text(text: str) -> str:
    """A message of the library in the command's words: its options, not Python arguments."""
    for python, option in OPTION_NAMES:
        text = text.replace(python, option)
    return text


def report(exc: BaseException, path: Optional[str] = None, output: Optional[str] = None) -> None:
    """One line on standard error for a failure; a file named by the error that is the
    temporary name of `output` is reported as `output`."""
    if isinstance(exc, OSError) and exc.strerror:
        name = exc.filename if exc.filename is not None else path
        if name is not None and output is not None and is_temporary_of(os.fspath(name), output):
            name = output
        text = f"{name}: {exc.strerror}" if name else exc.strerror
    elif isinstance(exc, MemoryError):
        text = "out of memory" + (f" ({exc})" if str(exc) else "")
        if path:
            text = f"{path}: {text}"
    else:
        text = str(exc) or type(exc).__name__
        if not isinstance(exc, (CommandError, OSError, ValueError)):
            text = f"{type(exc).__name__}: {text}"
        if path and not isinstance(exc, CommandError) and path not in text:
            text = f"{path}: {text}"
    say(f"{PROG}: error: {cli_text(text)}")


def is_temporary_of(name: str, output: str) -> bool:
    """True for the name of a file written beside `output` until it is complete."""
    if os.path.dirname(os.path.abspath(name)) != os.path.dirname(os.path.abspath(output)):
        return False
    base = os.path.basename(output)
    own = os.path.basename(name)
    return own.startswith("." + base + ".")


def after_writing(exc: BaseException) -> str:
    written = getattr(exc, "written", None)
    return f" after writing {written}" if written else ""
