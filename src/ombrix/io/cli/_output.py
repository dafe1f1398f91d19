"""Where the `ombrix` command writes: outputs checked before any work, standard output through a
complete temporary file, and no temporary file left when a command fails."""

from __future__ import annotations

import contextlib
import errno
import os
import shutil
import sys
import tempfile

from ._errors import is_temporary_of
from ._sources import CommandError


def check_output(path: str) -> None:
    """Refuses, before any work, an output that cannot be made: a folder, or a name in a folder
    that does not exist."""
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.exists(folder):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    if not os.path.isdir(folder):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), path)


def temporaries(output: str) -> set:
    """The names in the output's folder that are temporary files of `output`."""
    folder = os.path.dirname(os.path.abspath(output))
    try:
        names = os.listdir(folder)
    except OSError:
        return set()
    return {n for n in names if is_temporary_of(os.path.join(folder, n), output)}


@contextlib.contextmanager
def output_guard(output: str):
    """Removes, when the command ends by an error or a signal, the temporary files of
    `output` that appeared while it ran. The writers remove their own; this catches one made
    a moment before its writer could own it (a signal between the two)."""
    before = temporaries(output)
    try:
        yield
    except BaseException:
        folder = os.path.dirname(os.path.abspath(output))
        for name in temporaries(output) - before:
            try:
                os.unlink(os.path.join(folder, name))
            except OSError:
                pass
        raise


STDIO = "-"


@contextlib.contextmanager
def stdout_target(name: str):
    """The path a command writes: `name` itself, or for '-' a temporary file that is copied to
    standard output once it is complete (and removed either way)."""
    if name != STDIO:
        yield name
        return
    out = sys.stdout
    if out is None or out.isatty():
        raise CommandError("standard output is a terminal: redirect it (> FILE or | COMMAND) "
                           "or name an output file")
    folder = tempfile.mkdtemp(prefix="ombrix-stdout-")
    try:
        path = os.path.join(folder, "stdout")
        yield path
        out.flush()
        with open(path, "rb") as f:
            shutil.copyfileobj(f, out.buffer, 1 << 20)
        out.buffer.flush()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
