"""ROS bags: the writer, dvs_msgs/EventArray messages into a ROS 1 bag (written here) or a
ROS 2 bag's storage file (through rosbags)."""

from __future__ import annotations

import bz2
import os
import shutil
import struct
import tempfile
from typing import Dict, List, Optional, Tuple

import numpy as np

from ..._pyformat import FileWriter, TempOutput, as_events, refuse_triggers
from ...streaming import EVENT_DTYPE
from . import ROS1_MAGIC
from ._msgdefs import _EXTRA
from ._rosmsg import encode_messages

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
