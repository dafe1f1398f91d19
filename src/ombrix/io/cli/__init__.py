"""The ``ombrix`` command line and the file-level functions behind it.

    ombrix info FILE... [--json]
    ombrix convert IN OUT [--format evt2|evt2.1|evt3|npy|bin] [--start T] [--duration T]
    ombrix render IN OUT.png|OUT.gif|OUT.mp4 [--delta-t T] [--frames N] [--start T]
                  [--duration T] [--scale N] [--columns N] [--fps R] [--speed X] [--no-labels]

The functions print nothing; only the command writes to the terminal.

- ``summarize(path)``: the figures ``ombrix info`` shows, as a dict;
- ``convert(in_path, out_path, fmt=...)``: chunked conversion between RAW recordings, ``.npy``
  event arrays and raw record files;
- ``frame_stack(path, delta_t=..., n_frames=...)``: frames of ON/OFF palette codes, as
  ``ombrix render`` draws them;
- ``open_events(path)``: any of those files as a source of event chunks.
"""

from ._convert import convert
from ._info import summarize
from ._main import main, run
from ._render import frame_stack, save_picture
from ._sources import CommandError, open_events

__all__ = ["CommandError", "convert", "frame_stack", "main", "open_events", "run",
           "save_picture", "summarize"]
