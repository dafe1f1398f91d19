"""The typical road on synthetic data: events in, accumulated, flushed, turned into frames.

Runs without any camera or network: random events stand in for a sensor, and every stage that
is built reports what it did. At the end a synthetic recording (a disc circling on a 320x240
sensor) is written as a RAW file, read back, and drawn as a PNG of its frames, ON events in
amber and OFF in blue:

    python examples/demo.py [--out DIR] [--picture PATH]

The recording and the picture go to build/demo/ (disc.raw, frames.png) unless --out names
another folder; --picture puts the picture elsewhere (the README's is docs/demo-frames.png).
"""

import argparse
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


SCENE_SIZE = (320, 240)


def disc_scene(duration_us=600_000, step_us=500, seed=0):
    """Events of a bright disc circling the sensor once: ON where its leading edge enters a
    pixel, OFF where its trailing edge leaves, plus sparse noise; sorted by time."""
    rng = np.random.default_rng(seed)
    w, h = SCENE_SIZE
    yy, xx = np.mgrid[0:h, 0:w]
    steps = np.arange(0, duration_us + step_us, step_us)
    angle = 2 * np.pi * steps / duration_us
    cx, cy = w / 2 + 80 * np.cos(angle), h / 2 + 60 * np.sin(angle)
    parts = []
    inside = (xx - cx[0]) ** 2 + (yy - cy[0]) ** 2 < 28**2
    for k in range(1, len(steps)):
        now = (xx - cx[k]) ** 2 + (yy - cy[k]) ** 2 < 28**2
        for polarity, mask in ((1, now & ~inside), (0, inside & ~now)):
            y, x = np.nonzero(mask)
            ev = np.zeros(len(x), EVENT_DTYPE)
            ev["t"] = steps[k - 1] + rng.integers(0, step_us, len(x))
            ev["x"], ev["y"], ev["p"] = x, y, polarity
            parts.append(ev)
        inside = now
    noise = np.zeros(duration_us // 100, EVENT_DTYPE)
    noise["t"] = rng.integers(0, duration_us, len(noise))
    noise["x"] = rng.integers(0, w, len(noise))
    noise["y"] = rng.integers(0, h, len(noise))
    noise["p"] = rng.integers(0, 2, len(noise))
    events = np.concatenate(parts + [noise])
    return events[np.argsort(events["t"], kind="stable")]


def picture(folder, path=None):
    """Writes the disc scene as a recording, reads it back and saves a PNG of 6 frames."""
    from ombrix.io.cli import frame_stack, save_picture

    events = disc_scene()
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    out = Path(path) if path else folder / "frames.png"
    raw = optional("raw")
    if raw is not None and hasattr(raw, "write_raw"):
        recording = folder / "disc.raw"
        raw.write_raw(str(recording), events, "evt3", SCENE_SIZE)
        back = raw.read_raw(str(recording))
        kind = "EVT 3.0 RAW recording"
    else:  # a build without RAW support: a raw record file stands in
        recording = folder / "disc.bin"
        recording.write_bytes(events.tobytes())
        back = BufferedEventReader(str(recording)).read_all()
        kind = "raw record file"
    order = ["t", "y", "x", "p"]  # a RAW encoder may order the events of one timestamp its way
    same = np.array_equal(np.sort(back, order=order), np.sort(events, order=order))
    print(f"wrote {len(events)} events of a circling disc to {recording} ({kind}, "
          f"{recording.stat().st_size} bytes); read back {len(back)} events, "
          f"{'the same events' if same else 'NOT the events written'}")
    try:
        import PIL  # noqa: F401
    except ImportError:
        print("no picture: drawing needs Pillow (pip install 'ombrix-io[viz]')")
        return None
    frames = frame_stack(str(recording), n_frames=6, sensor_size=SCENE_SIZE)
    size = save_picture(frames["frames"], str(out), delta_t=frames["delta_t"], t0=frames["t0"])
    print(f"saved a picture of 6 frames of {frames['delta_t']} us ({size[0]}x{size[1]} pixels, "
          f"ON amber, OFF blue) to {out}")
    print(f"  the same from the command line: ombrix render {recording} {out} --frames 6")
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description="The typical road on synthetic data.")
    parser.add_argument("--out", default=str(Path(__file__).resolve().parent.parent
                                             / "build" / "demo"),
                        help="folder of the synthetic recording and its picture")
    parser.add_argument("--picture", help="where to save the PNG (default: in the folder)")
    args = parser.parse_args(argv)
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

    picture(args.out, args.picture)


if __name__ == "__main__":
    main()
