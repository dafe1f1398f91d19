"""UDP event receiver for OMBRIX neuromorphic systems: packet packing and a datagram receiver."""

from typing import Generator, List, Optional

import numpy as np

EVENT_DTYPE: np.dtype

def udp_event_receiver(
    host: str = "0.0.0.0", port: int = 5000, buffer_size: int = 65536, timeout: Optional[float] = None
) -> Generator[np.ndarray, None, None]: ...
def pack_events_udp(events: np.ndarray, max_per_packet: int = 1000) -> List[bytes]: ...
