"""HDF5 event files through h5py: the column layouts /events/{t,x,y,p} and /events/{ts,xs,ys,ps},
those of DSEC, M3ED and eTraM, and the vendor's compound dataset /CD/events, read in chunks;
written as /events/{t,x,y,p}."""

from __future__ import annotations

import atexit
import errno
import os
import signal
import sys
import threading
import weakref
from concurrent.futures import ThreadPoolExecutor
from typing import Optional

import numpy as np

from ombrix.io._columns import interleave
from ombrix.io.streaming import EVENT_DTYPE

from ._common import (
    TRIGGER_DTYPE,
    ChunkReader,
    FileWriter,
    TempOutput,
    as_events,
    as_triggers,
    check_count,
    check_fsync,
    check_sensor_size,
    field_map,
)
from ._h5direct import check_threads, direct_columns

HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"

# The vendor's ECF codec registers itself as this HDF5 filter (0x8ECF); no package on the index
# provides it, so such datasets are refused by name.
ECF_FILTER_ID = 36559

COLUMN_SETS = (("t", "x", "y", "p"), ("ts", "xs", "ys", "ps"))
# Where the events are looked for without group=: /events (our own layout, DSEC's, eTraM's),
# the vendor's /CD/events, M3ED's cameras under /prophesee, the root.
DEFAULT_PLACES = ("events", "CD/events", "prophesee", "/")
# DSEC's event cameras (its documentation: 640x480), for a file with its t_offset and index.
DSEC_SENSOR = (640, 480)
# The datasets that map milliseconds of the stored times to the first event at or after them:
# DSEC's /ms_to_idx (its documentation: t[ms_to_idx[ms]] >= ms*1000 and t[ms_to_idx[ms] - 1] <
# ms*1000, on the times as stored, before t_offset) and M3ED's ms_map_idx beside its columns.
MS_INDEXES = ("ms_to_idx", "ms_map_idx")
# Triggers are read whole, at most this many.
MAX_TRIGGERS = 1 << 27
TIME_UNITS = {"us": 1, "ms": 1000, "s": 1_000_000, "ns": None}
POLARITIES = ("0/1", "-1/+1")

# Reading goes in steps of this many events into buffers used again for every step, so that a
# step's columns are still in the processor's cache when they are put into the event records
# (with fresh arrays a step at a time, reading was about 1.8x h5py's own reading of the columns
# of an uncompressed file; with reused buffers, the native interleave and the helper thread it
# is 1.25-1.5x, most of the rest the result's fresh pages).
STEP = 1 << 18


# --- signals ---------------------------------------------------------------------------------
#
# h5py keeps its objects in a weak-value registry: every object it frees runs the registry's
# weakref callback, Python code in which a signal handler may run, and an exception raised
# there (KeyboardInterrupt, the command line's SIGTERM) is printed as "Exception ignored" and
# lost. So while h5py works, the Python signal handlers are replaced by one that only notes the
# signal, and the signals noted are raised again once h5py is done (one HDF5 call or one step
# of events), where their handlers raise into our own code.

# The signals whose handlers end or interrupt work: Ctrl-C, the ends of a session, timers and
# the user's (the others' handlers, of children or window sizes, do not raise).
_SIGNALS = tuple(getattr(signal, name) for name in (
    "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGALRM", "SIGVTALRM", "SIGPROF", "SIGUSR1",
    "SIGUSR2", "SIGXCPU") if hasattr(signal, name))


class _HeldSignals:
    """A block in which the signals that have Python handlers are held (see above). Only the
    main thread runs signal handlers, so in another thread the block does nothing; blocks
    nest."""

    depth = 0
    noted: list = []

    def __enter__(self):
        cls = _HeldSignals
        self._saved = []
        if threading.current_thread() is not threading.main_thread():
            self._role = 0
            return self
        if cls.depth:
            cls.depth += 1
            self._role = 1
            return self
        cls.noted = []  # (before the first handler is replaced: it may run at once)
        saved = self._saved
        try:
            for s in _SIGNALS:
                handler = signal.getsignal(s)
                if callable(handler):
                    saved.append((s, handler))  # (first: an exception may come between)
                    signal.signal(s, _note)
        except BaseException:
            self._restore()
            raise
        cls.depth = 1
        self._role = 2
        return self

    def _restore(self) -> Optional[BaseException]:
        """Puts the handlers back, every one of them even if one that is back already raises
        on the way (a signal that comes meanwhile); returns what was raised."""
        error = None
        for s, handler in self._saved:
            while True:
                try:
                    signal.signal(s, handler)
                    break
                except BaseException as exc:
                    if error is None:
                        error = exc
        return error

    def __exit__(self, *exc):
        cls = _HeldSignals
        if self._role == 1:
            cls.depth -= 1
        if self._role != 2:
            return False
        first = self._restore()
        cls.depth = 0
        noted, cls.noted = cls.noted, []
        for s in dict.fromkeys(noted):  # each signal once, in order: its handler runs here
            try:
                signal.raise_signal(s)
            except BaseException as err:
                if first is None:
                    first = err
        if first is not None:
            raise first
        return False


def _note(signum, frame):
    _HeldSignals.noted.append(signum)


def held_signals() -> _HeldSignals:
    return _HeldSignals()


def h5py_module():
    # (Held: the import machinery has weakref callbacks of its own.)
    with held_signals():
        try:
            import h5py
        except ImportError:
            raise ImportError("HDF5 files need the 'h5py' package, which is not installed: "
                              "pip install 'ombrix-io[hdf5]'") from None
    return h5py


# Whether hdf5plugin's codecs are registered with HDF5 (None: not tried yet, False: the
# package is not installed). It is imported only for a dataset whose filter HDF5 lacks: its
# import costs more than opening a small file.
_plugins: Optional[bool] = None


def load_plugins() -> bool:
    """Registers hdf5plugin's codecs (Blosc, Blosc2, Zstandard, LZ4, bitshuffle, ...) with
    HDF5; False when the package is not installed."""
    global _plugins
    if _plugins is None:
        with held_signals():
            try:
                import hdf5plugin  # noqa: F401  (its filters register themselves)
            except ImportError:
                _plugins = False
            else:
                _plugins = True
    return _plugins


def _missing_filter(h5py, ds) -> Optional[str]:
    """What to say of the first filter of `ds`'s pipeline that this HDF5 lacks (hdf5plugin's
    codecs loaded first when one is missing), or None when HDF5 has them all."""
    plist = ds.id.get_create_plist()
    for i in range(plist.get_nfilters()):
        code, _flags, _values, name = plist.get_filter(i)
        if h5py.h5z.filter_avail(code):
            continue
        if code != ECF_FILTER_ID and load_plugins() and h5py.h5z.filter_avail(code):
            continue
        label = name.decode("latin1", "replace").strip() if name else ""
        if code == ECF_FILTER_ID:
            # The codec is the vendor's, under its own licence: only its own HDF5 plugin
            # decodes it, and HDF5 finds a plugin through HDF5_PLUGIN_PATH.
            return (f"the vendor's ECF filter (HDF5 filter {code}{', ' + label if label else ''}), "
                    f"which is not installed here; it cannot be read: install the vendor's HDF5 "
                    f"ECF plugin (it comes with the vendor's SDK) and name its folder in the "
                    f"environment variable HDF5_PLUGIN_PATH before Python starts")
        what = f"the HDF5 filter {code}" + (f" ({label})" if label else "")
        if not load_plugins():
            return (f"{what}, which is not installed here; it cannot be read: the package "
                    f"hdf5plugin, which is not installed, has the common HDF5 codecs: "
                    f"pip install \"ombrix-io[hdf5]\"")
        return (f"{what}, which is not installed here (nor among hdf5plugin's codecs); it "
                f"cannot be read: install the HDF5 plugin of that filter and name its folder "
                f"in the environment variable HDF5_PLUGIN_PATH")
    return None


class Hdf5Reader(ChunkReader):
    """Events of an HDF5 file, read in steps (never a whole dataset at once).

    Layouts: a group with the columns t, x, y, p or ts, xs, ys, ps, or a compound dataset
    whose fields map onto the event record. `group` names the group or dataset (or an M3ED
    camera by its name); without it /events, /CD/events, the cameras under /prophesee, then
    the root are tried. The datasets' layouts are named in the header's "layout":

    - "dsec": /events/{p,t,x,y} with /t_offset, added to every time, and /ms_to_idx;
    - "m3ed:/prophesee/<camera>": the left camera unless `group` says, with ms_map_idx;
    - "etram": events/{x,y,p,t} with the datasets width and height, the sensor size;
    - "vendor": /CD/events (x u2, y u2, p i2, t i8) with /CD/indexes, and the triggers of
      /EXT_TRIGGER/events (p i2, t i8, id i2); the file's attributes go into the header.

    A layout's time index brackets seeks and ranges, each bracket checked against the times.

    Integer times are taken as microseconds and floating times as seconds unless `time_unit`
    ("us", "ms", "s", "ns") says otherwise; unsigned or boolean polarities are 0/1, and signed
    ones are 0/1 or -1/+1 as the first values show, unless `polarity` ("0/1" or "-1/+1") says.
    The header gives what was taken ("layout", "time_unit", "time_dtype", "polarity"); a value
    that does not fit it is a ValueError, never a guess.
    """

    format = "hdf5"

    def __init__(self, path, *, group: Optional[str] = None, time_unit: Optional[str] = None,
                 polarity: Optional[str] = None, sensor_size=None, threads: Optional[int] = None):
        super().__init__(path, sensor_size)
        # Chunked columns are decoded past h5py on this many threads (None: automatic).
        self._threads = check_threads(threads)
        self._direct = None
        if time_unit is not None and time_unit not in TIME_UNITS:
            raise ValueError(f"time_unit must be one of {', '.join(TIME_UNITS)}, got {time_unit!r}")
        if polarity is not None and polarity not in POLARITIES:
            raise ValueError(f"polarity must be '0/1' or '-1/+1', got {polarity!r}")
        h5py = h5py_module()
        self._h5py = h5py
        self._cache = 1 << 20  # HDF5's default chunk cache of a dataset
        with held_signals():
            try:
                self._file = h5py.File(self._path, "r")
            except OSError as exc:
                raise ValueError(f"{self._path}: not a readable HDF5 file ({exc})") from None
            try:
                try:
                    self._open(group, time_unit, polarity)
                except (RuntimeError, KeyError, OSError, TypeError) as exc:
                    raise self._damaged(exc) from None
            except BaseException:
                self._file.close()
                raise

    def _damaged(self, exc) -> ValueError:
        """HDF5's errors on damaged metadata or data, as one ValueError naming the file."""
        text = exc.args[0] if isinstance(exc, KeyError) and exc.args else exc  # (no quotes)
        text = " ".join(str(text).split()) or type(exc).__name__
        return ValueError(f"{self._path}: the HDF5 file cannot be read, it is damaged ({text})")

    def _locate(self, group):
        """The event data the reader takes: (object, column datasets or None for a compound
        dataset, the layout's name or None)."""
        h5py, f = self._h5py, self._file
        if group is not None:
            places = (group,)
            # (a camera of M3ED by its name alone: group="right")
            if _member(f, group) is None and isinstance(_member(f, "prophesee"), h5py.Group) \
                    and _member(f["prophesee"], group) is not None:
                places = ("prophesee/" + group.strip("/"),)
        else:
            places = DEFAULT_PLACES
        for place in places:
            obj = _member(f, place)
            if isinstance(obj, h5py.Group):
                cols = _columns_of(h5py, obj)
                if cols is None and obj.name == "/prophesee":
                    # M3ED: one group per camera; the left one unless group= says
                    cameras = _cameras(h5py, obj)
                    if cameras:
                        obj = cameras[0]
                        cols = _columns_of(h5py, obj)
                if cols is not None:
                    return obj, cols, _column_layout(h5py, f, obj)
            elif isinstance(obj, h5py.Dataset) and obj.dtype.names and obj.ndim == 1:
                if field_map(obj.dtype) is None:
                    raise ValueError(f"{self._path}: the dataset {obj.name} ({obj.dtype}) has "
                                     f"no fields t, x, y and p")
                return obj, None, "vendor" if obj.name == "/CD/events" else None
        where = (f"'{group}'" if group is not None else
                 "/events/{t,x,y,p}, /events/{ts,xs,ys,ps}, /CD/events or "
                 "/prophesee/<camera>/{x,y,t,p}")
        raise ValueError(f"{self._path}: no event data at {where} in this HDF5 file "
                         f"(give group= to name the group or dataset)")

    def _open(self, group, time_unit, polarity):
        h5py, f = self._h5py, self._file
        obj, cols, name = self._locate(group)
        datasets = list(cols) if cols is not None else [obj]
        # What else the layout keeps: the time offset and the time index (DSEC's, M3ED's,
        # the vendor's), the vendor's triggers.
        offset_ds = _member(f, "t_offset") if name == "dsec" else None
        if offset_ds is not None and not isinstance(offset_ds, h5py.Dataset):
            raise ValueError(f"{self._path}: /t_offset is not a dataset of one integer (time "
                             f"offset)")
        index_ds = _index_of(h5py, f, obj, name)
        trig_ds = _member(f, "EXT_TRIGGER/events") if name == "vendor" else None
        if not (isinstance(trig_ds, h5py.Dataset) and trig_ds.dtype.names):
            trig_ds = None
        for ds in datasets + [d for d in (offset_ds, index_ds, trig_ds) if d is not None]:
            self._check_storage(ds)
            missing = _missing_filter(h5py, ds)
            if missing:
                raise ValueError(f"{self._path}: {ds.name} is compressed with {missing}")
        # Reading goes in steps: a chunk larger than HDF5's chunk cache would be decompressed
        # again for every step that falls into it. The file is then opened again with a cache
        # that holds one chunk (the cache is a dataset's from its first opening on).
        big = max(_chunk_bytes(ds) for ds in datasets)
        if big > self._cache:
            self._file.close()
            self._cache = 2 * big
            self._file = h5py.File(self._path, "r", rdcc_nbytes=self._cache, rdcc_nslots=1009)
            return self._open(group, time_unit, polarity)
        self._offset = 0
        if offset_ds is not None:
            self._offset = self._scalar(offset_ds, "the time offset")
        if cols is not None:
            lengths = {ds.shape for ds in cols}
            if len(lengths) != 1 or len(cols[0].shape) != 1:
                raise ValueError(f"{self._path}: the event columns of {obj.name} differ in "
                                 f"shape ({', '.join(f'{d.name} {d.shape}' for d in cols)})")
            for ds, member in zip(cols, "txyp"):
                kind = ds.dtype.kind
                allowed = "iuf" if member in "tp" else "iu"
                if member == "p":
                    allowed += "b"
                if kind not in allowed:
                    raise ValueError(f"{self._path}: {ds.name} is of type {ds.dtype}, not an "
                                     f"event column")
            self._cols = cols
            self._compound = None
            t_dtype, p_dtype = cols[0].dtype, cols[3].dtype
            layout = name or (obj.name.rstrip("/") + "/{"
                              + ",".join(n.name.rsplit("/", 1)[1] for n in cols) + "}")
            self._count = cols[0].shape[0]
            self._direct = direct_columns(h5py, f, self._path, cols, self._threads)
        else:
            self._cols = None
            self._compound = obj
            fields = field_map(obj.dtype)
            self._fields = fields
            t_dtype = obj.dtype.fields[fields["t"]][0]
            p_dtype = obj.dtype.fields[fields["p"]][0]
            layout = name or obj.name
            self._count = obj.shape[0]
            self._direct = direct_columns(h5py, f, self._path, [obj], self._threads)
        self._pos = 0
        # A bisection on the times reads its last chunk of them whole (a probe decompresses
        # a chunk anyway).
        t_ds = cols[0] if cols is not None else obj
        self._probe_block = t_ds.chunks[0] if t_ds.chunks else 4096
        self._bufs = None
        self._pool = None
        self._pool_pid = None
        if time_unit is None:
            time_unit = "s" if t_dtype.kind == "f" else "us"
        self._time_unit = time_unit
        if polarity is None:
            if p_dtype.kind in "ub":
                polarity = "0/1"
            else:
                first = self._p_column(0, min(self._count, 1 << 16))
                polarity = "-1/+1" if len(first) and first.min() < 0 else "0/1"
        self._polarity = polarity
        self._header = {"layout": layout, "time_unit": time_unit, "time_dtype": str(t_dtype),
                        "polarity": polarity}
        if cols is not None and name is not None:
            self._header["columns"] = obj.name.rstrip("/") + "/{" + ",".join(
                n.name.rsplit("/", 1)[1] for n in cols) + "}"
        if offset_ds is not None:
            self._header["t_offset"] = self._offset
        # The index of times is used only where its entries are microseconds of the stored
        # times (every bracket it gives is checked against the times before it is trusted).
        self._index = None
        self._index_table = None
        if index_ds is not None and t_dtype.kind in "iu" and time_unit == "us":
            self._index = index_ds
            self._header["time_index"] = index_ds.name
        if name is not None and name.startswith("m3ed:"):
            self._header["cameras"] = ", ".join(c.name for c in _cameras(h5py, obj.parent))
        if name == "vendor":
            for key, value in _attributes(f).items():
                self._header.setdefault(key, value)
        if self._sensor_size is None:
            self._sensor_size = (self._sensor_datasets(obj) if name == "etram" else None) or \
                _sensor_attrs(obj) or _sensor_attrs(obj.parent) or _sensor_attrs(f)
            if self._sensor_size is None and name == "dsec" and offset_ds is not None \
                    and _member(f, "ms_to_idx") is not None:
                self._sensor_size = DSEC_SENSOR
        self._triggers = np.zeros(0, TRIGGER_DTYPE)
        trig = _member(f, "triggers")
        if trig_ds is not None:
            self._triggers = self._vendor_triggers(trig_ds)
        elif isinstance(trig, h5py.Group) and all(isinstance(_member(trig, n), h5py.Dataset)
                                                  for n in ("t", "id", "p")):
            if not all(trig[n].shape == trig["t"].shape for n in ("id", "p")):
                raise ValueError(f"{self._path}: the trigger columns differ in length")
            for n in ("t", "id", "p"):
                self._check_storage(trig[n])
            if trig["t"].shape[0] > MAX_TRIGGERS:
                raise ValueError(f"{self._path}: /triggers declares {trig['t'].shape[0]:,} "
                                 f"triggers, more than the {MAX_TRIGGERS:,} read")
            out = np.empty(trig["t"].shape[0], TRIGGER_DTYPE)
            for n in ("t", "id", "p"):
                out[n] = trig[n][()]
            self._triggers = out

    def _scalar(self, ds, what: str) -> int:
        """The integer of a dataset that holds one (a scalar or one element)."""
        if ds.dtype.kind not in "iu" or ds.size != 1 or ds.ndim > 1:
            raise ValueError(f"{self._path}: {ds.name} ({what}) is not one integer "
                             f"({ds.dtype}, shape {ds.shape})")
        return int(np.asarray(ds[()]).reshape(-1)[0])

    def _sensor_datasets(self, group):
        """eTraM's sensor size: the datasets width and height beside the columns."""
        try:
            w, h = (self._scalar(group[n], n) for n in ("width", "height"))
        except ValueError:
            return None
        try:
            return check_sensor_size((w, h))
        except (TypeError, ValueError) as exc:
            raise ValueError(f"{self._path}: {group.name}/width and height give no sensor "
                             f"size ({exc})") from None

    def _vendor_triggers(self, ds) -> np.ndarray:
        """The vendor's /EXT_TRIGGER/events (p i2, t i8, id i2) as trigger records."""
        names = ds.dtype.names
        if ds.ndim != 1 or not all(n in names for n in ("p", "t", "id")):
            raise ValueError(f"{self._path}: {ds.name} ({ds.dtype}) has no fields p, t and id")
        if ds.shape[0] > MAX_TRIGGERS:  # (read whole: a damaged count must not exhaust memory)
            raise ValueError(f"{self._path}: {ds.name} declares {ds.shape[0]:,} triggers, more "
                             f"than the {MAX_TRIGGERS:,} read")
        raw = ds[()]
        t, ident, p = raw["t"], raw["id"], raw["p"]
        for what, col, top in (("time", t, None), ("id", ident, 255), ("polarity", p, 1)):
            bad = (col < 0) if top is None else (col < 0) | (col > top)
            if bad.any():
                i = int(np.flatnonzero(bad)[0])
                raise ValueError(f"{self._path}: the {what} of trigger {i} of {ds.name} is "
                                 f"{col[i]}, outside 0..{top if top is not None else ''}")
        out = np.empty(len(raw), TRIGGER_DTYPE)
        out["t"], out["id"], out["p"] = t, ident, p
        return out

    def _check_storage(self, ds) -> None:
        """Refuses a dataset whose compact or contiguous storage cannot hold its shape and
        type, before HDF5 reads it: a damaged file's sizes are not all checked by HDF5, which
        would then read past its buffer."""
        h5py = self._h5py
        layout = ds.id.get_create_plist().get_layout()
        if layout not in (h5py.h5d.COMPACT, h5py.h5d.CONTIGUOUS):
            return
        need = ds.id.get_type().get_size()
        for d in ds.shape:  # (Python integers: no product can wrap)
            need *= int(d)
        have = ds.id.get_storage_size()
        if layout == h5py.h5d.COMPACT:
            bad, kind = have != need, "compact"
        else:  # storage never allocated reads as the fill value
            unallocated = have == 0 and ds.id.get_offset() is None
            bad, kind = have < need and not unallocated, "contiguous"
        if bad:
            raise ValueError(f"{self._path}: the HDF5 file cannot be read, it is damaged "
                             f"({ds.name} of shape {ds.shape} needs {need} bytes, its {kind} "
                             f"storage holds {have})")

    def _p_column(self, lo, hi):
        if self._cols is not None:
            return self._cols[3][lo:hi]
        return self._compound.fields(self._fields["p"])[lo:hi]

    @property
    def chunk_threads(self) -> int:
        """The threads that decode the event columns' chunks past h5py; 0 when h5py reads them."""
        return self._direct.threads if self._direct is not None else 0

    @property
    def triggers(self) -> np.ndarray:
        return self._triggers.copy()

    def _time_at(self, i: int) -> int:
        return int(self._times_of(i, i + 1)[0])

    def _times_of(self, lo: int, hi: int) -> np.ndarray:
        with held_signals():
            try:
                if self._cols is not None:
                    t = self._cols[0][lo:hi]
                else:
                    t = self._compound.fields(self._fields["t"])[lo:hi]
            except (RuntimeError, KeyError, OSError, TypeError) as exc:
                raise self._damaged(exc) from None
        return self._times(t, lo)

    def _times(self, t: np.ndarray, lo: int) -> np.ndarray:
        off = self._offset
        if off and 0 < off < 2**64 - 2**32 and self._time_unit == "us" and t.dtype.kind == "u" \
                and t.dtype.itemsize <= 4:
            # (DSEC's uint32 times: no sum can leave 64 bits; one pass)
            return np.add(t, np.uint64(off), dtype=np.uint64)
        us = self._stored_times(t, lo)
        if not off or not len(us):
            return us
        # The file's offset (DSEC's t_offset, µs) added: a sum below 0 or beyond 64 bits is an
        # error. (uint64 sums wrap: added modulo 2^64, an in-range result is exact.)
        if off < 0:
            bad = us < np.uint64(-off) if int(us.min()) < -off else None
        else:
            bad = us > np.uint64(2**64 - 1 - off) if int(us.max()) > 2**64 - 1 - off else None
        if bad is not None:
            i = int(np.flatnonzero(bad)[0])
            where = "below 0" if off < 0 else "beyond 64-bit microseconds"
            raise ValueError(f"{self._path}: the time of event {lo + i} is {where} after the "
                             f"file's t_offset ({int(us[i])} + {off} µs)")
        return us + np.uint64(off % 2**64)

    def _stored_times(self, t: np.ndarray, lo: int) -> np.ndarray:
        unit = self._time_unit
        if t.dtype.kind == "f":
            scale = 1e-3 if unit == "ns" else TIME_UNITS[unit]
            us = np.rint(t * scale) if scale != 1 else np.rint(t)
            if len(us) and not (np.isfinite(us).all() and us.min() >= 0 and us.max() < 2.0**64):
                bad = int(np.flatnonzero(~(np.isfinite(us) & (us >= 0) & (us < 2.0**64)))[0])
                raise ValueError(f"{self._path}: the time of event {lo + bad} ({t[bad]}) is not "
                                 f"a time from 0 on")
            return us.astype(np.uint64)
        if t.dtype.kind == "i" and len(t) and t.min() < 0:
            bad = int(np.flatnonzero(t < 0)[0])
            raise ValueError(f"{self._path}: the time of event {lo + bad} is negative ({t[bad]})")
        t = t.astype(np.uint64, copy=False)
        if unit == "ns":
            return t // np.uint64(1000)
        scale = TIME_UNITS[unit]
        if scale != 1:
            if len(t) and t.max() > (2**64 - 1) // scale:
                raise ValueError(f"{self._path}: a time in {unit} does not fit 64-bit microseconds")
            t = t * np.uint64(scale)
        return t

    # -- the time index

    # A bracket of the index wider than this is searched by bisection within it.
    INDEX_BLOCK = 1 << 20

    def _first_at(self, t: int, lo: int = 0, seen: Optional[dict] = None) -> int:
        """As ChunkReader's, through the layout's time index where it has one: the index
        gives a bracket of events, which one read of their times (and of the one on each side,
        that check it) settles. A bracket that the times contradict (a damaged or foreign
        index) is not used again: the search is then a bisection over the times."""
        if self._index is None or t <= 0:
            return super()._first_at(t, lo, seen)
        bracket = self._bracket(t - self._offset)
        if bracket is None:
            return super()._first_at(t, lo, seen)
        a, b = bracket
        if b <= lo:  # (the answer is lo, when the index is right: one probe checks it)
            if lo >= self._count or self._time_at(lo) >= t:
                return lo
            return super()._first_at(t, lo, seen)
        if b - a > self.INDEX_BLOCK:
            return super()._first_at(t, max(lo, a), seen)
        a0, b1 = max(a - 1, 0), min(b + 1, self._count)
        times = self._times_of(a0, b1)
        if (a > 0 and times[0] >= t) or (b < self._count and times[-1] < t):
            self._index = None  # the index does not match the times
            self._header["time_index"] += " (not used: it does not match the times)"
            return super()._first_at(t, lo, seen)
        i = a0 + int(np.searchsorted(times, np.uint64(t), "left"))
        return max(i, lo)

    def _bracket(self, tau: int) -> Optional[tuple]:
        """Events a..b among which the first at or after the stored time `tau` lies, as the
        index says; None when it says nothing (or nothing sound)."""
        n = self._count
        if tau < 0:
            return 0, 0
        ds = self._index
        try:
            with held_signals():
                if ds.dtype.names is None:  # milliseconds: entry k is the first event at k ms
                    ms, m = tau // 1000, ds.shape[0]
                    if not m:
                        return None
                    if ms >= m:
                        a, b = int(ds[m - 1]), n
                    else:
                        pair = ds[ms:ms + 2]
                        a = int(pair[0])
                        b = int(pair[1]) if len(pair) > 1 else n
                else:
                    ident, times = self._pairs()
                    k = int(np.searchsorted(times, tau, "right")) - 1
                    a = int(ident[k]) if k >= 0 else 0
                    b = int(ident[k + 1]) if k + 1 < len(ident) else n
        except (RuntimeError, KeyError, OSError, TypeError, ValueError, OverflowError):
            return None
        if not 0 <= a <= b <= n:
            return None
        return a, b

    def _pairs(self):
        """The vendor's index table as (first event, time) columns, read once."""
        if self._index_table is None:
            ds = self._index
            ident, time = _pair_fields(ds.dtype)
            if ds.shape[0] > 1 << 24:
                raise ValueError("too large an index")
            raw = ds[()]
            times = raw[time]
            if len(times) > 1 and (np.diff(times) < 0).any():
                raise ValueError("an index whose times go back")
            self._index_table = (raw[ident], times)
        return self._index_table

    def _polarities(self, p: np.ndarray, lo: int) -> np.ndarray:
        if p.dtype.kind == "b" or not len(p):
            return p
        low, high = p.min(), p.max()
        if self._polarity == "0/1":
            if low >= 0 and high <= 1:
                return p  # stored as it stands
            bad = (p != 0) & (p != 1)
        else:
            if low >= -1 and high <= 1 and not (p == 0).any():
                return p > 0
            bad = (p != -1) & (p != 1)
        i = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{self._path}: the polarity of event {lo + i} is {p[i]}, but the "
                         f"file's polarities were taken as {self._polarity} (pass "
                         f"polarity= to say which they are)")

    def _coords(self, c: np.ndarray, lo: int, name: str) -> np.ndarray:
        if len(c) and (c.min() < 0 or c.max() > 65535):
            i = int(np.flatnonzero((c < 0) | (c > 65535))[0])
            raise ValueError(f"{self._path}: {name} of event {lo + i} is {c[i]}, outside 0..65535")
        return c

    def _read_step(self, a: int, k: int, which: int = 0):
        """The columns t, x, y, p of events a..a+k, in the step buffers `which` (views)."""
        if self._direct is not None:
            parts = self._direct.read(a, k, which)
            if self._cols is not None:
                return parts
            return [parts[0][self._fields[m]] for m in "txyp"]
        h5py = self._h5py
        with held_signals():
            if self._bufs is None:
                datasets = self._cols if self._cols is not None else [self._compound]
                size = min(STEP, max(self._count, 1))
                self._bufs = [[np.empty(size, ds.dtype) for ds in datasets] for _ in range(2)]
                self._ids = [ds.id for ds in datasets]
                self._spaces = [i.get_space() for i in self._ids]
                self._types = [h5py.h5t.py_create(b.dtype) for b in self._bufs[0]]
                self._mem = {}
            mem = self._mem.get(k)
            if mem is None:  # (made once for the full steps; h5py's objects die in here)
                if len(self._mem) > 2:
                    self._mem.clear()
                mem = self._mem[k] = h5py.h5s.create_simple((k,))
            parts = []
            for ident, space, mtype, buf in zip(self._ids, self._spaces, self._types,
                                                self._bufs[which]):
                space.select_hyperslab((a,), (k,))
                part = buf[:k]
                try:
                    ident.read(mem, space, part, mtype)
                except (RuntimeError, KeyError, OSError, TypeError) as exc:
                    raise self._damaged(exc) from None
                parts.append(part)
            del mem
        if self._cols is not None:
            return parts
        return [parts[0][self._fields[m]] for m in "txyp"]

    def _put(self, dest: np.ndarray, columns, a: int, share: bool = True) -> None:
        """One step's columns into its event records, checked."""
        if share and self._direct is not None:
            return self._direct.put(lambda *part: self._put(*part, share=False), dest, columns, a)
        t, x, y, p = columns
        t = self._times(t, a)
        x = self._coords(x, a, "x") if x.dtype.itemsize > 2 or x.dtype.kind == "i" else x
        y = self._coords(y, a, "y") if y.dtype.itemsize > 2 or y.dtype.kind == "i" else y
        p = self._polarities(p, a)
        if interleave(dest, t, x, y, p):  # the usual types: one pass over the records
            return
        dest["t"] = t
        dest["x"] = x
        dest["y"] = y
        dest["p"] = p

    def _helper(self):
        """The thread that puts one step into records while the next is read. Made again in a child of fork(), which has none."""
        if self._pool is None or self._pool_pid != os.getpid():
            self._pool = ThreadPoolExecutor(1, thread_name_prefix="ombrix-hdf5")
            self._pool_pid = os.getpid()
        return self._pool

    def _fill(self, out: np.ndarray) -> int:
        lo = self._pos
        n = min(len(out), self._count - lo)
        if self._direct is not None and \
                self._direct.fill(out[:n], lo, self._time_unit, self._polarity, self._offset):
            self._pos = lo + n  # (decoded into the records at once)
            return n
        steps = (self._direct.spans(lo, n) if self._direct is not None else
                 [(s, min(n, s + STEP)) for s in range(0, n, STEP)])
        if len(steps) < 2:
            for s0, s1 in steps:
                self._put(out[s0:s1], self._read_step(lo + s0, s1 - s0), lo + s0)
        else:
            # Two sets of step buffers; step j is read into set j % 2 while the helper puts
            # step j - 1 (the other set) into records (HDF5 and the interleaving both let the
            # other thread run); it is waited for before its set is read into again, and
            # before anything leaves this call.
            pool = self._helper()
            pending = None
            try:
                for j, (s0, s1) in enumerate(steps):
                    columns = self._read_step(lo + s0, s1 - s0, j % 2)
                    if pending is not None:
                        done, pending = pending, None
                        done.result()
                    pending = pool.submit(self._put, out[s0:s1], columns, lo + s0)
                done, pending = pending, None
                done.result()
            finally:
                if pending is not None:
                    try:
                        pending.result()
                    except Exception:
                        pass  # the error already leaving this call is the one reported
        self._pos = lo + n
        return n

    def _release(self) -> None:
        if self._direct is not None:
            self._direct.close()
        if self._pool is not None:
            if self._pool_pid == os.getpid():
                self._pool.shutdown(wait=True)
            self._pool = None
        with held_signals():
            self._bufs = self._ids = self._spaces = self._types = self._mem = self._direct = None
            self._cols = self._compound = None
            self._file.close()


def _member(group, name):
    """group[name], or None when it names nothing; an object that is there but cannot be
    opened (damaged) raises HDF5's error, instead of passing for a missing one."""
    if name not in group:
        return None
    return group[name]


def _columns_of(h5py, group):
    """The column datasets t, x, y, p (or ts, xs, ys, ps) of `group`, or None."""
    for names in COLUMN_SETS:
        if all(isinstance(_member(group, n), h5py.Dataset) for n in names):
            return [group[n] for n in names]
    return None


def _cameras(h5py, group):
    """M3ED's camera groups under /prophesee that hold event columns, the left one first."""
    found = [group[n] for n in sorted(group, key=lambda n: (n != "left", n))
             if isinstance(_member(group, n), h5py.Group)]
    return [g for g in found if _columns_of(h5py, g) is not None]


def _column_layout(h5py, f, group) -> Optional[str]:
    """The name of a dataset's layout of event columns, or None for our own (and others)."""
    if isinstance(_member(group, "width"), h5py.Dataset) and \
            isinstance(_member(group, "height"), h5py.Dataset):
        return "etram"
    if group.name == "/events" and ("t_offset" in f or "ms_to_idx" in f):
        return "dsec"
    if group.parent.name == "/prophesee":
        return "m3ed:" + group.name
    return None


def _index_of(h5py, f, obj, layout):
    """The dataset of the layout's time index, or None: a millisecond index (DSEC's at the
    root, M3ED's beside the columns), or the vendor's table of (id, ts) beside /CD/events."""
    if layout == "vendor":
        ds = _member(obj.parent, "indexes")
        if isinstance(ds, h5py.Dataset) and ds.ndim == 1 and ds.dtype.names \
                and _pair_fields(ds.dtype) is not None:
            return ds
        return None
    places = [obj] if isinstance(obj, h5py.Group) else []
    if layout == "dsec":
        places.append(f)
    for place in places:
        for name in MS_INDEXES:
            ds = _member(place, name)
            if isinstance(ds, h5py.Dataset) and ds.ndim == 1 and ds.dtype.kind in "iu" \
                    and not ds.dtype.names:
                return ds
    return None


def _pair_fields(dtype) -> Optional[tuple]:
    """The fields (event index, time) of an index table of pairs, or None."""
    names = dtype.names or ()
    ident = next((n for n in ("id", "idx", "index") if n in names), None)
    time = next((n for n in ("ts", "t", "time") if n in names), None)
    if ident is None or time is None:
        return None
    if dtype.fields[ident][0].kind not in "iu" or dtype.fields[time][0].kind not in "iu":
        return None
    return ident, time


def _attributes(f) -> dict:
    """The file's attributes (the vendor's copy its RAW header) as short strings."""
    out = {}
    try:
        items = list(f.attrs.items())[:64]
    except (OSError, RuntimeError, KeyError, TypeError, ValueError):
        return out  # (attributes are what the header shows, not events)
    for key, value in items:
        if isinstance(value, bytes):
            value = value.decode("utf-8", "replace")
        elif isinstance(value, np.ndarray) and value.size == 1:
            value = value.reshape(-1)[0]
        text = str(value.decode("utf-8", "replace") if isinstance(value, bytes) else value)
        out[str(key)] = text if len(text) <= 200 else text[:200] + "..."
    return out


def _chunk_bytes(ds) -> int:
    return int(np.prod(ds.chunks)) * ds.dtype.itemsize if ds.chunks else 0


def _sensor_attrs(obj):
    attrs = obj.attrs
    try:
        if "width" in attrs and "height" in attrs:
            return check_sensor_size((int(attrs["width"]), int(attrs["height"])))
        if "sensor_size" in attrs:
            return check_sensor_size(tuple(int(v) for v in attrs["sensor_size"]))
        if "geometry" in attrs:  # the vendor's: its RAW header's "geometry WxH"
            value = attrs["geometry"]
            text = value.decode("latin1") if isinstance(value, bytes) else str(value)
            w, h = text.lower().split("x")
            return check_sensor_size((int(w), int(h)))
    except (TypeError, ValueError):
        return None
    return None


class _Storage:
    """The temporary file under a writer's HDF5 file, given to h5py as a file object: HDF5's
    reads and writes go to the descriptor at their offsets (the descriptor's own offset, which
    a child of fork() shares, is never used).

    A write that fails (a full disk, a file-size limit) is noted in `error` and reported to
    HDF5 as done, and the writes after it are dropped: HDF5 that sees a write fail can leave
    its file impossible to close (a flush that fails halfway fails every close after it), the
    descriptor open, and h5py's objects then crash the interpreter when they are collected.
    The writer looks at `error` after each call and fails. Writes are dropped too once `drop`
    is set, and always in a child of fork(): the child's copy of the file must leave the
    parent's alone, whatever it flushes when it closes or exits."""

    def __init__(self, path: str):
        self.fd = os.open(path, os.O_RDWR | getattr(os, "O_CLOEXEC", 0))
        self.pid = os.getpid()
        self.pos = 0
        self.drop = False
        self.error: Optional[OSError] = None  # the first failed write or truncation

    def _dropped(self) -> bool:
        return self.drop or self.pid != os.getpid() or self.fd < 0

    def seek(self, offset, whence=os.SEEK_SET):
        if whence == os.SEEK_CUR:
            offset += self.pos
        elif whence == os.SEEK_END:
            offset += os.fstat(self.fd).st_size if self.fd >= 0 else 0
        self.pos = offset
        return offset

    def tell(self):
        return self.pos

    def readinto(self, buf):
        if self.fd < 0:
            return 0
        n = os.preadv(self.fd, [buf], self.pos)
        self.pos += n
        return n

    def read(self, size=-1):
        if self.fd < 0:
            return b""
        if size is None or size < 0:
            size = max(os.fstat(self.fd).st_size - self.pos, 0)
        data = os.pread(self.fd, size, self.pos)
        self.pos += len(data)
        return data

    def write(self, buf):
        view = memoryview(buf).cast("B")
        n = len(view)
        if not self._dropped():
            done = 0
            try:
                while done < n:
                    done += os.pwrite(self.fd, view[done:], self.pos + done)
            except OSError as exc:
                self._failed(exc)
        self.pos += n
        return n

    def _failed(self, exc: OSError) -> None:
        if self.error is None:
            self.error = exc
        self.drop = True

    def truncate(self, size=None):
        size = self.pos if size is None else size
        if not self._dropped():
            try:
                os.ftruncate(self.fd, size)
            except OSError as exc:
                self._failed(exc)
        return size

    def flush(self):
        pass  # the writes are the descriptor's; the commit makes them durable

    def check(self) -> None:
        """Raises the error of a failed write, if one failed."""
        if self.error is not None:
            raise OSError(self.error.errno, self.error.strerror)

    def close(self):
        fd, self.fd = self.fd, -1
        if fd >= 0:
            os.close(fd)


# The open writers: a child of fork() closes its copies of them at once (their writes dropped),
# and those still open when the interpreter ends are discarded before it is torn down (HDF5
# would otherwise close them after Python is gone, through its file objects).
_open_writers: "weakref.WeakSet" = weakref.WeakSet()
_hooks_set = False


def _drop_in_child() -> None:
    for w in list(_open_writers):
        try:
            w._drop_file()
        except BaseException:
            pass
        try:
            w._storage.close()
        except OSError:
            pass
    _open_writers.clear()


def _discard_at_exit() -> None:
    for w in list(_open_writers):
        try:
            w.abort()
        except BaseException:
            pass


def _set_hooks() -> None:
    global _hooks_set
    if not _hooks_set:
        _hooks_set = True
        if hasattr(os, "register_at_fork"):
            os.register_at_fork(after_in_child=_drop_in_child)
        atexit.register(_discard_at_exit)


class Hdf5Writer(FileWriter):
    """Events as /events/{t,x,y,p} (uint64 µs, uint16, uint16, uint8), chunked and compressed
    (gzip with byte shuffling: every HDF5 reader has it), the sensor size as the attributes
    width and height of /events, and triggers as /triggers/{t,id,p}. `group` names another
    group than /events; `compression` is "gzip" (with `compression_level`, default 1), "lzf"
    or None.

    With a sensor size, a batch with an event outside it is refused whole (ValueError). A write
    that fails (a full disk) or is interrupted fails the writer: its file is removed at once,
    later writes raise ValueError, and close() raises OSError; the old target is kept. close()
    flushes the file and its folder entry to stable storage first (fsync=False leaves that to
    the system)."""

    format = "hdf5"
    CHUNK = 1 << 16

    def __init__(self, path, sensor_size=None, *, group: str = "events",
                 compression: Optional[str] = "gzip", compression_level: Optional[int] = None,
                 chunk_size: int = CHUNK, fsync: bool = True):
        super().__init__()
        h5py = h5py_module()
        size = check_sensor_size(sensor_size)
        check_fsync(fsync)
        if compression not in ("gzip", "lzf", None):
            raise ValueError(f"compression must be 'gzip', 'lzf' or None, got {compression!r}")
        if compression_level is not None and compression != "gzip":
            raise ValueError("compression_level goes with compression='gzip'")
        chunk = check_count(chunk_size, "chunk_size")
        self._pid = os.getpid()
        self._storage = None
        self._file = None
        self._size = size
        _set_hooks()
        with held_signals():
            self._out = TempOutput(path, open_file=False, fsync=fsync)
            try:
                self._storage = _Storage(self._out.temp)
                self._file = h5py.File(self._storage, "w")
                g = self._file.create_group(group)
                options = {}
                if compression is not None:
                    options = {"compression": compression, "shuffle": True}
                    if compression == "gzip":
                        options["compression_opts"] = (1 if compression_level is None
                                                       else compression_level)
                self._cols = {m: g.create_dataset(m, (0,), dtype=EVENT_DTYPE.fields[m][0],
                                                  maxshape=(None,), chunks=(chunk,), **options)
                              for m in ("t", "x", "y", "p")}
                if size is not None:
                    g.attrs["width"], g.attrs["height"] = size
                del g  # (h5py's objects die in the block)
                self._options = options
                self._chunk = chunk
                self._trig = None
                self._count = 0
                self._trig_count = 0
                self._storage.check()
            except BaseException:
                self._closed = True
                self._fail()
        _open_writers.add(self)

    def _check_owner(self):
        if self._pid != os.getpid():
            raise RuntimeError(f"this {type(self).__name__} was opened in another process; a "
                               f"copy made by fork() writes nothing")

    def _check_open(self):
        self._check_owner()
        if self._failed:
            raise ValueError(f"write to a {type(self).__name__} whose file failed; nothing "
                             f"was kept")
        super()._check_open()

    def _check_sensor(self, batch: np.ndarray) -> None:
        if self._size is None or not len(batch):
            return
        for m, bound in zip("xy", self._size):
            col = batch[m]
            if col.max() >= bound:
                i = int(np.flatnonzero(col >= bound)[0])
                raise ValueError(f"{m} of event {i} is {col[i]}, outside the sensor's "
                                 f"0..{bound - 1}")

    def write(self, events, triggers=None) -> None:
        self._check_open()
        batch = as_events(events)
        trig = as_triggers(triggers)
        self._check_sensor(batch)
        # Steps of at most STEP events, each one block of HDF5 calls: a signal waits for one
        # step at most. A step that fails or is interrupted leaves the file without what was
        # given: the writer fails.
        try:
            n0 = self._count
            for s0 in range(0, len(batch), STEP):
                part = batch[s0:s0 + STEP]
                with held_signals():
                    for m, ds in self._cols.items():
                        ds.resize((n0 + s0 + len(part),))
                        ds[n0 + s0:] = part[m]
                self._storage.check()
            self._count = n0 + len(batch)
            if trig is not None and len(trig):
                with held_signals():
                    if self._trig is None:
                        g = self._file.create_group("triggers")
                        self._trig = {m: g.create_dataset(m, (0,),
                                                          dtype=TRIGGER_DTYPE.fields[m][0],
                                                          maxshape=(None,), chunks=(4096,),
                                                          **self._options)
                                      for m in ("t", "id", "p")}
                        del g
                    k0 = self._trig_count
                    for m, ds in self._trig.items():
                        ds.resize((k0 + len(trig),))
                        ds[k0:] = trig[m]
                    self._trig_count = k0 + len(trig)
                self._storage.check()
        except BaseException:
            self._fail()

    def _fail(self) -> None:
        """Fails the writer on the error being handled: the file is discarded and the error
        raised again, a failed write to the file as an OSError naming the target."""
        error = self._storage.error if self._storage is not None else None
        self._failed = sys.exc_info()[1] or OSError(errno.EIO, "the write failed")
        self._discard()
        if error is not None:
            raise OSError(error.errno, error.strerror, self._out.shown) from None
        raise

    def _discard(self) -> None:
        """HDF5's file closed without another write, its descriptor closed, the temporary
        file removed."""
        _open_writers.discard(self)
        try:
            self._drop_file()
        finally:
            try:
                if self._storage is not None:
                    self._storage.close()
            finally:
                self._out.abort()

    def _drop_file(self) -> None:
        """HDF5's file closed with its writes dropped."""
        if self._storage is not None:
            self._storage.drop = True
        if self._file is None:
            return
        with held_signals():
            try:
                # Emptied first: the close would otherwise compress every chunk waiting in
                # HDF5's cache (a tenth of a second) for nothing.
                for group in (self._cols, self._trig):
                    for ds in (group or {}).values():
                        try:
                            ds.resize((0,))
                        except Exception:
                            pass
                self._file.close()
            finally:
                self._file = self._cols = self._trig = None

    def _commit(self) -> None:
        self._check_owner()
        if self._failed:
            raise OSError(errno.EIO, f"the recording {self._out.shown!r} was not written: an "
                                     f"earlier write failed")
        # Flushed first and checked: after a failed write, the close only drops what is left.
        try:
            with held_signals():
                self._file.flush()
                self._storage.check()
                self._file.close()
                self._file = self._cols = self._trig = None
            self._storage.check()
        except BaseException:
            self._fail()
        _open_writers.discard(self)
        try:
            self._storage.close()
        except BaseException:
            self._out.abort()
            raise
        self._out.commit()

    def _abort(self) -> None:
        if not self._failed and self._pid == os.getpid():
            self._discard()
