"""The boundary every exported function shares, for all modules in one table: the call-shape
and argument-type messages, the signature line of each docstring, and the function object's
attributes."""

import collections
import inspect
import pathlib
import pickle

import numpy as np
import pytest

from ombrix.io import ethernet, formats, pixpack, raw, streaming, text, vendorcam
from ombrix.io.ethernet import pack_events_udp, udp_event_receiver
from ombrix.io.formats import decode_evt2, decode_evt3, events_to_frames, events_to_raster
from ombrix.io.pixpack import unpack_frame, unpack_frames
from ombrix.io.raw import EvtDecoder, EvtEncoder, RawReader, RawWriter, read_raw, write_raw
from ombrix.io.streaming import BufferedEventReader, EventBuffer, generate_random_events
from ombrix.io.vendorcam import read_iniVation, read_prophesee

MODULES = [streaming, formats, pixpack, vendorcam, ethernet, raw, text]

Point = collections.namedtuple("Point", "x y")


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


def count_msg(name, bound, n, given):
    return f"{name}() takes {bound} {n} positional argument{'' if n == 1 else 's'} ({given} given)"


def type_msg(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


def note(expected):
    return f"Subclasses of built-in types are not accepted for parameters declared {expected}; pass an exact {expected}."


buf = EventBuffer(10)
reader = BufferedEventReader("never-opened.bin")

# (callable, args, kwargs, message, note): every argument error is a TypeError raised before
# the body runs, with the exact text. Generators are only created, so nothing is opened.
BOUNDARY = [
    # streaming
    (generate_random_events, (), {}, count_msg("generate_random_events", "at least", 1, 0), None),
    (generate_random_events, (1, (2, 2), 3, 4), {}, count_msg("generate_random_events", "at most", 3, 4), None),
    (generate_random_events, (), {"sensor_size": (1, 1)}, count_msg("generate_random_events", "at least", 1, 0), None),
    (generate_random_events, (1,), {"size": 1}, "generate_random_events() got an unexpected keyword argument 'size'", None),
    (generate_random_events, (1,), {"n_events": 1}, "generate_random_events() got multiple values for keyword argument 'n_events'", None),
    (generate_random_events, (1,), {1: 2}, "generate_random_events() keywords must be strings", None),
    (generate_random_events, (None,), {}, type_msg("n_events", "int", "NoneType"), None),
    (generate_random_events, ("5",), {}, type_msg("n_events", "int", "str"), None),
    (generate_random_events, (1, [640, 480]), {}, type_msg("sensor_size", "tuple", "list"), None),
    (generate_random_events, (1, Point(1, 2)), {}, type_msg("sensor_size", "tuple", "Point"), note("tuple")),
    (generate_random_events, (1, None), {}, type_msg("sensor_size", "tuple", "NoneType"), None),
    # conversions come before exact type tests, whatever the parameter order
    (generate_random_events, (1, [1], "x"), {}, type_msg("duration_us", "int", "str"), None),
    (EventBuffer, (1, 2), {}, count_msg("__init__", "at most", 2, 3), None),
    (EventBuffer, (), {"size": 1}, "__init__() got an unexpected keyword argument 'size'", None),
    (EventBuffer, (5,), {"capacity": 1}, "__init__() got multiple values for keyword argument 'capacity'", None),
    (EventBuffer, (None,), {}, type_msg("capacity", "int", "NoneType"), None),
    (buf.append, (), {}, count_msg("append", "exactly", 2, 1), None),
    (buf.append, (1, 2), {}, count_msg("append", "exactly", 2, 3), None),
    (buf.flush, (1,), {}, count_msg("flush", "exactly", 1, 2), None),
    (EventBuffer.__len__, (), {}, count_msg("__len__", "exactly", 1, 0), None),
    (BufferedEventReader, (), {}, count_msg("__init__", "at least", 2, 1), None),
    (BufferedEventReader, (None,), {}, type_msg("path", "str", "NoneType"), None),
    (BufferedEventReader, (pathlib.Path("a"),), {}, type_msg("path", "str", "PosixPath"), None),
    (BufferedEventReader, (StrSub("a"),), {}, type_msg("path", "str", "StrSub"), note("str")),
    (BufferedEventReader, (b"a",), {}, type_msg("path", "str", "bytes"), None),
    (BufferedEventReader, ("a", "10"), {}, type_msg("chunk_size", "int", "str"), None),
    (reader.read_all, (1,), {}, count_msg("read_all", "exactly", 1, 2), None),
    (reader.__iter__, (1,), {}, count_msg("__iter__", "exactly", 1, 2), None),
    # formats
    (decode_evt2, (bytearray(4),), {}, type_msg("raw_data", "bytes", "bytearray"), None),
    (decode_evt3, (BytesSub(b"ab"),), {}, type_msg("raw_data", "bytes", "BytesSub"), note("bytes")),
    (decode_evt3, (), {}, count_msg("decode_evt3", "exactly", 1, 0), None),
    (events_to_frames, (None, [640, 480]), {}, type_msg("sensor_size", "tuple", "list"), None),
    (events_to_frames, (None, [640, 480], "x"), {}, type_msg("n_frames", "int", "str"), None),
    (events_to_raster, (np.zeros(0), "4"), {}, type_msg("n_neurons", "int", "str"), None),
    (events_to_raster, (np.zeros(0), None, "x"), {}, type_msg("n_neurons", "int", "NoneType"), None),
    (events_to_raster, (1,), {}, count_msg("events_to_raster", "at least", 2, 1), None),
    # pixpack
    (unpack_frame, (b"",), {}, count_msg("unpack_frame", "exactly", 4, 1), None),
    (unpack_frame, (b"", 1, 1, 1, 1), {}, count_msg("unpack_frame", "exactly", 4, 5), None),
    (unpack_frames, (b"",), {}, count_msg("unpack_frames", "at least", 3, 1), None),
    (unpack_frames, (b"", 4, 1, 1, 0, 0), {}, count_msg("unpack_frames", "at most", 5, 6), None),
    (unpack_frames, (b"", 4, 1), {"start": 0}, "unpack_frames() got an unexpected keyword argument 'start'", None),
    (unpack_frame, (b"", "1280", 720, 0), {}, type_msg("width", "int", "str"), None),
    (unpack_frame, (bytearray(1), 4, 1, 0), {}, type_msg("data", "bytes", "bytearray"), None),
    (unpack_frames, (memoryview(b"a"), 4, 1), {}, type_msg("data", "bytes", "memoryview"), None),
    (unpack_frames, (None, 4, 1), {}, type_msg("data", "bytes", "NoneType"), None),
    # the integer conversions come first, then the exact type test of data
    (unpack_frame, (None, 4, 1, None), {}, type_msg("timestamp", "int", "NoneType"), None),
    (unpack_frames, (None, 4, 1, 1000, "0"), {}, type_msg("start_frame", "int", "str"), None),
    # vendorcam
    *[row for read in (read_prophesee, read_iniVation) for row in [
        (read, (), {}, count_msg(read.__name__, "at least", 1, 0), None),
        (read, ("r", 1, 2), {}, count_msg(read.__name__, "at most", 2, 3), None),
        (read, ("r",), {"size": 3}, f"{read.__name__}() got an unexpected keyword argument 'size'", None),
        (read, ("r", 3), {"chunk_size": 3}, f"{read.__name__}() got multiple values for keyword argument 'chunk_size'", None),
        (read, (None,), {}, type_msg("path", "str", "NoneType"), None),
        (read, (pathlib.PurePosixPath("r"),), {}, type_msg("path", "str", "PurePosixPath"), None),
        (read, (b"r",), {}, type_msg("path", "str", "bytes"), None),
        (read, (StrSub("r"),), {}, type_msg("path", "str", "StrSub"), note("str")),
        (read, ("r", "10"), {}, type_msg("chunk_size", "int", "str"), None),
        (read, ("r",), {"chunk_size": None}, type_msg("chunk_size", "int", "NoneType"), None),
        # chunk_size is converted before path is tested
        (read, (None, "10"), {}, type_msg("chunk_size", "int", "str"), None),
        (read, (None, 0), {}, type_msg("path", "str", "NoneType"), None),
    ]],
    # ethernet
    (pack_events_udp, (), {}, count_msg("pack_events_udp", "at least", 1, 0), None),
    (pack_events_udp, (1, 2, 3), {}, count_msg("pack_events_udp", "at most", 2, 3), None),
    (pack_events_udp, (1,), {"events": 1}, "pack_events_udp() got multiple values for keyword argument 'events'", None),
    (pack_events_udp, (1,), {"max_per_pkt": 1}, "pack_events_udp() got an unexpected keyword argument 'max_per_pkt'", None),
    *[(pack_events_udp, (np.zeros(3), m), {}, type_msg("max_per_packet", "int", type(m).__name__), None)
      for m in ["2", None, b"2", [2]]],
    (udp_event_receiver, ("h", 1, 2, 3.0, 4), {}, count_msg("udp_event_receiver", "at most", 4, 5), None),
    (udp_event_receiver, ("h",), {"host": "h"}, "udp_event_receiver() got multiple values for keyword argument 'host'", None),
    (udp_event_receiver, (), {"bufsize": 1}, "udp_event_receiver() got an unexpected keyword argument 'bufsize'", None),
    (udp_event_receiver, (), {"host": 5}, type_msg("host", "str", "int"), None),
    (udp_event_receiver, (), {"host": None}, type_msg("host", "str", "NoneType"), None),
    (udp_event_receiver, (), {"host": b"0.0.0.0"}, type_msg("host", "str", "bytes"), None),
    (udp_event_receiver, (), {"host": StrSub("x")}, type_msg("host", "str", "StrSub"), note("str")),
    (udp_event_receiver, (), {"port": None}, type_msg("port", "int", "NoneType"), None),
    (udp_event_receiver, (), {"port": "5000"}, type_msg("port", "int", "str"), None),
    (udp_event_receiver, (), {"buffer_size": "1"}, type_msg("buffer_size", "int", "str"), None),
    (udp_event_receiver, (), {"timeout": "1"}, type_msg("timeout", "float", "str"), None),
    # conversions come before the type checks
    (udp_event_receiver, (), {"host": 5, "timeout": "1"}, type_msg("timeout", "float", "str"), None),
    (udp_event_receiver, (), {"host": 5, "buffer_size": None}, type_msg("buffer_size", "int", "NoneType"), None),
    (udp_event_receiver, (), {"port": "x", "timeout": "1"}, type_msg("port", "int", "str"), None),
    # raw: the options after the path are keyword-only
    (read_raw, (), {}, count_msg("read_raw", "exactly", 1, 0), None),
    (read_raw, ("r", "evt3"), {}, count_msg("read_raw", "exactly", 1, 2), None),
    (read_raw, ("r",), {"fmt": "evt3"}, "read_raw() got an unexpected keyword argument 'fmt'", None),
    (read_raw, ("r",), {"path": "r"}, "read_raw() got multiple values for keyword argument 'path'", None),
    (RawReader, ("r", None), {}, count_msg("__init__", "exactly", 2, 3), None),
    (RawReader.chunks, (None, "5"), {}, type_msg("n_events", "int", "str"), None),
    (RawReader.windows, (None,), {}, count_msg("windows", "exactly", 2, 1), None),
    (EvtDecoder, (), {}, count_msg("__init__", "exactly", 2, 1), None),
    (EvtDecoder, ("evt3", True), {}, count_msg("__init__", "exactly", 2, 3), None),
    (EvtDecoder, (b"evt3",), {}, type_msg("format", "str", "bytes"), None),
    (EvtDecoder, (StrSub("evt3"),), {}, type_msg("format", "str", "StrSub"), note("str")),
    (EvtDecoder.decode, (None,), {}, count_msg("decode", "exactly", 2, 1), None),
    (write_raw, ("w",), {}, count_msg("write_raw", "at least", 2, 1), None),
    (write_raw, ("w", None, "evt3", (1, 1), None), {}, count_msg("write_raw", "at most", 4, 5), None),
    (write_raw, ("w", None), {"format": b"evt3"}, type_msg("format", "str", "bytes"), None),
    (write_raw, ("w", None), {"sensor_size": Point(1, 1)}, type_msg("sensor_size", "tuple", "Point"), note("tuple")),
    (RawWriter, ("w",), {"fmt": "evt3"}, "__init__() got an unexpected keyword argument 'fmt'", None),
    (RawWriter, ("w", "evt3", (1, 1), True), {}, count_msg("__init__", "at most", 4, 5), None),
    (RawWriter.write, (None,), {}, count_msg("write", "at least", 2, 1), None),
    (EvtEncoder, ("evt3", True), {}, count_msg("__init__", "exactly", 2, 3), None),
    (EvtEncoder, (None,), {}, type_msg("format", "str", "NoneType"), None),
    (EvtEncoder.finish, (), {}, count_msg("finish", "exactly", 1, 0), None),
]


@pytest.mark.parametrize("fn, args, kwargs, message, expected_note", BOUNDARY)
def test_argument_errors(fn, args, kwargs, message, expected_note):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", [None]) == [expected_note]


# The first line of every docstring, as the module's declarations must produce it.
SIGNATURES = {
    "streaming.generate_random_events":
        "generate_random_events(int n_events: int, tuple sensor_size: Tuple[int, int] = (640, 480), "
        "int duration_us: int = 1000000) -> np.ndarray",
    "streaming.EventBuffer.__init__": "EventBuffer.__init__(self, int capacity: int = 50000)",
    "streaming.EventBuffer.append": "EventBuffer.append(self, events: np.ndarray) -> None",
    "streaming.EventBuffer.flush": "EventBuffer.flush(self) -> np.ndarray",
    "streaming.EventBuffer.__len__": "EventBuffer.__len__(self) -> int",
    "streaming.EventBuffer.events": "EventBuffer.events(self) -> np.ndarray",
    "streaming.BufferedEventReader.__init__":
        "BufferedEventReader.__init__(self, str path: str, int chunk_size: int = 10000, dtype: np.dtype = EVENT_DTYPE)",
    "streaming.BufferedEventReader.__iter__":
        "BufferedEventReader.__iter__(self) -> Generator[np.ndarray, None, None]",
    "streaming.BufferedEventReader.read_all": "BufferedEventReader.read_all(self) -> np.ndarray",
    "formats.decode_evt2": "decode_evt2(bytes raw_data: bytes) -> np.ndarray",
    "formats.decode_evt3": "decode_evt3(bytes raw_data: bytes) -> np.ndarray",
    "formats.events_to_frames":
        "events_to_frames(events: np.ndarray, tuple sensor_size: Tuple[int, int], int n_frames: int = 1, "
        "bool accumulate: bool = True) -> np.ndarray",
    "formats.events_to_raster":
        "events_to_raster(events: np.ndarray, int n_neurons: int, int time_bins: int = 100) -> np.ndarray",
    "pixpack.FrameConfig.frame_size_bytes": "FrameConfig.frame_size_bytes(self) -> int",
    "pixpack.unpack_frame":
        "unpack_frame(bytes data: bytes, int width: int, int height: int, int timestamp: int) -> np.ndarray",
    "pixpack.unpack_frames":
        "unpack_frames(bytes data: bytes, int width: int, int height: int, int frame_interval_us: int = 1000, "
        "int start_frame: int = 0) -> np.ndarray",
    "vendorcam.read_prophesee":
        "read_prophesee(str path: str, int chunk_size: int = 10000) -> Generator[np.ndarray, None, None]",
    "vendorcam.read_iniVation":
        "read_iniVation(str path: str, int chunk_size: int = 10000) -> Generator[np.ndarray, None, None]",
    "ethernet.udp_event_receiver":
        "udp_event_receiver(str host: str = '0.0.0.0', int port: int = 5000, int buffer_size: int = 65536, "
        "float timeout: Optional[float] = None) -> Generator[np.ndarray, None, None]",
    "ethernet.pack_events_udp":
        "pack_events_udp(events: np.ndarray, int max_per_packet: int = 1000) -> List[bytes]",
    "raw.read_raw":
        "read_raw(path: str | os.PathLike[str], *, format: Optional[str] = None, "
        "sensor_size: Optional[Tuple[int, int]] = None, evt21_halves: Optional[bool] = None, "
        "start: Optional[int] = None, stop: Optional[int] = None, index: object = None, threads: int = 1) -> np.ndarray",
    "raw.RawReader.__init__":
        "RawReader.__init__(self, path: str | os.PathLike[str], *, format: Optional[str] = None, "
        "sensor_size: Optional[Tuple[int, int]] = None, evt21_halves: Optional[bool] = None, index: object = None)",
    "raw.RawReader.close": "RawReader.close(self) -> None",
    "raw.RawReader.__enter__": "RawReader.__enter__(self) -> RawReader",
    "raw.RawReader.__exit__": "RawReader.__exit__(self, exc_type, exc_value, traceback) -> None",
    "raw.RawReader.read_all":
        "RawReader.read_all(self, *, start: Optional[int] = None, stop: Optional[int] = None) -> np.ndarray",
    "raw.RawReader.chunks":
        "RawReader.chunks(self, int n_events: int = 1000000, *, start: Optional[int] = None, "
        "stop: Optional[int] = None) -> Generator[np.ndarray, None, None]",
    "raw.RawReader.__iter__": "RawReader.__iter__(self) -> Generator[np.ndarray, None, None]",
    "raw.RawReader.windows":
        "RawReader.windows(self, int delta_t: int, *, start: Optional[int] = None, "
        "stop: Optional[int] = None) -> Generator[np.ndarray, None, None]",
    "raw.RawReader.seek": "RawReader.seek(self, t: int) -> None",
    "raw.RawReader._jump":
        "RawReader._jump(self, offset: int, state: bytes, keep_from: int, keep_to: int, limit: int, "
        "counts: Optional[Tuple[int, ...]] = None, triggers: Optional[bytes] = None) -> None",
    "raw.RawReader._dup_fd": "RawReader._dup_fd(self) -> Optional[int]",
    "raw.RawReader._start_state": "RawReader._start_state(self) -> Tuple[str, int, bytes, int]",
    "raw.RawReader.readinto": "RawReader.readinto(self, array: np.ndarray) -> int",
    "raw.RawReader.tell": "RawReader.tell(self) -> int",
    "raw.RawReader.size": "RawReader.size(self) -> Optional[int]",
    "raw.RawReader.format": "RawReader.format(self) -> str",
    "raw.RawReader.sensor_size": "RawReader.sensor_size(self) -> Optional[Tuple[int, int]]",
    "raw.RawReader.header": "RawReader.header(self) -> Dict[str, str]",
    "raw.RawReader.closed": "RawReader.closed(self) -> bool",
    "raw.RawReader.triggers": "RawReader.triggers(self) -> np.ndarray",
    "raw.RawReader.counts": "RawReader.counts(self) -> Dict[str, int]",
    "raw.EvtDecoder.__init__": "EvtDecoder.__init__(self, str format: str, *, bool evt21_halves: bool = False)",
    "raw.EvtDecoder.decode":
        "EvtDecoder.decode(self, data: bytes | bytearray | memoryview | np.ndarray) -> np.ndarray",
    "raw.EvtDecoder.format": "EvtDecoder.format(self) -> str",
    "raw.EvtDecoder.triggers": "EvtDecoder.triggers(self) -> np.ndarray",
    "raw.EvtDecoder.counts": "EvtDecoder.counts(self) -> Dict[str, int]",
    "raw.EvtDecoder.pending": "EvtDecoder.pending(self) -> bytes",
    "raw.write_raw":
        "write_raw(path: str | os.PathLike[str], events: np.ndarray, str format: str = 'evt3', "
        "tuple sensor_size: Tuple[int, int] = (1280, 720), *, triggers: Optional[np.ndarray] = None, "
        "bool evt21_halves: bool = False, bool fsync: bool = True) -> None",
    "raw.RawWriter.__init__":
        "RawWriter.__init__(self, path: str | os.PathLike[str], str format: str = 'evt3', "
        "tuple sensor_size: Tuple[int, int] = (1280, 720), *, bool evt21_halves: bool = False, bool fsync: bool = True)",
    "raw.RawWriter.write": "RawWriter.write(self, events: np.ndarray, triggers: Optional[np.ndarray] = None) -> None",
    "raw.RawWriter.close": "RawWriter.close(self) -> None",
    "raw.RawWriter.__enter__": "RawWriter.__enter__(self) -> RawWriter",
    "raw.RawWriter.__exit__": "RawWriter.__exit__(self, exc_type, exc_value, traceback) -> bool",
    "raw.RawWriter.closed": "RawWriter.closed(self) -> bool",
    "raw.EvtEncoder.__init__": "EvtEncoder.__init__(self, str format: str, *, bool evt21_halves: bool = False)",
    "raw.EvtEncoder.encode": "EvtEncoder.encode(self, events: np.ndarray, triggers: Optional[np.ndarray] = None) -> bytes",
    "raw.EvtEncoder.finish": "EvtEncoder.finish(self) -> bytes",
    "raw.EvtEncoder.format": "EvtEncoder.format(self) -> str",
    "text.read_csv":
        "read_csv(path: str | os.PathLike[str], *, separator: Optional[str] = None, "
        "columns: Optional[Sequence[str]] = None, sensor_size: Optional[Tuple[int, int]] = None, "
        "time_unit: Optional[str] = None) -> np.ndarray",
    "text.write_csv":
        "write_csv(path: str | os.PathLike[str], events: np.ndarray, sensor_size: Optional[Tuple[int, int]] = None, "
        "*, triggers: Optional[np.ndarray] = None, bool fsync: bool = True, time_unit: Optional[str] = None) -> None",
    "text.CsvReader.__init__":
        "CsvReader.__init__(self, path: str | os.PathLike[str], *, separator: Optional[str] = None, "
        "columns: Optional[Sequence[str]] = None, sensor_size: Optional[Tuple[int, int]] = None, "
        "time_unit: Optional[str] = None)",
    "text.CsvReader.close": "CsvReader.close(self) -> None",
    "text.CsvReader.__enter__": "CsvReader.__enter__(self) -> CsvReader",
    "text.CsvReader.__exit__": "CsvReader.__exit__(self, exc_type, exc_value, traceback) -> None",
    "text.CsvReader.read_all":
        "CsvReader.read_all(self, *, start: Optional[int] = None, stop: Optional[int] = None) -> np.ndarray",
    "text.CsvReader.chunks":
        "CsvReader.chunks(self, int n_events: int = 1000000, *, start: Optional[int] = None, "
        "stop: Optional[int] = None) -> Generator[np.ndarray, None, None]",
    "text.CsvReader.__iter__": "CsvReader.__iter__(self) -> Generator[np.ndarray, None, None]",
    "text.CsvReader.windows":
        "CsvReader.windows(self, int delta_t: int, *, start: Optional[int] = None, "
        "stop: Optional[int] = None) -> Generator[np.ndarray, None, None]",
    "text.CsvReader.seek": "CsvReader.seek(self, t: int) -> None",
    "text.CsvReader.readinto": "CsvReader.readinto(self, array: np.ndarray) -> int",
    "text.CsvReader.tell": "CsvReader.tell(self) -> int",
    "text.CsvReader.size": "CsvReader.size(self) -> Optional[int]",
    "text.CsvReader.format": "CsvReader.format(self) -> str",
    "text.CsvReader.sensor_size": "CsvReader.sensor_size(self) -> Optional[Tuple[int, int]]",
    "text.CsvReader.header": "CsvReader.header(self) -> Dict[str, str]",
    "text.CsvReader.closed": "CsvReader.closed(self) -> bool",
    "text.CsvReader.triggers": "CsvReader.triggers(self) -> np.ndarray",
    "text.CsvReader.counts": "CsvReader.counts(self) -> Dict[str, int]",
    "text.CsvWriter.__init__":
        "CsvWriter.__init__(self, path: str | os.PathLike[str], sensor_size: Optional[Tuple[int, int]] = None, "
        "*, bool fsync: bool = True, time_unit: Optional[str] = None)",
    "text.CsvWriter.write": "CsvWriter.write(self, events: np.ndarray, triggers: Optional[np.ndarray] = None) -> None",
    "text.CsvWriter.close": "CsvWriter.close(self) -> None",
    "text.CsvWriter.__enter__": "CsvWriter.__enter__(self) -> CsvWriter",
    "text.CsvWriter.__exit__": "CsvWriter.__exit__(self, exc_type, exc_value, traceback) -> bool",
    "text.CsvWriter.closed": "CsvWriter.closed(self) -> bool",
}


def is_native(obj):
    # each module has its own function type, compiled into it
    return type(obj).__name__ == "native_function"


def native_functions():
    """Every native function of the five modules, found in the modules themselves: module
    functions, class methods and property getters."""
    for mod in MODULES:
        short = mod.__name__.rsplit(".", 1)[1]
        for name, value in vars(mod).items():
            if is_native(value) and value.__module__ == mod.__name__:
                yield f"{short}.{name}", value
            elif isinstance(value, type) and value.__module__ == mod.__name__:
                for member in vars(value).values():
                    member = member.fget if isinstance(member, property) else member
                    if is_native(member):
                        yield f"{short}.{member.__qualname__}", member


FUNCTIONS = dict(native_functions())
GETTERS = {"streaming.EventBuffer.events", "pixpack.FrameConfig.frame_size_bytes"} | {
    f"raw.{cls}.{name}"
    for cls, names in (("RawReader", "format sensor_size header closed triggers counts size _start_state"), ("EvtDecoder", "format triggers counts pending"),
                       ("RawWriter", "closed"), ("EvtEncoder", "format"))
    for name in names.split()
} | {
    f"text.{cls}.{name}"
    for cls, names in (("CsvReader", "format sensor_size header closed triggers counts size"), ("CsvWriter", "closed"))
    for name in names.split()
}


def test_every_function_has_its_signature_line():
    assert sorted(FUNCTIONS) == sorted(SIGNATURES)


@pytest.mark.parametrize("key", sorted(FUNCTIONS))
def test_function_conventions(key):
    fn = FUNCTIONS[key]
    short = key.split(".", 1)[0]
    lines = fn.__doc__.split("\n")
    assert lines[0] == SIGNATURES[key]
    assert len(lines) == 1 or lines[1] == ""
    assert fn.__module__ == f"ombrix.io.{short}"
    assert fn.__name__ == fn.__qualname__.rsplit(".", 1)[-1]
    if key not in GETTERS:  # a property's getter is not reachable by its qualified name
        assert pickle.loads(pickle.dumps(fn)) is fn
    # the signature inspect shows is the declaration's: names, defaults and annotations
    sig = inspect.signature(fn)
    positional = [p for p in sig.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
    keyword_only = [p for p in sig.parameters.values() if p.kind is p.KEYWORD_ONLY]
    assert positional + keyword_only == list(sig.parameters.values())
    defaults = tuple(p.default for p in positional if p.default is not p.empty)
    assert defaults == (fn.__defaults__ or ())
    assert {p.name: p.default for p in keyword_only} == (fn.__kwdefaults__ or {})
    assert (", *, " in lines[0] or "(*, " in lines[0]) == bool(keyword_only)
    annotations = {p.name: p.annotation for p in sig.parameters.values() if p.annotation is not inspect.Parameter.empty}
    if sig.return_annotation is not inspect.Signature.empty:
        annotations["return"] = sig.return_annotation
    assert annotations == fn.__annotations__
    # keyword-only parameters in the file modules only
    assert short in ("raw", "text") or not keyword_only


@pytest.mark.parametrize("mod", MODULES, ids=lambda m: m.__name__)
def test_every_module_binds_the_shared_globals(mod):
    assert mod.EVENT_DTYPE is streaming.EVENT_DTYPE
    assert mod.np is np and mod.__test__ == {}
