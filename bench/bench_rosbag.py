"""Benchmark of the ROS bag reader (ombrix.io.files.rosbag) against rosbags.

Run with the built package and rosbags installed:
    python bench/bench_rosbag.py [--events N] [--repeat R] [--dir DIR] [--kinds K,K]

For each kind of camera-like events (bench/_camera.py, 1280x720, 40 s) it writes N events
(default 10^7) as dvs_msgs/EventArray messages of 1 ms into a ROS 1 bag, once with
uncompressed chunks and once with lz4 chunks, and checks that rosbags reads the same events
from both. Then, on each file, in interleaved rounds on one thread: ombrix.io.read, and
rosbags' reader deserialising every message (Typestore.deserialize_ros1) into one NumPy
event array. rosbags is timed on the first M events' messages (default 10^6; its rate is
events per second, as ours), since it takes about a microsecond per event. The table gives
the medians, the rates and the ratio.
"""

import argparse
import importlib.util
import os
import pathlib
import statistics
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import ombrix.io as oio  # noqa: E402
from ombrix.io.streaming import EVENT_DTYPE  # noqa: E402

WIDTH, HEIGHT = 1280, 720

_spec = importlib.util.spec_from_file_location("_camera", pathlib.Path(__file__).resolve().parent / "_camera.py")
_camera = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_camera)


def typestore():
    from rosbags.typesys import Stores, get_types_from_msg, get_typestore

    store = get_typestore(Stores.ROS1_NOETIC)
    types = {}
    types.update(get_types_from_msg("uint16 x\nuint16 y\ntime ts\nbool polarity\n", "dvs_msgs/msg/Event"))
    types.update(get_types_from_msg("std_msgs/Header header\nuint32 height\nuint32 width\ndvs_msgs/Event[] events\n",
                                    "dvs_msgs/msg/EventArray"))
    store.register(types)
    return store


def rosbags_read(path, store, limit=None):
    """Every message deserialised by rosbags and its events put into one event array (the
    messages that hold the first `limit` events)."""
    from rosbags.rosbag1 import Reader

    parts, n = [], 0
    with Reader(path) as r:
        for conn, _, raw in r.messages():
            m = store.deserialize_ros1(raw, conn.msgtype)
            a = np.empty(len(m.events), EVENT_DTYPE)
            a["t"] = [e.ts.sec * 1_000_000 + e.ts.nanosec // 1000 for e in m.events]
            a["x"] = [e.x for e in m.events]
            a["y"] = [e.y for e in m.events]
            a["p"] = [e.polarity for e in m.events]
            parts.append(a)
            n += len(a)
            if limit is not None and n >= limit:
                break
    return np.concatenate(parts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=10_000_000)
    ap.add_argument("--peer-events", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--kinds", default="default,bursts,no noise")
    args = ap.parse_args()
    store = typestore()
    results = []
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        for kind in args.kinds.split(","):
            events = _camera.camera_events(args.events, (WIDTH, HEIGHT), **_camera.KINDS[kind])
            for compression in (None, "lz4"):
                path = pathlib.Path(d) / f"events-{compression or 'none'}.bag"
                oio.write(path, events, sensor_size=(WIDTH, HEIGHT), compression=compression, fsync=False)
                peer = rosbags_read(path, store, args.peer_events)
                m = len(peer)
                if not (np.array_equal(oio.read(path), events) and np.array_equal(peer, events[:m])):
                    sys.exit(f"bench_rosbag: the readers disagree on {path.name}")
                times = {"ours": [], "rosbags": []}
                for _ in range(args.repeat):
                    t = time.perf_counter()
                    oio.read(path)
                    times["ours"].append(time.perf_counter() - t)
                    t = time.perf_counter()
                    rosbags_read(path, store, args.peer_events)
                    times["rosbags"].append(time.perf_counter() - t)
                ours = args.events / statistics.median(times["ours"])
                theirs = m / statistics.median(times["rosbags"])
                mb = path.stat().st_size / 1e6
                results.append((kind, compression or "none", mb, ours, theirs))
                path.unlink()
    print(f"{args.events} camera-like events a file at {WIDTH}x{HEIGHT}, dvs_msgs/EventArray of 1 ms; "
          f"median of {args.repeat} interleaved runs; rosbags on the first {args.peer_events} events")
    print(f"{'kind':16s} {'chunks':7s} {'MB':>7s} {'ours Mev/s':>11s} {'rosbags Mev/s':>14s} {'ratio':>7s}")
    for kind, comp, mb, ours, theirs in results:
        print(f"{kind:16s} {comp:7s} {mb:7.1f} {ours / 1e6:11.1f} {theirs / 1e6:14.2f} {ours / theirs:7.1f}")


if __name__ == "__main__":
    main()
