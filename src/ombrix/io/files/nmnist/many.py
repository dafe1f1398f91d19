"""Many N-MNIST-style files in one native call: opened, read, closed and decoded in C++ on
several threads without the interpreter lock (datasets hold one small sample a file)."""

from __future__ import annotations

import os
from typing import List, Sequence

import numpy as np

from ombrix.io.files.aedat3 import _jaer


def read_files(paths: Sequence[str], threads: int) -> List[np.ndarray]:
    """The events of each file of `paths` (strings), in their order, on `threads` threads. A
    file that fails raises OSError naming it (its errno and the path as given)."""
    encoded = [os.fsencode(p) for p in paths]
    try:
        return _jaer.nmnist_read_many(encoded, threads)
    except OSError as exc:
        name = os.fsdecode(exc.filename) if exc.filename is not None else None
        raise type(exc)(exc.errno, exc.strerror, name) from None
