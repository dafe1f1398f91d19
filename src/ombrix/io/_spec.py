"""What a file format declares of itself: its `FormatSpec` row and the `Probe` its first bytes give.

A row names the module and the classes that read and write the format (imported only when a
file of it is opened), the extensions that choose it when writing, what it can hold, and its
probe. A probe looks at a file's first bytes (at most `_detect.HEAD_BYTES`), its name and its
size, and gives a `Probe`: a score and the format it shows, or None. The highest score wins;
a magic number is certain, text is weaker evidence, and a name alone is the weakest.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, NamedTuple, Optional, Tuple

__all__ = ["FormatSpec", "Probe", "CERTAIN", "HEADER", "TEXT", "CONTENT", "NAME", "by_signature"]

#: A magic number at a fixed place.
CERTAIN = 100
#: A header whose keys name the format (the '% ' header of RAW and DAT).
HEADER = 90
#: Text whose first line has the shape of the format's rows.
TEXT = 50
#: Headerless bytes whose structure fits, under a name that suggests the format.
CONTENT = 10
#: The name alone.
NAME = 1


class Probe(NamedTuple):
    """What a probe found: how sure it is, the format name, and the rule that decided."""

    score: int
    format: str
    rule: str


@dataclass(frozen=True, kw_only=True)
class FormatSpec:
    """One row of the table of formats.

    `reader`/`writer` are class names in `module` (None where the format is not read or not
    written); `fixed` holds keyword arguments that the row adds to both (the RAW rows name
    their encoding); `extensions` choose the format when a file is written without format=;
    `triggers`, `header_keys` and `sensor_size` say what a file of it can hold;
    `probe(head, name, size)` tells the format from a file's first bytes, its name and its
    size (None for a stream), giving a `Probe` or None; rows that share a probe share its
    result. `needs` names packages the module reads the format through (an optional extra,
    `extra`); `max_side` is the largest sensor width or height its writer takes (None: the
    limit of every reader, 65536); `headerless` marks a format without a signature, taken only
    on clear evidence from its name and content or when asked for; `time_access` is how a reader finds a time: "rescan"
    (from the start), "bisect" (over the records' times), "index" (resume points saved
    beside the file), "packets" (a table of packets) or "keyframes" (built once per reader).
    """

    name: str
    title: str
    module: str
    reader: Optional[str] = None
    writer: Optional[str] = None
    extensions: Tuple[str, ...] = ()
    triggers: bool = False
    header_keys: bool = False
    sensor_size: bool = True
    fixed: Tuple[Tuple[str, str], ...] = ()
    probe: Optional[Callable[[bytes, str, Optional[int]], Optional[Probe]]] = None
    needs: Tuple[str, ...] = ()
    extra: Optional[str] = None
    max_side: Optional[int] = None
    headerless: bool = False
    time_access: str = "rescan"


def by_signature(test: Callable[[bytes], Optional[str]], score: int = CERTAIN,
                 rule: str = "its first bytes") -> Callable[[bytes, str, Optional[int]], Optional[Probe]]:
    """A probe from a test of the first bytes that gives a format name or None."""

    def probe(head: bytes, name: str, size: Optional[int]) -> Optional[Probe]:
        found = test(head)
        return None if found is None else Probe(score, found, rule)

    probe.__name__ = probe.__qualname__ = f"{test.__name__}_probe"
    probe.__doc__ = test.__doc__
    return probe
