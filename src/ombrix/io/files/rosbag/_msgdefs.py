"""ROS bags: the event message types and their definitions (the event arrays' layout
checked, an event packet's fields read by its definition)."""

from __future__ import annotations

import re
import struct
from typing import Dict, List, Optional, Tuple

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
