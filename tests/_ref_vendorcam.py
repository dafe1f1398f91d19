"""The batch layouts the vendors deliver: Prophesee's CD events and iniVation's event packets.
The tests and the benchmark both use them."""

import numpy as np

PROPHESEE_BATCH = np.dtype(
    {"names": ["x", "y", "p", "t"], "formats": ["<u2", "<u2", "<i2", "<i8"]}
)
INIVATION_BATCH = np.dtype(
    {
        "names": ["timestamp", "x", "y", "polarity"],
        "formats": ["<i8", "<i2", "<i2", "i1"],
        "offsets": [0, 8, 10, 12],
        "itemsize": 16,
    }
)
