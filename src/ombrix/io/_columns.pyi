"""Event records from four columns, for the Python readers."""

import numpy as np

def interleave(
    out: np.ndarray, t: np.ndarray, x: np.ndarray, y: np.ndarray, p: np.ndarray
) -> bool: ...
