"""Benchmarks of ombrix.io.streaming: EventBuffer.append and BufferedEventReader iteration.

    python bench/bench_streaming.py [--mb 200]

Prints operation, size, the reference (numpy.copyto / a plain Python read loop), native, and
the ratio (reference time / native time; above 1 means native is faster). Medians of several
runs in one process; the raw file is read from the page cache (it is read once before timing).
"""

import argparse
import os
import tempfile
import tracemalloc

import numpy as np
from _timing import median_time

from ombrix.io.streaming import EVENT_DTYPE, BufferedEventReader, EventBuffer, generate_random_events


def row(op, size, ref, native):
    print(f"{op:<34} {size:>12} {ref * 1e3:>10.2f} ms {native * 1e3:>10.2f} ms {ref / native:>7.2f}x")


def bench_append(n=1_000_000):
    events = generate_random_events(n)
    target = np.empty(n, dtype=EVENT_DTYPE)
    buf = EventBuffer(n)

    def append():
        buf.append(events)
        buf._size = 0

    row("append vs numpy.copyto", f"{n} ev", median_time(lambda: np.copyto(target, events)), median_time(append))


CHUNK_EVENTS = 10000  # BufferedEventReader's default chunk


def write_event_file(path, n):
    """Writes n random events to a raw record file at path, a million at a time."""
    with open(path, "wb") as f:
        step = 1_000_000
        for i in range(0, n, step):
            f.write(generate_random_events(min(step, n - i)).tobytes())


def reader_contenders(path):
    """The plain read loop over chunks of the reader's size, and the native reader."""
    chunk_bytes = CHUNK_EVENTS * EVENT_DTYPE.itemsize

    def plain():
        with open(path, "rb") as f:
            while f.read(chunk_bytes):
                pass

    def native():
        for _ in BufferedEventReader(path):
            pass

    return plain, native


def bench_reader(megabytes):
    n = megabytes * 1_000_000 // EVENT_DTYPE.itemsize
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "events.bin")
        write_event_file(path, n)
        size = os.path.getsize(path)
        chunk_bytes = CHUNK_EVENTS * EVENT_DTYPE.itemsize
        plain, native = reader_contenders(path)

        plain()  # into the page cache
        ref, nat = median_time(plain, 5), median_time(native, 5)
        row("iterate file vs f.read loop", f"{size // 1_000_000} MB", ref, nat)
        print(f"    reader rate: {size / nat / 1e9:.2f} GB/s, {n / nat / 1e6:.0f} M events/s")

        tracemalloc.start()
        native()
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        print(f"    peak traced memory while iterating: {peak / 1e6:.2f} MB "
              f"(one chunk is {chunk_bytes / 1e6:.2f} MB, the file {size / 1e6:.0f} MB)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=200, help="size of the raw file to iterate")
    args = parser.parse_args()
    print(f"{'operation':<34} {'size':>12} {'reference':>13} {'native':>13} {'ratio':>8}")
    bench_append()
    bench_reader(args.mb)


if __name__ == "__main__":
    main()
