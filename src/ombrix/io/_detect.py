"""Telling event files apart by their first bytes (at most HEAD_BYTES of them).

A signature always beats the name. Headerless streams are not guessed: a raw record file is
taken only when its name ends in .bin and nothing else matches, and a headerless EVT stream
only with format= (EVT words carry no mark that random bytes lack often enough to tell them
apart soundly).
"""

from __future__ import annotations

import re
from typing import Optional

#: Detection looks at no more than this many bytes of a file.
HEAD_BYTES = 64 * 1024

HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
NPY_MAGIC = b"\x93NUMPY"
TITLES = {"aedat4": "AEDAT 4.0"}
AEDAT_VERSIONS = {b"#!AER-DAT4.0": "aedat4"}

# Recognised files that are not event recordings this package reads, by their first bytes.
FOREIGN = (
    (b"#!AER-DAT1", "AEDAT 1.0 files"),
    (b"#!AER-DAT", "AEDAT files of this version"),
)

# The RAW reader's rule for the encoding a header names (raw.cpp, header_format): the `format`
# key's first ';'-field, or when that is blank the `evt` key; an optional "evt" (any case) and
# blanks, then the version. The header dict is the reader's too: a key given twice keeps its
# last value.
_RAW_FORMAT = re.compile(r"^(evt)?[ \t\r\v\f]*(2|2\.0|21|2\.1|3|3\.0)$", re.I)
_RAW_BLANKS = " \t\r\v\f"


def raw_header_format(keys: dict) -> Optional[str]:
    """The EVT format a RAW header names ("evt2", "evt2.1", "evt3"), or None when its value is
    not one of them (the RAW reader then gives its own message)."""
    token = keys.get("format", "").split(";", 1)[0]
    if not token.strip(" \t\r"):
        token = keys.get("evt", "")
    m = _RAW_FORMAT.match(token.strip(_RAW_BLANKS))
    if not m:
        return None
    return {"2": "evt2", "2.0": "evt2", "21": "evt2.1", "2.1": "evt2.1", "3": "evt3",
            "3.0": "evt3"}[m.group(2)]


def header_lines(head: bytes):
    """The '% key value' lines at the start of `head` as a dict, the offset where they end,
    and whether they end within `head` (a line that does not start with '% ', or '% end')."""
    keys: dict = {}
    i = 0
    while True:
        if head[i:i + 2] != b"% ":
            return keys, i, True
        lf = head.find(b"\n", i)
        if lf < 0:
            return keys, len(head), False
        line = head[i + 2:lf]
        if line.endswith(b"\r"):
            line = line[:-1]
        i = lf + 1
        key, _, value = line.decode("latin1").partition(" ")
        if key == "end":
            return keys, i, True
        if key:
            keys[key] = value  # as the readers' header: the last value of a key


def _is_dat(keys: dict, head: bytes, end: int, ended: bool) -> bool:
    """A DAT header ('Data file containing ...' or a Version key) followed by the event type
    and size bytes (size 8)."""
    named = any(k == "Data" and v.startswith("file containing") for k, v in keys.items())
    if not (named or "Version" in keys):
        return False
    return not ended or len(head) == end or (len(head) >= end + 2 and head[end + 1] == 8)


def _looks_like_text(head: bytes) -> bool:
    if not head or b"\x00" in head:
        return False
    try:
        text = head.decode("utf-8")
    except UnicodeDecodeError as exc:
        # Only a character cut by the end of the head is fine: the bytes from where decoding
        # stopped must be the start of one, and something before it must be text.
        if exc.start == 0 or exc.reason != "unexpected end of data" or exc.end != len(head):
            return False
        text = head[:exc.start].decode("utf-8")
    printable = sum(ch.isprintable() or ch in "\r\n\t" for ch in text)
    return printable >= 0.99 * len(text)


_NUMBER = re.compile(r"^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$")
_NAMES = {"t", "ts", "timestamp", "x", "y", "p", "on", "polarity"}


def _is_csv(head: bytes) -> bool:
    """Printable text whose first line names the columns (t, x, y, p and their other names)
    or holds at least four numbers, split by commas, spaces or tabs."""
    if head.startswith(b"\xef\xbb\xbf"):  # a byte order mark
        head = head[3:]
    if not _looks_like_text(head):
        return False
    text = head.decode("utf-8", "ignore")
    lines = [ln.strip() for ln in text.splitlines() if ln.strip()]
    if not lines:
        return False
    first = lines[0]
    cells = [c for c in re.split(r"[,\s]+", first) if c]
    names = {c.lower().split("@")[0] for c in cells}
    if {"x", "y"} <= names and names & {"t", "ts", "timestamp"} and names & {"p", "on", "polarity"}:
        return True
    return len(cells) >= 4 and all(_NUMBER.match(c) for c in cells)


# --- the signature tests of the registry's rows: each takes the first bytes of a file and
# gives the format they show, or None.


def npy(head: bytes) -> Optional[str]:
    return "npy" if head.startswith(NPY_MAGIC) else None


def hdf5(head: bytes) -> Optional[str]:
    """HDF5's signature at offset 0, or after a user block of 512, 1024, 2048, ... bytes."""
    offset = 0
    while offset + 8 <= len(head):
        if head[offset:offset + 8] == HDF5_SIGNATURE:
            return "hdf5"
        offset = 512 if offset == 0 else offset * 2
    return None


def aedat(head: bytes) -> Optional[str]:
    for magic, name in AEDAT_VERSIONS.items():
        if head.startswith(magic):
            return name
    return None


def percent_header(head: bytes) -> Optional[str]:
    """A '% ' header: RAW when it has an 'evt' or 'format' key (the encoding it names, or
    "raw" when the RAW reader must judge the value), DAT when it names a DAT file and the
    type and size bytes follow. A '% ' header that names neither, or is longer than the head,
    is left to the RAW reader, which reads it whole and says what it lacks."""
    if not head.startswith(b"% "):
        return None
    keys, end, ended = header_lines(head)
    if "format" in keys or "evt" in keys:
        return raw_header_format(keys) or "raw"
    if _is_dat(keys, head, end, ended):
        return "dat"
    return "raw"


def csv(head: bytes) -> Optional[str]:
    return "csv" if _is_csv(head) else None


#: One file of each of those kinds, as a message names it.
FOREIGN_ONE = {"AEDAT 1.0 files": "an AEDAT 1.0 file",
               "AEDAT files of this version": "an AEDAT file of a version that is not read"}

#: Names of recordings in formats that are not written, by their extension.
FOREIGN_EXTENSIONS: dict = {}


def foreign_name(name: str) -> Optional[str]:
    """What a file named `name` would be when its extension is that of a format that is not
    written, or None."""
    dot = name.rfind(".")
    return FOREIGN_EXTENSIONS.get(name[dot:].lower()) if dot >= 0 else None


def foreign(head: bytes) -> Optional[str]:
    """What a recognised file that this package does not read is, or None."""
    for magic, what in FOREIGN:
        if head.startswith(magic):
            return what
    return None
