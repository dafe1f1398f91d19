"""The entrance: ombrix.io.open/read/write over every format of this build, NumPy's record
layouts, HDF5's layouts and the oracles (h5py, evlib, faery)."""

import os
import stat
import subprocess
import sys

import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io.streaming import EVENT_DTYPE

TRIGGER = np.dtype([("t", "<u8"), ("id", "u1"), ("p", "u1")])


def camera_like(n, size=(320, 240), seed=0):
    """Bursts of events around moving edges, sorted by time, with repeated timestamps."""
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, EVENT_DTYPE)
    ev["t"] = np.sort(rng.integers(0, 50 * n, n) // 7 * 7) + 1_000
    ev["x"] = (rng.normal(size[0] / 2, size[0] / 6, n).clip(0, size[0] - 1)).astype(np.uint16)
    ev["y"] = rng.integers(0, size[1], n)
    ev["p"] = rng.integers(0, 2, n)
    return ev


def canon(ev):
    """Events in a canonical order (an encoder may reorder events of one timestamp)."""
    return ev[np.lexsort((ev["p"], ev["x"], ev["y"], ev["t"]))]


EVENTS = camera_like(5000)
TRIGGERS = np.array([(1_500, 0, 1), (90_000, 3, 0)], TRIGGER)

WRITABLE = [f for f in oio.FILE_FORMATS]
NAMES = {"evt2": "e.raw", "evt2.1": "e.raw", "evt3": "e.raw", "dat": "e.dat", "csv": "e.csv",
         "hdf5": "e.h5", "npy": "e.npy", "records": "e.bin", "aedat4": "e.aedat4"}


def needs(fmt):
    if fmt == "hdf5":
        pytest.importorskip("h5py")
    if fmt == "aedat4":
        pytest.importorskip("lz4")  # the AEDAT writer's default compression


@pytest.mark.parametrize("fmt", WRITABLE)
def test_round_trip_through_every_format(tmp_path, fmt):
    needs(fmt)
    path = tmp_path / NAMES[fmt]
    from ombrix.io import _entrance

    row = _entrance._BY_NAME[fmt]
    trig = TRIGGERS if row.triggers else None
    oio.write(path, EVENTS, format=fmt, sensor_size=(320, 240), triggers=trig)
    assert os.listdir(tmp_path) == [path.name]
    assert oio.detect(path) == fmt
    with oio.open(path) as r:
        assert r.format == fmt
        if row.sensor_size:
            assert r.sensor_size == (320, 240)
        first = r.chunks(999)
        parts = [next(first)]
        assert len(parts[0]) == 999
        parts.append(r.read_all())  # continues where the chunks stopped
        got = np.concatenate(parts)
        assert got.dtype == EVENT_DTYPE
        assert np.array_equal(canon(got), canon(EVENTS))
        if trig is not None and fmt == "aedat4":
            # AEDAT's trigger has a type, which holds the id; p is 1 only after a rising edge.
            assert np.array_equal(r.triggers[["t", "id"]], trig[["t", "id"]])
        elif trig is not None:
            assert np.array_equal(r.triggers, trig)
        else:
            assert r.triggers.dtype.names == TRIGGER.names and len(r.triggers) == 0
        assert isinstance(r.header, dict) and isinstance(r.counts, dict)
    assert r.closed
    # Windows of absolute time, the same from every format.
    windows = list(oio.open(path).windows(10_000))
    first_k, last_k = EVENTS["t"][0] // 10_000, EVENTS["t"][-1] // 10_000
    assert len(windows) == last_k - first_k + 1
    for k, w in enumerate(windows):
        assert np.all(w["t"] // 10_000 == first_k + k)
    assert sum(map(len, windows)) == len(EVENTS)


def test_python_readers_window_like_the_raw_reader(tmp_path):
    raw = pytest.importorskip("ombrix.io.raw")
    ev = EVENTS.copy()
    ev["t"][3000:] += 5_000_000  # a gap of empty windows
    oio.write(tmp_path / "a.raw", ev)
    oio.write(tmp_path / "a.npy", ev)
    for dt in (1_000, 77_777):
        a = list(raw.RawReader(tmp_path / "a.raw").windows(dt))
        b = list(oio.open(tmp_path / "a.npy").windows(dt))
        assert len(a) == len(b)
        assert all(np.array_equal(canon(x), canon(y)) for x, y in zip(a, b))


def test_windows_put_late_events_into_the_window_being_filled(tmp_path):
    ev = np.array([(100, 0, 0, 1), (2_500, 1, 0, 1), (900, 2, 0, 0), (4_100, 3, 0, 1)], EVENT_DTYPE)
    np.save(tmp_path / "late.npy", ev)
    got = [w["x"].tolist() for w in oio.open(tmp_path / "late.npy").windows(1_000)]
    assert got == [[0], [], [1, 2], [], [3]]


def test_writer_refuses_a_bad_batch_whole_and_appears_only_when_closed(tmp_path):
    for name in ("w.npy", "w.bin") + (("w.h5",) if "hdf5" in oio.FILE_FORMATS else ()):
        needs("hdf5" if name.endswith(".h5") else "")
        path = tmp_path / name
        with oio.open(path, "w") as w:
            w.write(EVENTS[:10])
            bad = np.zeros(3, [("t", "<i8"), ("x", "<i4"), ("y", "<u2"), ("p", "i1")])
            bad["x"][2] = 70_000
            with pytest.raises(ValueError, match="'x' of event 2 is 70000"):
                w.write(bad)
            with pytest.raises(ValueError, match="hold no triggers|triggers must"):
                w.write(EVENTS[10:20], np.zeros(1, [("t", "u8")]))
            assert not path.exists()
            w.write(EVENTS[10:20])
        assert np.array_equal(oio.read(path), EVENTS[:20])
    with pytest.raises(RuntimeError):
        with oio.open(tmp_path / "gone.npy", "w") as w:
            w.write(EVENTS)
            raise RuntimeError
    assert not (tmp_path / "gone.npy").exists()
    assert sorted(os.listdir(tmp_path)) == sorted(n for n in os.listdir(tmp_path) if "part" not in n)


def test_replacing_keeps_the_mode_and_follows_a_symlink(tmp_path):
    target = tmp_path / "t.npy"
    target.write_bytes(b"old")
    target.chmod(0o600)
    link = tmp_path / "link.npy"
    link.symlink_to(target)
    oio.write(link, EVENTS[:5])
    assert link.is_symlink() and np.array_equal(oio.read(target), EVENTS[:5])
    assert stat.S_IMODE(target.stat().st_mode) == 0o600


@pytest.mark.parametrize("call,text", [
    (lambda p: oio.open(p / "a.npy", colour=1), "unknown option 'colour' for reading npy files"),
    (lambda p: oio.read(p / "a.npy", format="records", group="x"),
     "unknown option 'group' for reading records"),
    (lambda p: oio.write(p / "b.npy", EVENTS, evt21_halves=True),
     "unknown option 'evt21_halves' for writing npy"),
])
def test_unknown_options_are_type_errors(tmp_path, call, text):
    np.save(tmp_path / "a.npy", EVENTS)
    with pytest.raises(TypeError, match=text):
        call(tmp_path)
    assert not (tmp_path / "b.npy").exists()


@pytest.mark.parametrize("call,error,text", [
    (lambda p: oio.write(p / "x.xyz", EVENTS), ValueError, "cannot tell the format from the name"),
    (lambda p: oio.write(p / "x.raw", EVENTS, format="npy"), ValueError, "a .raw file holds EVT"),
    (lambda p: oio.write(p / "x.npy", EVENTS, format="evt9"), ValueError, "unknown format 'evt9'"),
    (lambda p: oio.open(p / "x.npy", "a"), ValueError, "mode must be 'r' or 'w'"),
    (lambda p: oio.read(p / "missing.npy"), FileNotFoundError, "missing.npy"),
    (lambda p: oio.read(p), IsADirectoryError, "Is a directory"),
])
def test_entrance_errors(tmp_path, call, error, text):
    with pytest.raises(error, match=text):
        call(tmp_path)
    assert os.listdir(tmp_path) == []


def test_write_takes_the_format_from_the_name_and_passes_options(tmp_path):
    raw = pytest.importorskip("ombrix.io.raw")
    oio.write(tmp_path / "a.raw", EVENTS)
    assert raw.RawReader(tmp_path / "a.raw").format == "evt3"
    oio.write(tmp_path / "b.raw", EVENTS, format="evt2.1", evt21_halves=True)
    back = oio.read(tmp_path / "b.raw", evt21_halves=True)
    assert np.array_equal(canon(back), canon(EVENTS))
    # format= overrides detection: a headerless EVT 3.0 stream is read when named.
    body = (tmp_path / "a.raw").read_bytes().split(b"% end\n", 1)[1]
    (tmp_path / "stream.bin").write_bytes(body)
    assert np.array_equal(canon(oio.read(tmp_path / "stream.bin", format="evt3")), canon(EVENTS))


def test_a_pipe_is_read_whole_with_the_bytes_detection_looked_at(tmp_path):
    pytest.importorskip("ombrix.io.raw")
    oio.write(tmp_path / "a.raw", EVENTS, sensor_size=(320, 240))
    np.save(tmp_path / "a.npy", EVENTS)
    code = ("import sys, ombrix.io as o; r = o.open('/dev/stdin'); a = r.read_all(); "
            "print(r.format, r.sensor_size, len(a), a['t'].sum()); r.close()")
    for name, fmt, size in (("a.raw", "evt3", "(320, 240)"), ("a.npy", "npy", "None")):
        with open(tmp_path / name, "rb") as f:
            cat = subprocess.Popen(["cat"], stdin=f, stdout=subprocess.PIPE)
            out = subprocess.run([sys.executable, "-c", code], stdin=cat.stdout,
                                 capture_output=True, text=True, timeout=60)
            cat.wait()
        assert out.returncode == 0, out.stderr
        assert out.stdout.split() == [fmt, *size.split(), str(len(EVENTS)),
                                      str(int(EVENTS["t"].sum()))]


# --- NumPy files -------------------------------------------------------------------------


MEMBER_NAMES = {"t": ("t", "ts", "timestamp"), "x": ("x",), "y": ("y",),
                "p": ("p", "on", "polarity")}


def _as(dtype, ev=EVENTS[:100], p=None):
    """The events in a record array of `dtype` (fields named as the entrance accepts them)."""
    arr = np.zeros(len(ev), dtype)
    for member, choices in MEMBER_NAMES.items():
        name = next(n for n in arr.dtype.names if n in choices)
        arr[name] = p(ev["p"]) if member == "p" and p is not None else ev[member]
    return arr


@pytest.mark.parametrize("dtype,p", [
    ([("p", "i1"), ("x", "<i4"), ("y", ">u2"), ("t", "<i8")], None),
    ([("t", "<u8"), ("x", "<u2"), ("y", "<u2"), ("on", "?")], None),
    ([("timestamp", "<u4"), ("x", "<u2"), ("y", "<u2"), ("polarity", "<i2")],
     lambda p: p.astype(np.int16) * 2 - 1),
    ([("ts", "<i8"), ("x", "<u8"), ("y", "<u2"), ("p", "<u1"), ("extra", "<f4")], None),
])
def test_npy_record_layouts_map_onto_the_event_record(tmp_path, dtype, p):
    arr = _as(dtype, p=p)
    np.save(tmp_path / "o.npy", arr)
    with oio.open(tmp_path / "o.npy") as r:
        got = np.concatenate(list(r.chunks(7)))
    assert np.array_equal(got, EVENTS[:100])


def test_npy_of_faery_dtype(tmp_path):
    faery = pytest.importorskip("faery")
    arr = np.zeros(100, faery.EVENTS_DTYPE)
    for m in ("t", "x", "y"):
        arr[m] = EVENTS[m][:100]
    arr["on"] = EVENTS["p"][:100].astype(bool)
    np.save(tmp_path / "f.npy", arr)
    assert np.array_equal(oio.read(tmp_path / "f.npy"), EVENTS[:100])
    # And ours as faery's record: same fields, same values.
    oio.write(tmp_path / "o.npy", EVENTS[:100])
    back = np.load(tmp_path / "o.npy").astype(faery.EVENTS_DTYPE)
    assert np.array_equal(back["on"], EVENTS["p"][:100].astype(bool))


@pytest.mark.parametrize("make,text", [
    (lambda: np.zeros(3), "not a one-dimensional array of events: the dtype float64 is not a record"),
    (lambda: np.zeros(3, [("t", "<f8"), ("x", "u2"), ("y", "u2"), ("p", "u1")]),
     "the field 't' of the dtype .* is float64"),
    (lambda: np.zeros(3, [("t", "<u8"), ("x", "u2"), ("p", "u1")]), "has no field for y"),
    (lambda: np.zeros((2, 3), [("t", "<u8"), ("x", "u2"), ("y", "u2"), ("p", "u1")]),
     r"not a one-dimensional array of events \(shape \(2, 3\)"),
    (lambda: np.array([(-5, 1, 1, 1)], [("t", "<i8"), ("x", "u2"), ("y", "u2"), ("p", "u1")]),
     "'t' of event 0 is -5, outside"),
    (lambda: np.array([(5, 1, 1, 3)], [("t", "<i8"), ("x", "u2"), ("y", "u2"), ("p", "u1")]),
     "the polarity 'p' of event 0 is 3"),
])
def test_npy_that_does_not_map_is_named(tmp_path, make, text):
    np.save(tmp_path / "bad.npy", make())
    with pytest.raises(ValueError, match=text):
        oio.read(tmp_path / "bad.npy")


def test_npy_object_and_truncated_arrays(tmp_path):
    np.save(tmp_path / "obj.npy", np.array([1, "a"], dtype=object), allow_pickle=True)
    with pytest.raises(ValueError, match="Python objects"):
        oio.read(tmp_path / "obj.npy")
    np.save(tmp_path / "cut.npy", EVENTS)
    data = (tmp_path / "cut.npy").read_bytes()
    (tmp_path / "cut.npy").write_bytes(data[:-5])
    with pytest.raises(ValueError, match="ends before its last event record"):
        oio.read(tmp_path / "cut.npy")


# --- HDF5 --------------------------------------------------------------------------------


def _columns(path, names, t, p, group="events"):
    h5py = pytest.importorskip("h5py")
    with h5py.File(path, "w") as f:
        g = f.create_group(group)
        for name, col in zip(names, (t, EVENTS["x"], EVENTS["y"], p)):
            g.create_dataset(name, data=col, chunks=True, compression="gzip")


@pytest.mark.parametrize("names,t,p,header", [
    (("t", "x", "y", "p"), EVENTS["t"].astype("<i8"), EVENTS["p"].astype("i1"),
     {"time_unit": "us", "polarity": "0/1", "layout": "/events/{t,x,y,p}"}),
    (("ts", "xs", "ys", "ps"), EVENTS["t"] / 1e6, EVENTS["p"].astype("i2") * 2 - 1,
     {"time_unit": "s", "polarity": "-1/+1", "layout": "/events/{ts,xs,ys,ps}"}),
    (("t", "x", "y", "p"), EVENTS["t"].astype("u4"), EVENTS["p"].astype(bool),
     {"time_unit": "us", "polarity": "0/1"}),
])
def test_hdf5_column_layouts_say_what_they_found(tmp_path, names, t, p, header):
    _columns(tmp_path / "c.h5", names, t, p)
    with oio.open(tmp_path / "c.h5") as r:
        assert header.items() <= r.header.items()
        got = np.concatenate(list(r.chunks(1234)))
    assert np.array_equal(got, EVENTS)


def test_hdf5_polarities_that_contradict_the_first_ones_are_refused(tmp_path):
    h5py = pytest.importorskip("h5py")
    n = 70_000  # the polarity code is taken from the first 65,536 values
    p = np.arange(n, dtype="i1") % 2
    p[-1] = -1
    with h5py.File(tmp_path / "m.h5", "w") as f:
        for name, col in zip("txyp", (np.arange(n), np.zeros(n, "u2"), np.zeros(n, "u2"), p)):
            f.create_dataset("events/" + name, data=col)
    with pytest.raises(ValueError, match=r"polarity of event 69999 is -1.*taken as 0/1"):
        oio.read(tmp_path / "m.h5")
    with pytest.raises(ValueError, match=r"polarity of event 0 is 0.*taken as -1/\+1"):
        oio.read(tmp_path / "m.h5", polarity="-1/+1")


def test_hdf5_vendor_compound_and_ecf_refusal(tmp_path):
    h5py = pytest.importorskip("h5py")
    vendor = np.dtype([("x", "<u2"), ("y", "<u2"), ("p", "<i2"), ("t", "<i8")])
    arr = np.zeros(len(EVENTS), vendor)
    for m in "txyp":
        arr[m] = EVENTS[m]
    with h5py.File(tmp_path / "cd.h5", "w") as f:
        f.create_group("CD").create_dataset("events", data=arr, chunks=(512,))
        f["CD"].attrs["width"], f["CD"].attrs["height"] = 320, 240
    with oio.open(tmp_path / "cd.h5") as r:
        assert r.header["layout"] == "vendor" and r.sensor_size == (320, 240)
        assert np.array_equal(r.read_all(), EVENTS)
    # The same dataset with the vendor's ECF filter in its pipeline, which no package here has
    # (set as optional, so HDF5 stores the chunks unfiltered; the reader must refuse anyway).
    with h5py.File(tmp_path / "ecf.h5", "w") as f:
        space = h5py.h5s.create_simple((len(arr),), (h5py.h5s.UNLIMITED,))
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((512,))
        dcpl.set_filter(36559, h5py.h5z.FLAG_OPTIONAL, ())
        ds = h5py.Dataset(h5py.h5d.create(f.create_group("CD").id, b"events",
                                          h5py.h5t.py_create(vendor), space, dcpl=dcpl))
        ds[:] = arr
    with pytest.raises(ValueError, match=r"/CD/events is compressed with the vendor's ECF filter "
                                         r"\(HDF5 filter 36559\), which is not installed"):
        oio.open(tmp_path / "ecf.h5")


def test_hdf5_without_events_and_bad_options(tmp_path):
    h5py = pytest.importorskip("h5py")
    with h5py.File(tmp_path / "other.h5", "w") as f:
        f["images"] = np.zeros((2, 2))
    with pytest.raises(ValueError, match="no event data at /events"):
        oio.read(tmp_path / "other.h5")
    with pytest.raises(ValueError, match="time_unit must be one of"):
        oio.read(tmp_path / "other.h5", time_unit="minutes")


def test_hdf5_writer_layout_checked_with_h5py(tmp_path):
    h5py = pytest.importorskip("h5py")
    oio.write(tmp_path / "o.h5", EVENTS, sensor_size=(320, 240), triggers=TRIGGERS)
    with h5py.File(tmp_path / "o.h5", "r") as f:
        g = f["events"]
        assert dict(g.attrs) == {"width": 320, "height": 240}
        for m in "txyp":
            assert g[m].dtype == EVENT_DTYPE.fields[m][0]
            assert g[m].chunks is not None and g[m].compression == "gzip"
            assert np.array_equal(g[m][()], EVENTS[m])
        assert np.array_equal(f["triggers/t"][()], TRIGGERS["t"])


def test_hdf5_against_evlib(tmp_path):
    evlib = pytest.importorskip("evlib")
    oio.write(tmp_path / "o.h5", EVENTS, sensor_size=(320, 240))
    df = evlib.load_events(str(tmp_path / "o.h5"), sort=False).collect()
    assert np.array_equal(df["x"].to_numpy(), EVENTS["x"])
    assert np.array_equal(df["y"].to_numpy(), EVENTS["y"])
    t = df["t"].cast(int).to_numpy()
    assert np.array_equal(t, EVENTS["t"])
    assert np.array_equal(df["polarity"].to_numpy() > 0, EVENTS["p"] > 0)
    # And evlib's own HDF5 files read back through the entrance.
    evlib.save_events_to_hdf5(EVENTS["x"].astype(np.int64), EVENTS["y"].astype(np.int64),
                              EVENTS["t"] / 1e6, EVENTS["p"].astype(np.int64) * 2 - 1,
                              str(tmp_path / "ev.h5"))
    with oio.open(tmp_path / "ev.h5") as r:
        got = r.read_all()
        assert r.header["polarity"] in ("0/1", "-1/+1")
    assert np.array_equal(canon(got), canon(EVENTS))


# --- hostile files -----------------------------------------------------------------------

HOSTILE = r"""
import sys, numpy as np, ombrix.io as oio
path, seed = sys.argv[1], int(sys.argv[2])
data = open(path, "rb").read()
rng = np.random.default_rng(seed)
outcomes = {}
for i in range(40):
    b = bytearray(data)
    if i % 2:
        b = b[:int(rng.integers(0, len(b)))]
    else:
        for _ in range(int(rng.integers(1, 8))):
            b[int(rng.integers(0, len(b)))] ^= 1 << int(rng.integers(0, 8))
    mutated = path + ".m" + path[path.rfind("."):]
    open(mutated, "wb").write(bytes(b))
    try:
        with oio.open(mutated) as r:
            n = sum(len(c) for c in r.chunks(1000))
            r.triggers, r.header, r.counts
        kind = "read"
    except (ValueError, OSError) as exc:
        assert str(exc), "an error without a message"
        kind = type(exc).__name__
    outcomes[kind] = outcomes.get(kind, 0) + 1
print(outcomes)
"""


@pytest.mark.parametrize("name", ["h.h5", "n.npy", "r.bin", "c.csv", "e.raw"])
def test_hostile_files_give_a_clear_error_or_events(tmp_path, name):
    fmt = oio._entrance.format_for_name(name)
    if fmt not in oio.FILE_FORMATS:
        pytest.skip(f"this build has no {fmt}")
    needs(fmt)
    oio.write(tmp_path / name, EVENTS[:2000], sensor_size=(320, 240))
    # In a child process, so that a crash of a library shows as a failure, not as a dead run.
    result = subprocess.run([sys.executable, "-c", HOSTILE, str(tmp_path / name), "5"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.startswith("{")


def test_hdf5_chunks_larger_than_the_cache_are_cached_whole(tmp_path):
    h5py = pytest.importorskip("h5py")
    n = 300_000  # one chunk of 2.4 MB of times: more than HDF5's default cache of 1 MiB
    with h5py.File(tmp_path / "big.h5", "w") as f:
        for m, dt in zip("txyp", ("<u8", "<u2", "<u2", "u1")):
            f.create_dataset("events/" + m, data=np.arange(n).astype(dt) % (2 if m == "p" else 60000),
                             chunks=(n,), compression="gzip")
    with oio.open(tmp_path / "big.h5") as r:
        cache = r._inner._file.id.get_access_plist().get_cache()[2]
        assert cache >= 8 * n  # otherwise every step decompresses the chunk again
        got = np.concatenate(list(r.chunks(10_000)))
    assert np.array_equal(got["t"], np.arange(n) % 60000)


def test_hdf5_compressed_steps_through_the_helper_thread(tmp_path):
    # Several steps of 2^18 events: each is put into records while the next is decompressed.
    h5py = pytest.importorskip("h5py")
    ev = camera_like(600_000, seed=4)
    oio.write(tmp_path / "s.h5", ev)
    with oio.open(tmp_path / "s.h5") as r:
        assert np.array_equal(r.read_all(), ev)
    with h5py.File(tmp_path / "s.h5", "a") as f:
        f["events/p"][-1] = 5
    with oio.open(tmp_path / "s.h5") as r:
        with pytest.raises(ValueError, match="polarity of event 599999 is 5"):
            r.read_all()
        assert np.array_equal(next(r.chunks(1000)), ev[:1000])  # the failed read gave nothing


def test_version_is_the_one_meson_build_names():
    import pathlib
    import re

    import ombrix.io

    meson = (pathlib.Path(__file__).resolve().parent.parent / "meson.build").read_text()
    assert ombrix.io.__version__ == re.search(r"version: '([^']+)'", meson).group(1)
    assert "__version__" in dir(ombrix.io)


def test_meson_builds_the_folders_the_table_of_formats_lists():
    import ast
    import pathlib
    import re

    from ombrix.io import files

    meson = (pathlib.Path(__file__).resolve().parent.parent / "meson.build").read_text()
    listed = ast.literal_eval(re.search(r"^file_folders = (\[.*?\])$", meson, re.M | re.S).group(1))
    assert tuple(listed) == files.FOLDERS


def test_the_package_stub_names_what_the_package_has():
    import ast
    import inspect
    import pathlib

    import ombrix.io

    stub = ast.parse((pathlib.Path(ombrix.io.__file__).with_suffix(".pyi")).read_text())
    names = {node.target.id for node in stub.body if isinstance(node, ast.AnnAssign)}
    for node in stub.body:
        if isinstance(node, ast.ImportFrom):
            names |= {a.asname for a in node.names if a.asname}
        if isinstance(node, ast.FunctionDef):
            names.add(node.name)
            runtime = inspect.signature(getattr(ombrix.io, node.name)).parameters
            takes_more = any(p.kind == p.VAR_KEYWORD for p in runtime.values())
            for arg in node.args.args + node.args.kwonlyargs:
                assert arg.arg in runtime or takes_more, (node.name, arg.arg)
            for name, p in runtime.items():
                if p.kind != p.VAR_KEYWORD:
                    assert name in {a.arg for a in node.args.args + node.args.kwonlyargs}, (node.name, name)
    public = {*ombrix.io._ENTRANCE, *ombrix.io._COLUMNS, *ombrix.io._THREADS, "learn", "__version__"}
    assert names - {"_Path"} == public
