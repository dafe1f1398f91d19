"""The vendor's older DAT event files: a '% key value' header, then 8-byte records."""

import os
from types import TracebackType
from typing import Dict, Generator, Optional, Tuple

import numpy as np
from typing_extensions import disjoint_base

EVENT_DTYPE: np.dtype
TRIGGER_DTYPE: np.dtype

def read_dat(
    path: str | os.PathLike[str],
    *,
    sensor_size: Optional[Tuple[int, int]] = None,
) -> np.ndarray: ...

@disjoint_base
class DatReader:
    def __init__(
        self,
        path: str | os.PathLike[str],
        *,
        sensor_size: Optional[Tuple[int, int]] = None,
    ) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> DatReader: ...
    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None: ...
    def read_all(self, *, start: Optional[int] = None, stop: Optional[int] = None) -> np.ndarray: ...
    def chunks(
        self, n_events: int = 1000000, *, start: Optional[int] = None, stop: Optional[int] = None
    ) -> Generator[np.ndarray, None, None]: ...
    def __iter__(self) -> Generator[np.ndarray, None, None]: ...
    def windows(
        self, delta_t: int, *, start: Optional[int] = None, stop: Optional[int] = None
    ) -> Generator[np.ndarray, None, None]: ...
    def seek(self, t: int) -> None: ...
    def _sample(self, fd: int, stride: int) -> Tuple[int, bytes]: ...
    def readinto(self, array: np.ndarray) -> int: ...
    def tell(self) -> int: ...
    @property
    def size(self) -> Optional[int]: ...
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

def write_dat(
    path: str | os.PathLike[str],
    events: np.ndarray,
    sensor_size: Optional[Tuple[int, int]] = None,
    *,
    triggers: Optional[np.ndarray] = None,
    fsync: bool = True,
) -> None: ...

class DatWriter:
    _state: object
    def __init__(
        self,
        path: str | os.PathLike[str],
        sensor_size: Optional[Tuple[int, int]] = None,
        *,
        fsync: bool = True,
    ) -> None: ...
    def write(self, events: np.ndarray, triggers: Optional[np.ndarray] = None) -> None: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> DatWriter: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> bool: ...
