"""CSV and other text files of events, read and written natively."""

import os
from types import TracebackType
from typing import Dict, Generator, Optional, Sequence, Tuple

import numpy as np
from typing_extensions import disjoint_base

EVENT_DTYPE: np.dtype
TRIGGER_DTYPE: np.dtype

def read_csv(
    path: str | os.PathLike[str],
    *,
    separator: Optional[str] = None,
    columns: Optional[Sequence[str]] = None,
    sensor_size: Optional[Tuple[int, int]] = None,
    time_unit: Optional[str] = None,
) -> np.ndarray: ...

@disjoint_base
class CsvReader:
    def __init__(
        self,
        path: str | os.PathLike[str],
        *,
        separator: Optional[str] = None,
        columns: Optional[Sequence[str]] = None,
        sensor_size: Optional[Tuple[int, int]] = None,
        time_unit: Optional[str] = None,
    ) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> CsvReader: ...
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

def write_csv(
    path: str | os.PathLike[str],
    events: np.ndarray,
    sensor_size: Optional[Tuple[int, int]] = None,
    *,
    triggers: Optional[np.ndarray] = None,
    fsync: bool = True,
    time_unit: Optional[str] = None,
) -> None: ...

class CsvWriter:
    def __init__(
        self,
        path: str | os.PathLike[str],
        sensor_size: Optional[Tuple[int, int]] = None,
        *,
        fsync: bool = True,
        time_unit: Optional[str] = None,
    ) -> None: ...
    def write(self, events: np.ndarray, triggers: Optional[np.ndarray] = None) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> CsvWriter: ...
    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> bool: ...
    @property
    def closed(self) -> bool: ...
