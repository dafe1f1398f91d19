"""Streaming event I/O: the event record, random events, the event buffer and the file reader."""

from typing import Generator, Tuple

import numpy as np

EVENT_DTYPE: np.dtype

def generate_random_events(
    n_events: int, sensor_size: Tuple[int, int] = (640, 480), duration_us: int = 1000000
) -> np.ndarray: ...

class BufferedEventReader:
    path: str
    chunk_size: int
    dtype: np.dtype
    _event_size: int
    def __init__(self, path: str, chunk_size: int = 10000, dtype: np.dtype = ...) -> None: ...
    def __iter__(self) -> Generator[np.ndarray, None, None]: ...
    def read_all(self) -> np.ndarray: ...

class EventBuffer:
    _buffer: np.ndarray
    _size: int
    _capacity: int
    def __init__(self, capacity: int = 50000) -> None: ...
    def append(self, events: np.ndarray) -> None: ...
    def flush(self) -> np.ndarray: ...
    def __len__(self) -> int: ...
    @property
    def events(self) -> np.ndarray: ...
