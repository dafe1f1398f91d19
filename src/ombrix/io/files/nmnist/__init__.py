"""N-MNIST-style binary (N-MNIST, N-Caltech101): headerless 5-byte events, one sample a file.

With no signature, a file is taken as this format when asked for (format="nmnist"), or when
its name ends in .bin, no signature matches (every signature scores above this probe), its
size is a whole number of 5-byte events, its first events decode to times that do not go
back, and it is not a file of 13-byte event records (which the records row reads: a .bin file
that fits both is left to it).
"""

from __future__ import annotations

import os

from ombrix.io._spec import CONTENT, FormatSpec, Probe

RULE = ("its name ends in .bin, no signature matches, and it is a whole number of 5-byte events "
        "whose times do not go back")


def _records_like(head: bytes, size: int) -> bool:
    """Whether the bytes read as 13-byte event records: a whole number of them, polarities 0
    or 1, times that do not go back."""
    import numpy as np

    if size % 13:
        return False
    n = len(head) // 13
    rec = np.frombuffer(head, np.uint8, n * 13).reshape(n, 13)
    t = rec[:, :8].copy().view("<u8").ravel()
    return bool((rec[:, 12] <= 1).all() and (n < 2 or (t[1:] >= t[:-1]).all()))


def valid_events(head: bytes) -> bool:
    """Whether the whole 5-byte events of `head` (at least one) decode to times that do not go
    back (an event whose y is 240 being an overflow marker, 2^13 us added to the times after
    it)."""
    try:
        from ombrix.io.files.aedat3 import _jaer  # (native: imported on the first .bin)
    except ImportError:  # a build without it reads no such file
        return False
    return _jaer.nmnist_fits(head)


def probe(head: bytes, name: str, size):
    if size is None or size == 0 or size % 5 or os.path.splitext(name)[1].lower() != ".bin":
        return None
    if _records_like(head, size) or not valid_events(head):
        return None
    return Probe(CONTENT, "nmnist", RULE)


SPEC = FormatSpec(name="nmnist", title="N-MNIST binary (5-byte events)",
                  module="ombrix.io.files.nmnist.reader", reader="NmnistReader",
                  probe=probe, headerless=True, time_access="bisect")
