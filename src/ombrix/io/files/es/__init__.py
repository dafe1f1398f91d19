"""Event Stream 2.x files (`.es`): DVS and ATIS events read, DVS events written.

The reader and writer are native (`_es`); the times and payloads of a file of generic events
come from `read_generic`.
"""

from __future__ import annotations

from ..._spec import FormatSpec, by_signature

__all__ = ["SPEC", "read_generic"]


def es_signature(head: bytes):
    """An Event Stream file starts with the 12 bytes 'Event Stream' (any version and type: the
    reader names what it does not read)."""
    return "es" if head.startswith(b"Event Stream") else None


SPEC = FormatSpec(name="es", title="Event Stream", module="ombrix.io.files.es._es", reader="EsReader",
                  writer="EsWriter", extensions=(".es",), probe=by_signature(es_signature),
                  max_side=65535, time_access="keyframes")


def read_generic(path):
    """The generic events of an Event Stream file (type 0): (t, offsets, data), event i's
    payload being data[offsets[i]:offsets[i + 1]]."""
    from ._es import read_generic as read

    return read(path)
