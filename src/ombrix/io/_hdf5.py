"""HDF5 event files through h5py: the column layouts /events/{t,x,y,p} and /events/{ts,xs,ys,ps},
those of DSEC, M3ED and eTraM, and the vendor's compound dataset /CD/events, read in chunks;
written as /events/{t,x,y,p}."""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor
from typing import Optional

import numpy as np

from ombrix.io._columns import interleave

from ._h5direct import check_threads, direct_columns
from ._hdf5_layouts import (
    DEFAULT_PLACES,
    DSEC_SENSOR,
    MAX_TRIGGERS,
    POLARITIES,
    STEP,
    TIME_UNITS,
    _attributes,
    _cameras,
    _chunk_bytes,
    _column_layout,
    _columns_of,
    _index_of,
    _member,
    _missing_filter,
    _pair_fields,
    _sensor_attrs,
    h5py_module,
    held_signals,
)
from ._hdf5_writer import Hdf5Writer
from ._pyformat import TRIGGER_DTYPE, ChunkReader, check_sensor_size, field_map

__all__ = ["Hdf5Reader", "Hdf5Writer"]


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
