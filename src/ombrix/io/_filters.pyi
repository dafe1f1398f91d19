"""The command line's event filters, one pass over a chunk."""

import numpy as np

def filter_into(
    out: np.ndarray, events: np.ndarray, state: np.ndarray, mask: np.ndarray
) -> int: ...
