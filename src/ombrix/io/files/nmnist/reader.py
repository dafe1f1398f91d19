"""N-MNIST-style binary files (N-MNIST, N-Caltech101): no header, 5 bytes an event: x, y, then
24 big-endian bits, the polarity in bit 23 and the time (us) in bits 0-22.

The 23-bit time overflows: an event whose y is 240 is no event but a marker that adds 2^13 us
to the times of the events after it. That is the rule of tonic.io.read_mnist_file, checked
against it (tests/test_nmnist.py compares our reading with it on files of our encoder).
"""

from __future__ import annotations

from typing import Tuple

import numpy as np

from ombrix.io.files.aedat3 import _jaer
from ombrix.io.files.aedat3._base import RecordFile


class NmnistReader(RecordFile):
    """An N-MNIST-style file: chunks, windows, time ranges, seek, readinto, tell, size.

    The format holds no sensor size: `sensor_size=` gives one (N-MNIST's is 34x34; N-Caltech101's
    varies by sample). counts: overflow_markers (the y = 240 records read so far) and
    partial_record (a file whose size is not a whole number of events: the last bytes are not
    read). seek() and ranges bisect over the events' times.
    """

    format = "nmnist"
    _unit = 5

    def __init__(self, path, sensor_size=None):
        super().__init__(path, sensor_size)
        self._records_from(0)
        self._state = np.zeros(1, np.uint64)
        self._markers = None

    @property
    def counts(self) -> dict:
        return {"overflow_markers": int(self._state[0]), "partial_record": self._partial}

    def _decode(self, out, at, n) -> Tuple[int, int]:
        return _jaer.nmnist_decode(self._data, 5 * self._pos, n, out, at, self._state)

    def _read_records(self, n):
        return _jaer.nmnist_read(self._data, 5 * self._pos, n, self._state)

    def _marker_table(self) -> np.ndarray:
        if self._markers is None:
            y = np.frombuffer(self._data, np.uint8, 5 * self._count).reshape(-1, 5)[:, 1]
            self._markers = np.flatnonzero(y == 240)
        return self._markers

    def _time_at(self, i: int) -> int:
        before = int(np.searchsorted(self._marker_table(), i, "left"))
        r = self._data[5 * i:5 * i + 5]
        if r[1] == 240:  # a marker: the time the events after it start from
            return (before + 1) << 13
        return (before << 13) + (int.from_bytes(r[2:5], "big") & 0x7FFFFF)

    def _state_at(self, i: int) -> None:
        self._state[0] = int(np.searchsorted(self._marker_table(), i, "left"))
