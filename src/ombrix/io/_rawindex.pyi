"""Native steps of ombrix.io.index: the state-only pass that finds a RAW file's resume
points, and the decoding of intervals between them on several threads."""

from typing import Tuple

import numpy as np

def scan(
    path: str,
    data_offset: int,
    state: bytes,
    interval: int,
    threads: int = 0,
    warmup: int = 65536,
    fd: int = -1,
) -> bytes: ...
def decode(
    path: str,
    points: bytes,
    threads: int,
    start: int,
    stop: int,
    out: np.ndarray,
    time_offset: int = 0,
    fd: int = -1,
) -> Tuple[int, bytes, Tuple[int, ...]]: ...
