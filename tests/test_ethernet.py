"""UDP transport: the packet packer and the UDP event receiver.

Network tests run on 127.0.0.1 only, on ports the system hands out, with socket timeouts and
watchdogs so that nothing can hang. The receiver's other ends (timeouts, interrupts, errors,
failing closes) run against a scripted stand-in for the `socket` module put into the module's
namespace.
"""

import _thread
import collections.abc
import gc
import itertools
import signal
import socket
import struct
import threading
import time
import traceback
import types

import numpy as np
import pytest
from _ref_ethernet import pack_reference, receive_reference

from ombrix.io import ethernet, streaming
from ombrix.io.ethernet import pack_events_udp, udp_event_receiver

EVENT_DTYPE = streaming.EVENT_DTYPE


def random_events(rng, n):
    events = np.empty(n, dtype=EVENT_DTYPE)
    events["t"] = rng.integers(0, 2**64, size=n, dtype=np.uint64)
    events["x"] = rng.integers(0, 2**16, size=n, dtype=np.uint16)
    events["y"] = rng.integers(0, 2**16, size=n, dtype=np.uint16)
    events["p"] = rng.integers(0, 2, size=n, dtype=np.uint8)
    return events


def assert_same_arrays(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert g.dtype == e.dtype
        assert g.tobytes() == e.tobytes()


def last_entry(excinfo):
    return traceback.extract_tb(excinfo.value.__traceback__)[-1]


# ---------------------------------------------------------------------------------------------
# The module


def test_module_contents_in_load_order():
    names = [n for n in vars(ethernet) if not n.startswith("__")]
    assert names == ["socket", "struct", "Generator", "List", "Optional", "np", "EVENT_DTYPE",
                     "udp_event_receiver", "pack_events_udp"]
    assert ethernet.socket is socket and ethernet.struct is struct and ethernet.np is np
    assert ethernet.EVENT_DTYPE is streaming.EVENT_DTYPE
    assert "copy" in ethernet.__doc__


@pytest.mark.parametrize("func, first_line, defaults, annotations", [
    (pack_events_udp,
     "pack_events_udp(events: np.ndarray, int max_per_packet: int = 1000) -> List[bytes]",
     (1000,),
     {"events": "np.ndarray", "max_per_packet": "int", "return": "List[bytes]"}),
    (udp_event_receiver,
     "udp_event_receiver(str host: str = '0.0.0.0', int port: int = 5000, int buffer_size: int = 65536, "
     "float timeout: Optional[float] = None) -> Generator[np.ndarray, None, None]",
     ("0.0.0.0", 5000, 65536, None),
     {"host": "str", "port": "int", "buffer_size": "int", "timeout": "Optional[float]",
      "return": "Generator[np.ndarray, None, None]"}),
])
def test_function_objects(func, first_line, defaults, annotations):
    assert func.__doc__.splitlines()[0] == first_line
    assert func.__doc__.splitlines()[1] == ""
    assert func.__defaults__ == defaults
    assert func.__annotations__ == annotations
    assert func.__module__ == "ombrix.io.ethernet"


# ---------------------------------------------------------------------------------------------
# pack_events_udp


@pytest.mark.parametrize("n, m", [
    (0, 1000), (1, 1000), (999, 1000), (1000, 1000), (1001, 1000), (2500, 1000),
    (37, 1), (37, 5), (37, 37), (37, 38), (37, 10**30), (5000, 4096),
])
@pytest.mark.parametrize("layout", ["contiguous", "every_second", "reversed", "every_third_reversed"])
def test_pack_matches_python_steps(n, m, layout):
    rng = np.random.default_rng(n * 7919 + m % 1000)
    base = random_events(rng, 3 * n + 1)
    events = {"contiguous": base[:n], "every_second": base[: 2 * n : 2], "reversed": base[n - 1 :: -1] if n else base[:0],
              "every_third_reversed": base[::-3][:n]}[layout]
    assert len(events) == n
    got = pack_events_udp(events, m)
    assert type(got) is list and all(type(p) is bytes for p in got)
    assert got == pack_reference(events, m)
    # record k of packet j is the event at position j*m + k, records contiguous after the header
    if n:
        decoded = np.concatenate([np.frombuffer(p[4:], dtype=EVENT_DTYPE) for p in got])
        assert decoded.tobytes() == np.ascontiguousarray(events).tobytes()


def test_pack_default_sizes_and_header():
    events = streaming.generate_random_events(2500)
    packets = pack_events_udp(events)
    assert [len(p) for p in packets] == [13004, 13004, 6504]
    assert packets[-1][:4] == bytes([0xF4, 0x01, 0x00, 0x00])
    assert [len(p) for p in pack_events_udp(events[:1000])] == [13004]
    assert [len(p) for p in pack_events_udp(events[:1001])] == [13004, 17]
    assert [len(p) for p in pack_events_udp(events[:10], 50)] == [134]


@pytest.mark.parametrize("events", [
    np.zeros(5, dtype=EVENT_DTYPE), np.zeros(0, dtype=EVENT_DTYPE), [], [1, 2], np.arange(3, dtype=np.uint32),
])
@pytest.mark.parametrize("m", [-1, -1000, -(10**30)])
def test_pack_negative_step_gives_no_packets(events, m):
    assert pack_events_udp(events, m) == []


@pytest.mark.parametrize("m, expected", [(2.0, 2), (2.9, 2), (True, 1), (np.int64(3), 3), (np.array(4), 4)])
def test_pack_step_conversion(m, expected):
    events = streaming.generate_random_events(9)
    assert pack_events_udp(events, m) == pack_reference(events, expected)
    assert pack_events_udp(events, max_per_packet=m) == pack_reference(events, expected)


@pytest.mark.parametrize("events", [
    np.arange(10, dtype="<u4"),
    np.arange(12, dtype=">u2").reshape(6, 2),
    np.zeros(7, dtype=EVENT_DTYPE.newbyteorder(">")),
    np.zeros(7, dtype=np.dtype([("t", "<u8"), ("x", "<u2"), ("y", "<u2"), ("p", "u1")], align=True)),
    np.zeros(7, dtype=[("t", "<u8"), ("x", "<u2"), ("y", "<u2"), ("q", "u1")]),
])
def test_pack_other_element_types_as_raw_bytes(events):
    # count counts elements (rows for a 2-d array); the payload is their raw bytes
    assert pack_events_udp(events, 3) == pack_reference(events, 3)


def test_pack_reads_only():
    events = streaming.generate_random_events(100)
    events.setflags(write=False)
    before = events.tobytes()
    assert pack_events_udp(events, 30) == pack_reference(events, 30)
    assert events.tobytes() == before
    view = np.frombuffer(before, dtype=EVENT_DTYPE)
    assert pack_events_udp(view, 30) == pack_reference(events, 30)


class LenOnly:
    def __len__(self):
        return 3


class HugeChunks:
    """A sequence of 2**32 items whose slices pretend to be that long too, at no memory cost."""

    def __len__(self):
        return 2**32

    def __getitem__(self, key):
        return self

    def tobytes(self):
        return b""


@pytest.mark.parametrize("events, m, exc, message", [
    (np.zeros((), dtype=EVENT_DTYPE), 1000, TypeError, "len() of unsized object"),
    (5, 1000, TypeError, "object of type 'int' has no len()"),
    (LenOnly(), 1000, TypeError, "'LenOnly' object is unsliceable"),
    ([1, 2, 3], 1000, AttributeError, "'list' object has no attribute 'tobytes'"),
    (np.zeros(3, dtype=EVENT_DTYPE), 0, ValueError, "range() arg 3 must not be zero"),
    ([], 0, ValueError, "range() arg 3 must not be zero"),
    (HugeChunks(), 2**33, struct.error, "'I' format requires 0 <= number <= 4294967295"),
])
def test_pack_errors(events, m, exc, message):
    with pytest.raises(exc) as excinfo:
        pack_events_udp(events, m)
    assert str(excinfo.value) == message
    entry = last_entry(excinfo)
    assert (entry.name, entry.filename) == ("ombrix.io.ethernet.pack_events_udp", "src/ombrix/io/ethernet")


def test_pack_empty_list_forms_no_chunk():
    assert pack_events_udp([]) == []
    assert pack_events_udp(LenOnlyEmpty()) == []


class LenOnlyEmpty:
    def __len__(self):
        return 0


class RecordingStruct:
    """Stands in for the struct module and records what the packer asks of it."""

    def __init__(self):
        self.calls = []

    def pack(self, fmt, value):
        self.calls.append((fmt, value))
        return struct.pack(fmt, value)


def test_pack_goes_through_a_rebound_struct(monkeypatch):
    events = streaming.generate_random_events(25)
    fake = RecordingStruct()
    monkeypatch.setattr(ethernet, "struct", fake)
    assert pack_events_udp(events, 10) == pack_reference(events, 10)
    assert fake.calls == [("<I", 10), ("<I", 10), ("<I", 5)]
    # rebinding back to the module of the load restores the usual road
    monkeypatch.setattr(ethernet, "struct", struct)
    assert pack_events_udp(events, 10) == pack_reference(events, 10)
    assert len(fake.calls) == 3


def test_pack_goes_through_a_replaced_struct_pack(monkeypatch):
    events = streaming.generate_random_events(5)
    calls = []
    monkeypatch.setattr(struct, "pack", lambda fmt, v: calls.append(v) or b"HEAD")
    assert pack_events_udp(events, 2) == [b"HEAD" + events[i : i + 2].tobytes() for i in (0, 2, 4)]
    assert calls == [2, 2, 1]


def test_pack_struct_errors_propagate(monkeypatch):
    class Broken:
        def pack(self, fmt, value):
            raise RuntimeError("no packing today")

    monkeypatch.setattr(ethernet, "struct", Broken())
    with pytest.raises(RuntimeError, match="no packing today"):
        pack_events_udp(np.zeros(3, dtype=EVENT_DTYPE))
    monkeypatch.delattr(ethernet, "struct")
    assert pack_events_udp(np.zeros(0, dtype=EVENT_DTYPE)) == []
    with pytest.raises(NameError) as excinfo:
        pack_events_udp(np.zeros(3, dtype=EVENT_DTYPE))
    assert str(excinfo.value) == "name 'struct' is not defined"


def test_pack_array_subclass_uses_its_own_methods():
    class Tagged(np.ndarray):
        def tobytes(self, order="C"):
            return b"<" + super().tobytes(order) + b">"

    events = streaming.generate_random_events(5).view(Tagged)
    packets = pack_events_udp(events, 3)
    assert packets == pack_reference(events, 3)
    assert packets[0][4:5] == b"<"


# ---------------------------------------------------------------------------------------------
# udp_event_receiver against a scripted socket module


class FakeTimeout(OSError):
    pass


class FakeSocketModule:
    """Stands in for the socket module. `script` lists what successive recvfrom calls do: bytes
    to return with an address, an exception instance to raise, or a callable to call."""

    AF_INET = "AF_INET"
    SOCK_DGRAM = "SOCK_DGRAM"
    timeout = FakeTimeout

    def __init__(self, script=(), fail=None, close_error=None):
        self.log = []
        self.script = list(script)
        self.fail = fail or {}
        self.close_error = close_error
        module = self

        class FakeSocket:
            def __init__(self, family, kind):
                module._step("socket", family, kind)

            def bind(self, address):
                module._step("bind", address)

            def settimeout(self, value):
                module._step("settimeout", value)

            def recvfrom(self, size):
                module._step("recvfrom", size)
                if not module.script:
                    raise AssertionError("script exhausted")
                item = module.script.pop(0)
                if isinstance(item, BaseException):
                    raise item
                if callable(item):
                    return item()
                return item, ("127.0.0.1", 9999)

            def close(self):
                module._step("close")
                if module.close_error is not None:
                    raise module.close_error

        self.socket = FakeSocket

    def _step(self, name, *args):
        self.log.append((name, *args))
        if name in self.fail:
            raise self.fail[name]

    @property
    def closes(self):
        return sum(1 for entry in self.log if entry[0] == "close")


@pytest.fixture
def fake_socket(monkeypatch):
    def install(*args, **kwargs):
        fake = FakeSocketModule(*args, **kwargs)
        monkeypatch.setattr(ethernet, "socket", fake)
        return fake

    return install


RECORD = bytes.fromhex("01000000000000000200030001")  # t=1, x=2, y=3, p=1


def test_receiver_is_a_generator_that_opens_nothing_at_the_call(fake_socket):
    fake = fake_socket([RECORD])
    gen = udp_event_receiver("127.0.0.1", 5000.0, 1024.9, 2)
    assert isinstance(gen, collections.abc.Generator)
    assert gen.__name__ == gen.__qualname__ == "udp_event_receiver"
    assert fake.log == []
    first = next(gen)
    assert fake.log == [("socket", "AF_INET", "SOCK_DGRAM"), ("bind", ("127.0.0.1", 5000)),
                        ("settimeout", 2.0), ("recvfrom", 1024)]
    assert type(fake.log[1][1][1]) is int and type(fake.log[2][1]) is float and type(fake.log[3][1]) is int
    assert first.tolist() == [(1, 2, 3, 1)]
    gen.close()
    assert fake.log[-1] == ("close",) and fake.closes == 1
    gen.close()
    assert fake.closes == 1


def test_receiver_without_timeout_stays_blocking(fake_socket):
    fake = fake_socket([RECORD])
    gen = udp_event_receiver()
    next(gen)
    assert [e[0] for e in fake.log] == ["socket", "bind", "recvfrom"]
    assert fake.log[1] == ("bind", ("0.0.0.0", 5000)) and fake.log[2] == ("recvfrom", 65536)
    gen.close()


def test_receiver_retries_timeouts_and_drops_short_datagrams(fake_socket):
    fake = fake_socket([FakeTimeout("timed out"), b"", FakeTimeout(), RECORD[:12], RECORD * 2 + b"\xff" * 4,
                        FakeTimeout(), bytes(13)])
    gen = udp_event_receiver(timeout=0.5)
    assert next(gen).tolist() == [(1, 2, 3, 1), (1, 2, 3, 1)]
    assert next(gen).tolist() == [(0, 0, 0, 0)]
    assert fake.closes == 0
    assert sum(1 for e in fake.log if e[0] == "recvfrom") == 7
    gen.close()
    assert fake.closes == 1


def test_receiver_timeout_is_the_module_global(fake_socket):
    # the host's socket.timeout is no timeout for a module whose `socket` says otherwise
    fake = fake_socket([socket.timeout("real timeout")])
    gen = udp_event_receiver()
    with pytest.raises(socket.timeout, match="real timeout"):
        next(gen)
    assert fake.closes == 1


@pytest.mark.parametrize("end", [KeyboardInterrupt(), StopIteration()])
def test_receiver_interrupt_ends_quietly(fake_socket, end):
    fake = fake_socket([RECORD, FakeTimeout(), end])
    got = list(udp_event_receiver(timeout=1.0))
    assert [a.tolist() for a in got] == [[(1, 2, 3, 1)]]
    assert fake.log[-1] == ("close",) and fake.closes == 1


@pytest.mark.parametrize("error", [OSError(104, "connection reset"), BlockingIOError(11, "would block"),
                                   ValueError("negative buffersize in recvfrom")])
def test_receiver_errors_propagate_after_close(fake_socket, error):
    fake = fake_socket([RECORD, error])
    gen = udp_event_receiver()
    next(gen)
    with pytest.raises(type(error)) as excinfo:
        next(gen)
    assert excinfo.value is error
    assert fake.log[-1] == ("close",) and fake.closes == 1
    assert "ombrix.io.ethernet.udp_event_receiver" in [e.name for e in traceback.extract_tb(excinfo.tb)]
    with pytest.raises(StopIteration):
        next(gen)
    assert fake.closes == 1


@pytest.mark.parametrize("reply, exc, message", [
    (lambda: (RECORD,), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (lambda: (RECORD, 1, 2), ValueError, "too many values to unpack (expected 2)"),
    (lambda: None, TypeError, "cannot unpack non-iterable NoneType object"),
    (lambda: (12, None), TypeError, "object of type 'int' has no len()"),
])
def test_receiver_bad_replies_propagate_after_close(fake_socket, reply, exc, message):
    fake = fake_socket([reply])
    with pytest.raises(exc) as excinfo:
        next(udp_event_receiver())
    assert str(excinfo.value) == message
    assert fake.closes == 1


def test_receiver_takes_any_pair_and_buffer(fake_socket):
    fake = fake_socket([lambda: [bytearray(RECORD * 2), None], lambda: iter((memoryview(RECORD), 0))])
    gen = udp_event_receiver()
    assert next(gen).tolist() == [(1, 2, 3, 1)] * 2
    assert next(gen).tolist() == [(1, 2, 3, 1)]
    gen.close()
    assert fake.closes == 1


@pytest.mark.parametrize("thrown", [KeyboardInterrupt, KeyboardInterrupt("stop"), StopIteration])
def test_keyboard_interrupt_thrown_in(fake_socket, thrown):
    fake = fake_socket([RECORD])
    gen = udp_event_receiver()
    next(gen)
    with pytest.raises(StopIteration):
        gen.throw(thrown)
    assert fake.closes == 1
    with pytest.raises(StopIteration):
        next(gen)


def test_other_exception_thrown_in(fake_socket):
    fake = fake_socket([RECORD])
    gen = udp_event_receiver()
    next(gen)
    error = LookupError("from the consumer")
    with pytest.raises(LookupError) as excinfo:
        gen.throw(error)
    assert excinfo.value is error
    assert fake.closes == 1
    with pytest.raises(StopIteration):
        next(gen)


def test_dropped_generator_closes_its_socket(fake_socket):
    fake = fake_socket([RECORD])
    gen = udp_event_receiver()
    next(gen)
    del gen
    gc.collect()
    assert fake.log[-1] == ("close",) and fake.closes == 1


def test_never_started_generator_opens_and_closes_nothing(fake_socket):
    fake = fake_socket([RECORD])
    gen = udp_event_receiver()
    gen.close()
    del gen
    gc.collect()
    assert fake.log == []


@pytest.mark.parametrize("step", ["bind", "settimeout"])
def test_start_failure_closes_at_once(fake_socket, step):
    error = OSError(98, "Address already in use")
    fake = fake_socket([RECORD], fail={step: error})
    gen = udp_event_receiver(timeout=-1.0)
    with pytest.raises(OSError) as excinfo:
        next(gen)
    assert excinfo.value is error
    assert fake.log[-1] == ("close",) and fake.closes == 1
    assert not any(e[0] == "recvfrom" for e in fake.log)
    with pytest.raises(StopIteration):
        next(gen)


def test_start_failure_without_socket(fake_socket):
    fake = fake_socket(fail={"socket": OSError(24, "Too many open files")})
    with pytest.raises(OSError, match="Too many open files"):
        next(udp_event_receiver())
    assert fake.log == [("socket", "AF_INET", "SOCK_DGRAM")]


def test_start_failure_of_record_size_closes(fake_socket, monkeypatch):
    fake = fake_socket([RECORD])
    monkeypatch.delattr(ethernet, "EVENT_DTYPE")
    with pytest.raises(NameError, match="name 'EVENT_DTYPE' is not defined"):
        next(udp_event_receiver())
    assert fake.closes == 1


@pytest.mark.parametrize("how", ["interrupt", "error", "close", "throw"])
def test_failing_close_replaces_the_error_in_flight(fake_socket, how):
    close_error = OSError(9, "Bad file descriptor")
    original = ValueError("receive failed")
    fake = fake_socket([RECORD, KeyboardInterrupt() if how == "interrupt" else original], close_error=close_error)
    gen = udp_event_receiver()
    next(gen)
    with pytest.raises(OSError) as excinfo:
        if how == "close":
            gen.close()
        elif how == "throw":
            gen.throw(original)
        else:
            next(gen)
    assert excinfo.value is close_error
    if how in ("error", "throw"):
        assert excinfo.value.__context__ is original
    assert fake.closes == 1


def test_record_size_is_read_at_start(fake_socket, monkeypatch):
    wide = np.dtype([("t", "<u8"), ("x", "<u2"), ("y", "<u2"), ("p", "u1")], align=True)
    data = bytes(range(40))
    fake = fake_socket([data, data[:15], data])
    monkeypatch.setattr(ethernet, "EVENT_DTYPE", wide)
    gen = udp_event_receiver()
    first = next(gen)
    assert first.dtype == wide and first.tobytes() == data[:32]
    # a later rebinding changes the record type of the view, not the record size of the cut
    monkeypatch.setattr(ethernet, "EVENT_DTYPE", np.dtype("<u2"))
    second = next(gen)
    assert second.dtype == np.dtype("<u2") and second.tobytes() == data[:32]
    gen.close()
    assert fake.closes == 1


def test_receiver_goes_through_a_rebound_np(fake_socket, monkeypatch):
    calls = []

    def frombuffer(buffer, dtype):
        calls.append((bytes(buffer), dtype))
        return np.frombuffer(buffer, dtype=dtype)

    fake_socket([RECORD * 2 + b"xyz"])
    monkeypatch.setattr(ethernet, "np", types.SimpleNamespace(frombuffer=frombuffer))
    got = next(udp_event_receiver())
    assert calls == [(RECORD * 2, EVENT_DTYPE)]
    assert got.tolist() == [(1, 2, 3, 1)] * 2 and got.flags.owndata and got.flags.writeable


def test_receiver_without_np(fake_socket, monkeypatch):
    fake = fake_socket([RECORD])
    monkeypatch.delattr(ethernet, "np")
    with pytest.raises(NameError, match="name 'np' is not defined"):
        next(udp_event_receiver())
    assert fake.closes == 1


def test_receiver_ignores_sent_values(fake_socket):
    fake_socket([RECORD, RECORD])
    gen = udp_event_receiver()
    assert gen.send(None).tolist() == [(1, 2, 3, 1)]
    assert gen.send("ignored").tolist() == [(1, 2, 3, 1)]
    gen.close()


def test_re_entering_the_generator_fails(fake_socket):
    holder = {}

    def reenter():
        with pytest.raises(ValueError, match="generator already executing"):
            next(holder["gen"])
        return RECORD, None

    fake = fake_socket([reenter])
    holder["gen"] = gen = udp_event_receiver()
    assert next(gen).tolist() == [(1, 2, 3, 1)]
    gen.close()
    assert fake.closes == 1


@pytest.mark.parametrize("value, exc", [(float("nan"), ValueError), (float("inf"), OverflowError)])
def test_receiver_port_conversion_errors_propagate(value, exc):
    with pytest.raises(exc):
        udp_event_receiver(port=value)


# ---------------------------------------------------------------------------------------------
# udp_event_receiver on loopback


class Loopback:
    """Makes the receiver's sockets real ones that report themselves when bound. Datagrams in
    `pending` are sent to the socket right after its bind, from the same thread, so they are
    queued before the first receive; a receive after the deadline fails instead of waiting."""

    def __init__(self):
        self.sockets = []
        self.pending = []
        self.deadline = time.monotonic() + 20
        loopback = self

        class ObservedSocket(socket.socket):
            def __init__(self, *args):
                super().__init__(*args)
                loopback.sockets.append(self)

            def bind(self, address):
                super().bind(address)
                if loopback.pending:
                    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
                        for d in loopback.pending:
                            tx.sendto(d, self.getsockname())

            def recvfrom(self, size):
                if time.monotonic() > loopback.deadline:
                    raise AssertionError("no datagram arrived")
                return super().recvfrom(size)

        self.module = types.SimpleNamespace(socket=ObservedSocket, AF_INET=socket.AF_INET,
                                            SOCK_DGRAM=socket.SOCK_DGRAM, timeout=socket.timeout)

    @property
    def closed(self):
        return all(s.fileno() == -1 for s in self.sockets)


@pytest.fixture
def loopback(monkeypatch):
    lo = Loopback()
    monkeypatch.setattr(ethernet, "socket", lo.module)
    yield lo
    for s in lo.sockets:
        s.close()


def receive(loopback, datagrams, count, **kwargs):
    loopback.pending = list(datagrams)
    gen = udp_event_receiver("127.0.0.1", 0, timeout=kwargs.pop("timeout", 0.5), **kwargs)
    got = list(itertools.islice(gen, count))
    gen.close()
    assert loopback.closed
    return got


def test_loopback_datagram_shapes(loopback):
    events = streaming.generate_random_events(5)
    packet = pack_events_udp(events, 5)[0]
    datagrams = [RECORD, bytes(range(30)), b"", RECORD[:1], RECORD[:12], packet, events.tobytes()]
    got = receive(loopback, datagrams, 4)
    assert_same_arrays(got, receive_reference(datagrams))
    assert got[0].tolist() == [(1, 2, 3, 1)]
    assert got[1].tobytes() == bytes(range(26))
    # a packet of the packer is read from byte 0: the count is the low bytes of the first t
    shifted = got[2]
    assert len(shifted) == 5
    assert int(shifted["t"][0]) & 0xFFFFFFFF == 5
    assert shifted.tobytes() == packet[:65]
    assert got[3].tobytes() == events.tobytes()


def test_loopback_random_datagrams(loopback):
    rng = np.random.default_rng(5)
    datagrams = [rng.bytes(int(n)) for n in rng.integers(0, 400, size=60)]
    expected = receive_reference(datagrams)
    assert_same_arrays(receive(loopback, datagrams, len(expected)), expected)


def test_loopback_arrays_are_independent_copies(loopback):
    datagrams = [RECORD * 3, RECORD * 3, RECORD * 3]
    a, b, c = receive(loopback, datagrams, 3)
    for x in (a, b, c):
        assert x.dtype is EVENT_DTYPE or x.dtype == EVENT_DTYPE
        assert x.flags.owndata and x.flags.writeable and x.flags.c_contiguous
    assert not np.shares_memory(a, b) and not np.shares_memory(b, c)
    a["t"] = 99
    assert b.tolist() == c.tolist() == [(1, 2, 3, 1)] * 3


def test_loopback_datagram_cut_to_buffer_size(loopback):
    got = receive(loopback, [bytes(range(30)), RECORD * 2], 2, buffer_size=20)
    assert [g.tobytes() for g in got] == [bytes(range(13)), RECORD]


@pytest.mark.parametrize("kwargs, exc", [({"buffer_size": -1}, ValueError), ({"timeout": 0}, BlockingIOError)])
def test_loopback_receive_errors_close_the_socket(loopback, kwargs, exc):
    gen = udp_event_receiver("127.0.0.1", 0, **kwargs)
    with pytest.raises(exc):
        next(gen)
    assert len(loopback.sockets) == 1 and loopback.closed


def test_loopback_second_receiver_on_a_port_fails_and_closes(loopback):
    loopback.pending = [RECORD]
    first = udp_event_receiver("127.0.0.1", 0, timeout=0.5)
    next(first)
    port = loopback.sockets[0].getsockname()[1]
    second = udp_event_receiver("127.0.0.1", port, timeout=0.5)
    with pytest.raises(OSError):
        next(second)
    assert len(loopback.sockets) == 2 and loopback.sockets[1].fileno() == -1
    first.close()
    assert loopback.closed


# The real socket module, untouched: a free port, a sender thread, and the port free again after
# each end.


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


class Sender(threading.Thread):
    """Sends a record to a port every few milliseconds until stopped (or for at most 20 s)."""

    def __init__(self, port, start_after=0.0):
        super().__init__(daemon=True)
        self.port = port
        self.start_after = start_after
        self.stopped = threading.Event()

    def run(self):
        if self.stopped.wait(self.start_after):
            return
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
            end = time.monotonic() + 20
            while not self.stopped.is_set() and time.monotonic() < end:
                tx.sendto(RECORD, ("127.0.0.1", self.port))
                self.stopped.wait(0.005)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.join()


@pytest.mark.parametrize("end", ["close", "drop", "throw"])
def test_port_bindable_again_after_the_end(end):
    assert ethernet.socket is socket
    port = free_port()
    gen = udp_event_receiver("127.0.0.1", port, timeout=0.05)
    with Sender(port):
        assert next(gen).tolist() == [(1, 2, 3, 1)]
        assert not port_is_free(port)
        if end == "close":
            gen.close()
        elif end == "drop":
            del gen
            gc.collect()
        else:
            with pytest.raises(ZeroDivisionError):
                gen.throw(ZeroDivisionError)
    assert port_is_free(port)


@pytest.fixture
def sigint_raises():
    """The default SIGINT handler, whatever the shell that started the tests set (a background
    job starts with SIGINT ignored)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("how", ["signal", "pending_handler"])
def test_keyboard_interrupt_while_waiting(how, monkeypatch, sigint_raises):
    """Ctrl-C while the receiver waits ends the iteration quietly and frees the port. A real
    SIGINT interrupts the blocking receive; a handler that is only pending (as after a signal
    caught between two receives) must run before the next timeout round. The interrupt comes
    once the socket is bound; if the stream does not end, a watchdog datagram makes the
    receiver yield and the test fail."""
    bound = threading.Event()

    class Signalling(socket.socket):  # receives with the real recvfrom
        def bind(self, address):
            super().bind(address)
            bound.set()

    monkeypatch.setattr(ethernet, "socket", types.SimpleNamespace(
        socket=Signalling, AF_INET=socket.AF_INET, SOCK_DGRAM=socket.SOCK_DGRAM, timeout=socket.timeout))
    port = free_port()
    main = threading.main_thread().ident
    if how == "signal":
        gen = udp_event_receiver("127.0.0.1", port)
        fire = lambda: signal.pthread_kill(main, signal.SIGINT)  # noqa: E731
    else:
        gen = udp_event_receiver("127.0.0.1", port, timeout=0.1)
        fire = _thread.interrupt_main

    def interrupt():
        if bound.wait(10):
            time.sleep(0.2)
            fire()

    interrupter = threading.Thread(target=interrupt, daemon=True)
    interrupter.start()
    with Sender(port, start_after=10.0):
        got = list(itertools.islice(gen, 1))
    interrupter.join()
    assert got == []
    assert port_is_free(port)
    with pytest.raises(StopIteration):
        next(gen)


# --- the receive buffer ------------------------------------------------------------------


class RecordingSocket(socket.socket):
    """A real socket that logs setsockopt and bind; `refuse` makes setsockopt raise it."""

    log = []
    refuse = None

    def setsockopt(self, *args):
        RecordingSocket.log.append(("setsockopt", *args))
        if RecordingSocket.refuse is not None:
            raise RecordingSocket.refuse
        super().setsockopt(*args)

    def bind(self, address):
        RecordingSocket.log.append(("bind", address))
        super().bind(address)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
            tx.sendto(RECORD, self.getsockname())


@pytest.mark.parametrize("refuse", [None, OSError(1, "refused"), PermissionError()])
def test_receiver_asks_for_a_large_receive_buffer_before_bind(monkeypatch, refuse):
    fake = types.SimpleNamespace(socket=RecordingSocket, AF_INET=socket.AF_INET, SOCK_DGRAM=socket.SOCK_DGRAM,
                                 SOL_SOCKET=socket.SOL_SOCKET, SO_RCVBUF=socket.SO_RCVBUF,
                                 timeout=socket.timeout)
    monkeypatch.setattr(ethernet, "socket", fake)
    monkeypatch.setattr(RecordingSocket, "log", [])
    monkeypatch.setattr(RecordingSocket, "refuse", refuse)
    gen = udp_event_receiver("127.0.0.1", 0, timeout=5.0)
    assert next(gen).tobytes() == RECORD  # a refused request changes nothing else
    gen.close()
    assert RecordingSocket.log == [("setsockopt", socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20),
                                   ("bind", ("127.0.0.1", 0))]


def test_receiver_buffer_request_errors_other_than_oserror_go_on(monkeypatch, fake_socket):
    fake = fake_socket([RECORD])
    fake.SOL_SOCKET, fake.SO_RCVBUF = 1, 8

    def setsockopt(self, *args):
        fake._step("setsockopt", *args)
        raise ValueError("scripted")

    monkeypatch.setattr(fake.socket, "setsockopt", setsockopt, raising=False)
    with pytest.raises(ValueError, match="scripted"):
        next(udp_event_receiver())
    assert [e[0] for e in fake.log] == ["socket", "setsockopt", "close"]
