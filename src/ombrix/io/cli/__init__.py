"""The ``ombrix`` command line and the file-level functions behind it.

    ombrix info FILE... [--json] [FILTERS]
    ombrix convert IN OUT [--format FORMAT] [--start T] [--duration T] [FILTERS]
    ombrix render IN OUT.png|OUT.gif|OUT.mp4 [--delta-t T] [--frames N] [--start T]
                  [--duration T] [--scale N] [--columns N] [--fps R] [--speed X] [--no-labels]
                  [--decay exp|linear|window|cumulative] [--tau T] [--colormap NAME] [FILTERS]
    ombrix plot rate FILE -o OUT.png [--bin T] [FILTERS]
    ombrix index FILE [-o OUT]

FILTERS: --events N:M, --hot-pixels [RATE], --crop X0 Y0 X1 Y1, --polarity on|off,
--flip x|y, --rotate 90|180|270, --decimate N. Every format of ``ombrix.io`` is read and
written (--input-format and --stream choose how an input is read); - is standard input or
output.

The functions print nothing; only the command writes to the terminal.

- ``summarize(path)``: the figures ``ombrix info`` shows, as a dict;
- ``convert(in_path, out_path, fmt=...)``: chunked conversion between any two formats;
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
