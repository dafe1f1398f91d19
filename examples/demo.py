"""The typical road on synthetic data: events in, accumulated, flushed, turned into frames.

Runs without any camera or network: random events stand in for a sensor, and every stage that
is built reports what it did.
"""

import importlib
import tempfile
from pathlib import Path

import numpy as np

from ombrix.io.streaming import EVENT_DTYPE, BufferedEventReader, EventBuffer, generate_random_events


def optional(name):
    try:
        return importlib.import_module(f"ombrix.io.{name}")
    except ImportError:
        return None


def main():
    np.random.seed(0)
    print("event record:", EVENT_DTYPE, f"({EVENT_DTYPE.itemsize} bytes a record)")
    events = generate_random_events(100_000, (640, 480), 1_000_000)
    print(f"generated {len(events)} events, t from {events['t'][0]} to {events['t'][-1]} us")
    print("first record:", events[0], "->", events[:1].tobytes().hex(" "))

    # A raw event file, read back chunk by chunk into a buffer.
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "events.bin"
        path.write_bytes(events.tobytes())
        buffer = EventBuffer(capacity=20_000)
        chunks = 0
        for chunk in BufferedEventReader(str(path), chunk_size=25_000):
            buffer.append(chunk)
            chunks += 1
        print(f"read {chunks} chunks from a raw file; buffer holds {len(buffer)} events, capacity {buffer._capacity}")
        batch = buffer.flush()
        assert np.array_equal(batch, events)

    formats = optional("formats")
    if formats is not None:
        frames = formats.events_to_frames(batch, (640, 480), n_frames=10)
        raster = formats.events_to_raster(batch, n_neurons=1024, time_bins=50)
        print(f"frames {frames.shape} {frames.dtype}, {int(frames.sum())} events counted; "
              f"raster {raster.shape}, {int(raster.sum())} active cells")
        words = (np.arange(8, dtype="<u4") << 1) | (5 << 22)
        print("EVT2 decode of 8 words:", len(formats.decode_evt2(words.tobytes())), "events")

    pixpack = optional("pixpack")
    if pixpack is not None:
        packed = bytes([0x55, 0x00, 0xAA, 0x6C]) * (pixpack.DEFAULT_CONFIG.frame_size_bytes // 4)
        ev = pixpack.unpack_frames(packed * 3, 1280, 720, 1000, 0)
        print(f"3 packed 1280x720 frames -> {len(ev)} events")

    demo_udp = None
    try:
        demo_udp = importlib.import_module("demo_udp")
    except ImportError:
        pass
    if demo_udp is not None and optional("ethernet") is not None:
        demo_udp.main()


if __name__ == "__main__":
    main()
