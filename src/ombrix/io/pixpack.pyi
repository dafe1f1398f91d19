"""2-bit packed FPGA frames into event arrays: FrameConfig and the single- and multi-frame unpackers."""

from dataclasses import dataclass as dataclass
from typing import Optional as Optional

import numpy as np

EVENT_DTYPE: np.dtype

@dataclass
class FrameConfig:
    width: int
    height: int
    frame_interval_us: int = 1000
    @property
    def frame_size_bytes(self) -> int: ...

DEFAULT_CONFIG: FrameConfig

def unpack_frame(data: bytes, width: int, height: int, timestamp: int) -> np.ndarray: ...
def unpack_frames(
    data: bytes, width: int, height: int, frame_interval_us: int = 1000, start_frame: int = 0
) -> np.ndarray: ...
