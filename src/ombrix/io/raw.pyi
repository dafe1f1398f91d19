"""Vendor RAW recordings: EVT 2.0, EVT 2.1 and EVT 3.0 event streams."""

import numpy as np

EVENT_DTYPE: np.dtype
TRIGGER_DTYPE: np.dtype

# --- writing ---------------------------------------------------------------------------------

import os as _os
from types import TracebackType as _TracebackType
from typing import Tuple as _Tuple

def write_raw(
    path: str | _os.PathLike[str],
    events: np.ndarray,
    format: str = "evt3",
    sensor_size: _Tuple[int, int] = (1280, 720),
    *,
    triggers: np.ndarray | None = None,
    evt21_halves: bool = False,
) -> None: ...

class RawWriter:
    def __init__(
        self,
        path: str | _os.PathLike[str],
        format: str = "evt3",
        sensor_size: _Tuple[int, int] = (1280, 720),
        *,
        evt21_halves: bool = False,
    ) -> None: ...
    def write(self, events: np.ndarray, triggers: np.ndarray | None = None) -> None: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> RawWriter: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: _TracebackType | None,
    ) -> bool: ...

class EvtEncoder:
    def __init__(self, format: str, *, evt21_halves: bool = False) -> None: ...
    def encode(self, events: np.ndarray, triggers: np.ndarray | None = None) -> bytes: ...
    def finish(self) -> bytes: ...
    @property
    def format(self) -> str: ...
