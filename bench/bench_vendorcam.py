"""Benchmark of the vendor recording readers of ombrix.io.vendorcam.

The vendor libraries are stood in for by fake modules that hand out prepared batches, so what
is timed is the reader's own work: converting each batch into an event array and cutting the
chunks. It is compared with the same steps written in NumPy, and with one `numpy.concatenate`
of the same events (as event arrays, in the same batches), which copies every event once; the
readers aim at no more than 1.5 times that.

    python bench/bench_vendorcam.py [--events N] [--runs R]

Prints one table: medians of R runs in this process (ratios are medians of per-run ratios).
"""

import argparse
import pathlib
import statistics
import sys
import time
import types

import numpy as np

from ombrix.io import streaming, vendorcam

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from _ref_vendorcam import INIVATION_BATCH, PROPHESEE_BATCH  # noqa: E402

CHUNK_SIZE = 10000
TARGET = 1.5

FIELDS = {
    "prophesee": ("t", "x", "y", "p"),
    "iniVation": ("timestamp", "x", "y", "polarity"),
}


def make_batches(kind, n_events, batch_size):
    rng = np.random.default_rng(0)
    t, x, y, p = FIELDS[kind]
    events = np.zeros(n_events, PROPHESEE_BATCH if kind == "prophesee" else INIVATION_BATCH)
    events[t] = np.arange(n_events)
    events[x] = rng.integers(0, 1280, n_events)
    events[y] = rng.integers(0, 720, n_events)
    events[p] = rng.integers(0, 2, n_events)
    return [events[i:i + batch_size].copy() for i in range(0, n_events, batch_size)]


def install_fakes(batches):
    """Fake vendor modules whose recordings hand out `batches[0]`."""

    class EventsIterator:
        def __init__(self, path, delta_t=0, max_duration=None):
            pass

        def __iter__(self):
            return iter(batches[0])

    class Store:
        __slots__ = ("array",)

        def __init__(self, array):
            self.array = array

        def numpy(self):
            return self.array

    class MonoCameraRecording:
        def __init__(self, path):
            self.items = iter(batches[0])
            self.left = len(batches[0])

        def isRunning(self):
            return self.left > 0

        def getNextEventBatch(self):
            self.left -= 1
            return Store(next(self.items))

    metavision = types.ModuleType("metavision_core")
    metavision.event_io = types.ModuleType("metavision_core.event_io")
    metavision.event_io.EventsIterator = EventsIterator
    dv = types.ModuleType("dv_processing")
    dv.io = types.SimpleNamespace(MonoCameraRecording=MonoCameraRecording)
    sys.modules.update(
        {
            "metavision_core": metavision,
            "metavision_core.event_io": metavision.event_io,
            "dv_processing": dv,
        }
    )


def numpy_steps(batches, fields, chunk_size):
    """The reader's steps written in NumPy: conversion field by field, then the chunking."""
    names = list(zip(("t", "x", "y", "p"), fields, (np.uint64, np.uint16, np.uint16, np.uint8)))
    pending, pending_len = [], 0
    for batch in batches:
        events = np.empty(len(batch), dtype=streaming.EVENT_DTYPE)
        for field, source, target in names:
            events[field] = batch[source].astype(target)
        pending.append(events)
        pending_len += len(events)
        while pending_len >= chunk_size:
            buffer = pending[0] if len(pending) == 1 else np.concatenate(pending)
            yield buffer[:chunk_size]
            remainder = buffer[chunk_size:]
            pending = [remainder] if len(remainder) > 0 else []
            pending_len = len(remainder)
    if pending_len > 0:
        yield pending[0] if len(pending) == 1 else np.concatenate(pending)


def timed(fn):
    start = time.perf_counter()
    fn()
    return (time.perf_counter() - start) * 1e3


def interleaved(fns, runs):
    """Median time of each function in ms, and the median of the per-run ratios of the last
    one to each; the functions run in turn within every run, so a machine whose load drifts
    during the measurement skews the ratios less than the times."""
    times = [[] for _ in fns]
    for _ in range(runs):
        for i, fn in enumerate(fns):
            times[i].append(timed(fn))
    medians = [statistics.median(t) for t in times]
    ratios = [statistics.median(a / b for a, b in zip(times[-1], t)) for t in times]
    return medians, ratios


def drain(gen):
    count = 0
    for chunk in gen:
        count += len(chunk)
    return count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=10**7)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    current = [[]]
    install_fakes(current)
    readers = {"prophesee": vendorcam.read_prophesee, "iniVation": vendorcam.read_iniVation}

    header = (
        f"{'operation':<24}{'events':>10}{'batch':>8}{'NumPy ms':>11}{'native ms':>11}"
        f"{'ratio':>8}{'concat ms':>11}{'vs concat':>11}"
    )
    print(header)
    print("-" * len(header))
    worst = 0.0
    for kind, reader in readers.items():
        for batch_size in (3000, 25000):
            batches = make_batches(kind, args.events, batch_size)
            current[0] = batches
            as_events = [np.empty(len(b), streaming.EVENT_DTYPE) for b in batches]
            assert drain(reader("recording", CHUNK_SIZE)) == args.events
            (concat, steps, native), (vs_concat, vs_steps, _) = interleaved(
                [
                    lambda: np.concatenate(as_events),
                    lambda: drain(numpy_steps(batches, FIELDS[kind], CHUNK_SIZE)),
                    lambda: drain(reader("recording", CHUNK_SIZE)),
                ],
                args.runs,
            )
            if batch_size == 3000:
                worst = max(worst, vs_concat)
            print(
                f"{reader.__name__:<24}{args.events:>10}{batch_size:>8}{steps:>11.1f}"
                f"{native:>11.1f}{vs_steps:>8.2f}{concat:>11.1f}{vs_concat:>11.2f}"
            )
    verdict = "meets" if worst <= TARGET else "misses"
    print(f"\nbatches of 3000: native at most {worst:.2f}x one concatenate ({verdict} {TARGET}x)")


if __name__ == "__main__":
    main()
