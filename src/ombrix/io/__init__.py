"""ombrix.io: event-camera data in and out of NumPy event arrays.

The package holds five native modules, imported on demand:

- ``ombrix.io.streaming``: the event record ``EVENT_DTYPE``, random events, ``EventBuffer`` and
  ``BufferedEventReader``;
- ``ombrix.io.formats``: EVT2/EVT3 decoders, frame stacks and spike rasters;
- ``ombrix.io.pixpack``: 2-bit packed FPGA frames;
- ``ombrix.io.vendorcam``: vendor recordings through the vendors' optional libraries;
- ``ombrix.io.ethernet``: UDP packets and the UDP event receiver.

Nothing is imported eagerly.
"""
