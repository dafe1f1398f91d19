"""ROS bags: a ROS 2 bag (SQLite or MCAP storage) through rosbags."""

from __future__ import annotations

import os
import shutil
import tempfile

from . import MCAP_MAGIC
from ._msgdefs import _EXTRA
from ._ros1 import _Conn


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
