"""Event format conversion: EVT2/EVT3 decoding, frame stacks and spike rasters."""

from typing import Tuple

import numpy as np

EVENT_DTYPE: np.dtype

def decode_evt2(raw_data: bytes) -> np.ndarray: ...
def decode_evt3(raw_data: bytes) -> np.ndarray: ...
def events_to_frames(
    events: np.ndarray, sensor_size: Tuple[int, int], n_frames: int = 1, accumulate: bool = True
) -> np.ndarray: ...
def events_to_raster(events: np.ndarray, n_neurons: int, time_bins: int = 100) -> np.ndarray: ...
