"""iniVation AEDAT 4.0 recordings, read and written natively."""

import os
from types import TracebackType
from typing import Any, Dict, Generator, Optional, Tuple

import numpy as np

EVENT_DTYPE: np.dtype
TRIGGER_DTYPE: np.dtype
IMU_DTYPE: np.dtype

def read_aedat(
    path: str | os.PathLike[str],
    *,
    stream: Optional[int | str] = None,
    start: Optional[int] = None,
    stop: Optional[int] = None,
) -> np.ndarray: ...

class AedatReader:
    def __init__(
        self, path: str | os.PathLike[str], *, stream: Optional[int | str] = None
    ) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> AedatReader: ...
    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None: ...
    def read_all(
        self, *, start: Optional[int] = None, stop: Optional[int] = None
    ) -> np.ndarray: ...
    def seek(self, t: int) -> None: ...
    def chunks(
        self, n_events: int = 1000000, *, start: Optional[int] = None, stop: Optional[int] = None
    ) -> Generator[np.ndarray, None, None]: ...
    def __iter__(self) -> Generator[np.ndarray, None, None]: ...
    def readinto(self, array: np.ndarray) -> int: ...
    def tell(self) -> int: ...
    def windows(
        self, delta_t: int, *, start: Optional[int] = None, stop: Optional[int] = None
    ) -> Generator[np.ndarray, None, None]: ...
    def frames(
        self,
        *,
        stream: Optional[int | str] = None,
        start: Optional[int] = None,
        stop: Optional[int] = None,
    ) -> Generator[Tuple[int, np.ndarray], None, None]: ...
    def imu(
        self,
        *,
        stream: Optional[int | str] = None,
        start: Optional[int] = None,
        stop: Optional[int] = None,
    ) -> np.ndarray: ...
    @property
    def format(self) -> str: ...
    @property
    def sensor_size(self) -> Optional[Tuple[int, int]]: ...
    @property
    def header(self) -> Dict[str, Any]: ...
    @property
    def closed(self) -> bool: ...
    @property
    def triggers(self) -> np.ndarray: ...
    @property
    def counts(self) -> Dict[str, int]: ...
    @property
    def size(self) -> Optional[int]: ...

def write_aedat(
    path: str | os.PathLike[str],
    events: np.ndarray,
    sensor_size: Optional[Tuple[int, int]] = None,
    *,
    triggers: Optional[np.ndarray] = None,
    compression: str = "lz4",
    packet_events: int = 10000,
    packet_duration: Optional[int] = None,
    fsync: bool = True,
) -> None: ...

class AedatWriter:
    def __init__(
        self,
        path: str | os.PathLike[str],
        sensor_size: Optional[Tuple[int, int]] = None,
        *,
        compression: str = "lz4",
        packet_events: int = 10000,
        packet_duration: Optional[int] = None,
        source: str = "ombrix",
        fsync: bool = True,
    ) -> None: ...
    def write(self, events: np.ndarray, triggers: Optional[np.ndarray] = None) -> None: ...
    def write_frame(self, t: int, image: np.ndarray) -> None: ...
    def write_imu(self, samples: np.ndarray) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> AedatWriter: ...
    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> bool: ...
    @property
    def closed(self) -> bool: ...
