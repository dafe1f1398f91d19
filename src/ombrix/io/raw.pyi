"""Vendor RAW recordings: EVT 2.0, EVT 2.1 and EVT 3.0 event streams."""

import os
from types import TracebackType
from typing import Dict, Generator, Optional, Tuple

import numpy as np
from typing_extensions import disjoint_base

EVENT_DTYPE: np.dtype
TRIGGER_DTYPE: np.dtype

def read_raw(
    path: str | os.PathLike[str],
    *,
    format: Optional[str] = None,
    sensor_size: Optional[Tuple[int, int]] = None,
    evt21_halves: Optional[bool] = None,
    start: Optional[int] = None,
    stop: Optional[int] = None,
    index: object = None,
    threads: int = 1,
) -> np.ndarray: ...

@disjoint_base
class RawReader:
    def __init__(
        self,
        path: str | os.PathLike[str],
        *,
        format: Optional[str] = None,
        sensor_size: Optional[Tuple[int, int]] = None,
        evt21_halves: Optional[bool] = None,
        index: object = None,
    ) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> RawReader: ...
    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None: ...
    def read_all(
        self, *, start: Optional[int] = None, stop: Optional[int] = None
    ) -> np.ndarray: ...
    def chunks(
        self, n_events: int = 1000000, *, start: Optional[int] = None, stop: Optional[int] = None
    ) -> Generator[np.ndarray, None, None]: ...
    def __iter__(self) -> Generator[np.ndarray, None, None]: ...
    def windows(
        self, delta_t: int, *, start: Optional[int] = None, stop: Optional[int] = None
    ) -> Generator[np.ndarray, None, None]: ...
    def readinto(self, array: np.ndarray) -> int: ...
    def tell(self) -> int: ...
    def seek(self, t: int) -> None: ...
    def _jump(
        self,
        offset: int,
        state: bytes,
        keep_from: int,
        keep_to: int,
        limit: int,
        counts: Optional[Tuple[int, ...]] = None,
        triggers: Optional[bytes] = None,
    ) -> None: ...
    def _dup_fd(self) -> Optional[int]: ...
    @property
    def format(self) -> str: ...
    @property
    def sensor_size(self) -> Optional[Tuple[int, int]]: ...
    @property
    def header(self) -> Dict[str, str]: ...
    @property
    def closed(self) -> bool: ...
    @property
    def triggers(self) -> np.ndarray: ...
    @property
    def counts(self) -> Dict[str, int]: ...
    @property
    def size(self) -> Optional[int]: ...
    @property
    def _start_state(self) -> Tuple[str, int, bytes, int]: ...

class EvtDecoder:
    def __init__(self, format: str, *, evt21_halves: bool = False) -> None: ...
    def decode(self, data: bytes | bytearray | memoryview | np.ndarray) -> np.ndarray: ...
    @property
    def format(self) -> str: ...
    @property
    def triggers(self) -> np.ndarray: ...
    @property
    def counts(self) -> Dict[str, int]: ...
    @property
    def pending(self) -> bytes: ...

def write_raw(
    path: str | os.PathLike[str],
    events: np.ndarray,
    format: str = "evt3",
    sensor_size: Tuple[int, int] = (1280, 720),
    *,
    triggers: Optional[np.ndarray] = None,
    evt21_halves: bool = False,
    fsync: bool = True,
) -> None: ...

class RawWriter:
    def __init__(
        self,
        path: str | os.PathLike[str],
        format: str = "evt3",
        sensor_size: Tuple[int, int] = (1280, 720),
        *,
        evt21_halves: bool = False,
        fsync: bool = True,
    ) -> None: ...
    def write(self, events: np.ndarray, triggers: Optional[np.ndarray] = None) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> RawWriter: ...
    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> bool: ...
    @property
    def closed(self) -> bool: ...

class EvtEncoder:
    def __init__(self, format: str, *, evt21_halves: bool = False) -> None: ...
    def encode(self, events: np.ndarray, triggers: Optional[np.ndarray] = None) -> bytes: ...
    def finish(self) -> bytes: ...
    @property
    def format(self) -> str: ...
