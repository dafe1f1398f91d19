"""The entrance: all triggers with `read(..., triggers=True)`, a forced format refused where the
content plainly shows another, and short binary files not taken for text."""

import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io._detect import _looks_like_text
from ombrix.io.streaming import EVENT_DTYPE

TRIGGER_DTYPE = np.dtype([("t", "<u8"), ("id", "u1"), ("p", "u1")])


def recording():
    rng = np.random.default_rng(3)
    ev = np.zeros(20_000, EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(0, 1_000_000, len(ev)))
    ev["x"], ev["y"], ev["p"] = rng.integers(0, 64, len(ev)), rng.integers(0, 48, len(ev)), 1
    trig = np.zeros(200, TRIGGER_DTYPE)
    trig["t"] = np.sort(rng.integers(0, 1_000_000, len(trig)))
    trig["p"] = np.arange(len(trig)) % 2
    return ev, trig


@pytest.mark.parametrize("name", ["a.raw", "a.aedat4", "a.h5"])
@pytest.mark.parametrize("start,stop", [(None, None), (250_000, 600_000)])
def test_read_gives_the_triggers_of_its_range(tmp_path, name, start, stop):
    if name.endswith(".h5"):
        pytest.importorskip("h5py")
    ev, trig = recording()
    path = tmp_path / name
    oio.write(path, ev, sensor_size=(64, 48), triggers=trig)
    with oio.open(path) as reader:
        reader.read_all()
        every = reader.triggers.copy()
    events, triggers = oio.read(path, start=start, stop=stop, triggers=True)
    keep = np.ones(len(every), bool)
    if start is not None:
        keep = (every["t"] >= start) & (every["t"] < stop)
    assert len(every) == 200 and np.array_equal(triggers, every[keep])
    assert np.array_equal(events, oio.read(path, start=start, stop=stop))


def test_triggers_docstring_says_they_fill_as_events_are_read():
    assert "read so far" in oio.EventReader.triggers.__doc__


@pytest.mark.parametrize("content,forced,what", [
    (b"#ROSBAG V2.0\n", "evt2", "a ROS bag file"),
    (b"\x89MCAP0\r\n", "records", "a ROS bag file"),
    (b"\x89HDF\r\n\x1a\n", "evt3", "an HDF5 file"),
    (b"\x93NUMPY\x01\x00", "records", "a NumPy .npy file"),
    (b"#!AER-DAT4.0\r\n", "evt2.1", "an AEDAT 4.0 file"),
    (b"% evt 3.0\n% end\n", "npy", "a RAW file"),
])
def test_a_forced_format_must_fit_the_content(tmp_path, content, forced, what):
    path = tmp_path / "f.bin"
    path.write_bytes(content + bytes(range(256)) * 200)
    with pytest.raises(oio._entrance.DetectionError, match=f"the file is {what}.*not "):
        oio.read(path, format=forced)
    with open(path, "rb") as f, pytest.raises(oio._entrance.DetectionError, match=what):
        oio.read(f"/dev/fd/{f.fileno()}", format=forced)  # a stream is checked the same way


def test_a_forced_format_within_the_header_family_is_taken(tmp_path):
    ev, _ = recording()
    oio.write(tmp_path / "a.raw", ev, format="evt2", sensor_size=(64, 48))
    # A header may name the wrong encoding: the one asked for is read, garbled or not.
    assert oio.open(tmp_path / "a.raw", format="evt3").format == "evt3"


@pytest.mark.parametrize("head,text", [
    (b"\xff", False), (b"\x80", False), (b"\xe2", False), (b"\x01", False),
    (b"a", True), (b"t,x,y,p\n1,2,3,\xe2\x82", True), (b"abc\xff", False),
])
def test_short_heads_and_cut_characters(head, text):
    assert _looks_like_text(head) is text
