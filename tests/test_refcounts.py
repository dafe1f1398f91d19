"""Reference counting: every function, called many times on its success and error paths,
leaves the traced memory where it was. A leaked reference per call shows as steady growth."""

import gc
import importlib
import sys
import tracemalloc
import types

import numpy as np
import pytest

from ombrix.io.streaming import EVENT_DTYPE, generate_random_events


def module(name):
    return importlib.import_module(f"ombrix.io.{name}")  # a module that is not built fails


EV = generate_random_events(50)
EVT2 = np.arange(64, dtype="<u4").tobytes()
EVT3 = np.array([0xA005, 0x0010, 0x2003, 0x1020], dtype="<u2").tobytes()


def streaming_calls(tmp_path):
    s = module("streaming")
    path = tmp_path / "ev.bin"
    path.write_bytes(EV.tobytes())
    reader = s.BufferedEventReader(str(path), 20)
    buf = s.EventBuffer(8)

    def cycle():
        buf.append(EV)
        buf.events
        len(buf)
        buf.flush()

    def partial_iteration():
        g = iter(reader)
        next(g)
        g.close()

    def thrown():
        g = iter(reader)
        next(g)
        try:
            g.throw(KeyError("x"))
        except KeyError:
            pass

    return [
        lambda: s.generate_random_events(10),
        lambda: s.generate_random_events(10.5, (4, 4), 100),
        lambda: s.generate_random_events(),
        lambda: s.generate_random_events(1, 2, 3, 4),
        lambda: s.generate_random_events(1, foo=2),
        lambda: s.generate_random_events(1, n_events=2),
        lambda: s.generate_random_events(1, **{1: 2}),
        lambda: s.generate_random_events(None),
        lambda: s.generate_random_events(1, [1, 2]),
        lambda: s.generate_random_events(3, (5,)),
        lambda: s.generate_random_events(-1),
        cycle,
        lambda: buf.append(5),
        lambda: s.EventBuffer(None),
        lambda: list(reader),
        lambda: reader.read_all(),
        partial_iteration,
        thrown,
        lambda: list(s.BufferedEventReader(str(tmp_path / "missing"))),
        lambda: s.BufferedEventReader(None),
        lambda: s.BufferedEventReader("x", 5, object()),
    ]


def formats_calls(tmp_path):
    f = module("formats")
    return [
        lambda: f.decode_evt2(EVT2),
        lambda: f.decode_evt2(b"12345"),
        lambda: f.decode_evt2(bytearray(4)),
        lambda: f.decode_evt3(EVT3),
        lambda: f.decode_evt3(b"123"),
        lambda: f.events_to_frames(EV, (640, 480), 3),
        lambda: f.events_to_frames(EV, (640, 480), 2, False),
        lambda: f.events_to_frames(list(EV), (640, 480)),
        lambda: f.events_to_frames(EV, (640, 480, 2)),
        lambda: f.events_to_frames(EV, [640, 480]),
        lambda: f.events_to_raster(EV, 64, 10),
        lambda: f.events_to_raster(EV, 0),
        lambda: f.events_to_raster(np.zeros(3), 4),
    ]


def pixpack_calls(tmp_path):
    p = module("pixpack")
    frame = bytes(range(256)) * 4
    return [
        lambda: p.unpack_frame(frame, 64, 16, 5),
        lambda: p.unpack_frame(frame[:10], 64, 16, 5),
        lambda: p.unpack_frame(bytearray(frame), 64, 16, 5),
        lambda: p.unpack_frames(frame, 32, 16, 1000, 3),
        lambda: p.unpack_frames(frame, 1, 3),
        lambda: p.FrameConfig(4, 4).frame_size_bytes,
        lambda: p.FrameConfig("a", 4).frame_size_bytes,
    ]


class FakeSocketModule:
    """Just enough of the socket module for a receiver: every second receive times out."""

    AF_INET, SOCK_DGRAM = 2, 2
    timeout = TimeoutError

    def socket(self, *args):
        return FakeSocket()


class FakeSocket:
    def __init__(self):
        self.rounds = 0

    def bind(self, addr):
        pass

    def settimeout(self, t):
        pass

    def recvfrom(self, n):
        self.rounds += 1
        if self.rounds % 2:
            raise TimeoutError
        return EV[:3].tobytes() + b"xy", ("127.0.0.1", 1)

    def close(self):
        pass


def ethernet_calls(tmp_path):
    e = module("ethernet")

    def receive(end):
        real = e.socket
        e.socket = FakeSocketModule()
        try:
            g = e.udp_event_receiver("127.0.0.1", 0, 100, 0.1)
            next(g)
            next(g)
            end(g)
        finally:
            e.socket = real

    def interrupted(g):
        try:
            g.throw(KeyboardInterrupt)
        except StopIteration:
            pass

    return [
        lambda: receive(lambda g: g.close()),
        lambda: receive(interrupted),
        lambda: receive(lambda g: None),  # dropped while suspended
        lambda: e.pack_events_udp(EV, 7),
        lambda: e.pack_events_udp(EV, 0),
        lambda: e.pack_events_udp(list(EV), 7),
        lambda: e.pack_events_udp(5),
        lambda: e.udp_event_receiver("127.0.0.1", 0, 100, 0.1),
        lambda: e.udp_event_receiver(5),
        lambda: e.udp_event_receiver(timeout="1"),
    ]


class FakeDv:
    """dv_processing as far as read_iniVation uses it: a recording of two batches, or one
    whose opening fails (a missing file)."""

    class Batch:
        def __init__(self, events):
            self.events = events

        def numpy(self):
            return self.events

    class MonoCameraRecording:
        def __init__(self, path):
            if "missing" in path:
                raise RuntimeError("cannot open " + path)
            self.left = 2

        def isRunning(self):
            return self.left > 0

        def getNextEventBatch(self):
            self.left -= 1
            out = np.zeros(3, [("timestamp", "<i8"), ("x", "<i2"), ("y", "<i2"), ("polarity", "u1")])
            return FakeDv.Batch(out)


def with_modules(modules, fn):
    """Calls fn with `modules` put into sys.modules (None makes an import fail at once, with
    no search of the file system), and puts back what was there."""
    saved = {name: sys.modules.get(name, KeyError) for name in modules}
    sys.modules.update(modules)
    try:
        return fn()
    finally:
        for name, old in saved.items():
            if old is KeyError:
                del sys.modules[name]
            else:
                sys.modules[name] = old


def vendorcam_calls(tmp_path):
    # The vendor libraries are faked: a real failing import searches the whole path, and a real
    # reader opening a missing file costs milliseconds, a thousand times per call below. The
    # native steps around them (import, the replaced ImportError, the calls into the reader,
    # the conversion of its batches) are the same.
    v = module("vendorcam")
    dv = types.ModuleType("dv_processing")
    dv.io = types.SimpleNamespace(MonoCameraRecording=FakeDv.MonoCameraRecording)
    absent = {"metavision_core": None, "metavision_core.event_io": None, "dv_processing": None}

    def first(gen):
        try:
            next(gen)
        except (ImportError, RuntimeError):
            pass

    return [
        lambda: with_modules(absent, lambda: first(v.read_prophesee("missing.raw"))),
        lambda: with_modules(absent, lambda: first(v.read_iniVation("missing.aedat4", 10))),
        lambda: with_modules({"dv_processing": dv}, lambda: first(v.read_iniVation("missing.aedat4", 10))),
        lambda: with_modules({"dv_processing": dv}, lambda: list(v.read_iniVation("rec.aedat4", 2))),
        lambda: v.read_prophesee(None),
        lambda: v.read_prophesee("x", "10"),
    ]


def raw_write_calls(tmp_path):
    r = module("raw")
    if r is None or not hasattr(r, "write_raw"):
        return []
    ev = np.sort(EV, order="t")
    wide = ev.astype([("t", "<i8"), ("x", "<i8"), ("y", "<i8"), ("p", "<i8")])
    bad = ev.copy()
    bad["p"][3] = 5
    tr = np.zeros(2, dtype=r.TRIGGER_DTYPE)
    path = tmp_path / "w.raw"

    def writer(fail):
        try:
            with r.RawWriter(path, "evt2.1", (640, 480)) as w:
                w.write(ev, tr)
                if fail:
                    raise KeyError("x")
        except KeyError:
            pass

    def encoder():
        e = r.EvtEncoder("evt3")
        e.encode(ev, tr)
        e.encode(wide)
        e.finish()

    return [
        lambda: r.write_raw(path, ev, "evt3", (640, 480), triggers=tr),
        lambda: r.write_raw(str(path), wide, "evt2", (640, 480)),
        lambda: r.write_raw(path, bad, "evt3", (640, 480)),
        lambda: r.write_raw(path, ev, "evt9"),
        lambda: r.write_raw(tmp_path / "no" / "x.raw", ev),
        lambda: r.write_raw(path, [1]),
        lambda: writer(False),
        lambda: writer(True),
        encoder,
        lambda: r.EvtEncoder("evt2").encode(bad),
    ]


def raw_calls(tmp_path):
    r = module("raw")
    words = np.array([0x8001, 0x6234, 0x0064, 0x292C, 0x3140, 0x4005, 0x5081, 0x6235, 0xA201] * 8, dtype="<u2")
    path = tmp_path / "ev.raw"
    path.write_bytes(b"% evt 3.0\n% geometry 640x480\n% end\n" + words.tobytes() + b"\x01")
    bad = tmp_path / "bad.raw"
    bad.write_bytes(b"% format HISTO3D\n")
    dec = r.EvtDecoder("evt3")

    def reader_cycle():
        with r.RawReader(path) as rd:
            rd.header, rd.format, rd.sensor_size, rd.counts, rd.closed
            g = rd.chunks(7)
            next(g)
            g.close()
            list(rd.windows(1))
            rd.read_all()
            rd.triggers

    def closed_reader():
        rd = r.RawReader(path)
        rd.close()
        rd.read_all()

    return [
        lambda: r.read_raw(path),
        lambda: r.read_raw(path, format="evt2", sensor_size=(4, 4)),
        lambda: r.read_raw(tmp_path / "missing"),
        lambda: r.read_raw(bad),
        lambda: r.read_raw(path, "evt3"),
        lambda: r.read_raw(path, format="nope"),
        lambda: r.read_raw(path, sensor_size=[1, 2]),
        lambda: r.read_raw(None),
        reader_cycle,
        closed_reader,
        lambda: dec.decode(words.tobytes()[:-1]),
        lambda: (dec.triggers, dec.counts, dec.pending),
        lambda: dec.decode("text"),
        lambda: r.EvtDecoder("evt9"),
    ]


# pymalloc counts its blocks; on the system allocator (PYTHONMALLOC=malloc, as the sanitizer run
# uses) that count is always 0, and the blocks tracemalloc traces are counted instead.
PYMALLOC = sys.getallocatedblocks() > 0


def live_blocks():
    return sys.getallocatedblocks() if PYMALLOC else len(tracemalloc.take_snapshot().traces)


def block_growth(fn, rounds, enough=None):
    """The smallest growth of the interpreter's allocated blocks over three runs of `rounds`
    calls: a leak grows every run, while a cache or free list filling up once does not. While
    no run has grown by less than `enough`, up to three more runs are made: the count is the
    whole interpreter's, so another thread left running by an earlier test (a progress bar's
    monitor, say) can add to one run, but a leak adds to all of them."""
    def run():
        for _ in range(rounds):
            try:
                fn()
            except Exception:
                pass
        gc.collect()

    tracing = not PYMALLOC and not tracemalloc.is_tracing()
    if tracing:
        tracemalloc.start()
    try:
        run()  # warm caches, interned strings, code objects
        growth = []
        while len(growth) < 3 or (enough is not None and min(growth) >= enough and len(growth) < 6):
            before = live_blocks()
            run()
            growth.append(live_blocks() - before)
    finally:
        if tracing:
            tracemalloc.stop()
    return min(growth)


def test_the_measure_sees_a_leak():
    leaked = []
    assert block_growth(lambda: leaked.append(object()), 1000) >= 900


@pytest.mark.parametrize(
    "group", [streaming_calls, formats_calls, pixpack_calls, ethernet_calls, vendorcam_calls, raw_calls,
              raw_write_calls]
)
def test_no_growth_over_many_calls(group, tmp_path):
    calls = group(tmp_path)
    for i, fn in enumerate(calls):
        # a leak of one object per call would add a thousand blocks; what tracemalloc traces
        # also holds caches of NumPy and the host that pymalloc's count leaves out
        limit = 50 if PYMALLOC else 250
        growth = block_growth(fn, 1000, limit)
        assert growth < limit, f"{group.__name__}[{i}] grew by {growth} blocks"


def test_event_dtype_is_not_copied():
    assert EVENT_DTYPE is module("streaming").EVENT_DTYPE
