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

import bz2
import mmap
import os
import re
import shutil
import struct
import tempfile
from typing import Dict, List, Optional, Tuple

import numpy as np

from ..._common import ChunkReader, FileWriter, TempOutput, as_events, refuse_triggers
from ...streaming import EVENT_DTYPE
from . import MCAP_MAGIC, ROS1_MAGIC, SQLITE_MAGIC, is_bag_folder
from ._rosmsg import decode_chunk, decode_messages, encode_messages

__all__ = ["RosbagReader", "RosbagWriter", "EVENT_ARRAYS", "EVENT_PACKET"]

#: The message types of arrays of events that share the dvs_msgs layout.
EVENT_ARRAYS = ("dvs_msgs/EventArray", "prophesee_event_msgs/EventArray", "dv_ros_msgs/EventArray")
#: The message type that carries a camera's own words.
EVENT_PACKET = "event_camera_msgs/EventPacket"
EVENT_TYPES = EVENT_ARRAYS + (EVENT_PACKET,)
#: The EVT encodings an event packet may name, and the decoder that reads each.
PACKET_ENCODINGS = {"evt3": "evt3", "evt3.0": "evt3", "evt2": "evt2", "evt2.0": "evt2", "evt2.1": "evt2.1",
                    "evt21": "evt2.1"}

_EXTRA = 'pip install "ombrix-io[ros]"'
#: The events of one unit decoded at a time are at least this many messages' worth (ROS 2).
_BATCH_MESSAGES = 256


def plain_type(msgtype: str) -> str:
    """A ROS 2 type name ("dvs_msgs/msg/EventArray") as ROS 1 writes it."""
    return msgtype.replace("/msg/", "/")


# ---------------------------------------------------------------------------------------------
# Message definitions: the event arrays' layout is checked where the bag gives the definition,
# and an event packet's fields are read by it.

_SEPARATOR = re.compile(r"^=+\s*$", re.M)


def _sections(msgdef: str) -> Dict[str, List[Tuple[str, str]]]:
    """{type: [(field type, field name), ...]} of a definition ("" for the main type); constants
    and comments are left out."""
    out: Dict[str, List[Tuple[str, str]]] = {}
    for k, part in enumerate(_SEPARATOR.split(msgdef)):
        lines = part.strip().splitlines()
        name = ""
        if k and lines and lines[0].startswith("MSG:"):
            name = plain_type(lines[0][4:].strip())
            lines = lines[1:]
        fields = []
        for line in lines:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            words = line.split()
            if len(words) < 2 or "=" in line.split(None, 1)[1]:
                continue  # a constant
            fields.append((words[0], words[1]))
        out[name] = fields
    return out


def _short(t: str) -> str:
    return t.rsplit("/", 1)[-1]


def check_event_layout(msgdef: str) -> Optional[str]:
    """None when the definition is the event arrays' (Header, height, width, an array of x,
    y, a time and a polarity), else what differs."""
    sections = _sections(msgdef)
    main = [(_short(t), n) for t, n in sections.get("", [])]
    if len(main) != 4 or main[0] != ("Header", "header") or main[1:3] != [("uint32", "height"), ("uint32", "width")] \
            or not main[3][0].endswith("[]") or main[3][1] != "events":
        return f"its fields are {', '.join(f'{t} {n}' for t, n in sections.get('', []))}"
    item = sections.get(plain_type(sections[""][3][0][:-2]))
    if item is None:
        item = next((v for k, v in sections.items() if _short(k) == _short(main[3][0][:-2])), None)
    if item is None:
        return None  # the definition leaves the event type out: taken by its name
    got = [(_short(t), n) for t, n in item]
    if [t for t, _ in got] != ["uint16", "uint16", got[2][0] if len(got) > 2 else "", "bool"] \
            or len(got) != 4 or got[2][0] not in ("time", "Time"):
        return f"its events' fields are {', '.join(f'{t} {n}' for t, n in item)}"
    return None


#: event_camera_msgs/EventPacket, where a bag gives no definition.
PACKET_DEFINITION = """std_msgs/Header header
uint32 height
uint32 width
uint64 seq
uint64 time_base
string encoding
bool is_bigendian
uint8[] events
"""

_PRIMITIVES = {"bool": "?", "int8": "b", "uint8": "B", "byte": "B", "char": "B", "int16": "h", "uint16": "H",
               "int32": "i", "uint32": "I", "int64": "q", "uint64": "Q", "float32": "f", "float64": "d"}


def packet_fields(msgdef: Optional[str]) -> List[Tuple[str, str]]:
    """The main fields of an event packet's definition, checked to be ones the reader walks."""
    fields = _sections(msgdef or PACKET_DEFINITION).get("") or _sections(PACKET_DEFINITION)[""]
    names = [n for _, n in fields]
    for need in ("encoding", "events", "width", "height"):
        if need not in names:
            raise ValueError(f"its definition has no field {need!r}")
    for t, n in fields:
        base = t[:-2] if t.endswith("[]") else t
        if _short(base) not in ("Header", "time", "duration", "string") and base not in _PRIMITIVES:
            raise ValueError(f"its field {t} {n} is not one the reader walks")
    return fields


def parse_packet(data, fields, cdr: bool) -> dict:
    """The fields of an event packet message, the byte array `events` as a memoryview."""
    buf = memoryview(data)
    if cdr:
        if len(buf) < 4 or buf[0] != 0 or buf[1] > 1:
            raise ValueError("a message has no CDR encapsulation header")
        order = "<" if buf[1] == 1 else ">"
        base, i = 4, 4
    else:
        order, base, i = "<", 0, 0

    def take(code: str):
        nonlocal i
        size = struct.calcsize(code)
        if cdr:
            i = base + -(-(i - base) // size) * size
        if i + size > len(buf):
            raise ValueError("a message ends inside its fields")
        v = struct.unpack_from(order + code, buf, i)[0]
        i += size
        return v

    def take_bytes(n: int):
        nonlocal i
        if n > len(buf) - i:
            raise ValueError("a message ends inside its fields")
        v = buf[i:i + n]
        i += n
        return v

    out = {}
    for t, name in fields:
        short = _short(t)
        if short == "Header":
            if not cdr:
                take("I")
            take("i" if cdr else "I")
            take("I")
            n = take("I")
            take_bytes(n)
        elif short in ("time", "duration"):
            take("I")
            take("I")
        elif t == "string":
            out[name] = bytes(take_bytes(take("I"))).rstrip(b"\0").decode("utf-8", "replace")
        elif t.endswith("[]"):
            code = _PRIMITIVES[t[:-2]]
            n = take("I")
            size = struct.calcsize(code)
            if cdr and size > 1:
                i = base + -(-(i - base) // size) * size
            out[name] = take_bytes(n * size)
        else:
            out[name] = take(_PRIMITIVES[t])
    return out


# ---------------------------------------------------------------------------------------------
# The ROS 1 container


def _fields(buf) -> Dict[str, bytes]:
    """The 'name=value' fields of a record header."""
    out: Dict[str, bytes] = {}
    i, n = 0, len(buf)
    while i < n:
        if n - i < 4:
            raise ValueError("a record header ends inside a field")
        (length,) = struct.unpack_from("<I", buf, i)
        i += 4
        if length > n - i:
            raise ValueError("a record header's field runs past it")
        field = bytes(buf[i:i + length])
        i += length
        name, eq, value = field.partition(b"=")
        if not eq:
            raise ValueError("a record header's field has no '='")
        out[name.decode("latin1")] = value
    return out


def _u32(v: bytes) -> int:
    if len(v) != 4:
        raise ValueError("a record header's field has the wrong size")
    return struct.unpack("<I", v)[0]


def _u64(v: bytes) -> int:
    if len(v) != 8:
        raise ValueError("a record header's field has the wrong size")
    return struct.unpack("<Q", v)[0]


class _Conn:
    def __init__(self, cid, topic: str, msgtype: str, msgdef: Optional[str], count: int = 0):
        self.id = cid
        self.topic = topic
        self.type = plain_type(msgtype)
        self.msgdef = msgdef
        self.count = count


class _Ros1:
    """The records of a ROS 1 bag (format 2.0), mapped: its connections, its chunks (with the
    connections' message counts in each) and each chunk's uncompressed bytes."""

    storage = "bag"
    cdr = False

    def __init__(self, path: str):
        self.path = path
        self._file = open(path, "rb")
        try:
            size = os.fstat(self._file.fileno()).st_size
            self.size = size
            first = self._file.read(13)
            if not first.startswith(ROS1_MAGIC) or first != b"#ROSBAG V2.0\n":
                version = first[len(ROS1_MAGIC):].split(b"\n", 1)[0].decode("latin1", "replace")
                raise ValueError(f"{path}: a ROS bag of version {version!r}; bags of version 2.0 are read "
                                 f"(`rosbag fix` or rosbags' converter makes one)")
            self._map = mmap.mmap(self._file.fileno(), 0, access=mmap.ACCESS_READ) if size else None
            self._read_index()
        except BaseException:
            self.close()
            raise

    def _record(self, pos: int):
        """(header fields, data's offset, data's length, the next record's offset)."""
        m, size = self._map, self.size
        if pos + 4 > size:
            raise ValueError("a record runs past the end of the file")
        (hlen,) = struct.unpack_from("<I", m, pos)
        if hlen > size - pos - 8:
            raise ValueError("a record runs past the end of the file")
        fields = _fields(memoryview(m)[pos + 4:pos + 4 + hlen])
        at = pos + 4 + hlen
        (dlen,) = struct.unpack_from("<I", m, at)
        if dlen > size - at - 4:
            raise ValueError("a record runs past the end of the file")
        return fields, at + 4, dlen, at + 4 + dlen

    def _read_index(self) -> None:
        try:
            head, _, _, _ = self._record(13)
            if head.get("op") != b"\x03":
                raise ValueError("the first record is not the bag header")
            index_pos = _u64(head["index_pos"])
            if not 13 < index_pos <= self.size:
                raise ValueError("absent")
            conns: Dict[int, _Conn] = {}
            chunks = []
            pos = index_pos
            while pos < self.size:
                fields, at, dlen, pos = self._record(pos)
                op = fields.get("op")
                if op == b"\x07":
                    cid = _u32(fields["conn"])
                    info = _fields(memoryview(self._map)[at:at + dlen])
                    msgdef = info.get("message_definition")
                    conns[cid] = _Conn(cid, fields.get("topic", info.get("topic", b"")).decode("utf-8", "replace"),
                                       info.get("type", b"").decode("utf-8", "replace"),
                                       None if msgdef is None else msgdef.decode("utf-8", "replace"))
                elif op == b"\x06":
                    n = _u32(fields["count"])
                    if n * 8 != dlen:
                        raise ValueError("a chunk info record's count does not fit its data")
                    pairs = np.frombuffer(self._map, "<u4", 2 * n, at).reshape(n, 2) if n else np.zeros((0, 2), "<u4")
                    chunks.append((_u64(fields["chunk_pos"]), {int(c): int(k) for c, k in pairs}))
        except (KeyError, ValueError, struct.error) as exc:
            if str(exc) == "absent":
                raise ValueError(f"{self.path}: the bag has no index (its recording was not closed); "
                                 f"`rosbag reindex` writes one") from None
            raise ValueError(f"{self.path}: the bag's index is damaged ({exc})") from None
        for _, per in chunks:
            for cid, k in per.items():
                if cid in conns:
                    conns[cid].count += k
        chunks.sort()
        self.connections = list(conns.values())
        self.chunks = chunks
        self.compressions = set()

    def chunk(self, pos: int):
        """The uncompressed bytes of the chunk record at `pos`."""
        try:
            fields, at, dlen, _ = self._record(pos)
            if fields.get("op") != b"\x05":
                raise ValueError("the index names a chunk where there is none")
            kind = fields.get("compression", b"none").decode("latin1")
            size = _u32(fields["size"])
        except (KeyError, ValueError, struct.error) as exc:
            raise ValueError(f"{self.path}: a chunk record is damaged ({exc})") from None
        data = memoryview(self._map)[at:at + dlen]
        self.compressions.add(kind)
        try:
            if kind == "none":
                out = data
            elif kind == "bz2":
                out = bz2.decompress(data)
            elif kind == "lz4":
                try:
                    import lz4.frame
                except ImportError:
                    raise ValueError(f"{self.path}: its chunks are compressed with lz4, which needs the "
                                     f"lz4 package ({_EXTRA})") from None
                out = lz4.frame.decompress(data)
            else:
                raise ValueError(f"{self.path}: a chunk is compressed with {kind!r}; bags of none, bz2 "
                                 f"and lz4 chunks are read")
        except (OSError, RuntimeError) as exc:
            raise ValueError(f"{self.path}: a {kind} chunk does not decompress ({exc})") from None
        if len(out) != size:
            raise ValueError(f"{self.path}: a chunk holds {len(out)} bytes where its header says {size}")
        return out

    def messages(self, pos: int, ids) -> List[memoryview]:
        """The data of the message records of the chunk at `pos` on the connections `ids`."""
        data = memoryview(self.chunk(pos))
        out = []
        i, n = 0, len(data)
        try:
            while i < n:
                (hlen,) = struct.unpack_from("<I", data, i)
                fields = _fields(data[i + 4:i + 4 + hlen])
                at = i + 4 + hlen
                (dlen,) = struct.unpack_from("<I", data, at)
                if at + 4 + dlen > n or i + 4 + hlen > n:
                    raise ValueError("a record runs past its chunk")
                if fields.get("op") == b"\x02" and _u32(fields.get("conn", b"")) in ids:
                    out.append(data[at + 4:at + 4 + dlen])
                i = at + 4 + dlen
        except (ValueError, struct.error) as exc:
            raise ValueError(f"{self.path}: a chunk's records are damaged ({exc})") from None
        return out

    def close(self) -> None:
        m = self.__dict__.pop("_map", None)
        if m is not None:
            try:
                m.close()
            except BufferError:  # a view of it is still held: the collector closes it
                pass
        f = self.__dict__.pop("_file", None)
        if f is not None:
            f.close()


class _Ros2:
    """A ROS 2 bag through rosbags: its connections, and its messages in the order rosbags
    gives them (by their time), from a unit's first message on."""

    cdr = True

    def __init__(self, path: str):
        self.path = path
        try:
            from rosbags.rosbag2 import Reader
        except ImportError:
            raise ValueError(f"{path}: ROS 2 bags are read through rosbags ({_EXTRA})") from None
        self.storage = "mcap" if self._storage_is_mcap(path) else "sqlite3"
        self._alias = None
        target = path
        ext = ".mcap" if self.storage == "mcap" else ".db3"
        if not os.path.isdir(path) and not path.lower().endswith(ext):
            # rosbags tells the storage by the name: a file under another name is read through
            # a link under one that says what it holds.
            self._alias = tempfile.mkdtemp(prefix="ombrix-rosbag-")
            target = os.path.join(self._alias, "bag" + ext)
            os.symlink(os.path.abspath(path), target)
        try:
            self._reader = Reader(target)
            self._reader.open()
        except Exception as exc:  # rosbags' errors have no common base
            self._drop_alias()
            raise ValueError(f"{path}: the ROS 2 bag cannot be opened ({exc})") from None
        self.connections = [
            _Conn(c.id, c.topic, c.msgtype, getattr(getattr(c, "msgdef", None), "data", None) or None, c.msgcount)
            for c in self._reader.connections]
        self._raw = {c.id: c for c in self._reader.connections}
        self.compressions = set()
        self.size = _size_of(path)

    @staticmethod
    def _storage_is_mcap(path: str) -> bool:
        if os.path.isdir(path):
            return any(n.endswith(".mcap") for n in os.listdir(path))
        with open(path, "rb") as f:
            return f.read(8) == MCAP_MAGIC

    def iterate(self, ids, start=None):
        conns = [self._raw[i] for i in ids]
        try:
            for conn, ts, data in self._reader.messages(connections=conns, start=start):
                yield ts, data
        except Exception as exc:  # rosbags' errors have no common base
            raise ValueError(f"{self.path}: the ROS 2 bag's messages cannot be read ({exc})") from None

    def _drop_alias(self) -> None:
        alias = self.__dict__.pop("_alias", None)
        if alias is not None:
            shutil.rmtree(alias, ignore_errors=True)

    def close(self) -> None:
        r = self.__dict__.pop("_reader", None)
        try:
            if r is not None:
                r.close()
        finally:
            self._drop_alias()


def _size_of(path: str) -> int:
    if os.path.isdir(path):
        return sum(os.path.getsize(os.path.join(path, n)) for n in os.listdir(path)
                   if os.path.isfile(os.path.join(path, n)))
    return os.path.getsize(path)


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


# ---------------------------------------------------------------------------------------------
# The writer

#: dvs_msgs/EventArray as a ROS 1 bag's connection record gives it, and its MD5 (checked
#: against rosbags' generate_msgdef, which computes both as ROS does).
ROS1_DEFINITION = (
    "std_msgs/Header header\nuint32 height\nuint32 width\ndvs_msgs/Event[] events\n"
    "================================================================================\n"
    "MSG: std_msgs/Header\nuint32 seq\ntime stamp\nstring frame_id\n"
    "================================================================================\n"
    "MSG: dvs_msgs/Event\nuint16 x\nuint16 y\ntime ts\nbool polarity\n")
ROS1_MD5 = "5e8beee5a6c107e504c2e78903c224b8"
#: The .msg texts of the two types, as rosbags registers them for a ROS 2 bag.
EVENT_MSG = "uint16 x\nuint16 y\nbuiltin_interfaces/Time ts\nbool polarity\n"
EVENT_ARRAY_MSG = "std_msgs/Header header\nuint32 height\nuint32 width\ndvs_msgs/Event[] events\n"

#: The last time each kind of bag holds (its seconds are 32 bits: unsigned in ROS 1, signed
#: in ROS 2).
ROS1_LAST_US = (1 << 32) * 1_000_000 - 1
ROS2_LAST_US = (1 << 31) * 1_000_000 - 1
_STORAGES = {".bag": "bag", ".mcap": "mcap", ".db3": "sqlite3"}
_CHUNK_BYTES = 768 * 1024


def _header(fields: Dict[str, bytes]) -> bytes:
    parts = []
    for name, value in fields.items():
        f = name.encode() + b"=" + value
        parts.append(struct.pack("<I", len(f)) + f)
    body = b"".join(parts)
    return struct.pack("<I", len(body)) + body


def _record(fields: Dict[str, bytes], data: bytes) -> bytes:
    return _header(fields) + struct.pack("<I", len(data)) + data


def _time(us: int) -> bytes:
    return struct.pack("<II", us // 1_000_000, us % 1_000_000 * 1000)


class RosbagWriter(FileWriter):
    """`dvs_msgs/EventArray` messages on one topic, in a ROS 1 bag or a ROS 2 bag's storage file.

    `storage`: "bag" (ROS 1), "mcap" or "sqlite3" (ROS 2); by default the name's extension
    tells (.mcap, .db3; anything else is a ROS 1 bag). Each message holds the events of one
    window [k*message_us, (k+1)*message_us) of absolute time (1000 us by default), or
    `message_events` events each when that is given; its header's stamp is its first event's
    time, its frame_id `frame_id`. `compression`: "lz4" or "bz2" chunks in a ROS 1 bag (None:
    uncompressed). A ROS 2 bag's storage file opens in ROS 2's tools as it is (an MCAP file) or
    after `ros2 bag reindex` writes its metadata.yaml (an SQLite file).
    """

    format = "rosbag"

    def __init__(self, path, sensor_size=None, *, topic: str = "/dvs/events", storage: Optional[str] = None,
                 message_us: int = 1000, message_events: Optional[int] = None, frame_id: str = "",
                 compression: Optional[str] = None, fsync: bool = True):
        super().__init__()
        shown = os.fspath(path)
        if not isinstance(topic, str) or not topic:
            raise TypeError(f"topic must be a non-empty str, got {topic!r}")
        if storage is None:
            storage = _STORAGES.get(os.path.splitext(shown)[1].lower(), "bag")
        if storage not in ("bag", "mcap", "sqlite3"):
            raise ValueError(f"storage must be 'bag', 'mcap' or 'sqlite3', got {storage!r}")
        for name, value in (("message_us", message_us), ("message_events", message_events)):
            if value is not None and (isinstance(value, bool) or not isinstance(value, (int, np.integer))
                                      or value < 1):
                raise ValueError(f"{name} must be a positive int, got {value!r}")
        if not isinstance(frame_id, str):
            raise TypeError(f"frame_id must be a str, got {type(frame_id).__name__}")
        if compression not in (None, "none", "lz4", "bz2"):
            raise ValueError(f"compression must be None, 'lz4' or 'bz2', got {compression!r}")
        if compression not in (None, "none") and storage != "bag":
            raise ValueError("compression= is for the chunks of a ROS 1 bag (storage='bag')")
        if compression == "lz4":
            try:
                import lz4.frame  # noqa: F401
            except ImportError:
                raise ValueError(f"lz4 chunks need the lz4 package ({_EXTRA})") from None
        self._storage = storage
        self._topic = topic
        self._frame = frame_id.encode()
        self._every_us = int(message_us)
        self._every_n = None if message_events is None else int(message_events)
        self._compression = compression or "none"
        self._size = sensor_size or (0, 0)
        self._pending = np.zeros(0, EVENT_DTYPE)
        self._seq = 0
        self._last_us = ROS1_LAST_US if storage == "bag" else ROS2_LAST_US
        self._shown = shown
        if storage == "bag":
            self._out = TempOutput(path, seeks=True, fsync=fsync)
            self._start_ros1()
        else:
            self._start_ros2(path, fsync)

    # -- ROS 1
    def _start_ros1(self) -> None:
        self._chunk: List[bytes] = []
        self._chunk_len = 0
        self._chunk_index: List[Tuple[int, int]] = []  # (time us, offset in the chunk)
        self._chunk_infos: List[Tuple[int, int, int, int]] = []  # (pos, start us, end us, messages)
        self._conn_record = _record(
            {"op": b"\x07", "conn": struct.pack("<I", 0), "topic": self._topic.encode()},
            _header({"topic": self._topic.encode(), "type": b"dvs_msgs/EventArray", "md5sum": ROS1_MD5.encode(),
                     "message_definition": ROS1_DEFINITION.encode()})[4:])
        self._pos = 0
        self._emit(ROS1_MAGIC + b"2.0\n")
        self._emit(self._bag_header(0, 0, 0))

    def _emit(self, data: bytes) -> None:
        self._out.write(data)
        self._pos += len(data)

    @staticmethod
    def _bag_header(index_pos: int, conns: int, chunks: int) -> bytes:
        head = _header({"op": b"\x03", "index_pos": struct.pack("<Q", index_pos),
                        "conn_count": struct.pack("<I", conns), "chunk_count": struct.pack("<I", chunks)})
        pad = 4096 - len(head) - 4
        return head + struct.pack("<I", pad) + b" " * pad

    def _put_ros1(self, times: List[int], messages: List[bytes]) -> None:
        for t, data in zip(times, messages):
            if not self._chunk and not self._chunk_infos:
                self._chunk.append(self._conn_record)
                self._chunk_len += len(self._conn_record)
            rec = _record({"op": b"\x02", "conn": struct.pack("<I", 0), "time": _time(t)}, data)
            self._chunk_index.append((t, self._chunk_len))
            self._chunk.append(rec)
            self._chunk_len += len(rec)
            if self._chunk_len >= _CHUNK_BYTES:
                self._flush_chunk()

    def _flush_chunk(self) -> None:
        if not self._chunk_index:
            return
        data = b"".join(self._chunk)
        if self._compression == "lz4":
            import lz4.frame

            packed = lz4.frame.compress(data)
        elif self._compression == "bz2":
            packed = bz2.compress(data, 9)
        else:
            packed = data
        times = [t for t, _ in self._chunk_index]
        start, end = min(times), max(times)
        pos = self._pos
        self._emit(_record({"op": b"\x05", "compression": self._compression.encode(),
                            "size": struct.pack("<I", len(data))}, packed))
        entries = b"".join(_time(t) + struct.pack("<I", off) for t, off in self._chunk_index)
        self._emit(_record({"op": b"\x04", "ver": struct.pack("<I", 1), "conn": struct.pack("<I", 0),
                            "count": struct.pack("<I", len(self._chunk_index))}, entries))
        self._chunk_infos.append((pos, start, end, len(self._chunk_index)))
        self._chunk, self._chunk_len, self._chunk_index = [], 0, []

    def _finish_ros1(self) -> None:
        self._flush_chunk()
        index_pos = self._pos
        self._emit(self._conn_record)
        for pos, start, end, n in self._chunk_infos:
            self._emit(_record({"op": b"\x06", "ver": struct.pack("<I", 1), "chunk_pos": struct.pack("<Q", pos),
                                "start_time": _time(start), "end_time": _time(end),
                                "count": struct.pack("<I", 1)}, struct.pack("<II", 0, n)))
        self._out.file.seek(13)
        self._out.write(self._bag_header(index_pos, 1, len(self._chunk_infos)))

    # -- ROS 2
    def _start_ros2(self, path, fsync: bool) -> None:
        try:
            from rosbags.rosbag2 import StoragePlugin, Writer
            from rosbags.typesys import Stores, get_types_from_msg, get_typestore
        except ImportError:
            raise ValueError(f"{self._shown}: ROS 2 bags are written through rosbags ({_EXTRA})") from None
        self._out = TempOutput(path, open_file=False, fsync=fsync)
        # rosbags writes a bag's folder: made beside the output, its storage file moved out.
        self._folder = tempfile.mkdtemp(prefix=".ombrix-rosbag-", dir=os.path.dirname(self._out.temp))
        store = get_typestore(Stores.ROS2_HUMBLE)
        types = {}
        types.update(get_types_from_msg(EVENT_MSG, "dvs_msgs/msg/Event"))
        types.update(get_types_from_msg(EVENT_ARRAY_MSG, "dvs_msgs/msg/EventArray"))
        store.register(types)
        plugin = StoragePlugin.MCAP if self._storage == "mcap" else StoragePlugin.SQLITE3
        self._bag_path = os.path.join(self._folder, "bag")
        self._writer = Writer(self._bag_path, version=9, storage_plugin=plugin)
        self._writer.open()
        self._conn = self._writer.add_connection(self._topic, "dvs_msgs/msg/EventArray", typestore=store)

    def _put_ros2(self, times: List[int], messages: List[bytes]) -> None:
        for t, data in zip(times, messages):
            self._writer.write(self._conn, t * 1000, data)

    def _finish_ros2(self) -> None:
        self._writer.close()
        self._writer = None
        ext = ".mcap" if self._storage == "mcap" else ".db3"
        made = [n for n in os.listdir(self._bag_path) if n.endswith(ext)]
        if len(made) != 1:
            raise OSError(f"{self._shown}: rosbags wrote {len(made)} storage files")
        try:
            os.replace(os.path.join(self._bag_path, made[0]), self._out.temp)
        except OSError:
            shutil.copyfile(os.path.join(self._bag_path, made[0]), self._out.temp)

    def _drop_folder(self) -> None:
        writer = self.__dict__.pop("_writer", None)
        if writer is not None:
            try:
                writer.close()
            except Exception:
                pass
        folder = self.__dict__.pop("_folder", None)
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)

    # -- the lifecycle
    def write(self, events, triggers=None) -> None:
        batch = as_events(events)
        refuse_triggers(triggers, "rosbag")
        if len(batch):
            t = batch["t"]
            if int(t.max()) > self._last_us:
                i = int(np.flatnonzero(t > np.uint64(self._last_us))[0])
                kind = "ROS 1" if self._storage == "bag" else "ROS 2"
                raise ValueError(f"events: 't' of event {i} is {int(t[i])}, beyond the last time a {kind} "
                                 f"bag holds ({self._last_us} us: its seconds are 32 bits)")
            w, h = self._size
            if w and (int(batch["x"].max()) >= w or int(batch["y"].max()) >= h):
                raise ValueError("events: an event is outside the sensor")
        self._messages(np.concatenate([self._pending, batch]) if len(self._pending) else batch, final=False)

    def _messages(self, ev: np.ndarray, final: bool) -> None:
        """Writes the complete messages of `ev` (all of them when final), keeps the rest."""
        if not len(ev):
            self._pending = ev
            return
        if self._every_n is not None:
            starts = np.arange(0, len(ev), self._every_n, dtype=np.int64)
        else:
            w = ev["t"] // np.uint64(self._every_us)
            starts = np.concatenate([[0], np.flatnonzero(w[1:] != w[:-1]) + 1]).astype(np.int64)
        rest = ev[:0]
        if not final:
            # The last message may go on in the next batch (unless it is full already).
            last = int(starts[-1])
            if self._every_n is None or len(ev) - last < self._every_n:
                starts, rest, ev = starts[:-1], ev[last:], ev[:last]
            if not len(starts):
                self._pending = rest.copy()
                return
        ev = np.ascontiguousarray(ev)
        messages = encode_messages(ev, starts, self._storage != "bag", self._frame, self._size[0], self._size[1],
                                   self._seq)
        self._seq += len(messages)
        times = [int(t) for t in ev["t"][starts]]
        self._pending = rest.copy()
        if self._storage == "bag":
            self._put_ros1(times, messages)
        else:
            self._put_ros2(times, messages)

    def _commit(self) -> None:
        try:
            self._messages(self._pending, final=True)
            if self._storage == "bag":
                self._finish_ros1()
            else:
                self._finish_ros2()
        except BaseException:
            self._abort()
            raise
        try:
            self._out.commit()
        finally:
            self._drop_folder()

    def _abort(self) -> None:
        self._drop_folder()
        self._out.abort()

