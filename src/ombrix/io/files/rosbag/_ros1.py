"""ROS bags: the ROS 1 container (format 2.0), read record by record."""

from __future__ import annotations

import bz2
import mmap
import os
import struct
from typing import Dict, List, Optional

import numpy as np

from . import ROS1_MAGIC
from ._msgdefs import _EXTRA, plain_type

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
