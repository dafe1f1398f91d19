"""ROS bags read and written as event arrays.

Reading: a ROS 1 bag (format 2.0, chunks uncompressed, bz2 or lz4) is read here, record by
record: its index (connection and chunk info records at the bag header's index_pos) names
the chunks that hold the chosen topic, and each chunk's message records are decoded natively.
A ROS 2 bag (an SQLite `.db3` file, an `.mcap` file, or the folder of either with its
`metadata.yaml`) is read through `rosbags`, which gives each message's CDR bytes; those are
decoded natively too. The events are those of one topic (`topic=`, or the one event topic
the bag has), of the types `dvs_msgs/EventArray`, `prophesee_event_msgs/EventArray`,
`dv_ros_msgs/EventArray` (one layout: x, y, a time stamp and a polarity an event) and
`event_camera_msgs/EventPacket` (the camera's EVT 2.0, 2.1 or 3.0 words, decoded with the
EVT decoders). Times are each event's own stamp, in microseconds: nanoseconds are rounded to
the nearest microsecond, ties to even, and `counts["rounded"]` says how many were.

Writing: `dvs_msgs/EventArray` messages, of about `message_us` microseconds of events each
or of `message_events` events, on one topic, in a ROS 1 bag (written here; chunks
uncompressed, lz4 or bz2) or a ROS 2 bag's storage file (`.mcap` or `.db3`, through
`rosbags`).
"""

from __future__ import annotations

import os
from typing import Dict, List, Optional, Tuple

import numpy as np

from ..._pyformat import ChunkReader
from ...streaming import EVENT_DTYPE
from . import MCAP_MAGIC, ROS1_MAGIC, SQLITE_MAGIC, is_bag_folder
from ._msgdefs import (
    _BATCH_MESSAGES,
    EVENT_ARRAYS,
    EVENT_PACKET,
    EVENT_TYPES,
    PACKET_ENCODINGS,
    check_event_layout,
    packet_fields,
    parse_packet,
)
from ._ros1 import _Ros1
from ._ros2 import _Ros2
from ._rosmsg import decode_chunk, decode_messages
from ._writer import ROS1_DEFINITION as ROS1_DEFINITION
from ._writer import ROS1_MD5 as ROS1_MD5
from ._writer import RosbagWriter

__all__ = ["RosbagReader", "RosbagWriter", "EVENT_ARRAYS", "EVENT_PACKET"]


# ---------------------------------------------------------------------------------------------
# The reader


class RosbagReader(ChunkReader):
    """The events of one topic of a ROS bag.

    `topic=` names it; a bag with one event topic needs none. `header` gives the bag's kind
    ("ros", "storage"), the topic, its type and message count, and every topic with its type
    and count ("topics"); `counts["rounded"]` the events whose nanoseconds were rounded so far.
    The events are decoded a unit at a time (a ROS 1 chunk, a few hundred ROS 2 messages):
    opening counts them (the messages' array lengths, without decoding the events), and
    seek(t) finds a time by bisection over the units' events (times that do not go back, as
    drivers record them).
    """

    format = "rosbag"

    def __init__(self, path, *, topic: Optional[str] = None, sensor_size=None):
        super().__init__(path, sensor_size)
        if topic is not None and not isinstance(topic, str):
            raise TypeError(f"topic must be a str, got {type(topic).__name__}")
        self._bag = None
        self._cache: Optional[Tuple[int, np.ndarray]] = None
        self._counted_units: set = set()
        self._rounded = 0
        try:
            self._bag = self._open_bag(self._path)
            self._choose(topic)
            self._scan()
        except BaseException:
            self._release()
            raise

    @staticmethod
    def _open_bag(path: str):
        if os.path.isdir(path):
            if not is_bag_folder(path):
                raise IsADirectoryError(21, "Is a directory", path)
            return _Ros2(path)
        with open(path, "rb") as f:
            head = f.read(16)
        if head.startswith(ROS1_MAGIC):
            return _Ros1(path)
        if head.startswith(MCAP_MAGIC) or head.startswith(SQLITE_MAGIC):
            return _Ros2(path)
        raise ValueError(f"{path}: not a ROS bag (no '#ROSBAG V2.0' line, MCAP magic or SQLite header)")

    def _choose(self, topic: Optional[str]) -> None:
        bag = self._bag
        topics: Dict[str, Tuple[str, int]] = {}
        for c in bag.connections:
            kind, n = topics.get(c.topic, (c.type, 0))
            topics[c.topic] = (kind, n + c.count)
        events = [t for t, (kind, _) in topics.items() if kind in EVENT_TYPES]
        listing = "; ".join(f"{t} ({kind}, {n} messages)" for t, (kind, n) in topics.items()) or "none"
        if topic is None:
            if not events:
                raise ValueError(f"{self._path}: the bag has no topic of events (its topics: {listing}); "
                                 f"the types read are {', '.join(EVENT_TYPES)}")
            if len(events) > 1:
                raise ValueError(f"{self._path}: the bag has {len(events)} topics of events "
                                 f"({', '.join(events)}); choose one with topic= (--topic)")
            topic = events[0]
        if topic not in topics:
            raise ValueError(f"{self._path}: the bag has no topic {topic!r} (its topics: {listing})")
        kind = topics[topic][0]
        if kind not in EVENT_TYPES:
            raise ValueError(f"{self._path}: topic {topic!r} holds {kind} messages, not events; "
                             f"the types read are {', '.join(EVENT_TYPES)}")
        conns = [c for c in bag.connections if c.topic == topic]
        if len({c.type for c in conns}) > 1:
            raise ValueError(f"{self._path}: topic {topic!r} holds messages of several types "
                             f"({', '.join(sorted({c.type for c in conns}))})")
        self._topic, self._kind, self._ids = topic, kind, {c.id for c in conns}
        msgdef = next((c.msgdef for c in conns if c.msgdef), None)
        if kind in EVENT_ARRAYS and msgdef:
            fault = check_event_layout(msgdef)
            if fault:
                raise ValueError(f"{self._path}: topic {topic!r} is said to be {kind}, but {fault}")
        if kind == EVENT_PACKET:
            try:
                self._packet_fields = packet_fields(msgdef)
            except ValueError as exc:
                raise ValueError(f"{self._path}: topic {topic!r} ({kind}): {exc}") from None
            self._encoding: Optional[str] = None
            self._decoder = None
            self._decoded_units = 0  # the units the decoder's state has been through
        top = max(self._ids)
        self._wanted = bytes(top + 1) if top < (1 << 20) else None
        if self._wanted is not None:
            wanted = bytearray(self._wanted)
            for i in self._ids:
                wanted[i] = 1
            self._wanted = bytes(wanted)
        self._header = {
            "ros": 1 if isinstance(bag, _Ros1) else 2,
            "storage": bag.storage,
            "topic": topic,
            "type": kind,
            "messages": sum(c.count for c in conns),
            "topics": listing,
        }

    # -- units: a ROS 1 chunk, or a batch of ROS 2 messages
    def _scan(self) -> None:
        """The units that hold the topic and their event counts, and the sensor size."""
        bag = self._bag
        self._units: List = []  # ROS 1: chunk offsets; ROS 2: (time, messages to skip from it)
        counts: List[int] = []
        size = (0, 0)
        if isinstance(bag, _Ros1):
            for pos, per in bag.chunks:
                if not any(per.get(i) for i in self._ids):
                    continue
                n, w, h = self._count_unit_ros1(pos)
                self._units.append(pos)
                counts.append(n)
                if w and h:
                    size = (w, h)
        else:
            batch: List = []
            same, last, first = 0, None, None
            ordered = True
            index = 0
            for ts, data in bag.iterate(self._ids):
                if last is not None and ts < last:
                    ordered = False
                same = same + 1 if ts == last else 0
                if not batch:
                    first = (ts, same, index)
                batch.append(data)
                last = ts
                index += 1
                if len(batch) == _BATCH_MESSAGES:
                    n, w, h = self._count_messages(batch)
                    self._units.append(first)
                    counts.append(n)
                    size = (w, h) if w and h else size
                    batch = []
            if batch:
                n, w, h = self._count_messages(batch)
                self._units.append(first)
                counts.append(n)
                size = (w, h) if w and h else size
            # A unit starts at its first message's time, past the messages of that time before
            # it; should rosbags give the messages out of time order, from the bag's start.
            self._units = [(ts, same) if ordered else (None, index) for ts, same, index in self._units]
            self._iter = None
            self._iter_unit = -1
        if self._kind == EVENT_PACKET:
            self._decoder = None  # the count ran it through every unit
            self._decoded_units = 0
        self._starts = np.concatenate([[0], np.cumsum(counts, dtype=np.int64)])
        self._count = int(self._starts[-1])
        if self._sensor_size is None and size[0] and size[1]:
            self._sensor_size = (int(size[0]), int(size[1]))
        if self._kind == EVENT_PACKET and self._encoding is not None:
            self._header["encoding"] = self._encoding

    def _count_unit_ros1(self, pos: int):
        bag = self._bag
        if self._kind == EVENT_PACKET:
            return self._count_messages(bag.messages(pos, self._ids))
        if self._wanted is None:
            return self._count_messages(bag.messages(pos, self._ids))
        try:
            n, _, w, h = decode_chunk(bag.chunk(pos), self._wanted, True)
        except ValueError as exc:
            raise ValueError(f"{self._path}: topic {self._topic!r}: {exc}") from None
        return n, w, h

    def _count_messages(self, messages):
        if self._kind == EVENT_PACKET:
            events, w, h = self._packets(messages)
            return len(events), w, h
        try:
            n, _, w, h = decode_messages(list(messages), self._bag.cdr, True)
        except ValueError as exc:
            raise ValueError(f"{self._path}: topic {self._topic!r}: {exc}") from None
        return n, w, h

    def _packets(self, messages):
        """The events of event packets, through the topic's EVT decoder (its state goes on
        from one packet to the next, as the camera's words do)."""
        parts, w, h = [], 0, 0
        for data in messages:
            try:
                fields = parse_packet(data, self._packet_fields, self._bag.cdr)
            except ValueError as exc:
                raise ValueError(f"{self._path}: topic {self._topic!r}: {exc}") from None
            encoding = fields["encoding"]
            if self._decoder is None or encoding != self._encoding:
                fmt = PACKET_ENCODINGS.get(encoding.lower())
                if fmt is None:
                    raise ValueError(f"{self._path}: topic {self._topic!r} holds event packets of encoding "
                                     f"{encoding!r}, which is not read (the EVT encodings "
                                     f"{', '.join(sorted(set(PACKET_ENCODINGS.values())))} are)")
                if fields.get("is_bigendian"):
                    raise ValueError(f"{self._path}: topic {self._topic!r} holds big-endian {encoding} "
                                     f"words, which are not read")
                if self._decoder is not None and encoding != self._encoding:
                    raise ValueError(f"{self._path}: topic {self._topic!r} changes its encoding from "
                                     f"{self._encoding!r} to {encoding!r}")
                from ...raw import EvtDecoder

                self._decoder = EvtDecoder(fmt)
                self._encoding = encoding
            if fields["width"] and fields["height"]:
                w, h = fields["width"], fields["height"]
            parts.append(self._decoder.decode(fields["events"]))
        events = np.concatenate(parts) if parts else np.zeros(0, EVENT_DTYPE)
        return events, w, h

    def _ros2_unit(self, k: int) -> List:
        """The messages of ROS 2 unit k: the open iteration goes on when it is at k, else one
        starts at the unit's first message."""
        if self._iter is None or self._iter_unit != k:
            ts, skip = self._units[k]
            self._iter = self._bag.iterate(self._ids, ts)
            for _ in range(skip):
                next(self._iter)
        batch = []
        for _, data in self._iter:
            batch.append(data)
            if len(batch) == _BATCH_MESSAGES:
                break
        self._iter_unit = k + 1
        return batch

    def _unit_messages(self, k: int):
        if isinstance(self._bag, _Ros1):
            return self._bag.messages(self._units[k], self._ids)
        return self._ros2_unit(k)

    def _decode_unit(self, k: int) -> np.ndarray:
        if self._cache is not None and self._cache[0] == k:
            return self._cache[1]
        rounded = 0
        if self._kind == EVENT_PACKET:
            if self._decoder is None or self._decoded_units != k:
                self._decoder = None
                for j in range(k):  # the decoder's state at unit k comes from the units before it
                    self._packets(self._unit_messages(j))
            events, _, _ = self._packets(self._unit_messages(k))
            self._decoded_units = k + 1
        elif isinstance(self._bag, _Ros1) and self._wanted is not None:
            try:
                events, rounded, _, _ = decode_chunk(self._bag.chunk(self._units[k]), self._wanted)
            except ValueError as exc:
                raise ValueError(f"{self._path}: topic {self._topic!r}: {exc}") from None
        else:
            try:
                events, rounded, _, _ = decode_messages(list(self._unit_messages(k)), self._bag.cdr)
            except ValueError as exc:
                raise ValueError(f"{self._path}: topic {self._topic!r}: {exc}") from None
        expected = int(self._starts[k + 1] - self._starts[k])
        if len(events) != expected:
            raise ValueError(f"{self._path}: the bag changed while it was read")
        if k not in self._counted_units:
            self._counted_units.add(k)
            self._rounded += rounded
        self._cache = (k, events)
        return events

    # -- what ChunkReader asks for
    def _unit_of(self, i: int) -> int:
        return int(np.searchsorted(self._starts, i, "right")) - 1

    def _fill(self, out: np.ndarray) -> int:
        done = 0
        direct = isinstance(self._bag, _Ros1) and self._kind != EVENT_PACKET and self._wanted is not None
        while done < len(out) and self._pos < self._count:
            k = self._unit_of(self._pos)
            n = int(self._starts[k + 1] - self._starts[k])
            if direct and self._pos == int(self._starts[k]) and n <= len(out) - done:
                # A whole chunk's events decoded into their place (no copy through the cache).
                try:
                    _, rounded, _, _ = decode_chunk(self._bag.chunk(self._units[k]), self._wanted, False,
                                                    out[done:done + n])
                except ValueError as exc:
                    raise ValueError(f"{self._path}: topic {self._topic!r}: {exc}") from None
                if k not in self._counted_units:
                    self._counted_units.add(k)
                    self._rounded += rounded
                done += n
                self._pos += n
                continue
            events = self._decode_unit(k)
            a = self._pos - int(self._starts[k])
            take = min(len(out) - done, len(events) - a)
            out[done:done + take] = events[a:a + take]
            done += take
            self._pos += take
        return done

    def _time_at(self, i: int) -> int:
        k = self._unit_of(i)
        return int(self._decode_unit(k)["t"][i - int(self._starts[k])])

    def _release(self) -> None:
        self._cache = None
        bag, self._bag = self.__dict__.get("_bag"), None
        self.__dict__.pop("_iter", None)
        if bag is not None:
            bag.close()

    def _offset_of(self, i: int) -> int:
        total = self._bag.size
        return total if not self._count else total * min(i, self._count) // self._count

    @property
    def size(self) -> Optional[int]:
        self._check_open()
        return self._bag.size

    @property
    def header(self) -> dict:
        out = dict(self._header)
        if self._bag is not None and self._bag.compressions:
            out["compression"] = ", ".join(sorted(self._bag.compressions))
        return out

    @property
    def counts(self) -> dict:
        return {"rounded": self._rounded}
