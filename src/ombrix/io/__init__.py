"""ombrix.io: event-camera data in and out of NumPy event arrays.

One entrance reads and writes every event file this build knows, the format told by the
file's content (or its name, when writing):

- ``ombrix.io.open(path, mode="r", *, format=None, **options)``: a reader with one interface
  for every format (``chunks``, ``windows``, ``read_all``, ``format``, ``sensor_size``,
  ``header``, ``counts``, ``triggers``), or a writer with mode "w";
- ``ombrix.io.read(path, ...)``: all events as an ``EVENT_DTYPE`` array;
- ``ombrix.io.write(path, events, ...)``: a file of them, which appears only when complete;
- ``ombrix.io.FILE_FORMATS``: the names of the formats this build reads or writes;
- ``ombrix.io.detect(path)``: the format name the first bytes of a file show;
- ``ombrix.io.to_arrow(events)``, ``ombrix.io.to_polars(events)``: the events as a pyarrow
  Table or a polars DataFrame (t as a us timestamp), and ``read(path, layout="columns")``;
- ``ombrix.io.learn``: representations (frames, voxel grids, time surfaces, ...), slices and a
  PyTorch dataset of windows.
- ``ombrix.io.set_threads(n)``, ``ombrix.io.get_threads()``: the process default of the threads
  a read decodes on (None: ``OMBRIX_NUM_THREADS``, else automatic), and
  ``ombrix.io.threads_used()``: the count the calling thread's last read used.

The native modules, imported on demand:

- ``ombrix.io.streaming``: the event record ``EVENT_DTYPE``, random events, ``EventBuffer`` and
  ``BufferedEventReader``;
- ``ombrix.io.formats``: EVT2/EVT3 decoders, frame stacks and spike rasters;
- ``ombrix.io.pixpack``: 2-bit packed FPGA frames;
- ``ombrix.io.vendorcam``: vendor recordings through the vendors' optional libraries;
- ``ombrix.io.ethernet``: UDP packets and the UDP event receiver;
- ``ombrix.io.raw``: RAW recordings (EVT 2.0, 2.1, 3.0), read and written.

Nothing is imported eagerly.
"""

_ENTRANCE = ("open", "read", "read_many", "write", "FILE_FORMATS", "detect", "EventReader")
_THREADS = {"set_threads": "set_threads", "get_threads": "get_threads", "threads_used": "used"}


_COLUMNS = ("to_arrow", "to_polars", "EventColumns")


def __getattr__(name):
    if name == "__version__":
        # The version is written once, in meson.build; the installed metadata carries it.
        from importlib.metadata import version

        return version("ombrix-io")
    if name in _THREADS:
        from . import _threads

        return getattr(_threads, _THREADS[name])
    if name in _ENTRANCE:
        from . import _entrance

        return getattr(_entrance, name)
    if name in _COLUMNS:
        from . import _layout

        return getattr(_layout, name)
    if name == "learn":
        import importlib

        return importlib.import_module(".learn", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(list(globals()) + list(_ENTRANCE) + list(_COLUMNS) + list(_THREADS) + ["learn", "__version__"])
