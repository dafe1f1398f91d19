"""Timing shared by the benchmarks: the median of several runs in one process."""

import gc
import statistics
import time


def median_time(fn, repeat=7):
    """The median wall time of `repeat` calls of fn, each after a collection, its result dropped
    before the next call."""
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
        del result
    return statistics.median(times)
