"""Detection by content: one table of files (each format under its own and a wrong name, empty,
random bytes, text, a picture, Event Stream) against the format found or the exact message."""

import builtins
import importlib.util
import io as pyio
import zlib

import _jaer_files as jf
import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io import _entrance
from ombrix.io.streaming import EVENT_DTYPE

EVENTS = np.zeros(50, EVENT_DTYPE)
EVENTS["t"] = np.arange(50) * 1000 + 7
EVENTS["x"] = np.arange(50) % 64
EVENTS["y"] = np.arange(50) % 48
EVENTS["p"] = np.arange(50) % 2

SUPPORTED = ", ".join(oio.FILE_FORMATS)
HAS_RAW = importlib.util.find_spec("ombrix.io.raw") is not None


def png_bytes():
    def chunk(kind, data):
        return (len(data).to_bytes(4, "big") + kind + data +
                zlib.crc32(kind + data).to_bytes(4, "big"))
    ihdr = (1).to_bytes(4, "big") * 2 + bytes([8, 0, 0, 0, 0])
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(b"\x00\x00")) + chunk(b"IEND", b""))


def raw_bytes(tmp_path, fmt):
    oio.write(tmp_path / "tmp.raw", EVENTS, format=fmt, sensor_size=(64, 48))
    data = (tmp_path / "tmp.raw").read_bytes()
    (tmp_path / "tmp.raw").unlink()
    return data


def npy_bytes(arr=EVENTS):
    buf = pyio.BytesIO()
    np.save(buf, arr)
    return buf.getvalue()


def hdf5_bytes(tmp_path):
    pytest.importorskip("h5py")
    oio.write(tmp_path / "tmp.h5", EVENTS)
    data = (tmp_path / "tmp.h5").read_bytes()
    (tmp_path / "tmp.h5").unlink()
    return data


def h5_layout_bytes(tmp_path, layout):
    """An HDF5 file of a dataset's layout: DSEC's, or the vendor's /CD/events."""
    h5py = pytest.importorskip("h5py")
    with h5py.File(tmp_path / "tmp.h5", "w") as f:
        if layout == "dsec":
            for m in "ptxy":
                f["events/" + m] = EVENTS[m]
            f["t_offset"] = np.int64(10**15)
            f["ms_to_idx"] = np.searchsorted(EVENTS["t"], np.arange(50) * 1000).astype(np.uint64)
        else:
            cd = np.zeros(len(EVENTS), [("x", "<u2"), ("y", "<u2"), ("p", "<i2"), ("t", "<i8")])
            for m in "txyp":
                cd[m] = EVENTS[m]
            f["CD/events"] = cd
    data = (tmp_path / "tmp.h5").read_bytes()
    (tmp_path / "tmp.h5").unlink()
    return data


def faery_bytes(tmp_path, ext):
    faery = pytest.importorskip("faery")
    arr = np.zeros(len(EVENTS), faery.EVENTS_DTYPE)
    for m in ("t", "x", "y"):
        arr[m] = EVENTS[m]
    arr["on"] = EVENTS["p"].astype(bool)
    path = tmp_path / ("tmp" + ext)
    faery.events_stream_from_array(arr, dimensions=(64, 48)).to_file(str(path))
    data = path.read_bytes()
    path.unlink()
    return data


def bag_bytes(tmp_path, ext):
    if ext != ".bag":
        pytest.importorskip("rosbags")
    oio.write(tmp_path / ("tmp" + ext), EVENTS, format="rosbag", sensor_size=(64, 48))
    data = (tmp_path / ("tmp" + ext)).read_bytes()
    (tmp_path / ("tmp" + ext)).unlink()
    return data


def sqlite_bytes(tmp_path):
    import sqlite3

    with sqlite3.connect(tmp_path / "tmp.sqlite") as db:
        db.execute("CREATE TABLE points(x INTEGER, y INTEGER)")
    db.close()
    data = (tmp_path / "tmp.sqlite").read_bytes()
    (tmp_path / "tmp.sqlite").unlink()
    return data


def text_rows(header, sep):
    rows = "".join(sep.join(str(int(v)) for v in e) + "\n" for e in EVENTS.tolist())
    return (header + rows).encode()


def seconds_rows():
    """The events as events.txt rows: t in seconds with 9 decimals, spaces, no header."""
    return "".join(f"{t // 10**6}.{t % 10**6:06d}000 {x} {y} {p}\n" for t, x, y, p in EVENTS.tolist()).encode()


def module_format(name, title, module):
    """A format whose module may be missing from this build: its name, or the message."""
    if importlib.util.find_spec(module) is not None:
        return name
    return (f"{{path}}: {title} files are not supported by this build of ombrix.io (it has no "
            f"{module}); supported: {SUPPORTED}")


NOT_RECOGNISED = ("{path}: not an event file this package recognises (its first bytes match none "
                  f"of the formats); if it is one, name its format with format= (one of: {SUPPORTED})")
TEXT_NOT_CSV = ("{path}: not an event file this package recognises (it is text, but its first "
                "line names no t, x, y and p columns and holds no four numbers); if it is one, "
                f"name its format with format= (one of: {SUPPORTED})")
raw = pytest.mark.skipif(not HAS_RAW, reason="this build has no ombrix.io.raw")

CASES = [
    # (name, content maker, the format found or the message)
    pytest.param("a.raw", lambda p: raw_bytes(p, "evt3"), "evt3", marks=raw),
    pytest.param("a.raw", lambda p: raw_bytes(p, "evt2"), "evt2", marks=raw),
    pytest.param("a.raw", lambda p: raw_bytes(p, "evt2.1"), "evt2.1", marks=raw),
    pytest.param("x.bin", lambda p: raw_bytes(p, "evt2"), "evt2", marks=raw),  # the newcomer's
    pytest.param("a.npy", lambda p: raw_bytes(p, "evt3"), "evt3", marks=raw),
    pytest.param("a.h5", lambda p: raw_bytes(p, "evt3"), "evt3", marks=raw),
    ("a.npy", lambda p: npy_bytes(), "npy"),
    ("a.raw", lambda p: npy_bytes(), "npy"),
    ("a.bin", lambda p: npy_bytes(), "npy"),
    ("a.h5", hdf5_bytes, "hdf5"),
    ("a.dat", hdf5_bytes, "hdf5"),
    ("events.h5", lambda p: h5_layout_bytes(p, "dsec"), "hdf5"),
    ("events.bin", lambda p: h5_layout_bytes(p, "dsec"), "hdf5"),
    ("rec.raw", lambda p: h5_layout_bytes(p, "vendor"), "hdf5"),
    ("a.bin", lambda p: EVENTS.tobytes(), "records"),
    ("a.bin", lambda p: b"", "records"),
    ("a.records", lambda p: EVENTS.tobytes(), NOT_RECOGNISED),
    ("a.raw", lambda p: b"", "{path}: the file is empty"),
    ("a.npy", lambda p: b"", "{path}: the file is empty"),
    ("a.raw", lambda p: np.random.default_rng(0).bytes(5000), NOT_RECOGNISED),
    ("a.csv", lambda p: np.random.default_rng(1).bytes(100), NOT_RECOGNISED),
    ("a.png", lambda p: png_bytes(), NOT_RECOGNISED),
    ("README.txt", lambda p: b"# Events\n\nThese recordings were made in 2024.\n", TEXT_NOT_CSV),
    ("a.es", lambda p: faery_bytes(p, ".es"), "es"),
    ("a.raw", lambda p: faery_bytes(p, ".es"), "es"),
    ("a.dat", lambda p: faery_bytes(p, ".es"), "es"),
    ("a.es", lambda p: b"Event Strea", TEXT_NOT_CSV),  # a cut signature is no signature
    ("a.aedat", lambda p: jf.aedat3(EVENTS, per=16), "aedat3"),
    ("a.aedat", lambda p: jf.aedat3(EVENTS, version="3.0"), "aedat3"),
    ("a.bin", lambda p: jf.aedat3(EVENTS), "aedat3"),
    ("a.aedat", lambda p: jf.aedat2(EVENTS), "aedat2"),
    ("a.aedat4", lambda p: jf.aedat2(EVENTS, "dvs128"), "aedat2"),
    ("a.aedat", lambda p: b"#!AER-DAT1.0\r\n" + bytes(40),
     f"{{path}}: AEDAT 1.0 files are not read; supported: {SUPPORTED}"),
    # Headerless 5-byte events: taken under a .bin name only, never over 13-byte records.
    ("a.bin", lambda p: jf.nmnist(EVENTS), "nmnist"),
    ("a.BIN", lambda p: jf.nmnist(EVENTS), "nmnist"),
    ("a.dat", lambda p: jf.nmnist(EVENTS), NOT_RECOGNISED),
    ("a.bin", lambda p: jf.nmnist(EVENTS[::-1].copy()), "records"),  # times go back
    ("a.bin", lambda p: jf.nmnist(EVENTS)[:-1], "records"),  # not whole events
    ("a.bin", lambda p: bytes(13 * 50), "records"),  # both fit: the records row keeps it
    ("a.dat", lambda p: faery_bytes(p, ".dat"), module_format("dat", "DAT", "ombrix.io.dat")),
    ("a.raw", lambda p: faery_bytes(p, ".dat"), module_format("dat", "DAT", "ombrix.io.dat")),
    ("a.csv", lambda p: faery_bytes(p, ".csv"), module_format("csv", "CSV", "ombrix.io.text")),
    ("a.txt", lambda p: text_rows("t x y p\n", " "), module_format("csv", "CSV", "ombrix.io.text")),
    ("a.bin", lambda p: text_rows("", ","), module_format("csv", "CSV", "ombrix.io.text")),
    # Times in seconds, headerless (events.txt), under its own name and a wrong one.
    ("events.txt", lambda p: seconds_rows(), module_format("csv", "CSV", "ombrix.io.text")),
    ("events.dat", lambda p: seconds_rows(), module_format("csv", "CSV", "ombrix.io.text")),
    ("a.aedat4", lambda p: faery_bytes(p, ".aedat4"),
     module_format("aedat4", "AEDAT 4.0", "ombrix.io.aedat")),
    ("a.npy", lambda p: faery_bytes(p, ".aedat4"), module_format("aedat4", "AEDAT 4.0", "ombrix.io.aedat")),
    # ROS 1 bags, MCAP files and rosbag2's SQLite files, under their own names and others
    ("a.bag", lambda p: bag_bytes(p, ".bag"), "rosbag"),
    ("a.raw", lambda p: bag_bytes(p, ".bag"), "rosbag"),
    ("a.mcap", lambda p: bag_bytes(p, ".mcap"), "rosbag"),
    ("a.bin", lambda p: bag_bytes(p, ".mcap"), "rosbag"),
    ("a.db3", lambda p: bag_bytes(p, ".db3"), "rosbag"),
    ("a.h5", lambda p: bag_bytes(p, ".db3"), "rosbag"),
    ("a.db3", sqlite_bytes, NOT_RECOGNISED),  # an SQLite file without rosbag2's tables
]


@pytest.mark.parametrize("name,make,expected", CASES)
def test_detection_table(tmp_path, name, make, expected):
    path = tmp_path / name
    path.write_bytes(make(tmp_path))
    if "{path}" in expected:
        with pytest.raises(ValueError) as info:
            oio.detect(path)
        assert str(info.value) == expected.format(path=path)
        with pytest.raises(ValueError) as info:  # open says the same
            oio.open(path)
        assert str(info.value) == expected.format(path=path)
    else:
        assert oio.detect(path) == expected
        whole = expected != "records" or path.stat().st_size % 13 == 0  # (else refused at open)
        if whole and importlib.util.find_spec(_entrance._BY_NAME[expected].module) is not None:
            with oio.open(path) as r:
                assert r.format == expected
                assert len(r.read_all()) == (len(EVENTS) if path.stat().st_size else 0)


@pytest.mark.parametrize("head,expected", [
    (b"% format EVT21;width=4;height=4\n% end\n", "evt2.1"),
    (b"% evt 2.0\n% end\n", "evt2"),
    (b"% format EVT9;width=4\n% end\n", "raw"),  # the RAW reader names the unknown format
    (b"% camera_integrator_name x\n% end\n\x00\x01", "raw"),  # no format: the RAW reader says so
    (b"% Data file containing CD events\n% Version 2\n% Height 4\n\x00\x08", "dat"),
    (b"% Version 2\n% Width 64\n% Height 48\n% T0 0\n\x0c\x08", "dat"),
    (b"% Version 2\n% Width 64\n\x0c\x10", "raw"),  # no 8-byte events: not a DAT file
    (b"t,x@64,y@48,on\r\n10,1,5,1\r\n", "csv"),
    (b"timestamp\tx\ty\tpolarity\n", "csv"),
    (b"\xef\xbb\xbft,x,y,p\n1,2,3,1\n", "csv"),  # after a byte order mark
    (b"0.5 1 2 -1\n", "csv"),
    (b"0.003811000 96 133 0\n0.003820000 97 133 1\n", "csv"),
    (b"1,2,3\n", None),
    (bytes(512) + b"\x89HDF\r\n\x1a\n" + bytes(8), "hdf5"),  # after a user block
    (b"#!AER-DAT2.0\r\n", "aedat2"),
    (b"#ROSBAG V2.0\n", "rosbag"),
    (b"#ROSBAG V1.2\n", "rosbag"),  # the reader names the version it cannot read
    (b"\x89MCAP0\r\n", "rosbag"),
    (b"SQLite format 3\x00" + bytes(84) + b"CREATE TABLE points(x)", None),
])
def test_signatures(head, expected):
    assert _entrance.sniff(head) == expected


@pytest.mark.skipif(not HAS_RAW, reason="this build has no ombrix.io.raw")
def test_an_unknown_raw_format_gets_the_raw_readers_message(tmp_path):
    path = tmp_path / "x.raw"
    path.write_bytes(b"% format EVT9;width=4;height=4\n% end\n" + bytes(64))
    with pytest.raises(ValueError, match="EVT9"):
        oio.open(path)


def test_detection_reads_at_most_64_kib(tmp_path, monkeypatch):
    path = tmp_path / "big.bin"
    path.write_bytes(EVENTS.tobytes() * 2000)  # 1.3 MB of records
    asked = []
    real_open = builtins.open

    class Counting:
        def __init__(self, f):
            self.f = f

        def read(self, n=-1):
            data = self.f.read(n)
            asked.append(len(data))
            return data

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.f.close()

    monkeypatch.setattr(_entrance.builtins, "open", lambda *a, **k: Counting(real_open(*a, **k)))
    assert oio.detect(path) == "records"
    assert sum(asked) == 64 * 1024


def test_a_format_whose_module_this_build_lacks(tmp_path, monkeypatch):
    import sys

    real = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec",
                        lambda name, *a: None if name == "ombrix.io.text" else real(name, *a))
    monkeypatch.setitem(sys.modules, "ombrix.io.text", None)  # its import fails
    monkeypatch.setattr(_entrance, "_available", None)
    assert "csv" not in oio.FILE_FORMATS and "npy" in oio.FILE_FORMATS
    path = tmp_path / "e.csv"
    path.write_bytes(text_rows("t,x,y,p\n", ","))
    supported = ", ".join(oio.FILE_FORMATS)
    message = (f"{path}: CSV files are not supported by this build of ombrix.io (it has no "
               f"ombrix.io.text); supported: {supported}")
    for call in (lambda: oio.detect(path), lambda: oio.open(path),
                 lambda: oio.read(path, format="csv"), lambda: oio.write(path, EVENTS)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message


def test_hdf5_without_h5py_names_the_extra(tmp_path, monkeypatch):
    import sys

    pytest.importorskip("h5py")
    data = hdf5_bytes(tmp_path)
    (tmp_path / "e.h5").write_bytes(data)
    real = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec",
                        lambda name, *a: None if name == "h5py" else real(name, *a))
    monkeypatch.setitem(sys.modules, "h5py", None)
    monkeypatch.setattr(_entrance, "_available", None)
    assert "hdf5" not in oio.FILE_FORMATS and oio.detect(tmp_path / "e.h5") == "hdf5"
    with pytest.raises(ImportError, match=r"pip install 'ombrix-io\[hdf5\]'"):
        oio.open(tmp_path / "e.h5")


@pytest.mark.skipif(not HAS_RAW, reason="this build has no ombrix.io.raw")
@pytest.mark.parametrize("lines", [
    b"% format 3.0;height=480;width=640\n",
    b"% format EVT 3.0\n",
    b"% format\tevt2 \n",
    b"% format evt21;width=64;height=48\n% evt21_halves 0\n",
    b"% format ;width=640;height=480\n% evt 3.0\n",  # a blank format field: the evt key
    b"% format EVT2\r\n% format EVT3\r\n",  # a key given twice: its last value
    b"% evt 2\n% evt 3.0\n",
    b"% format EVT9\n% evt 3\n",  # an unknown format field is not passed over for evt
    b"% format ;width=4\n",
    b"% format 3.5\n",
])
def test_detection_and_the_raw_reader_read_the_header_alike(tmp_path, lines):
    from ombrix.io import raw

    head = lines + b"% end\n" + bytes(64)
    path = tmp_path / "x.raw"
    path.write_bytes(head)
    try:
        with raw.RawReader(path) as r:
            read_as = r.format
    except ValueError:
        read_as = "raw"  # refused: detection names no encoding, the reader gives its message
    assert _entrance.sniff(head) == read_as
