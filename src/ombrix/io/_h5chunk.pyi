"""The chunks of HDF5 datasets read from the file and decoded on threads."""

import numpy as np

def filters(blosc2: str | None) -> tuple[int, ...]: ...
def read_chunks(
    fd: int,
    tasks: np.ndarray,
    columns: tuple[tuple[np.ndarray, tuple[int, ...], int], ...],
    threads: int,
) -> tuple[int, str] | None: ...
