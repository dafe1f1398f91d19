"""AEDAT 2.0 (jAER's recordings): big-endian address/time records after a '#' header."""

from __future__ import annotations

from ombrix.io._spec import CERTAIN, FormatSpec, Probe


def probe(head: bytes, name: str, size):
    if head.startswith(b"#!AER-DAT2.0"):
        return Probe(CERTAIN, "aedat2", "its first line #!AER-DAT2.0")
    return None


SPEC = FormatSpec(name="aedat2", title="AEDAT 2.0", module="ombrix.io.files.aedat2.reader",
                  reader="Aedat2Reader", header_keys=True, probe=probe,
                  time_access="bisect")
