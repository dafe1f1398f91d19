"""ROS event messages to event records and back, and ROS 1 bag chunks walked natively."""

from typing import List, Optional, Tuple

import numpy as np

EVENT_DTYPE: np.dtype

def decode_chunk(
    chunk: bytes | memoryview,
    wanted: bytes,
    count_only: bool = False,
    out: Optional[np.ndarray] = None,
) -> Tuple[np.ndarray, int, int, int]: ...
def decode_messages(
    messages: List[bytes | memoryview], cdr: bool, count_only: bool = False
) -> Tuple[np.ndarray, int, int, int]: ...
def encode_messages(
    events: np.ndarray,
    starts: np.ndarray,
    cdr: bool,
    frame_id: bytes,
    width: int,
    height: int,
    seq: int,
) -> List[bytes]: ...
