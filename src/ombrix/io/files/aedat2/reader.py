"""AEDAT 2.0 files (jAER's recordings): '#' header lines, the first `#!AER-DAT2.0`, then 8-byte
big-endian records (int32 address, int32 time in us).

The address layout is the chip class's, from the header's `# AEChip:` line or `chip=`:
DVS128 (polarity bit 0, the column mirrored in bits 1-7, the row in bits 8-14) and the DAVIS
cameras 240, 346 and 640 (bit 10 an IMU sample, bit 31 an APS sample, else y in bits 22-30
and x in bits 12-21, both counted from the far side, polarity bit 11). The DAVIS layout is the
one a public reader's authors checked on a DAVIS346 recording; that x, like y, is mirrored
comes from tonic's read_davis_346, which the tests compare with (tonic 1.7.0's read_dvs_128
fails on valid files, so the DVS128 layout rests on jAER's own notes). APS and IMU
samples are skipped and counted. The 32-bit times are unwrapped: a time that falls by more than
2^31 us from the one before starts the next 2^32 epoch.
"""

from __future__ import annotations

import re
from typing import Optional, Tuple

import numpy as np

from ombrix.io.files.aedat3 import _jaer
from ombrix.io.files.aedat3._base import RecordFile, header_lines

# chip name: (layout, width, height); layout 0 is DVS128's, 1 the DAVIS cameras'.
CHIPS = {
    "dvs128": (0, 128, 128),
    "davis240": (1, 240, 180),
    "davis346": (1, 346, 260),
    "davis640": (1, 640, 480),
}
_CHIP_CLASS = re.compile(r"(dvs128|tmpdiff128|davis240|davis346|davis640)", re.I)
_BLOCK = 1 << 22  # records per step of the wrap scan


def chip_of_class(name: str) -> Optional[str]:
    """The chip of a jAER chip class name ("eu.seebetter.ini.chips.davis.DAVIS240C", ...)."""
    m = _CHIP_CLASS.search(name.rsplit(".", 1)[-1])
    if m is None:
        return None
    found = m.group(1).lower()
    return "dvs128" if found == "tmpdiff128" else found


class Aedat2Reader(RecordFile):
    """An AEDAT 2.0 file: chunks, windows, time ranges, seek, readinto, tell, size.

    `chip=` ("dvs128", "davis240", "davis346", "davis640") gives the address layout when the
    header names no chip class, or overrides the one it names; `sensor_size=` overrides the
    chip's. counts: aps and imu (samples skipped), other (addresses outside the chip's layout),
    wraps (of the 32-bit time), partial_record (a file that ends inside a record). seek() and
    ranges bisect over the records' times (the first one reads every record's time once, to
    find the wraps).
    """

    format = "aedat2"
    _unit = 8

    def __init__(self, path, sensor_size=None, chip: Optional[str] = None):
        super().__init__(path, sensor_size)
        try:
            self._open(chip)
        except BaseException:
            self.close()
            raise

    def _open(self, chip) -> None:
        data = self._data
        if not bytes(data[:12]) == b"#!AER-DAT2.0":
            raise ValueError(f"{self._path}: not an AEDAT 2.0 file (it does not start with "
                             f"#!AER-DAT2.0)")
        lines = header_lines(data)
        start = lines[-1][1] if lines else len(data)
        header = {"version": "2.0"}
        named = None
        for text, _ in lines[1:]:
            body = text.lstrip("#").strip()
            key, sep, value = body.partition(":")
            if sep and key.strip():
                header.setdefault(key.strip(), value.strip())
                if key.strip().lower() == "aechip":
                    named = value.strip()
        if chip is not None:
            if not isinstance(chip, str) or chip.lower() not in CHIPS:
                raise ValueError(f"chip must be one of {', '.join(CHIPS)}, got {chip!r}")
            chip = chip.lower()
        elif named is not None:
            chip = chip_of_class(named)
            if chip is None:
                raise ValueError(f"{self._path}: the AEDAT 2.0 header names the chip class "
                                 f"{named!r}, whose address layout is not known; give chip= (one "
                                 f"of {', '.join(CHIPS)})")
        else:
            raise ValueError(f"{self._path}: the AEDAT 2.0 header names no chip class (no "
                             f"'# AEChip:' line); give chip= (one of {', '.join(CHIPS)})")
        layout, width, height = CHIPS[chip]
        header["chip"] = chip
        self._header = header
        if self._sensor_size is None:
            self._sensor_size = (width, height)
        self._records_from(start)
        self._state = np.zeros(10, np.uint64)
        self._state[7:] = (layout, width, height)
        self._wraps: Optional[np.ndarray] = None

    @property
    def counts(self) -> dict:
        s = self._state
        return {"aps": int(s[3]), "imu": int(s[4]), "other": int(s[5]), "wraps": int(s[6]),
                "partial_record": self._partial}

    def _decode(self, out, at, n) -> Tuple[int, int]:
        return _jaer.aedat2_decode(self._data, self._start + 8 * self._pos, n, out, at, self._state)

    def _read_records(self, n):
        return _jaer.aedat2_read(self._data, self._start + 8 * self._pos, n, self._state)

    def _raw_time(self, i: int) -> int:
        at = self._start + 8 * i + 4
        return int.from_bytes(self._data[at:at + 4], "big")

    def _wrap_table(self) -> np.ndarray:
        """The records that start a new epoch of the 32-bit time, in order."""
        if self._wraps is None:
            found = []
            prev = None
            for lo in range(0, self._count, _BLOCK):
                n = min(_BLOCK, self._count - lo)
                t = np.frombuffer(self._data, ">u4", 2 * n, self._start + 8 * lo)[1::2].astype(np.int64)
                if prev is not None:
                    t = np.concatenate(([prev], t))
                fall = np.flatnonzero(np.diff(t) < -(1 << 31)) + 1
                found.append(fall + (lo - (prev is not None)))
                prev = int(t[-1])
            self._wraps = np.concatenate(found) if found else np.zeros(0, np.int64)
        return self._wraps

    def _epoch(self, i: int) -> int:
        return int(np.searchsorted(self._wrap_table(), i, "right"))

    def _time_at(self, i: int) -> int:
        return (self._epoch(i) << 32) + self._raw_time(i)

    def _state_at(self, i: int) -> None:
        s = self._state
        if i <= 0:
            s[0] = s[1] = s[2] = 0
        else:
            s[0] = np.uint64(self._epoch(i - 1) << 32)
            s[1] = self._raw_time(i - 1)
            s[2] = 1
        s[6] = self._epoch(i - 1) if i > 0 else 0  # the wraps before record i
