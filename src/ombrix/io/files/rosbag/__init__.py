"""ROS bags: ROS 1 `.bag` files and ROS 2 bags (`.db3`, `.mcap`, or their folder).

A ROS 1 bag starts with its version line; an MCAP file with its magic; a ROS 2 SQLite bag is
an SQLite database whose first page declares rosbag2's `topics` and `messages` tables. A ROS 2
bag's folder (a `metadata.yaml` beside its storage files) is taken as the bag it holds.
"""

from __future__ import annotations

import os
import re
from typing import Optional

from ..._spec import CERTAIN, FormatSpec, Probe

ROS1_MAGIC = b"#ROSBAG V"
MCAP_MAGIC = b"\x89MCAP0\r\n"
SQLITE_MAGIC = b"SQLite format 3\x00"


# rosbag2's schema, as the database's first page declares it.
_TABLES = tuple(re.compile(rb'CREATE TABLE\s+(?:IF NOT EXISTS\s+)?["`\[]?' + name + rb'\b')
                for name in (b"topics", b"messages"))


def _probe(head: bytes, name: str, size) -> Optional[Probe]:
    if head.startswith(ROS1_MAGIC):
        return Probe(CERTAIN, "rosbag", "its '#ROSBAG V' line")
    if head.startswith(MCAP_MAGIC):
        return Probe(CERTAIN, "rosbag", "its MCAP magic")
    if head.startswith(SQLITE_MAGIC) and all(table.search(head) for table in _TABLES):
        return Probe(CERTAIN, "rosbag", "its rosbag2 tables (topics, messages)")
    return None


def is_bag_folder(path: str) -> bool:
    """Whether the folder `path` is a ROS 2 bag: it holds a metadata.yaml that says so."""
    try:
        with open(os.path.join(path, "metadata.yaml"), "rb") as f:
            return b"rosbag2_bagfile_information" in f.read(1 << 16)
    except OSError:
        return False


SPEC = FormatSpec(
    name="rosbag", title="ROS bag", module="ombrix.io.files.rosbag._bag", reader="RosbagReader",
    writer="RosbagWriter", extensions=(".bag", ".mcap", ".db3"), probe=_probe, extra="ros",
    time_access="bisect")
