"""Camera adapters for Prophesee and iniVation sensors, through the vendors' optional libraries."""

from typing import Generator

import numpy as np

EVENT_DTYPE: np.dtype

def read_prophesee(path: str, chunk_size: int = 10000) -> Generator[np.ndarray, None, None]: ...
def read_iniVation(path: str, chunk_size: int = 10000) -> Generator[np.ndarray, None, None]: ...
