"""Vendor RAW recordings: EVT 2.0, EVT 2.1 and EVT 3.0 event streams."""

import numpy as np

EVENT_DTYPE: np.dtype
TRIGGER_DTYPE: np.dtype
