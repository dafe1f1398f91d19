"""HDF5 event files: what the reader and the writer share: the layouts' names and places,
the h5py module and its filter plugins, the signals held while h5py works, and the
look-ups of a layout's columns, index, attributes and sensor size."""

from __future__ import annotations

import signal
import threading
from typing import Optional

import numpy as np

from ._pyformat import check_sensor_size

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
