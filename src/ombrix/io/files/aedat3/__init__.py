"""AEDAT 3.1 and 3.0 (cAER's recordings; DVS Gesture): typed event packets after a '#' header.
The folder also holds the decoders that the AEDAT 2.0 and N-MNIST folders' readers use."""

from __future__ import annotations

from ombrix.io._spec import CERTAIN, FormatSpec, Probe


def probe(head: bytes, name: str, size):
    if head.startswith((b"#!AER-DAT3.1", b"#!AER-DAT3.0")):
        return Probe(CERTAIN, "aedat3", f"its first line {head[:12].decode()}")
    return None


SPEC = FormatSpec(name="aedat3", title="AEDAT 3.x", module="ombrix.io.files.aedat3.reader",
                  reader="Aedat3Reader", triggers=True, header_keys=True,
                  probe=probe, time_access="packets")
