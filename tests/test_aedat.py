"""AEDAT 4.0: files iniVation's dv-processing writes read back exactly (every compression,
triggers, a second event stream, frames and IMU skipped); files we write read back through
dv-processing, aedat and faery; time ranges equal the mask of a full read, with and without the
data table; hostile files give a clear error or the events of their whole packets."""

import os
import re
import struct

import numpy as np
import pytest

from ombrix.io import aedat as A

T0 = 1_700_000_000_000_000
DV_COMPRESSIONS = ["NONE", "LZ4", "LZ4_HIGH", "ZSTD", "ZSTD_HIGH"]
OUR_COMPRESSIONS = ["none", "lz4", "zstd"]


def make_events(n, seed, size=(640, 480), span=2_000_000):
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, A.EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(T0, T0 + span, n))
    ev["x"] = rng.integers(0, size[0], n)
    ev["y"] = rng.integers(0, size[1], n)
    ev["p"] = rng.integers(0, 2, n)
    return ev


def make_triggers(times, ids):
    tr = np.zeros(len(times), A.TRIGGER_DTYPE)
    tr["t"] = times
    tr["id"] = ids
    return tr


def concat(arrays):
    arrays = list(arrays)
    return np.concatenate(arrays) if arrays else np.zeros(0, A.EVENT_DTYPE)


@pytest.fixture(params=["system", "packages"])
def road(request, monkeypatch):
    """Compression through the system's liblz4/libzstd where present, or through the lz4 and
    zstandard packages."""
    if request.param == "packages":
        monkeypatch.setenv("OMBRIX_SYSTEM_CODECS", "0")
    return request.param


def store_of(dv, ev):
    s = dv.EventStore()
    for t, x, y, p in ev.tolist():
        s.push_back(int(t), int(x), int(y), bool(p))
    return s


@pytest.fixture(scope="module")
def dv_files(tmp_path_factory):
    """Files dv-processing writes: events in three batches, triggers of every type, frames, IMU
    samples and a second event stream, with every compression."""
    dv = pytest.importorskip("dv_processing")
    folder = tmp_path_factory.mktemp("dv")
    ev = make_events(6000, 1)
    second = make_events(60, 2, size=(100, 50))
    batches = [store_of(dv, ev[k * 2000:(k + 1) * 2000]) for k in range(3)]
    second_batches = [store_of(dv, second[k * 20:(k + 1) * 20]) for k in range(3)]
    trig_t = ev["t"][::250][:21]
    trig_type = np.arange(21) % 10
    files = {}
    for comp in DV_COMPRESSIONS:
        cfg = dv.io.MonoCameraWriter.Config("TestCam", getattr(dv.CompressionType, comp))
        cfg.addEventStream((640, 480))
        cfg.addTriggerStream()
        cfg.addFrameStream((32, 24))
        cfg.addImuStream()
        cfg.addEventStream((100, 50), "second")
        path = str(folder / f"{comp}.aedat4")
        w = dv.io.MonoCameraWriter(path, cfg)
        w.setPackagingCount(5)
        for k in range(3):
            w.writeEvents(batches[k])
            for t, ty in zip(trig_t[k * 7:(k + 1) * 7], trig_type[k * 7:(k + 1) * 7]):
                w.writeTrigger(dv.Trigger(int(t), dv.TriggerType(int(ty))))
            w.writeFrame(dv.Frame(int(ev["t"][k * 2000]), np.full((24, 32), k, np.uint8)))
            w.writeImu(dv.IMU(int(ev["t"][k * 2000 + 1]), 25.0, 1, 2, 3, 4, 5, 6, 7, 8, 9))
            w.writeEvents(second_batches[k], "second")
        del w
        files[comp] = path
    return files, ev, second, make_triggers(trig_t, trig_type)


@pytest.fixture(scope="module")
def our_files(tmp_path_factory):
    pytest.importorskip("lz4")
    pytest.importorskip("zstandard")
    folder = tmp_path_factory.mktemp("ours")
    ev = make_events(30000, 3, size=(1280, 720), span=3_000_000)
    tr = make_triggers(ev["t"][[0, 7000, 7000, 29999]], [1, 2, 0, 9])
    files = {}
    for comp in OUR_COMPRESSIONS:
        path = str(folder / f"{comp}.aedat4")
        A.write_aedat(path, ev, (1280, 720), triggers=tr, compression=comp, packet_events=1000)
        files[comp] = path
    return files, ev, tr


@pytest.mark.parametrize("comp", DV_COMPRESSIONS)
def test_dv_files_read_exactly(dv_files, comp, road):
    files, ev, second, tr = dv_files
    path = files[comp]
    with A.AedatReader(path) as r:
        got = r.read_all()
        assert r.format == "aedat4" and r.sensor_size == (640, 480)
        np.testing.assert_array_equal(got, ev)
        np.testing.assert_array_equal(r.triggers["t"], tr["t"])
        np.testing.assert_array_equal(r.triggers["id"], tr["id"])
        # p: 1 after a rising edge (external signal, generator)
        np.testing.assert_array_equal(r.triggers["p"], np.isin(tr["id"], [1, 4]).astype(np.uint8))
        c = r.counts
        assert (c["frame_packets"], c["imu_packets"], c["other_packets"]) == (3, 1, 3)
        assert c["negative_time"] == c["out_of_bounds"] == c["truncated_bytes"] == 0
        h = r.header
        assert h["compression"] == comp and h["data_table"] is True
        streams = {s["name"]: s for s in h["streams"]}
        assert streams["events"]["type"] == "EVTS" and streams["events"]["sensor_size"] == (640, 480)
        assert streams["second"]["sensor_size"] == (100, 50)
        assert {streams[n]["type"] for n in ("frames", "imu", "triggers")} == {"FRME", "IMUS", "TRIG"}
    by_id = streams["second"]["id"]
    np.testing.assert_array_equal(A.read_aedat(path, stream="second"), second)
    np.testing.assert_array_equal(A.read_aedat(path, stream=by_id), second)
    with pytest.raises(ValueError, match="not an event stream"):
        A.read_aedat(path, stream="frames")
    with pytest.raises(ValueError, match="has no stream 'nope'"):
        A.read_aedat(path, stream="nope")


def test_chunks_and_windows(dv_files):
    files, ev, _, _ = dv_files
    with A.AedatReader(files["LZ4"]) as r:
        chunks = list(r.chunks(777))
    assert all(len(c) == 777 for c in chunks[:-1]) and 0 < len(chunks[-1]) <= 777
    np.testing.assert_array_equal(concat(chunks), ev)
    dt = 50_000
    with A.AedatReader(files["ZSTD"]) as r:
        windows = list(r.windows(dt))
    first = int(ev["t"][0]) // dt
    assert len(windows) == int(ev["t"][-1]) // dt - first + 1
    for k, w in enumerate(windows):
        assert ((w["t"] >= (first + k) * dt) & (w["t"] < (first + k + 1) * dt)).all()
    np.testing.assert_array_equal(concat(windows), ev)


@pytest.mark.parametrize("comp", OUR_COMPRESSIONS)
def test_our_files_read_by_the_oracles(our_files, comp, road, tmp_path):
    _, ev, tr = our_files
    path = str(tmp_path / "w.aedat4")
    A.write_aedat(path, ev, (1280, 720), triggers=tr, compression=comp, packet_events=1000, fsync=False)
    with A.AedatReader(path) as r:
        np.testing.assert_array_equal(r.read_all(), ev)
        np.testing.assert_array_equal(r.triggers[["t", "id"]], tr[["t", "id"]])
        assert r.sensor_size == (1280, 720)

    dv = pytest.importorskip("dv_processing")
    rec = dv.io.MonoCameraRecording(path)
    assert tuple(rec.getEventResolution()) == (1280, 720)
    parts = []
    while (b := rec.getNextEventBatch()) is not None:
        parts.append(b.numpy())
    d = np.concatenate(parts)
    for ours, theirs in (("t", "timestamp"), ("x", "x"), ("y", "y"), ("p", "polarity")):
        np.testing.assert_array_equal(d[theirs].astype(np.int64), ev[ours].astype(np.int64))
    trig = []
    while (b := rec.getNextTriggerBatch()) is not None:
        trig += [(x.timestamp, x.type.value) for x in b]
    assert trig == list(zip(tr["t"].tolist(), tr["id"].tolist()))

    aedat = pytest.importorskip("aedat")
    packets = [p for p in aedat.Decoder(path) if "events" in p]
    assert [len(p["events"]) for p in packets] == [1000] * 30  # cut by a number of events
    e = np.concatenate([p["events"] for p in packets])
    for f in "txy":
        np.testing.assert_array_equal(e[f], ev[f])
    np.testing.assert_array_equal(e["on"], ev["p"].astype(bool))

    faery = pytest.importorskip("faery")
    stream = faery.events_stream_from_file(path)
    assert tuple(stream.dimensions()) == (1280, 720)
    f = np.concatenate(list(stream))
    for k in "txy":
        np.testing.assert_array_equal(f[k], ev[k])
    np.testing.assert_array_equal(f["on"], ev["p"].astype(bool))


def test_faery_files(tmp_path):
    """faery writes the info node with DV's recorder paths ("/mainloop/Recorder/outInfo/0/")."""
    faery = pytest.importorskip("faery")
    ev = make_events(3000, 11, size=(64, 48))
    arr = np.zeros(len(ev), faery.EVENTS_DTYPE)
    for f in "txy":
        arr[f] = ev[f]
    arr["on"] = ev["p"].astype(bool)
    path = str(tmp_path / "f.aedat4")
    faery.events_stream_from_array(arr, dimensions=(64, 48)).to_file(path)
    with A.AedatReader(path) as r:
        np.testing.assert_array_equal(r.read_all(), ev)
        assert r.sensor_size == (64, 48) and r.header["streams"][0]["name"] == "events"


def test_packets_by_time_and_size_from_the_events(tmp_path):
    aedat = pytest.importorskip("aedat")
    ev = make_events(5000, 4, size=(300, 200))
    path = str(tmp_path / "t.aedat4")
    with A.AedatWriter(path, compression="none", packet_duration=100_000) as w:
        w.write(ev[:1234])
        w.write(ev[1234:])
    packets = [p["events"] for p in aedat.Decoder(path) if "events" in p]
    starts = [int(p["t"][0]) for p in packets]
    assert all(int(p["t"][-1]) - s < 100_000 for p, s in zip(packets, starts))
    assert all(int(p["t"][0]) - int(q["t"][0]) >= 100_000 for q, p in zip(packets, packets[1:]))
    np.testing.assert_array_equal(A.read_aedat(path), ev)
    with A.AedatReader(path) as r:  # the sensor size from the events' extent
        assert r.sensor_size == (int(ev["x"].max()) + 1, int(ev["y"].max()) + 1)


def without_table(src, dst):
    """The file as an interrupted recording leaves it: no data table, the header's position -1."""
    with open(src, "rb") as f:
        data = bytearray(f.read())
    (pos,) = struct.unpack_from("<q", data, 54)  # dataTablePosition, where both writers put it
    assert 0 < pos < len(data)
    struct.pack_into("<q", data, 54, -1)
    with open(dst, "wb") as f:
        f.write(data[:pos])


@pytest.mark.parametrize("table", [True, False])
@pytest.mark.parametrize("which", ["dv", "ours"])
def test_time_ranges_equal_the_mask(dv_files, our_files, tmp_path, table, which):
    if which == "dv":
        files, ev, _, tr = dv_files
        path = files["LZ4"]
    else:
        files, ev, tr = our_files
        path = files["zstd"]
    if not table:
        without_table(path, tmp_path / "cut.aedat4")
        path = str(tmp_path / "cut.aedat4")
    with A.AedatReader(path) as r:
        assert r.header["data_table"] is table
    t = ev["t"].astype(np.int64)
    rng = np.random.default_rng(5)
    picks = [(None, None), (0, T0), (int(t[-1]) + 1, None), (int(t[0]), int(t[-1]) + 1)]
    picks += [tuple(sorted(rng.integers(int(t[0]) - 1000, int(t[-1]) + 1000, 2).tolist())) for _ in range(6)]
    for start, stop in picks:
        lo = -(2**63) if start is None else start
        hi = 2**63 - 1 if stop is None else stop
        want = ev[(t >= lo) & (t < hi)]
        np.testing.assert_array_equal(A.read_aedat(path, start=start, stop=stop), want)
        with A.AedatReader(path) as r:
            np.testing.assert_array_equal(concat(r.chunks(333, start=start, stop=stop)), want)
            tt = r.triggers["t"].astype(np.int64)
            assert ((tt >= lo) & (tt < hi)).all()
        with A.AedatReader(path) as r:
            np.testing.assert_array_equal(concat(r.windows(10_000, start=start, stop=stop)), want)
    with A.AedatReader(path) as r:
        mid = int(t[len(t) // 2])
        r.seek(mid)
        np.testing.assert_array_equal(r.read_all(), ev[t >= mid])
        r.seek(int(t[0]))
        np.testing.assert_array_equal(r.read_all(), ev)


# ---------------------------------------------------------------------------------------------
# Hostile files

def have_codec(comp):
    import importlib.util

    name = {"none": None, "lz4": "lz4", "zstd": "zstandard"}[comp]
    return name is None or importlib.util.find_spec(name) is not None


def small_file(small_files, comp):
    files, ev = small_files
    if comp not in files:
        pytest.skip(f"no codec for {comp}")
    return files[comp], ev


@pytest.fixture(scope="module")
def small_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("small")
    ev = make_events(4000, 6)
    tr = make_triggers(ev["t"][::500], np.arange(8) % 3)
    out = {}
    for comp in OUR_COMPRESSIONS:
        if not have_codec(comp):
            continue
        path = str(folder / f"{comp}.aedat4")
        A.write_aedat(path, ev, (640, 480), triggers=tr, compression=comp, packet_events=500, fsync=False)
        out[comp] = path
    return out, ev


PACKET_MESSAGE = re.compile(r": (packet \d+ at byte \d+: |the file header|not an AEDAT 4.0 file)")


def read_or_error(path):
    """The events read, or None after a ValueError that names the file and what is wrong."""
    try:
        return A.read_aedat(path)
    except ValueError as e:
        assert str(e).startswith(str(path) + ": ") and PACKET_MESSAGE.search(str(e)), str(e)
        return None


@pytest.mark.parametrize("comp", OUR_COMPRESSIONS)
def test_truncated_files_give_whole_packets(small_files, tmp_path, comp):
    path, ev = small_file(small_files, comp)
    data = open(path, "rb").read()
    rng = np.random.default_rng(7)
    for cut in sorted(rng.integers(0, len(data), 12).tolist()) + [len(data) - 1]:
        path = tmp_path / "cut.aedat4"
        path.write_bytes(data[:cut])
        got = read_or_error(path)
        if got is not None:
            assert len(got) % 500 == 0  # whole packets only
            np.testing.assert_array_equal(got, ev[: len(got)])
            with A.AedatReader(path) as r:
                r.read_all()
                assert r.counts["truncated_bytes"] > 0 or len(got) == len(ev)


@pytest.mark.parametrize("comp", OUR_COMPRESSIONS)
def test_flipped_bytes_never_crash(small_files, tmp_path, comp, road):
    path, ev = small_file(small_files, comp)
    data = open(path, "rb").read()
    (hsize,) = struct.unpack_from("<I", data, 14)
    first = 18 + hsize  # the first packet's header
    rng = np.random.default_rng(8)
    regions = [(14, 70), (first, first + 8), (first + 8, first + 60), (first, len(data))]
    for lo, hi in regions:
        for _ in range(8):
            bad = bytearray(data)
            for at in rng.integers(lo, hi, 1 + int(rng.integers(0, 3))):
                bad[at] ^= 1 << int(rng.integers(0, 8))
            path = tmp_path / "bad.aedat4"
            path.write_bytes(bytes(bad))
            got = read_or_error(path)
            if got is not None:
                assert got.dtype == A.EVENT_DTYPE and len(got) <= len(ev) + 500


def test_damage_is_named(small_files, tmp_path, road):
    lz4_path, _ = small_file(small_files, "lz4")
    files, ev = small_files
    data = bytearray(open(lz4_path, "rb").read())
    (hsize,) = struct.unpack_from("<I", data, 14)
    first = 18 + hsize
    (size,) = struct.unpack_from("<I", data, first + 4)
    second = first + 8 + size
    cases = {}
    # a compressed frame garbled past its header
    bad = bytearray(data)
    bad[second + 20:second + 60] = bytes(40)
    cases["frame"] = (bad, f"packet 1 at byte {second}: the compressed frame is damaged")
    # a packet size far beyond the file, with the table saying otherwise
    bad = bytearray(data)
    struct.pack_into("<I", bad, first + 4, 0x7FFFFFF0)
    cases["size"] = (bad, f"packet 0 at byte {first}: the packet header does not match")
    # the header's own size absurd
    bad = bytearray(data)
    struct.pack_into("<I", bad, 14, 0xFFFFFFF0)
    cases["header"] = (bad, "the file header is cut short or its size is absurd")
    for name, (content, message) in cases.items():
        path = tmp_path / f"{name}.aedat4"
        path.write_bytes(bytes(content))
        with pytest.raises(ValueError) as info:
            A.read_aedat(path)
        assert str(info.value) == f"{path}: {message}" or str(info.value).startswith(f"{path}: {message}")
    # A Zstandard frame that claims more content than it holds.
    if "zstd" in files:
        z = bytearray(open(files["zstd"], "rb").read())
        first = 18 + struct.unpack_from("<I", z, 14)[0]
        fhd = z[first + 8 + 4]
        at = first + 8 + 5 + (0 if fhd & 0x20 else 1)
        width = {0: 1 if fhd & 0x20 else 0, 1: 2, 2: 4, 3: 8}[fhd >> 6]
        assert width, "the writer declares the content size"
        z[at:at + width] = b"\xff" * width
        path = tmp_path / "zstd.aedat4"
        path.write_bytes(bytes(z))
        with pytest.raises(ValueError, match=rf"packet 0 at byte {first}: the compressed frame is damaged"):
            A.read_aedat(path)
    # A vector length far beyond its packet, in an uncompressed file.
    plain = bytearray(open(files["none"], "rb").read())
    struct.pack_into("<I", plain, first + 8 + 28, 0x7FFFFFFF)
    path = tmp_path / "vector.aedat4"
    path.write_bytes(bytes(plain))
    with pytest.raises(ValueError, match=r"packet 0 at byte \d+: the events FlatBuffer is damaged"):
        A.read_aedat(path)


def test_dropped_events_are_counted(small_files, tmp_path):
    files, ev = small_files
    data = bytearray(open(files["none"], "rb").read())
    (hsize,) = struct.unpack_from("<I", data, 14)
    elements = 18 + hsize + 8 + 32  # the first packet's first event struct
    struct.pack_into("<q", data, elements + 16 * 3, -5)           # a negative timestamp
    struct.pack_into("<h", data, elements + 16 * 4 + 8, 640)      # x at the width
    struct.pack_into("<h", data, elements + 16 * 5 + 10, -1)      # a negative y
    path = tmp_path / "drops.aedat4"
    path.write_bytes(bytes(data))
    for table in (True, False):
        if not table:
            without_table(path, tmp_path / "drops2.aedat4")
            path = tmp_path / "drops2.aedat4"
        with A.AedatReader(path) as r:
            got = r.read_all()
            assert r.counts["negative_time"] == 1 and r.counts["out_of_bounds"] == 2
        np.testing.assert_array_equal(got, np.delete(ev, [3, 4, 5]))


# ---------------------------------------------------------------------------------------------
# The writer's refusals, and the entrance


def test_writer_refuses_and_leaves_nothing(tmp_path):
    ev = make_events(100, 9)
    path = tmp_path / "w.aedat4"
    back = ev[::-1].copy()
    with pytest.raises(ValueError, match="timestamps decrease"):
        A.write_aedat(path, back, (640, 480), compression="none")
    with pytest.raises(ValueError, match="outside the sensor size"):
        A.write_aedat(path, ev, (10, 10), compression="none")
    bad = ev.copy()
    bad["p"][7] = 2
    with pytest.raises(ValueError, match=r"neither 0 nor 1 \(at index 7\)"):
        A.write_aedat(path, bad, compression="none")
    with pytest.raises(ValueError, match="unknown compression 'lz5'"):
        A.write_aedat(path, ev, compression="lz5")
    with pytest.raises(RuntimeError):
        with A.AedatWriter(path, compression="none") as w:
            w.write(ev)
            raise RuntimeError("stop")
    w = A.AedatWriter(path, (640, 480), compression="none")
    w.write(ev[:50])
    with pytest.raises(ValueError, match="timestamps decrease"):
        w.write(ev[:10])  # refused whole: the writer goes on
    w.write(ev[50:])
    del w  # dropped without close: nothing
    assert os.listdir(tmp_path) == []
    with A.AedatWriter(path, (640, 480), compression="none") as w:
        w.write(ev[:50])
        w.write(ev[50:])
    assert w.closed
    with pytest.raises(ValueError, match="closed"):
        w.write(ev)
    np.testing.assert_array_equal(A.read_aedat(path), ev)
    assert os.listdir(tmp_path) == ["w.aedat4"]


def test_not_aedat_and_no_descriptor_left(small_files, tmp_path):
    fds = len(os.listdir("/proc/self/fd")) if os.path.isdir("/proc/self/fd") else None
    path = tmp_path / "x.aedat4"
    path.write_bytes(b"#!AER-DAT3.1\r\n" + bytes(100))
    with pytest.raises(ValueError, match=r"x.aedat4: not an AEDAT 4.0 file"):
        A.AedatReader(path)
    with pytest.raises(FileNotFoundError):
        A.read_aedat(tmp_path / "missing.aedat4")
    files, _ = small_files
    data = open(files["none"], "rb").read()
    path.write_bytes(data[:40])
    with pytest.raises(ValueError, match="the file header"):
        A.read_aedat(path)
    r = A.AedatReader(files["none"])
    next(r.chunks(10))
    r.close()
    assert r.closed and r.counts["negative_time"] == 0
    with pytest.raises(ValueError, match="closed"):
        r.read_all()
    if fds is not None:
        assert len(os.listdir("/proc/self/fd")) == fds


def test_entrance_and_convert(our_files, tmp_path):
    import ombrix.io as io
    from ombrix.io import cli

    files, ev, _ = our_files
    np.testing.assert_array_equal(io.read(files["lz4"]), ev)
    out = str(tmp_path / "e.aedat4")
    io.write(out, ev, format="aedat4")
    np.testing.assert_array_equal(io.read(out, format="aedat4"), ev)
    # Times from zero: RAW bridges a leading gap with time-high words, which from Unix time
    # would make a file of hundreds of MB.
    ev = ev.copy()
    ev["t"] -= T0
    io.write(out, ev, format="aedat4")
    raw = str(tmp_path / "e.raw")
    assert cli.main(["convert", out, raw]) == 0
    assert cli.main(["convert", raw, str(tmp_path / "back.aedat4")]) == 0
    back = io.read(str(tmp_path / "back.aedat4"))
    # The RAW encoder orders events of one timestamp by x; the sets are the same.
    key = lambda a: np.sort(a, order=["t", "x", "y", "p"])  # noqa: E731
    np.testing.assert_array_equal(key(back), key(ev))


@pytest.mark.parametrize("table", [True, False])
def test_a_range_moves_a_reader_that_has_read(our_files, tmp_path, table):
    """As the RAW reader: a start alone reads to the end of the file (an earlier stop gone), a
    stop alone reads from the file's start, wherever the reading stood."""
    files, ev, _ = our_files
    path = files["none"]
    if not table:
        without_table(path, tmp_path / "cut.aedat4")
        path = str(tmp_path / "cut.aedat4")
    t = ev["t"].astype(np.int64)
    a, b = int(t[len(t) // 3]), int(t[2 * len(t) // 3])
    with A.AedatReader(path) as r:
        np.testing.assert_array_equal(r.read_all(start=a, stop=b), ev[(t >= a) & (t < b)])
        np.testing.assert_array_equal(r.read_all(start=a), ev[t >= a])
        np.testing.assert_array_equal(concat(r.chunks(1000, stop=b)), ev[t < b])
        np.testing.assert_array_equal(concat(r.windows(10_000, stop=a)), ev[t < a])


# ---------------------------------------------------------------------------------------------
# Interrupted and failed reads lose nothing


@pytest.fixture(scope="module")
def long_files(tmp_path_factory):
    """3 million events in packets of 5,000 (LZ4 where the codec is there), with the data table
    and without it."""
    folder = tmp_path_factory.mktemp("long")
    ev = make_events(3_000_000, 21, span=60_000_000)
    path = str(folder / "long.aedat4")
    A.write_aedat(path, ev, (640, 480), compression="lz4" if have_codec("lz4") else "none", packet_events=5000,
                  fsync=False)
    without_table(path, folder / "cut.aedat4")
    return {True: path, False: str(folder / "cut.aedat4")}, ev


@pytest.mark.parametrize("table", [True, False], ids=["table", "no-table"])
@pytest.mark.parametrize("how", ["chunks", "windows", "read_all"])
def test_ctrl_c_during_a_read_loses_nothing(long_files, alarm, road, table, how):
    files, ev = long_files
    # One chunk or one window of the whole file: a long native read that Ctrl-C stops between
    # packets (with the table, read_all decodes on several threads while this one looks at the
    # signals). What it had decoded comes first in the next read. A signal that comes just
    # after the read has returned raises in Python and drops the result there, leaving the
    # reader at its end: that try did not interrupt the read.
    for delay in (0.02, 0.01, 0.005, 0.002, 0.001, 0.0005, 0.0002):
        r = A.AedatReader(files[table])
        read = {
            "chunks": lambda: next(r.chunks(10**8)),
            "windows": lambda: next(r.windows(10**15)),
            "read_all": r.read_all,
        }[how]
        try:
            alarm.start(delay)
            read()
        except KeyboardInterrupt:
            alarm.armed = False
            rest = r.read_all()
            if len(rest):
                break
        finally:
            alarm.armed = False
            r.close()
    else:
        pytest.skip("every read ended before the signal")
    assert len(rest) == len(ev)
    np.testing.assert_array_equal(rest, ev)


@pytest.mark.parametrize("comp", ["none", "lz4"])
def test_ctrl_c_during_a_write_keeps_the_old_target(long_files, alarm, tmp_path, road, comp):
    _, ev = long_files
    if not have_codec(comp):
        pytest.skip(f"no codec for {comp}")
    target = tmp_path / "out.aedat4"
    for delay in (0.02, 0.01, 0.005, 0.002, 0.001):
        target.write_bytes(b"old")
        try:
            alarm.start(delay)
            A.write_aedat(target, ev, (640, 480), compression=comp, packet_events=5000, fsync=False)
        except KeyboardInterrupt:
            alarm.armed = False
            if target.read_bytes() == b"old":  # interrupted inside the write, not after it
                break
        finally:
            alarm.armed = False
    else:
        pytest.skip("every write ended before the signal")
    assert os.listdir(tmp_path) == ["out.aedat4"]


def damaged_at(path, dst, number, compressed):
    """A copy of `path` whose packet `number` has its compressed frame garbled, or the length
    of its events vector far beyond the packet; returns the packet's byte offset."""
    data = bytearray(open(path, "rb").read())
    (hsize,) = struct.unpack_from("<I", data, 14)
    at = 18 + hsize
    for _ in range(number):
        at += 8 + struct.unpack_from("<I", data, at + 4)[0]
    if compressed:
        data[at + 20:at + 60] = bytes(40)
    else:
        struct.pack_into("<I", data, at + 8 + 28, 0x7FFFFFFF)
    with open(dst, "wb") as f:
        f.write(data)
    return at


@pytest.mark.parametrize("comp", ["lz4", "none"])
@pytest.mark.parametrize("table", [True, False], ids=["table", "no-table"])
def test_a_damaged_packet_gives_the_events_before_it_then_raises(small_files, tmp_path, road, table, comp):
    path, ev = small_file(small_files, comp)  # 8 packets of 500 events, then the triggers
    if not table:
        without_table(path, tmp_path / "cut.aedat4")
        path = tmp_path / "cut.aedat4"
    bad = tmp_path / "bad.aedat4"
    at = damaged_at(path, bad, 3, comp != "none")
    what = "the compressed frame is damaged" if comp != "none" else "the events FlatBuffer is damaged"
    message = rf"packet 3 at byte {at}: {what}"
    with A.AedatReader(bad) as r:
        chunks = r.chunks(10**6)
        np.testing.assert_array_equal(next(chunks), ev[:1500])
        with pytest.raises(ValueError, match=message):
            next(chunks)
        with pytest.raises(ValueError, match=message):  # the damage stays where it is
            r.read_all()
    # A read that fails (the parallel decode with the table), a window or an array being
    # filled: the events before the damage stay the reader's, which stands before the packet.
    for fail in (lambda r: r.read_all(), lambda r: next(r.windows(10**15)),
                 lambda r: r.readinto(np.zeros(10**4, A.EVENT_DTYPE))):
        with A.AedatReader(bad) as r:
            with pytest.raises(ValueError, match=message):
                fail(r)
            chunks = r.chunks(700)
            np.testing.assert_array_equal(concat([next(chunks), next(chunks), next(chunks)]), ev[:1500])
            with pytest.raises(ValueError, match=message):
                next(chunks)
            assert r.tell() == at
            if table:  # past the damage, the reading goes on (without the table, the
                # bisection of a seek decodes the damaged packet)
                r.seek(int(ev["t"][2000]))
                np.testing.assert_array_equal(r.read_all(), ev[2000:])


@pytest.mark.parametrize("table", [True, False], ids=["table", "no-table"])
def test_readinto_continues_any_reading_of_the_stream_chosen(dv_files, tmp_path, table):
    files, _, second, _ = dv_files  # "second" is interleaved with the other streams' packets
    path = files["LZ4"]
    if not table:
        without_table(path, tmp_path / "cut.aedat4")
        path = tmp_path / "cut.aedat4"
    out = np.zeros(25, A.EVENT_DTYPE)

    def drain(r):
        parts, told = [], [r.tell()]
        while got := r.readinto(out):
            parts.append(out[:got].copy())
            told.append(r.tell())
        assert told == sorted(told) and told[-1] <= r.size == os.path.getsize(path)
        return concat(parts)

    t0, t1 = (int(second["t"][k]) for k in (13, 47))
    with A.AedatReader(path, stream="second") as r:
        head = next(r.chunks(7))  # the rest of its packet waits in the reader
        assert r.readinto(out) == 25
        np.testing.assert_array_equal(concat([head, out]), second[:32])
        np.testing.assert_array_equal(drain(r), second[32:])
        # A range given to chunks() holds for the arrays that follow it; a seek clears it.
        head = next(r.chunks(3, start=t0, stop=t1))
        np.testing.assert_array_equal(concat([head, drain(r)]), second[(second["t"] >= t0) & (second["t"] < t1)])
        r.seek(t1)
        np.testing.assert_array_equal(drain(r), second[second["t"] >= t1])


# ---------------------------------------------------------------------------------------------
# Frames and IMU samples


def imu_samples(n, seed, t0=T0):
    rng = np.random.default_rng(seed)
    s = np.zeros(n, A.IMU_DTYPE)
    s["t"] = t0 + np.sort(rng.integers(0, 1_000_000, n))
    for f in ("accelerometer", "gyroscope", "magnetometer"):
        s[f] = rng.normal(0, 5, (n, 3)).astype(np.float32)
    s["temperature"] = rng.normal(30, 2, n).astype(np.float32)
    return s


def dv_imu(dv, s):
    return dv.IMU(int(s["t"]), float(s["temperature"]), *map(float, s["accelerometer"]),
                  *map(float, s["gyroscope"]), *map(float, s["magnetometer"]))


@pytest.mark.parametrize("comp", DV_COMPRESSIONS)
def test_frames_and_imu_of_dv_files(dv_files, comp, road, tmp_path):
    files, ev, _, _ = dv_files
    frame_t = [int(ev["t"][k * 2000]) for k in range(3)]
    for path in (files[comp], tmp_path / "cut.aedat4"):
        if path != files[comp]:
            without_table(files[comp], path)
        with A.AedatReader(path) as r:
            first = next(r.chunks(2500))
            frames = list(r.frames())
            assert [t for t, _ in frames] == frame_t
            for k, (_, image) in enumerate(frames):
                assert image.dtype == np.uint8 and image.shape == (24, 32) and (image == k).all()
            assert [t for t, _ in r.frames(start=frame_t[1], stop=frame_t[2])] == [frame_t[1]]
            imu = r.imu()
            assert imu.dtype == A.IMU_DTYPE and imu["t"].tolist() == [int(ev["t"][k * 2000 + 1]) for k in range(3)]
            np.testing.assert_array_equal(imu["accelerometer"], [[1, 2, 3]] * 3)
            np.testing.assert_array_equal(imu["gyroscope"], [[4, 5, 6]] * 3)
            np.testing.assert_array_equal(imu["magnetometer"], [[7, 8, 9]] * 3)
            np.testing.assert_array_equal(imu["temperature"], [25.0] * 3)
            assert len(r.imu(start=frame_t[2] + 1)) == 1
            # The events' reading went on where it stood.
            np.testing.assert_array_equal(concat([first, r.read_all()]), ev)
            with pytest.raises(ValueError, match="is not a frame stream"):
                next(r.frames(stream="events"))
            with pytest.raises(ValueError, match="has no stream 'nope'"):
                r.imu(stream="nope")


@pytest.fixture(scope="module")
def dv_frame_files(tmp_path_factory):
    """dv-processing's frames of each format (random pixels) with IMU samples, LZ4."""
    dv = pytest.importorskip("dv_processing")
    folder = tmp_path_factory.mktemp("dvframes")
    rng = np.random.default_rng(31)
    imu = imu_samples(40, 32)
    out = {}
    for fmt, channels in (("grey", None), ("bgr", 3), ("bgra", 4)):
        shape = (18, 26) if channels is None else (18, 26, channels)
        images = [rng.integers(0, 256, shape, dtype=np.uint8) for _ in range(4)]
        times = [T0 + 1000 * k for k in range(4)]
        cfg = dv.io.MonoCameraWriter.Config("Cam", dv.CompressionType.LZ4)
        cfg.addFrameStream((26, 18))
        cfg.addImuStream()
        path = str(folder / f"{fmt}.aedat4")
        w = dv.io.MonoCameraWriter(path, cfg)
        for t, image in zip(times, images):
            w.writeFrame(dv.Frame(t, image))
        for s in imu:
            w.writeImu(dv_imu(dv, s))
        del w
        out[fmt] = (path, times, images)
    return out, imu


@pytest.mark.parametrize("fmt", ["grey", "bgr", "bgra"])
@pytest.mark.parametrize("comp", OUR_COMPRESSIONS)
def test_frame_formats_through_the_oracles(dv_frame_files, tmp_path, fmt, comp):
    files, imu = dv_frame_files
    path, times, images = files[fmt]
    with A.AedatReader(path) as r:
        got = list(r.frames())
        np.testing.assert_array_equal(r.imu(), imu)
    assert [t for t, _ in got] == times
    for (_, a), b in zip(got, images):
        assert a.shape == b.shape
        np.testing.assert_array_equal(a, b)
    if not have_codec(comp):
        pytest.skip(f"no codec for {comp}")

    # Ours written, read back by us, dv-processing and aedat: frames (the events around them)
    # and the IMU samples in two calls.
    ev = make_events(3000, 33, size=(26, 18), span=4000)
    out = str(tmp_path / "ours.aedat4")
    with A.AedatWriter(out, (26, 18), compression=comp, packet_events=1000, fsync=False) as w:
        for k, (t, image) in enumerate(zip(times, images)):
            w.write(ev[k * 750:(k + 1) * 750])
            w.write_frame(t, image)
        w.write_imu(imu[:15])
        w.write_imu(imu[15:])
    with A.AedatReader(out) as r:
        np.testing.assert_array_equal(r.read_all(), ev)
        back = list(r.frames())
        np.testing.assert_array_equal(r.imu(), imu)
        assert {s["name"]: s["type"] for s in r.header["streams"]}["frames"] == "FRME"
    assert [t for t, _ in back] == times
    for (_, a), b in zip(back, images):
        np.testing.assert_array_equal(a, b)

    dv = pytest.importorskip("dv_processing")
    rec = dv.io.MonoCameraRecording(out)
    assert rec.isFrameStreamAvailable() and tuple(rec.getFrameResolution()) == (26, 18)
    for t, image in zip(times, images):
        f = rec.getNextFrame()
        assert f.timestamp == t
        np.testing.assert_array_equal(f.image.reshape(image.shape), image)
    assert rec.getNextFrame() is None
    theirs = []
    while (b := rec.getNextImuBatch()) is not None:
        theirs += [(s.timestamp, s.temperature, s.accelerometerX, s.gyroscopeY, s.magnetometerZ) for s in b]
    want = [(int(s["t"]), s["temperature"], s["accelerometer"][0], s["gyroscope"][1], s["magnetometer"][2])
            for s in imu]
    np.testing.assert_allclose(np.array(theirs, float), np.array(want, float), rtol=1e-6)

    aedat = pytest.importorskip("aedat")
    packets = list(aedat.Decoder(out))
    frames = [p["frame"] for p in packets if "frame" in p]
    assert [f["t"] for f in frames] == times
    for f, image in zip(frames, images):
        pixels = f["pixels"]
        if image.ndim == 3:  # aedat gives RGB(A)
            pixels = pixels[..., [2, 1, 0] + ([3] if image.shape[2] == 4 else [])]
        np.testing.assert_array_equal(pixels, image)
    theirs = np.concatenate([p["imus"] for p in packets if "imus" in p])
    np.testing.assert_array_equal(theirs["t"], imu["t"])
    for k, axis in enumerate("xyz"):
        for field in ("accelerometer", "gyroscope", "magnetometer"):
            np.testing.assert_array_equal(theirs[f"{field}_{axis}"], imu[field][:, k])
    np.testing.assert_array_equal(theirs["temperature"], imu["temperature"])


def test_frame_and_imu_refusals(tmp_path):
    path = tmp_path / "w.aedat4"
    with A.AedatWriter(path, (8, 6), compression="none", fsync=False) as w:
        w.write_frame(10, np.zeros((6, 8, 1), np.uint8))  # one channel: grey
        for bad, error in [(np.zeros((6, 8), np.float32), TypeError), (np.zeros((6, 8, 2), np.uint8), TypeError),
                           (np.zeros((0, 8), np.uint8), ValueError), ([[1, 2]], TypeError)]:
            with pytest.raises(error):
                w.write_frame(20, bad)
        with pytest.raises(ValueError, match="timestamps decrease"):
            w.write_frame(9, np.zeros((6, 8), np.uint8))
        with pytest.raises(ValueError, match="at least 0"):
            w.write_frame(-1, np.zeros((6, 8), np.uint8))
        w.write_frame(30, np.full((6, 8), 7, np.uint8)[:, ::2])  # not contiguous
        s = imu_samples(3, 1, t0=0)
        with pytest.raises(TypeError, match="IMU_DTYPE"):
            w.write_imu(np.zeros(3, A.EVENT_DTYPE))
        with pytest.raises(ValueError, match=r"timestamps decrease \(at index 1\); nothing"):
            w.write_imu(np.concatenate([s[2:], s[:1]]))
        w.write_imu(s[2:])  # the refused call wrote nothing
    with A.AedatReader(path) as r:
        frames = list(r.frames())
        assert [(t, i.shape) for t, i in frames] == [(10, (6, 8)), (30, (6, 4))] and (frames[1][1] == 7).all()
        np.testing.assert_array_equal(r.imu(), s[2:])
        assert len(r.read_all()) == 0
    # A file with no frame or IMU stream.
    A.write_aedat(path, make_events(10, 2), (640, 480), compression="none", fsync=False)
    with A.AedatReader(path) as r:
        assert list(r.frames()) == [] and r.imu().dtype == A.IMU_DTYPE and len(r.imu()) == 0
        assert [s["type"] for s in r.header["streams"]] == ["EVTS", "TRIG"]


def test_convert_keeps_frames_and_imu_and_info_counts_them(dv_frame_files, tmp_path, capsys):
    import json

    from ombrix.io import cli

    files, imu = dv_frame_files
    path, times, images = files["bgr"]
    out = str(tmp_path / "copy.aedat4")
    assert cli.main(["convert", path, out]) == 0
    with A.AedatReader(out) as r:
        got = list(r.frames())
        np.testing.assert_array_equal(r.imu(), imu)
    assert [t for t, _ in got] == times
    for (_, a), b in zip(got, images):
        np.testing.assert_array_equal(a, b)
    capsys.readouterr()
    assert cli.main(["info", "--json", out]) == 0
    summary = json.loads(capsys.readouterr().out)[0]
    assert (summary["frames"], summary["imu_samples"]) == (len(times), len(imu))


def test_flipped_bytes_in_frames_and_imu_never_crash(dv_frame_files, tmp_path):
    files, imu = dv_frame_files
    path, times, images = files["bgra"]
    data = open(path, "rb").read()
    first = 18 + struct.unpack_from("<I", data, 14)[0]
    rng = np.random.default_rng(34)
    for _ in range(40):
        bad = bytearray(data)
        for at in rng.integers(first, len(data), 1 + int(rng.integers(0, 3))):
            bad[at] ^= 1 << int(rng.integers(0, 8))
        p = tmp_path / "bad.aedat4"
        p.write_bytes(bytes(bad))
        for read in (lambda r: list(r.frames()), lambda r: r.imu(), lambda r: r.read_all()):
            try:
                with A.AedatReader(p) as r:
                    got = read(r)
            except ValueError as e:
                assert str(e).startswith(f"{p}: "), str(e)
                continue
            if isinstance(got, list):
                assert all(i.dtype == np.uint8 and i.ndim in (2, 3) for _, i in got)
            else:
                assert len(got) <= len(imu) or got.dtype == A.EVENT_DTYPE


TOP = 2**63 - 1  # the last time the format holds


@pytest.mark.parametrize("table", [True, False])
@pytest.mark.parametrize("start, stop, kept", [
    (None, None, [0, 1, 2]),
    (TOP, None, [2]),
    (None, TOP, [0, 1]),        # a stop at the last time leaves it out
    (TOP - 1, 2**64, [1, 2]),   # a stop past every time keeps it
    (2**63, None, []),          # a start past every time keeps nothing
])
def test_every_stream_reads_up_to_the_last_time(tmp_path, table, start, stop, kept):
    times = np.array([TOP - 2, TOP - 1, TOP], np.uint64)
    ev = np.zeros(3, A.EVENT_DTYPE)
    ev["t"], ev["x"], ev["y"], ev["p"] = times, [1, 2, 3], [4, 5, 6], [0, 1, 0]
    imu = imu_samples(3, 4, t0=0)
    imu["t"] = times
    path = tmp_path / "top.aedat4"
    with A.AedatWriter(path, (8, 8), compression="none", packet_events=1, fsync=False) as w:
        w.write(ev, make_triggers(times, [1, 2, 3]))
        for t in times:
            w.write_frame(int(t), np.full((2, 2), 9, np.uint8))
        w.write_imu(imu)
    if not table:
        without_table(path, tmp_path / "cut.aedat4")
        path = tmp_path / "cut.aedat4"
    np.testing.assert_array_equal(A.read_aedat(path, start=start, stop=stop), ev[kept])
    with A.AedatReader(path) as r:
        np.testing.assert_array_equal(r.read_all(start=start, stop=stop), ev[kept])
        if table or stop is None:  # a scan ends at the first events packet past the stop
            assert r.triggers["t"].tolist() == times[kept].tolist()
        assert [t for t, _ in r.frames(start=start, stop=stop)] == times[kept].tolist()
        np.testing.assert_array_equal(r.imu(start=start, stop=stop), imu[kept])
        r.seek(start or 0)
        np.testing.assert_array_equal(r.read_all(), ev[ev["t"] >= (start or 0)])
