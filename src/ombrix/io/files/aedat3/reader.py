"""AEDAT 3.1 and 3.0 files (cAER's recordings, DVS Gesture): '#' header lines (3.1 ends them
with `#!END-HEADER`, 3.0 at the first line that is not one), then typed event packets.

A packet is a 28-byte little-endian header (u16 eventType, u16 eventSource, u32 eventSize, u32
eventTSOffset, u32 eventTSOverflow, u32 eventCapacity, u32 eventNumber, u32 eventValid) and
eventCapacity events of eventSize bytes, of which the first eventNumber are used. Polarity
events (type 1) are read: a u32 data word (bit 0 valid, bit 1 polarity, y in bits 2-16, x in
bits 17-31) and the u32 timestamp at eventTSOffset; the 64-bit time is the packet's overflow
counter above the 31-bit timestamp, (overflow << 31) + timestamp, as the format's documentation
defines the overflow (no package here reads AEDAT 3.x to check it against: the tests' files
come from an encoder written from the documentation). Events without their valid bit are
skipped and counted. Special events (type 0) with an external input edge or pulse become
triggers; the other special events and the other packet types (frames, IMU samples, ...) are
skipped and counted by type.

The packet headers are walked once at open (without reading the events): seek() and time
ranges bisect over the polarity events through that table.
"""

from __future__ import annotations

import re
from typing import Optional, Tuple

import numpy as np

from ombrix.io._pyformat import TRIGGER_DTYPE

from . import _jaer
from ._base import MappedReader, header_lines

_ENTRY = np.dtype([("offset", "<u8"), ("type", "<u2"), ("source", "<u2"), ("size", "<u4"),
                   ("ts_offset", "<u4"), ("ts_overflow", "<u4"), ("capacity", "<u4"),
                   ("number", "<u4"), ("valid", "<u4")])
_POLARITY = np.dtype([("data", "<u8"), ("first", "<u8"), ("count", "<u4"),
                      ("ts_overflow", "<u4"), ("size", "<u4"), ("ts_offset", "<u4")])
assert _ENTRY.itemsize == 36 and _POLARITY.itemsize == 32

#: The packet types of the format's documentation, by number.
PACKET_TYPES = {0: "special", 1: "polarity", 2: "frame", 3: "imu6", 4: "imu9"}

# Special event types that are external input edges: type -> (trigger id, polarity).
# Input 0 rising, falling, pulse; inputs 1 and 2 the same; the signal generator's edges.
TRIGGER_TYPES = {2: (0, 1), 3: (0, 0), 4: (0, 1), 6: (1, 1), 7: (1, 0), 8: (1, 1),
                 9: (2, 1), 10: (2, 0), 11: (2, 1), 12: (3, 1), 13: (3, 0)}
TIMESTAMP_RESET = 1

# Sensor sizes of the cameras a header's source line names.
SOURCES = ((re.compile(r"dvs\s*128", re.I), (128, 128)),
           (re.compile(r"davis\s*240", re.I), (240, 180)),
           (re.compile(r"davis\s*346", re.I), (346, 260)),
           (re.compile(r"davis\s*640", re.I), (640, 480)),
           (re.compile(r"dvxplorer", re.I), (640, 480)))


def source_size(description: str) -> Optional[Tuple[int, int]]:
    for pattern, size in SOURCES:
        if pattern.search(description):
            return size
    return None


def type_name(t: int) -> str:
    return PACKET_TYPES.get(t, f"type {t}")


class Aedat3Reader(MappedReader):
    """An AEDAT 3.1 or 3.0 file: chunks, windows, time ranges, seek, readinto, tell, size.

    The sensor size comes from the header's first `#Source` line (DVS128, DAVIS240, DAVIS346,
    DAVIS640, DVXplorer), or `sensor_size=`. triggers: the external input edges of the special
    events (TRIGGER_DTYPE; id 0-2 the inputs, 3 the signal generator). counts: invalid
    (polarity events without their valid bit, as read), the events of each skipped packet type
    ("frame", "imu6", ...: the whole file's, from the packet headers), special (special events
    that are no trigger), timestamp_reset, partial_packet (a file that ends inside a packet).
    The header holds the '#' lines ("Source 1", "Start-Time", ...), "version" and "packets"
    (the packets of each type).
    """

    format = "aedat3"

    def __init__(self, path, sensor_size=None):
        super().__init__(path, sensor_size)
        try:
            self._open()
        except BaseException:
            self.close()
            raise

    def _open(self) -> None:
        data = self._data
        head = bytes(data[:12])
        if head not in (b"#!AER-DAT3.1", b"#!AER-DAT3.0"):
            raise ValueError(f"{self._path}: not an AEDAT 3.x file (it does not start with "
                             f"#!AER-DAT3.1 or #!AER-DAT3.0)")
        version = head[-3:].decode()
        lines = header_lines(data)
        start = None
        header = {"version": version}
        for text, end in lines[1:]:
            if text.strip() == "#!END-HEADER":
                start = end
                break
            body = text.lstrip("#").strip()
            key, sep, value = body.partition(":")
            if key.strip():
                header.setdefault(key.strip(), value.strip() if sep else "")
        if start is None:
            if version == "3.1":
                raise ValueError(f"{self._path}: the AEDAT 3.1 header has no #!END-HEADER line")
            start = lines[-1][1] if lines else len(data)
        raw, end = _jaer.aedat3_scan(data, start)
        table = np.frombuffer(raw, _ENTRY)
        self._start = start
        last_end = (table["offset"][-1] + 28 + table["size"][-1].astype(np.uint64) * table["capacity"][-1]
                    if len(table) else start)
        partial = int(len(table) > 0 and int(last_end) > len(data)) or int(end < len(data))
        pol = table[table["type"] == 1]
        bad = pol[(pol["size"] < 8) | (pol["ts_offset"] > pol["size"].astype(np.int64) - 4)]
        if len(bad):
            raise ValueError(f"{self._path}: the polarity packet at byte {int(bad['offset'][0])} has "
                             f"events of {int(bad['size'][0])} bytes with their time at byte "
                             f"{int(bad['ts_offset'][0])}; polarity events are 8 bytes, the time at 4")
        # The events of each polarity packet that the file holds whole (at most eventNumber).
        data_at = pol["offset"] + 28
        present = (np.uint64(len(data)) - np.minimum(data_at, np.uint64(len(data)))) // \
            np.maximum(pol["size"], 1).astype(np.uint64)
        count = np.minimum(np.minimum(pol["number"], pol["capacity"]).astype(np.uint64), present)
        ptab = np.zeros(len(pol), _POLARITY)
        ptab["data"] = data_at
        ptab["first"] = np.concatenate(([0], np.cumsum(count)[:-1])) if len(pol) else 0
        ptab["count"] = count
        ptab["ts_overflow"] = pol["ts_overflow"]
        ptab["size"] = pol["size"]
        ptab["ts_offset"] = pol["ts_offset"]
        self._table = ptab
        self._first = ptab["first"]
        self._count = int(count.sum())
        self._k = self._j = 0
        self._state = np.zeros(1, np.uint64)
        # What else the packets hold.
        kinds, per = np.unique(table["type"], return_counts=True)
        header["packets"] = {type_name(int(t)): int(n) for t, n in zip(kinds, per)}
        skipped = {}
        for t in kinds:
            if t in (0, 1):
                continue
            rows = table[table["type"] == t]
            skipped[type_name(int(t))] = int(np.minimum(rows["number"], rows["capacity"]).astype(np.int64).sum())
        self._skipped = skipped
        self._partial = partial
        self._special(table[table["type"] == 0], len(data))
        sources = [v for k, v in header.items() if k.lower().startswith("source")]
        if self._sensor_size is None and sources:
            self._sensor_size = source_size(sources[0])
        self._header = header

    def _special(self, packets, total: int) -> None:
        """The triggers of the special packets and the count of the other special events."""
        parts = []
        other = resets = 0
        for p in packets:
            size, n = int(p["size"]), min(int(p["number"]), int(p["capacity"]))
            off = int(p["offset"]) + 28
            if size < 8 or int(p["ts_offset"]) > size - 4:
                continue
            n = min(n, max(total - off, 0) // size)
            if n <= 0:
                continue
            words = np.frombuffer(self._data, np.uint8, n * size, off).reshape(n, size)
            d = words[:, :4].copy().view("<u4").ravel()
            to = int(p["ts_offset"])
            ts = words[:, to:to + 4].copy().view("<u4").ravel().astype(np.uint64)
            valid = (d & 1) == 1
            kind = (d >> 1) & 0x7F
            resets += int(np.count_nonzero(valid & (kind == TIMESTAMP_RESET)))
            is_trigger = valid & np.isin(kind, list(TRIGGER_TYPES))
            other += int(np.count_nonzero(valid & ~is_trigger & (kind != TIMESTAMP_RESET)))
            if is_trigger.any():
                k = kind[is_trigger]
                trig = np.zeros(len(k), TRIGGER_DTYPE)
                trig["t"] = (np.uint64(int(p["ts_overflow"])) << np.uint64(31)) + ts[is_trigger]
                ids = np.zeros(128, np.uint8)
                pol = np.zeros(128, np.uint8)
                for code, (i, q) in TRIGGER_TYPES.items():
                    ids[code], pol[code] = i, q
                trig["id"] = ids[k]
                trig["p"] = pol[k]
                parts.append(trig)
        self._triggers = np.concatenate(parts) if parts else np.zeros(0, TRIGGER_DTYPE)
        self._special_other, self._resets = other, resets

    @property
    def counts(self) -> dict:
        return {"invalid": int(self._state[0]), **self._skipped, "special": self._special_other,
                "timestamp_reset": self._resets, "partial_packet": self._partial}

    @property
    def triggers(self) -> np.ndarray:
        return self._triggers.copy()

    def _locate(self, i: int) -> Tuple[int, int]:
        # The last packet whose first event is at or before i: the one holding event i (an
        # empty packet shares its first index with the next packet).
        k = max(int(np.searchsorted(self._first, i, "right")) - 1, 0)
        return k, i - int(self._first[k])

    def _fill(self, out: np.ndarray) -> int:
        end = self._limit()
        if self._pos >= end:
            return 0
        got, self._k, self._j = _jaer.aedat3_decode(self._data, self._table, self._k, self._j, end,
                                                    out, 0, self._state)
        k = self._k
        self._pos = (int(self._first[k]) + self._j) if k < len(self._first) else self._count
        return got

    def _read_rest(self) -> np.ndarray:
        end = self._limit()
        events, self._k, self._j = _jaer.aedat3_read(self._data, self._table, self._k, self._j, end,
                                                     end - self._pos, self._state)
        k = self._k
        self._pos = (int(self._first[k]) + self._j) if k < len(self._first) else self._count
        return events

    def _goto(self, i: int) -> None:
        if i != self._pos:
            self._pos = i
            if i >= self._count:
                self._k, self._j = len(self._table), 0
            else:
                self._k, self._j = self._locate(i)

    def _time_at(self, i: int) -> int:
        k, j = self._locate(i)
        p = self._table[k]
        at = int(p["data"]) + int(p["size"]) * j + int(p["ts_offset"])
        return (int(p["ts_overflow"]) << 31) + int.from_bytes(self._data[at:at + 4], "little")

    def _offset_of(self, i: int) -> int:
        if i >= self._count or not len(self._table):
            return len(self._data)
        k, j = self._locate(i)
        return int(self._table["data"][k]) + int(self._table["size"][k]) * j
