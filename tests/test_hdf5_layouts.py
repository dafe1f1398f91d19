"""The HDF5 layouts of the public datasets (DSEC, M3ED, eTraM) and of the vendor, written here
from their documentation with h5py and their codecs, read through the entrance and compared
with h5py's own reading of the same files; their time indexes, offsets, triggers, and the
filters that are missing."""

import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io.streaming import EVENT_DTYPE

h5py = pytest.importorskip("h5py")
hdf5plugin = pytest.importorskip("hdf5plugin")

VENDOR = np.dtype([("x", "<u2"), ("y", "<u2"), ("p", "<i2"), ("t", "<i8")])
VENDOR_TRIGGER = np.dtype([("p", "<i2"), ("t", "<i8"), ("id", "<i2")])
INDEX_PAIR = np.dtype([("id", "<i8"), ("ts", "<i8")])
BLOSC_ZSTD = hdf5plugin.Blosc(cname="zstd", clevel=5, shuffle=hdf5plugin.Blosc.SHUFFLE)
OFFSET = 1_650_000_000_000_000  # a DSEC-like t_offset: microseconds since 1970


def camera_like(n, size, seed=0):
    """Bursts of events around an edge, times from 0 with repeats and gaps of a few ms."""
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, EVENT_DTYPE)
    steps = rng.integers(0, 4, n)
    steps[rng.random(n) < 0.001] = 7_000  # quiet spells: milliseconds without events
    ev["t"] = np.cumsum(steps) + 20
    ev["x"] = rng.normal(size[0] / 2, size[0] / 6, n).clip(0, size[0] - 1)
    ev["y"] = rng.integers(0, size[1], n)
    ev["p"] = np.cumsum(rng.random(n) < 0.05) % 2
    return ev


def ms_index(t):
    """Entry k: the first event at or after k ms (DSEC's ms_to_idx, M3ED's ms_map_idx)."""
    idx = np.searchsorted(t, np.arange(int(t[-1]) // 1000 + 1) * 1000, "left").astype(np.uint64)
    k = np.arange(len(idx))
    assert (t[idx[idx < len(t)]] >= k[idx < len(t)] * 1000).all()
    assert (t[idx[idx > 0] - 1] < k[idx > 0] * 1000).all()
    return idx


def write_dsec(path, ev, index=None, offset=OFFSET, codec=BLOSC_ZSTD):
    """DSEC: /events/{p,t,x,y} (t in µs from /t_offset), /ms_to_idx, Blosc with ZSTD."""
    t = ev["t"].astype(np.uint32)
    with h5py.File(path, "w") as f:
        for m, col in (("p", ev["p"]), ("t", t), ("x", ev["x"]), ("y", ev["y"])):
            f.create_dataset("events/" + m, data=col, chunks=(min(4096, len(col)),), **codec)
        f["ms_to_idx"] = ms_index(t) if index is None else index
        f["t_offset"] = np.int64(offset)
    return path


def write_m3ed(path, cameras, codec=BLOSC_ZSTD):
    """M3ED: /prophesee/<camera>/{x,y,t,p} with ms_map_idx beside them."""
    with h5py.File(path, "w") as f:
        for name, ev in cameras.items():
            g = f.create_group("prophesee/" + name)
            for m, dt in (("x", "<u2"), ("y", "<u2"), ("t", "<i8"), ("p", "i1")):
                g.create_dataset(m, data=ev[m].astype(dt), chunks=(min(3000, len(ev)),), **codec)
            g["ms_map_idx"] = ms_index(ev["t"])
    return path


def write_etram(path, ev, size, codec=None):
    """eTraM: events/{x u2, y u2, p i2, t i8, width, height}."""
    with h5py.File(path, "w") as f:
        g = f.create_group("events")
        for m, dt in (("x", "<u2"), ("y", "<u2"), ("p", "<i2"), ("t", "<i8")):
            g.create_dataset(m, data=ev[m].astype(dt), chunks=(min(5000, len(ev)),), **(codec or {}))
        g["width"], g["height"] = size
    return path


def vendor_dataset(group, name, data, filters=()):
    """A chunked dataset whose pipeline holds `filters` ((id, flags) pairs) as declared by
    h5py's low-level calls (a filter set optional leaves the chunks as they are when HDF5
    lacks it)."""
    space = h5py.h5s.create_simple((len(data),), (h5py.h5s.UNLIMITED,))
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_chunk((max(1, min(len(data), 1000)),))
    for code, flags in filters:
        dcpl.set_filter(code, flags, ())
    ds = h5py.Dataset(h5py.h5d.create(group.id, name.encode(), h5py.h5t.py_create(data.dtype),
                                      space, dcpl=dcpl))
    ds[:] = data
    return ds


def write_vendor(path, ev, triggers, filters=(), trigger_filters=()):
    """The vendor's: /CD/events (x u2, y u2, p i2, t i8) with /CD/indexes (id, ts) every 2 ms,
    /EXT_TRIGGER/events (p i2, t i8, id i2), the RAW header's keys as file attributes."""
    cd = np.zeros(len(ev), VENDOR)
    for m in "xypt":
        cd[m] = ev[m]
    ts = np.arange(0, int(ev["t"][-1]) + 2000, 2000)
    index = np.zeros(len(ts), INDEX_PAIR)
    index["ts"], index["id"] = ts, np.searchsorted(ev["t"], ts, "left")
    trig = np.zeros(len(triggers), VENDOR_TRIGGER)
    for m in ("p", "t", "id"):
        trig[m] = triggers[m]
    with h5py.File(path, "w") as f:
        vendor_dataset(f.create_group("CD"), "events", cd, filters)
        f["CD/indexes"] = index
        vendor_dataset(f.create_group("EXT_TRIGGER"), "events", trig, trigger_filters)
        f["EXT_TRIGGER/indexes"] = np.zeros(0, INDEX_PAIR)
        f.attrs["geometry"] = "1280x720"
        f.attrs["serial_number"] = "00ca0009"
        f.attrs["format"] = "EVT3"
    return path


def h5py_events(path, where, fields="txyp", offset=0, compound=False):
    """The events as h5py reads the file's own datasets."""
    with h5py.File(path, "r") as f:
        if compound:
            raw = f[where][()]
            cols = {m: raw[m] for m in fields}
        else:
            cols = {m: f[f"{where}/{m}"][()] for m in fields}
    out = np.zeros(len(cols["t"]), EVENT_DTYPE)
    out["t"] = cols["t"].astype(np.uint64) + np.uint64(offset)
    out["x"], out["y"], out["p"] = cols["x"], cols["y"], cols["p"]
    return out


TRIGGERS = np.array([(300, 1, 1), (4_000, 2, 0), (50_000, 0, 1)],
                    [("t", "<u8"), ("id", "u1"), ("p", "u1")])


def layout_file(tmp_path, layout):
    """A file of each layout and what reading it gives: (path, open options, expected
    events, header items, sensor size, triggers)."""
    if layout == "dsec":
        ev = camera_like(30_000, (640, 480), seed=1)
        path = write_dsec(tmp_path / "events.h5", ev)
        return (path, {}, h5py_events(path, "events", offset=OFFSET),
                {"layout": "dsec", "t_offset": OFFSET, "time_index": "/ms_to_idx"}, (640, 480), None)
    if layout.startswith("m3ed"):
        cams = {"left": camera_like(20_000, (1280, 720), seed=2),
                "right": camera_like(15_000, (1280, 720), seed=3)}
        path = write_m3ed(tmp_path / "data.h5", cams)
        cam = "right" if layout.endswith("right") else "left"
        options = {"group": "right"} if cam == "right" else {}
        return (path, options, h5py_events(path, "prophesee/" + cam),
                {"layout": f"m3ed:/prophesee/{cam}", "time_index": f"/prophesee/{cam}/ms_map_idx",
                 "cameras": "/prophesee/left, /prophesee/right"}, None, None)
    if layout == "etram":
        ev = camera_like(25_000, (1280, 720), seed=4)
        path = write_etram(tmp_path / "a_td.h5", ev, (1280, 720), hdf5plugin.Zstd())
        return (path, {}, h5py_events(path, "events"), {"layout": "etram", "polarity": "0/1"},
                (1280, 720), None)
    ev = camera_like(12_000, (1280, 720), seed=5)
    path = write_vendor(tmp_path / "rec.hdf5", ev, TRIGGERS)
    return (path, {}, h5py_events(path, "CD/events", compound=True),
            {"layout": "vendor", "time_index": "/CD/indexes", "serial_number": "00ca0009"},
            (1280, 720), TRIGGERS)


@pytest.mark.parametrize("layout", ["dsec", "m3ed", "m3ed-right", "etram", "vendor"])
def test_layouts_read_as_h5py_reads_them(tmp_path, layout):
    path, options, want, header, size, triggers = layout_file(tmp_path, layout)
    with oio.open(path, **options) as r:
        assert r.format == "hdf5"
        assert header.items() <= r.header.items(), r.header
        assert r.sensor_size == size
        got = np.concatenate(list(r.chunks(777)))
        if triggers is not None:
            assert np.array_equal(r.triggers, triggers)
    assert got.dtype == EVENT_DTYPE and np.array_equal(got, want)
    t = want["t"]
    # Ranges and seeks, through the layout's index: inside a millisecond, on one, in a quiet
    # spell, before the first event and after the last.
    gap = int(np.argmax(np.diff(t)))
    for start, stop in [(int(t[1000]) + 1, int(t[-2000])), (int(t[3000]) // 1000 * 1000, int(t[9000])),
                        (int(t[gap]) + 1, int(t[gap + 1])), (0, int(t[5])), (int(t[-1]) + 1, None)]:
        keep = (t >= start) & (t < stop if stop is not None else True)
        assert np.array_equal(oio.read(path, start=start, stop=stop, **options), want[keep]), (start, stop)
    with oio.open(path, **options) as r:
        for at in (int(t[7777]), int(t[100]) + 1, int(t[-1])):
            r.seek(at)
            assert np.array_equal(r.read_all(), want[t >= at]), at
        if "time_index" in header:
            assert r.header["time_index"] == header["time_index"]  # (used and found sound)


@pytest.mark.parametrize("index", ["none", "shifted", "beyond", "backwards", "empty"])
def test_an_index_that_contradicts_the_times_is_not_trusted(tmp_path, index):
    ev = camera_like(30_000, (640, 480), seed=6)
    good = ms_index(ev["t"].astype(np.uint32))
    table = {"none": None, "shifted": np.roll(good, 3), "beyond": good + np.uint64(10**9),
             "backwards": good[::-1].copy(), "empty": np.zeros(0, np.uint64)}[index]
    path = write_dsec(tmp_path / "events.h5", ev, index=table if table is not None else good)
    if table is None:
        with h5py.File(path, "a") as f:
            del f["ms_to_idx"]
    want = h5py_events(path, "events", offset=OFFSET)
    t = want["t"]
    with oio.open(path) as r:
        for start, stop in [(int(t[9000]) + 1, int(t[21000])), (int(t[100]), int(t[200]))]:
            assert np.array_equal(r.read_all(start=start, stop=stop), want[(t >= start) & (t < stop)])
        if index in ("shifted", "backwards"):
            assert "not used" in r.header["time_index"]


@pytest.mark.parametrize("case,message", [
    ("negative offset", r"time of event 0 is below 0 after the file's t_offset \(\d+ \+ -1000000 "),
    ("offset beyond 64 bits", r"time of event 1999 is beyond 64-bit microseconds after the "
                              r"file's t_offset \(18446744073709551606 \+ 100 "),
    ("float offset", r"/t_offset \(the time offset\) is not one integer"),
    ("group offset", r"/t_offset is not a dataset of one integer"),
    ("etram width", r"/events/width and height give no sensor size"),
    ("trigger id", r"the id of trigger 1 of /EXT_TRIGGER/events is 300"),
    ("trigger time", r"the time of trigger 0 of /EXT_TRIGGER/events is -5"),
    ("trigger count", r"/EXT_TRIGGER/events declares 1,099,511,627,776 triggers"),
])
def test_layout_values_that_cannot_be_events_are_refused(tmp_path, case, message):
    ev = camera_like(2_000, (640, 480), seed=7)
    path = tmp_path / "bad.h5"
    if case == "negative offset":
        write_dsec(path, ev, offset=-1_000_000)
    elif case == "offset beyond 64 bits":
        write_dsec(path, ev, offset=100)
        with h5py.File(path, "a") as f:
            t = f["events/t"][()].astype(np.uint64)
            t[-1] = 2**64 - 10
            del f["events/t"]
            f["events/t"] = t
    elif case in ("float offset", "group offset"):
        write_dsec(path, ev)
        with h5py.File(path, "a") as f:
            del f["t_offset"]
            if case == "group offset":
                f.create_group("t_offset")
            else:
                f["t_offset"] = 1.5
    elif case == "etram width":
        write_etram(path, ev, (70_000, 480))
    elif case == "trigger count":  # (its chunks never written: HDF5 would give fill values)
        write_vendor(path, ev, TRIGGERS)
        with h5py.File(path, "a") as f:
            del f["EXT_TRIGGER/events"]
            f.create_dataset("EXT_TRIGGER/events", shape=(2**40,), dtype=VENDOR_TRIGGER,
                             chunks=(1000,))
    else:
        trig = TRIGGERS.astype([("t", "<i8"), ("id", "<i2"), ("p", "<i2")])
        trig[0 if case == "trigger time" else 1][{"trigger id": "id", "trigger time": "t"}[case]] = \
            -5 if case == "trigger time" else 300
        write_vendor(path, ev, trig)
    with pytest.raises(ValueError, match=str(path).replace("\\", "\\\\") + ": .*" + message):
        oio.read(path)


def test_group_chooses_the_camera_and_names_what_is_there(tmp_path):
    cams = {"left": camera_like(3_000, (1280, 720), seed=8),
            "right": camera_like(4_000, (1280, 720), seed=9)}
    path = write_m3ed(tmp_path / "m.h5", cams)
    for group in ("right", "/prophesee/right", "prophesee/right"):
        with oio.open(path, group=group) as r:
            assert r.header["layout"] == "m3ed:/prophesee/right"
            assert np.array_equal(r.read_all(), cams["right"])
    with pytest.raises(ValueError, match=r"no event data at 'middle'"):
        oio.open(path, group="middle")


ECF = 36559


@pytest.mark.parametrize("where", ["events", "triggers"])
def test_the_vendors_ecf_filter_is_named_when_it_is_missing(tmp_path, where):
    ev = camera_like(3_000, (1280, 720), seed=10)
    optional = [(ECF, h5py.h5z.FLAG_OPTIONAL)]
    path = write_vendor(tmp_path / "ecf.hdf5", ev, TRIGGERS,
                        filters=optional if where == "events" else (),
                        trigger_filters=optional if where == "triggers" else ())
    name = "/CD/events" if where == "events" else "/EXT_TRIGGER/events"
    with pytest.raises(ValueError, match=rf"{name} is compressed with the vendor's ECF filter "
                                         rf"\(HDF5 filter 36559\), which is not installed here.*"
                                         rf"HDF5_PLUGIN_PATH"):
        oio.open(path)


# A stand-in for a filter plugin of id 36559 that HDF5 loads from HDF5_PLUGIN_PATH: it stores
# the chunks as they are (the real codec is the vendor's). Declared without HDF5's headers.
PLUGIN = r"""
#include <stddef.h>
typedef struct {
    int version;
    int id;
    unsigned encoder_present, decoder_present;
    const char* name;
    void* can_apply;
    void* set_local;
    size_t (*filter)(unsigned, size_t, const unsigned*, size_t, size_t*, void**);
} filter_class;
static size_t same(unsigned flags, size_t n, const unsigned* v, size_t nbytes, size_t* size,
                   void** buf) {
    (void)flags; (void)n; (void)v; (void)size; (void)buf;
    return nbytes;
}
static const filter_class stand_in = {1, 36559, 1, 1, "ECF stand-in", NULL, NULL, same};
int H5PLget_plugin_type(void) { return 0; }
const void* H5PLget_plugin_info(void) { return &stand_in; }
"""

THROUGH_PLUGIN = """
import sys, numpy as np, h5py
sys.path.insert(0, {here!r})
import test_hdf5_layouts as lay
import ombrix.io as oio
path = sys.argv[1]
if sys.argv[2] == "write":
    assert h5py.h5z.filter_avail(lay.ECF)
    ev = lay.camera_like(5_000, (1280, 720), seed=11)
    lay.write_vendor(path, ev, lay.TRIGGERS, filters=[(lay.ECF, 0)], trigger_filters=[(lay.ECF, 0)])
    np.save(path + ".npy", ev)
else:
    with oio.open(path) as r:
        assert np.array_equal(r.read_all(), np.load(path + ".npy"))
        assert np.array_equal(r.triggers, lay.TRIGGERS)
print("ok")
"""


def test_the_ecf_filter_is_used_when_it_is_in_the_plugin_path(tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the stand-in plugin")
    plugins = tmp_path / "plugins"
    plugins.mkdir()
    (tmp_path / "ecf.c").write_text(PLUGIN)
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(plugins / "libecf_stand_in.so"),
                    str(tmp_path / "ecf.c")], check=True, capture_output=True, timeout=120)
    script = THROUGH_PLUGIN.format(here=os.path.dirname(__file__))
    path = str(tmp_path / "ecf.hdf5")
    env = {**os.environ, "HDF5_PLUGIN_PATH": str(plugins)}
    for step in ("write", "read"):
        done = subprocess.run([sys.executable, "-c", script, path, step], env=env,
                              capture_output=True, text=True, timeout=180)
        assert done.returncode == 0 and done.stdout == "ok\n", done.stderr[-3000:]
    # Without the plugin the same file is refused by name.
    with pytest.raises(ValueError, match="the vendor's ECF filter"):
        oio.open(path)


PLUGINS = """
import sys, numpy as np
blocked = sys.argv[1] == "blocked"
if blocked:
    sys.modules["hdf5plugin"] = None  # as if it were not installed
import ombrix.io as oio
plain, blosc = sys.argv[2], sys.argv[3]
assert len(oio.read(plain)) == 1000
assert "hdf5plugin" not in sys.modules or blocked  # (not needed: not imported)
try:
    n = len(oio.read(blosc))
except ValueError as exc:
    print("refused:", exc)
else:
    print("read", n, "hdf5plugin" in sys.modules)
"""


def test_a_missing_codec_loads_hdf5plugin_or_names_it(tmp_path):
    ev = camera_like(1000, (640, 480), seed=12)
    plain = write_etram(tmp_path / "plain.h5", ev, (640, 480))
    blosc = write_dsec(tmp_path / "blosc.h5", ev)
    env = {**os.environ, "OMBRIX_HDF5_DIRECT": "0"}  # (h5py reads the chunks: it needs the codec)
    runs = {}
    for mode in ("installed", "blocked"):
        done = subprocess.run([sys.executable, "-c", PLUGINS, mode, str(plain), str(blosc)],
                              env=env, capture_output=True, text=True, timeout=180)
        assert done.returncode == 0, done.stderr[-3000:]
        runs[mode] = done.stdout.strip()
    assert runs["installed"] == "read 1000 True"
    assert runs["blocked"].startswith(f"refused: {blosc}: /events/t is compressed with the HDF5 "
                                      f"filter 32001")
    assert runs["blocked"].endswith('pip install "ombrix-io[hdf5]"')


def test_info_prints_the_layout(tmp_path):
    path = write_dsec(tmp_path / "events.h5", camera_like(2_000, (640, 480), seed=13))
    done = subprocess.run([sys.executable, "-m", "ombrix.io", "info", "--json", str(path)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    info = json.loads(done.stdout)[0]
    assert info["header"]["layout"] == "dsec" and info["header"]["t_offset"] == str(OFFSET)
    assert info["sensor_size"] == [640, 480] and info["first_t"] > OFFSET


HOSTILE = r"""
import sys, numpy as np, ombrix.io as oio
path, seed = sys.argv[1], int(sys.argv[2])
data = open(path, "rb").read()
rng = np.random.default_rng(seed)
outcomes = {}
for i in range(30):
    b = bytearray(data)
    if i % 3 == 0:
        b = b[:int(rng.integers(0, len(b)))]
    else:
        for _ in range(int(rng.integers(1, 10))):
            b[int(rng.integers(0, len(b)))] ^= 1 << int(rng.integers(0, 8))
    mutated = path + ".m.h5"
    open(mutated, "wb").write(bytes(b))
    try:
        with oio.open(mutated) as r:
            n = sum(len(c) for c in r.chunks(1000))
            r.seek(5_000)
            r.read_all(start=2_000, stop=9_000)
            r.triggers, r.header, r.counts
        kind = "read"
    except (ValueError, OSError) as exc:
        assert str(exc) and str(exc).startswith(mutated), exc
        kind = type(exc).__name__
    outcomes[kind] = outcomes.get(kind, 0) + 1
print(outcomes)
"""


@pytest.mark.parametrize("layout", ["dsec", "m3ed", "vendor"])
def test_damaged_layout_files_give_a_clear_error_or_events(tmp_path, layout):
    path = layout_file(tmp_path, layout)[0]
    # In a child process, so that a crash of a library shows as a failure, not as a dead run.
    done = subprocess.run([sys.executable, "-c", HOSTILE, str(path), "3"], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.startswith("{")


@pytest.mark.parametrize("codec", ["none", "gzip+shuffle", "blosc-zstd", "big-endian", "padded"])
def test_the_vendors_records_are_decoded_from_their_chunks(tmp_path, codec):
    """/CD/events compressed with a codec decoded here is read past h5py, on threads, as
    h5py reads it (padded records too: the file keeps NumPy's offsets); records whose bytes
    differ from those in memory (another byte order) go through h5py."""
    ev = camera_like(40_000, (1280, 720), seed=14)
    dtype = {"big-endian": VENDOR.newbyteorder(">"),
             "padded": np.dtype({"names": list(VENDOR.names), "offsets": [0, 2, 4, 8],
                                 "formats": [VENDOR.fields[n][0] for n in VENDOR.names],
                                 "itemsize": 24})}.get(codec, VENDOR)
    cd = np.zeros(len(ev), dtype)
    for m in "xypt":
        cd[m] = ev[m]
    options = {"gzip+shuffle": dict(compression="gzip", shuffle=True),
               "blosc-zstd": BLOSC_ZSTD}.get(codec, {})
    with h5py.File(tmp_path / "cd.hdf5", "w") as f:
        f.create_dataset("CD/events", data=cd, chunks=(3_000,), **options)
    want = h5py_events(tmp_path / "cd.hdf5", "CD/events", compound=True)
    with oio.open(tmp_path / "cd.hdf5", threads=2) as r:
        assert r.chunk_threads == (0 if codec == "big-endian" else 2)
        assert np.array_equal(np.concatenate(list(r.chunks(7_000))), want)
        r.seek(int(want["t"][20_000]))
        assert np.array_equal(r.read_all(), want[want["t"] >= want["t"][20_000]])
    assert np.array_equal(want, ev)


@pytest.mark.parametrize("t_type", ["<u4", "<u8"])
@pytest.mark.parametrize("grids", [(4096,) * 4, (9_766, 39_063, 19_532, 19_532)], ids=["one grid", "h5py's"])
def test_dsec_times_are_offset_as_they_are_decoded(tmp_path, t_type, grids):
    """DSEC's columns decoded from their chunks straight into the records, the times widened
    and t_offset added there, on one thread and several, as h5py's columns plus the offset;
    a time that the offset takes beyond 64 bits is reported by its event."""
    ev = camera_like(150_000, (640, 480), seed=15)
    path = tmp_path / "events.h5"
    with h5py.File(path, "w") as f:
        for (m, dt), chunk in zip((("p", "u1"), ("t", t_type), ("x", "<u2"), ("y", "<u2")), grids):
            f.create_dataset("events/" + m, data=ev[m].astype(dt), chunks=(chunk,), **BLOSC_ZSTD)
        f["ms_to_idx"] = ms_index(ev["t"])
        f["t_offset"] = np.int64(OFFSET)
    want = h5py_events(path, "events", offset=OFFSET)
    for threads in (1, 3):
        with oio.open(path, threads=threads) as r:
            assert r.chunk_threads == threads
            assert np.array_equal(r.read_all(), want)
    if t_type == "<u8":
        with h5py.File(path, "a") as f:
            f["events/t"][123_456] = 2**64 - 1 - OFFSET + 1
        with pytest.raises(ValueError, match=r"time of event 123456 is beyond 64-bit microseconds"):
            oio.read(path, threads=2)
