"""Event factories shared by the tests: the benchmarks' camera-like generator (`camera`, as
`bench/_camera.py`) and seeded random events. conftest.py gives them as fixtures too."""

import importlib.util
import pathlib

import numpy as np

from ombrix.io.streaming import EVENT_DTYPE

_spec = importlib.util.spec_from_file_location(
    "_camera", pathlib.Path(__file__).resolve().parent.parent / "bench" / "_camera.py")
camera = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(camera)


def random_events(n: int, sensor=(640, 480), seed: int = 0, duration_us: int = 1_000_000) -> np.ndarray:
    """n events with times sorted over `duration_us`, uniform pixels and polarities."""
    rng = np.random.default_rng(seed)
    events = np.zeros(n, EVENT_DTYPE)
    events["t"] = np.sort(rng.integers(0, duration_us, n))
    events["x"] = rng.integers(0, sensor[0], n)
    events["y"] = rng.integers(0, sensor[1], n)
    events["p"] = rng.integers(0, 2, n)
    return events
