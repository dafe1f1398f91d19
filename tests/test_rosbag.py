"""ROS bags against rosbags, both ways: bags that rosbags writes (ROS 1 with each chunk
compression, ROS 2 in SQLite and MCAP, the three event-array types, event packets of EVT words)
read back exactly, with the nanoseconds rounded to even; bags that ours writes open in rosbags
and deserialise to the same events; topics. Damaged bags are in test_rosbag_damaged.py, which
needs no rosbags (so that it runs in the sanitizer's environment too)."""

import json
import subprocess
import sys

import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io.streaming import EVENT_DTYPE

rosbags = pytest.importorskip("rosbags")
from rosbags.rosbag1 import Reader as Reader1  # noqa: E402
from rosbags.rosbag1 import Writer as Writer1  # noqa: E402
from rosbags.rosbag2 import Reader as Reader2  # noqa: E402
from rosbags.rosbag2 import StoragePlugin  # noqa: E402
from rosbags.rosbag2 import Writer as Writer2  # noqa: E402
from rosbags.typesys import Stores, get_types_from_msg, get_typestore  # noqa: E402

ARRAYS = ["dvs_msgs", "prophesee_event_msgs", "dv_ros_msgs"]
PACKET_MSG = ("std_msgs/Header header\nuint32 height\nuint32 width\nuint64 seq\nuint64 time_base\n"
              "string encoding\nbool is_bigendian\nuint8[] events\n")


def typestore(ros):
    store = get_typestore(Stores.ROS1_NOETIC if ros == 1 else Stores.ROS2_HUMBLE)
    types = {}
    for pkg in ARRAYS:
        types.update(get_types_from_msg("uint16 x\nuint16 y\ntime ts\nbool polarity\n", f"{pkg}/msg/Event"))
        types.update(get_types_from_msg(
            f"std_msgs/Header header\nuint32 height\nuint32 width\n{pkg}/Event[] events\n", f"{pkg}/msg/EventArray"))
    types.update(get_types_from_msg(PACKET_MSG, "event_camera_msgs/msg/EventPacket"))
    store.register(types)
    return store


STORES = {1: typestore(1), 2: typestore(2)}


def stamped(n, seed, sec0=1_700_000_000):
    """Events with their seconds and nanoseconds (ties at .5 us among them), and the
    microseconds and rounded count a reader must give."""
    rng = np.random.default_rng(seed)
    ns = np.sort(rng.integers(0, 3 * 10**9, n)) + sec0 * 10**9
    ns[::7] = ns[::7] // 1000 * 1000 + 500  # exact ties
    ns[::11] = ns[::11] // 1000 * 1000      # whole microseconds
    ns = np.sort(ns)
    us, rem = ns // 1000, ns % 1000
    us = us + ((rem > 500) | ((rem == 500) & (us % 2 == 1)))
    ev = np.zeros(n, EVENT_DTYPE)
    ev["t"] = us
    ev["x"] = rng.integers(0, 346, n)
    ev["y"] = rng.integers(0, 260, n)
    ev["p"] = rng.integers(0, 2, n)
    return ev, ns, int((rem != 0).sum())


def array_message(store, pkg, ros, ev, ns, frame="cam"):
    T = store.types
    Time = T["builtin_interfaces/msg/Time"]
    Event = T[f"{pkg}/msg/Event"]
    stamp = Time(sec=int(ns[0] // 10**9), nanosec=int(ns[0] % 10**9)) if len(ns) else Time(sec=0, nanosec=0)
    header = (T["std_msgs/msg/Header"](seq=0, stamp=stamp, frame_id=frame) if ros == 1 else
              T["std_msgs/msg/Header"](stamp=stamp, frame_id=frame))
    events = [Event(x=int(e["x"]), y=int(e["y"]), ts=Time(sec=int(t // 10**9), nanosec=int(t % 10**9)),
                    polarity=bool(e["p"])) for e, t in zip(ev, ns)]
    return T[f"{pkg}/msg/EventArray"](header=header, height=260, width=346, events=events)


def serialize(store, ros, msg, msgtype):
    return (store.serialize_ros1 if ros == 1 else store.serialize_cdr)(msg, msgtype)


def write_bag(path, ros, topics, storage="sqlite3", compression=None):
    """A bag rosbags writes: `topics` maps a topic to (msgtype, [(bag time ns, message)])."""
    store = STORES[ros]
    if ros == 1:
        w = Writer1(path)
        if compression:
            w.set_compression(getattr(Writer1.CompressionFormat, compression.upper()))
    else:
        w = Writer2(path, version=9, storage_plugin=getattr(StoragePlugin, storage.upper()))
    with w:
        conns = {t: w.add_connection(t, msgtype, typestore=store) for t, (msgtype, _) in topics.items()}
        # Interleaved by time, as a recorder writes them.
        items = sorted(((ts, t, m) for t, (_, msgs) in topics.items() for ts, m in msgs), key=lambda i: i[0])
        for ts, t, m in items:
            w.write(conns[t], ts, serialize(store, ros, m, topics[t][0]))
    return path


def array_topic(pkg, ros, ev, ns, per=97):
    store = STORES[ros]
    msgs = [(int(ns[i]), array_message(store, pkg, ros, ev[i:i + per], ns[i:i + per]))
            for i in range(0, len(ev), per)]
    return (f"{pkg}/msg/EventArray", msgs)


def string_topic(ros, n=3):
    S = STORES[ros].types["std_msgs/msg/String"]
    return ("std_msgs/msg/String", [(10**9 * (1_700_000_000 + k), S(data=f"note {k}")) for k in range(n)])


CONTAINERS = [
    pytest.param(1, None, id="ros1"),
    pytest.param(1, "lz4", id="ros1-lz4"),
    pytest.param(1, "bz2", id="ros1-bz2"),
    pytest.param(2, "sqlite3", id="ros2-sqlite3"),
    pytest.param(2, "mcap", id="ros2-mcap"),
]


def bag_of(tmp_path, ros, how, topics, name="in"):
    if ros == 1:
        return write_bag(tmp_path / f"{name}.bag", 1, topics, compression=how)
    return write_bag(tmp_path / name, 2, topics, storage=how)


def storage_file(folder):
    return next(p for p in folder.iterdir() if p.suffix in (".db3", ".mcap"))


@pytest.mark.parametrize("pkg", ARRAYS)
@pytest.mark.parametrize("ros,how", CONTAINERS)
def test_bags_rosbags_writes_read_exactly(tmp_path, ros, how, pkg):
    ev, ns, rounded = stamped(3000, seed=len(pkg) + ros)
    bag = bag_of(tmp_path, ros, how, {"/cam/events": array_topic(pkg, ros, ev, ns), "/notes": string_topic(ros)})
    paths = [bag] if ros == 1 else [bag, storage_file(bag)]  # a ROS 2 bag's folder, and its file alone
    for path in paths:
        with oio.open(path) as r:
            assert r.format == "rosbag" and r.sensor_size == (346, 260)
            h = r.header
            assert (h["ros"], h["topic"], h["type"], h["messages"]) == (ros, "/cam/events", f"{pkg}/EventArray", 31)
            assert "/notes (std_msgs/String, 3 messages)" in h["topics"]
            got = np.concatenate(list(r.chunks(1000)))
            assert np.array_equal(got, ev)
            assert r.counts == {"rounded": rounded}
            mid = int(ev["t"][1700])
            r.seek(mid)
            assert np.array_equal(r.read_all(), ev[ev["t"] >= mid])
        assert np.array_equal(oio.read(path, start=mid, stop=mid + 50_000),
                              ev[(ev["t"] >= mid) & (ev["t"] < mid + 50_000)])


def test_ros2_units_restart_among_messages_of_one_time(tmp_path):
    """Messages that share their bag time across the reader's units (of 256 messages): moving
    back to a unit starts at that time and skips the messages before the unit's first."""
    ev, ns, _ = stamped(2000, seed=5)
    store = STORES[2]
    msgs = [(7, array_message(store, "dvs_msgs", 2, ev[i:i + 3], ns[i:i + 3])) for i in range(0, 2000, 3)]
    bag = write_bag(tmp_path / "same", 2, {"/e": ("dvs_msgs/msg/EventArray", msgs)})
    with oio.open(bag) as r:
        for k in (1500, 10, 1999, 900):
            r.seek(int(ev["t"][k]))
            assert np.array_equal(r.read_all(), ev[ev["t"] >= ev["t"][k]])


def deserialised(path):
    """(events, messages) of every dvs_msgs/EventArray in a bag, through rosbags."""
    store = STORES[1]
    if str(path).endswith(".bag"):
        reader, des = Reader1(path), lambda raw, t: store.deserialize_ros1(raw, t)
    else:
        store = STORES[2]
        reader, des = Reader2(path), lambda raw, t: store.deserialize_cdr(raw, t)
    rows, msgs = [], []
    with reader:
        for conn, ts, raw in reader.messages():
            assert conn.msgtype == "dvs_msgs/msg/EventArray" and conn.topic == "/dvs/events"
            m = des(raw, conn.msgtype)
            msgs.append((ts, m))
            for e in m.events:
                rows.append((e.ts.sec * 10**6 + e.ts.nanosec // 1000, e.x, e.y, int(e.polarity)))
    return np.array(rows, EVENT_DTYPE), msgs, reader


@pytest.mark.parametrize("name,options", [
    ("o.bag", {}),
    ("o.bag", {"compression": "lz4", "message_events": 500}),
    ("o.bag", {"compression": "bz2"}),
    ("o.mcap", {}),
    ("o.db3", {"message_events": 777}),
])
def test_bags_ours_writes_open_in_rosbags(tmp_path, name, options):
    ev, _, _ = stamped(20_000, seed=9)
    path = tmp_path / name
    oio.write(path, ev[:5000], sensor_size=(346, 260), frame_id="davis", **options)
    with oio.open(path, "w", sensor_size=(346, 260), frame_id="davis", **options) as w:
        for part in np.array_split(ev, 7):  # messages go on across batches
            w.write(part)
    got, msgs, _ = deserialised(path)
    assert np.array_equal(got, ev) and np.array_equal(oio.read(path), ev)
    sizes = [len(m.events) for _, m in msgs]
    if "message_events" in options:
        n = options["message_events"]
        assert sizes[:-1] == [n] * (len(sizes) - 1) and 0 < sizes[-1] <= n
    else:  # one message per millisecond of absolute time that has events
        assert len(msgs) == len(np.unique(ev["t"] // 1000))
        assert all(len({e.ts.sec * 10**6 + e.ts.nanosec // 1000 for e in m.events} and
                       {(e.ts.sec * 10**6 + e.ts.nanosec // 1000) // 1000 for e in m.events}) == 1 for _, m in msgs)
    for ts, m in msgs:
        first = m.events[0].ts
        assert (m.header.stamp.sec, m.header.stamp.nanosec) == (first.sec, first.nanosec)
        assert ts == first.sec * 10**9 + first.nanosec
        assert (m.width, m.height, m.header.frame_id) == (346, 260, "davis")


def test_ros1_definition_and_md5_are_those_ros_computes():
    from ombrix.io.files.rosbag import _bag

    assert STORES[1].generate_msgdef("dvs_msgs/msg/EventArray") == (_bag.ROS1_DEFINITION, _bag.ROS1_MD5)


def test_writer_refusals(tmp_path):
    late = np.zeros(2, EVENT_DTYPE)
    late["t"] = [5, 2**31 * 10**6]  # past ROS 2's signed seconds, within ROS 1's
    oio.write(tmp_path / "late.bag", late)
    assert np.array_equal(oio.read(tmp_path / "late.bag"), late)
    with pytest.raises(ValueError, match=r"^events: 't' of event 1 is 2147483648000000, beyond the last time a ROS 2"):
        oio.write(tmp_path / "late.mcap", late)
    for options, message in (({"compression": "lz4"}, "compression= is for the chunks of a ROS 1 bag"),
                             ({"storage": "zip"}, "storage must be 'bag', 'mcap' or 'sqlite3'"),
                             ({"message_us": 0}, "message_us must be a positive int")):
        with pytest.raises(ValueError, match=message):
            oio.write(tmp_path / "x.mcap", late[:1], **options)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["late.bag"]


# ---------------------------------------------------------------------------------------------
# Topics


def test_topics_are_chosen_and_listed(tmp_path):
    left, lns, _ = stamped(500, seed=1)
    right, rns, _ = stamped(400, seed=2)
    bag = write_bag(tmp_path / "two.bag", 1, {"/davis/left/events": array_topic("dvs_msgs", 1, left, lns),
                                             "/davis/right/events": array_topic("dvs_msgs", 1, right, rns),
                                             "/notes": string_topic(1)})
    with pytest.raises(ValueError, match=r"two\.bag: the bag has 2 topics of events \(/davis/left/events, "
                                         r"/davis/right/events\); choose one with topic= \(--topic\)"):
        oio.open(bag)
    assert np.array_equal(oio.read(bag, topic="/davis/right/events"), right)
    assert np.array_equal(oio.read(bag, topic="/davis/left/events"), left)
    for topic, message in (("/nope", r"has no topic '/nope' \(its topics: /davis/left/events \(dvs_msgs/EventArray"
                                     r", 6 messages\); "),
                           ("/notes", r"topic '/notes' holds std_msgs/String messages, not events")):
        with pytest.raises(ValueError, match=message):
            oio.open(bag, topic=topic)
    none = write_bag(tmp_path / "none.bag", 1, {"/notes": string_topic(1)})
    with pytest.raises(ValueError, match=r"the bag has no topic of events \(its topics: /notes \(std_msgs/String, "
                                         r"3 messages\)\); the types read are dvs_msgs/EventArray"):
        oio.open(none)


def ombrix(*args):
    res = subprocess.run([sys.executable, "-m", "ombrix.io", *map(str, args)], capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    return res.stdout


def test_the_command_line_lists_topics_chooses_one_and_reads_folders(tmp_path):
    ev, ns, rounded = stamped(300, seed=3)
    right, rns, _ = stamped(200, seed=4)
    bag = write_bag(tmp_path / "a.bag", 1, {"/e": array_topic("dvs_msgs", 1, ev, ns), "/notes": string_topic(1),
                                           "/right": array_topic("dvs_msgs", 1, right, rns)})
    (info,) = json.loads(ombrix("info", "--json", "--topic", "/e", bag))
    assert info["header"]["topics"] == ("/e (dvs_msgs/EventArray, 4 messages); /notes (std_msgs/String, 3 messages); "
                                        "/right (dvs_msgs/EventArray, 3 messages)")
    assert (info["events"], info["counts"]["rounded"]) == (300, rounded)
    folder = write_bag(tmp_path / "ros2", 2, {"/e": array_topic("dvs_msgs", 2, right, rns)})
    ombrix("convert", folder, tmp_path / "out.npy")
    assert np.array_equal(np.load(tmp_path / "out.npy"), right)


# ---------------------------------------------------------------------------------------------
# Event packets: the camera's EVT words


def evt_stream(fmt, n=4000, seed=4):
    from ombrix.io.raw import EvtDecoder, EvtEncoder

    rng = np.random.default_rng(seed)
    ev = np.zeros(n, EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(0, 40_000_000, n))  # past EVT 3.0's 16.8 s wrap
    ev["x"] = rng.integers(0, 640, n)
    ev["y"] = rng.integers(0, 480, n)
    ev["p"] = rng.integers(0, 2, n)
    enc = EvtEncoder(fmt)
    words = enc.encode(ev) + enc.finish()
    return words, EvtDecoder(fmt).decode(words)


def packet_topic(ros, words, encoding, cuts):
    T = STORES[ros].types
    Time = T["builtin_interfaces/msg/Time"]
    msgs = []
    for k, (a, b) in enumerate(zip(cuts[:-1], cuts[1:])):
        header = (T["std_msgs/msg/Header"](seq=k, stamp=Time(sec=k, nanosec=0), frame_id="") if ros == 1 else
                  T["std_msgs/msg/Header"](stamp=Time(sec=k, nanosec=0), frame_id=""))
        msgs.append((10**9 * (k + 1), T["event_camera_msgs/msg/EventPacket"](
            header=header, height=480, width=640, seq=k, time_base=0, encoding=encoding, is_bigendian=False,
            events=np.frombuffer(words[a:b], np.uint8))))
    return ("event_camera_msgs/msg/EventPacket", msgs)


@pytest.mark.parametrize("fmt", ["evt3", "evt2"])
@pytest.mark.parametrize("ros,how", [CONTAINERS[0], CONTAINERS[3]])
def test_event_packets_decode_as_one_stream(tmp_path, ros, how, fmt):
    words, expected = evt_stream(fmt)
    rng = np.random.default_rng(0)
    step = 2 if fmt == "evt3" else 4
    cuts = np.unique(np.r_[0, rng.integers(0, len(words) // step, 700) * step, len(words)])  # words split anywhere
    bag = bag_of(tmp_path, ros, how, {"/events": packet_topic(ros, words, fmt, cuts)})
    with oio.open(bag) as r:
        assert r.header["type"] == "event_camera_msgs/EventPacket" and r.header["encoding"] == fmt
        assert r.sensor_size == (640, 480)
        assert np.array_equal(r.read_all(), expected)
        mid = int(expected["t"][len(expected) // 2])
        r.seek(mid)  # the decoder's state is rebuilt from the start
        assert np.array_equal(r.read_all(), expected[expected["t"] >= mid])


def test_event_packets_of_another_encoding_are_refused_by_name(tmp_path):
    bag = bag_of(tmp_path, 1, None, {"/events": packet_topic(1, bytes(64), "mono", [0, 32, 64])})
    with pytest.raises(ValueError, match=r"topic '/events' holds event packets of encoding 'mono', which is "
                                         r"not read \(the EVT encodings evt2, evt2\.1, evt3 are\)"):
        oio.read(bag)
