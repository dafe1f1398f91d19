"""The `ombrix` command: argument parsing, progress bars, output and exit statuses."""

from __future__ import annotations

import argparse
import contextlib
import errno
import json
import math
import os
import re
import shutil
import signal
import stat
import sys
import tempfile
import textwrap
import threading
from decimal import Decimal
from typing import List, NamedTuple, Optional, Tuple

from ._filters import FilterUsage, add_filter_options, filters_of
from ._sources import DEFAULT_CHUNK, CommandError, add_input_options, input_session

PROG = "ombrix"

FORMAT_NAMES = {
    "evt2": "EVT 2.0",
    "evt2.1": "EVT 2.1",
    "evt3": "EVT 3.0",
    "npy": "NumPy .npy event array",
    "bin": "raw record file, 13-byte event records",
    # the entrance's other formats
    "records": "raw record file, 13-byte event records",
    "dat": "DAT",
    "aedat4": "AEDAT 4.0",
    "aedat3.1": "AEDAT 3.1",
    "aedat2": "AEDAT 2.0",
    "hdf5": "HDF5",
    "csv": "CSV text",
    "es": "Event Stream",
    "rosbag": "ROS bag",
}


class UsageError(Exception):
    def __init__(self, prog: str, message: str):
        super().__init__(message)
        self.prog = prog


class Parser(argparse.ArgumentParser):
    """An argument parser whose usage errors are one line, raised rather than printed."""

    def error(self, message):
        raise UsageError(self.prog, message)


class Time(NamedTuple):
    """A time of the command line in microseconds; `relative` when it counts from the first
    event (a leading +)."""

    us: int
    relative: bool = False


TIME_UNITS = {"us": 1, "\u00b5s": 1, "ms": 1000, "s": 1_000_000, "min": 60_000_000,
              "h": 3_600_000_000}
TIME_PATTERN = re.compile(r"([+-]?)\s*([0-9]+(?:\.[0-9]*)?|\.[0-9]+)\s*([a-z\u00b5]*)")
#: Options whose value is a time: a value such as -1s is taken as theirs (and refused as
#: negative), not as an unknown option.
TIME_OPTIONS = ("--start", "--duration", "--delta-t", "--tau", "--bin")


def parse_time(text: str, *, offset: bool) -> Time:
    """A time such as 1500 (microseconds), 1.5s, 200ms, 30us, 2min or 1h; with `offset`, a
    leading + counts from the first event."""
    match = TIME_PATTERN.fullmatch(text.strip().lower())
    if not match:
        raise argparse.ArgumentTypeError(
            f"expected a time such as 1500 (us), 1.5s, 200ms or 30us, got {text!r}")
    plus, number, unit = match.groups()
    if plus == "-":
        raise argparse.ArgumentTypeError(f"a time cannot be negative, got {text!r}")
    if plus and not offset:
        raise argparse.ArgumentTypeError(f"a duration counts from the start, got {text!r}")
    if unit and unit not in TIME_UNITS:
        raise argparse.ArgumentTypeError(
            f"unknown unit {unit!r} in {text!r}; use us, ms, s, min or h")
    exact = Decimal(number) * TIME_UNITS[unit or "us"]
    if exact != exact.to_integral_value():
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number of microseconds")
    value = int(exact)
    if value >= 2**64:
        raise argparse.ArgumentTypeError(f"expected a time below 2**64 us, got {text!r}")
    return Time(value, bool(plus))


def time_values(argv: List[str]) -> List[str]:
    """The arguments with a time option followed by a value that starts with '-' and a digit
    (--duration -1s) joined into one (--duration=-1s), so that the option gets it."""
    out: List[str] = []
    i = 0
    while i < len(argv):
        a = argv[i]
        if (a in TIME_OPTIONS and i + 1 < len(argv) and re.match(r"-\.?[0-9]", argv[i + 1])):
            out.append(f"{a}={argv[i + 1]}")
            i += 2
            continue
        if a == "--":
            out.extend(argv[i:])
            break
        out.append(a)
        i += 1
    return out


def start_time(text: str) -> Time:
    return parse_time(text, offset=True)


def duration_time(text: str) -> Time:
    return parse_time(text, offset=False)


def positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}")
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a number >= 1, got {text!r}")
    return value


def positive_real(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}")
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"expected a number more than 0, got {text!r}")
    return value


def frame_rate(text: str) -> float:
    from ._render import FPS_RANGE

    value = positive_real(text)
    if not FPS_RANGE[0] <= value <= FPS_RANGE[1]:
        raise argparse.ArgumentTypeError(
            f"expected {FPS_RANGE[0]:g} to {FPS_RANGE[1]:g} frames a second, got {text!r}")
    return value


def scale_factor(text: str) -> int:
    value = positive(text)
    if value > MAX_SIDE:
        raise argparse.ArgumentTypeError(f"expected a scale from 1 to {MAX_SIDE}, got {text!r}")
    return value


#: Event coordinates are 16-bit numbers, so no geometry is wider or taller than this.
MAX_SIDE = 65_536


def sensor(text: str):
    try:
        w, h = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT such as 1280x720, got {text!r}")
    if not (1 <= w <= MAX_SIDE and 1 <= h <= MAX_SIDE):
        raise argparse.ArgumentTypeError(
            f"expected WIDTHxHEIGHT from 1x1 to {MAX_SIDE}x{MAX_SIDE}, got {text!r}")
    return (w, h)


def input_formats_of_build():
    from ._sources import entrance

    return entrance().file_formats()


def package_version() -> str:
    """The installed package's version, or "unknown" where its metadata cannot be found (a
    build tree used without installing)."""
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # pragma: no cover - the module is in every supported Python
        return "unknown"
    try:
        return version("ombrix-io")
    except PackageNotFoundError:
        return "unknown"


TIME_HELP = "times are microseconds, or with a unit: 1.5s, 200ms, 30us, 2min, 1h"


def add_cut(parser) -> None:
    parser.add_argument("--start", type=start_time, metavar="T",
                        help="keep the events from this time on (default: the first event's); "
                        "+T counts from the first event, as in --start +2s")
    parser.add_argument("--duration", type=duration_time, metavar="T",
                        help="keep the events before start + duration")


def build_parser() -> Parser:
    parser = Parser(
        prog=PROG,
        description="Event-camera recordings: information, conversion, pictures, video and "
        "rate curves. Reads and writes every format of ombrix.io, told by the file's content: "
        + ", ".join(f"{n} ({FORMAT_NAMES.get(n, n)})" for n in input_formats_of_build()) +
        ". - stands for standard input or output. Times are microseconds, as in the file; "
        "options take a unit too (1.5s, 200ms).",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {package_version()}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    sub.required = True

    info = sub.add_parser(
        "info", help="show what a recording holds",
        description="Format, sensor size, event count, first and last time, duration, mean and "
        "peak rate (the peak over 10 ms windows), trigger count and the counts of skipped words.")
    info.add_argument("files", nargs="+", metavar="FILE")
    info.add_argument("--json", action="store_true", help="print a JSON list, one object a file")
    add_input_options(info)
    add_filter_options(info)

    chunk_help = f"events per chunk (default {DEFAULT_CHUNK:,}); memory is bounded by a chunk"

    convert = sub.add_parser(
        "convert", help="convert or cut a recording",
        description="Copies the events of IN to OUT, chunk by chunk, between any two formats "
        "(and RAW to RAW to re-encode or cut), through the filters given. The format follows "
        "OUT's name (.raw keeps a RAW input's encoding; .dat, .aedat4, .h5, .csv, .npy, .bin) "
        "unless --format is given; OUT - is standard output and needs --format. OUT appears "
        f"only once it is complete; {TIME_HELP}.")
    convert.add_argument("input", metavar="IN")
    convert.add_argument("output", metavar="OUT")
    from ._convert import output_formats

    convert.add_argument("--format", choices=[*output_formats(), "bin"], help="output format")
    add_cut(convert)
    convert.add_argument("--sensor-size", type=sensor, metavar="WxH",
                         help="sensor size of the output (default: the input's, else "
                         "1280x720); with --crop, --flip or --rotate, the input's size they "
                         "work within where the file gives none (the output's is theirs)")
    convert.add_argument("--chunk-size", type=positive, default=DEFAULT_CHUNK, metavar="N",
                         help=chunk_help)
    convert.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    add_input_options(convert)
    add_filter_options(convert)

    render = sub.add_parser(
        "render", help="draw event frames into a PNG, a GIF or an MP4 video",
        description="Event frames, ON and OFF events in two colours on a dark background (a "
        "pixel takes the colour of the polarity with more events there), each labelled with "
        "its time. A .png holds one frame or a grid of frames, a .gif is an animation, a .mp4 "
        "an H.264 video. Frame k covers [t0 + k*DT, t0 + (k+1)*DT), t0 being --start or the "
        "first event's time. With only --frames the span is divided into that many frames; "
        "with only --delta-t it is cut into frames of that length; with neither, a PNG has one "
        "frame, a GIF 40, and a video one frame every --speed/--fps seconds of the recording. "
        f"The picture's size and memory are checked before drawing; {TIME_HELP}.")
    render.add_argument("input", metavar="IN")
    render.add_argument("output", metavar="OUT.png|OUT.gif|OUT.mp4")
    render.add_argument("--format", choices=["png", "gif", "mp4"],
                        help="the picture's format (default: OUT's extension; a PNG for -)")
    render.add_argument("--delta-t", type=duration_time, metavar="T", help="length of a frame")
    render.add_argument("--frames", type=positive, metavar="N", help="number of frames")
    add_cut(render)
    render.add_argument("--sensor-size", type=sensor, metavar="WxH",
                        help="size the events are drawn on (default: the file's sensor size, "
                        "else the events' extent)")
    render.add_argument("--scale", type=scale_factor, default=1, metavar="N",
                        help="draw N x N sensor pixels as one picture pixel (a picture N times "
                        "smaller a side)")
    render.add_argument("--columns", type=positive, metavar="N",
                        help="frames in a row of a PNG grid (default: about the square root)")
    render.add_argument("--fps", type=frame_rate, metavar="R",
                        help="frames a second of a video (default 30)")
    render.add_argument("--speed", type=positive_real, metavar="X",
                        help="playback speed of a GIF or video against the recording's pace "
                        "(default 1; 0.1 plays ten times slower)")
    render.add_argument("--no-labels", action="store_true",
                        help="no time label on the frames")
    from ._decay import COLORMAPS, COLOUR_BLIND_SAFE, DECAYS, DEFAULT_COLORMAP

    render.add_argument("--decay", choices=DECAYS,
                        help="draw each pixel's activity at the end of its frame through a "
                        "colour map instead of the polarities: the time since its latest event "
                        "decayed (exp, linear, or window: seen within --tau), or its events so "
                        "far (cumulative)")
    render.add_argument("--tau", type=duration_time, metavar="T",
                        help="time constant of --decay (default: the frame length), or the decay "
                        "of a --represent time surface (default 50ms)")
    render.add_argument("--colormap", choices=COLORMAPS, metavar="NAME",
                        help=f"colour map of --decay: {', '.join(COLORMAPS)} (default "
                        f"{DEFAULT_COLORMAP}; {COLOUR_BLIND_SAFE} is safe for colour-blind "
                        "readers); alone, it draws --decay window")
    render.add_argument("--chunk-size", type=positive, default=DEFAULT_CHUNK, metavar="N",
                        help=chunk_help)
    render.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    add_input_options(render)
    add_filter_options(render)
    from ._represent import add_options as add_represent_options
    add_represent_options(render)
    from ._index import add_parser as add_index_parser
    add_index_parser(sub)
    from ._plot import add_parser as add_plot_parser
    add_plot_parser(sub)
    return parser


class Progress:
    """What a command tells as it reads: a tqdm bar on standard error when it is a terminal and
    --quiet is not given, by events where the file's count is known before reading it (NumPy,
    record files, HDF5) and by bytes otherwise (a percentage of the file: RAW, CSV, AEDAT), each
    event counted once. Called with the events of a chunk and their source; it also keeps the
    last source, whose counters the command checks at the end."""

    def __init__(self, quiet: bool):
        self.show = not quiet and sys.stderr is not None and sys.stderr.isatty()
        self.bar = None
        self.source = None
        self.events = 0
        self.by_bytes = False
        self._base = 0

    def stage(self, desc: str, path: Optional[str] = None, total: Optional[int] = None) -> None:
        """A new bar: by events with the `total` given or the count of the file at `path` where
        it is known before reading, else by bytes of that file (a regular one)."""
        self.close()
        self.events = 0
        if not self.show:
            return
        try:
            from tqdm import tqdm
        except ImportError:  # a progress bar is only a courtesy: the work goes on without it
            self.show = False
            return
        size = None
        self.by_bytes = False
        if total is None and path is not None:
            total = events_in(path)
            if total is None and is_regular(path):
                # A file whose count is not known before decoding it (RAW, CSV, AEDAT, DAT):
                # its bytes, as far as the reader tells (or the system says it has read).
                size = file_size(path)
                self._base = read_bytes()
                self.by_bytes = bool(size) and (self._base is not None or reader_tells())
        try:
            width, height = os.get_terminal_size(sys.stderr.fileno())
        except (OSError, ValueError):
            width = height = 0
        # A terminal that reports no size (a bare pseudo-terminal) would get no bar at all.
        sizing = {"dynamic_ncols": True} if width and height else {"ncols": 80, "nrows": 24}
        if self.by_bytes:
            self.bar = tqdm(total=size, desc=desc, unit="B", unit_scale=True, unit_divisor=1024,
                            file=sys.stderr, leave=False, **sizing)
        else:
            self.bar = tqdm(total=total, desc=desc, unit="ev", unit_scale=True,
                            file=sys.stderr, leave=False, **sizing)

    def __call__(self, n_events: int, source=None) -> None:
        self.events += n_events
        if source is not None:
            self.source = source
        bar = self.bar
        if bar is None:
            return
        if self.by_bytes:
            position = read_position(source, self._base)
            if position is not None:
                position = min(position, bar.total)
                if position > bar.n:
                    bar.update(position - bar.n)
            bar.set_postfix_str(f"{self.events:,} ev", refresh=False)
        else:
            bar.update(n_events)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None

    def counts(self) -> dict:
        """The last source's counters."""
        return dict(getattr(self.source, "counts", None) or {})

    def dropped(self) -> dict:
        """The reader's counters of dropped events that are not zero."""
        counts = getattr(self.source, "counts", None) or {}
        return {str(k): int(v) for k, v in counts.items() if "dropped" in str(k) and v}


def is_regular(path: str) -> bool:
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except (OSError, ValueError):
        return False


def reader_tells() -> bool:
    try:
        from ombrix.io import raw
    except ImportError:
        return False
    return hasattr(raw.RawReader, "tell")


def file_size(path: str) -> Optional[int]:
    try:
        return os.path.getsize(path)
    except OSError:
        return None


def read_bytes() -> Optional[int]:
    """Bytes this process has read from files so far, where the system says it (Linux)."""
    try:
        with open("/proc/self/io", "rb") as f:
            for line in f:
                if line.startswith(b"rchar:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def read_position(source, base: Optional[int]) -> Optional[int]:
    """How far the reader of `source` is in its file: its own position where it tells one,
    else the bytes this process has read since the bar started (the reader reads its file
    ahead by a block at most)."""
    reader = getattr(source, "_reader", source)
    tell = getattr(reader, "tell", None)
    if callable(tell):
        try:
            return int(tell())
        except (OSError, ValueError, TypeError):
            return None
    now = read_bytes()
    if now is None or base is None:
        return None
    return now - base


def events_in(path: str) -> Optional[int]:
    """The event count of a file where it can be known without reading it."""
    from ._sources import known_count

    return known_count(path)


def fmt_rate(rate: Optional[float]) -> str:
    if rate is None:
        return "-"
    for scale, unit in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if rate >= scale:
            return f"{rate / scale:.3g} {unit}ev/s"
    return f"{rate:.3g} ev/s"


def fmt_us(value: Optional[int]) -> str:
    if value is None:
        return "-"
    return f"{value:,} us ({value / 1e6:.6f} s)"


def text_summary(s: dict) -> str:
    lines = [s["path"]]
    size = s["sensor_size"]

    def row(name, value):
        lines.append(f"  {name:<13}{value}")

    row("format", f"{FORMAT_NAMES.get(s['format'], s['format'])} ({s['format']})")
    row("sensor size", f"{size[0]} x {size[1]}" if size else
        "not in the file" + (f" (events span {s['extent'][0]} x {s['extent'][1]})"
                             if s["extent"] else ""))
    row("events", f"{s['events']:,}")
    row("first t", fmt_us(s["first_t"]))
    row("last t", fmt_us(s["last_t"]))
    row("duration", fmt_us(s["duration_us"]))
    row("mean rate", fmt_rate(s["mean_rate"]))
    row("peak rate", f"{fmt_rate(s['peak_rate'])} ({s['peak_events_per_10ms']:,} events in 10 ms)")
    if not s["ordered"]:
        row("order", f"time goes back within the file (t from {s['t_min']:,} to {s['t_max']:,} us)")
    row("triggers", "-" if s["triggers"] is None else f"{s['triggers']:,}")
    if "hot_pixels" in s:
        hot = s["hot_pixels"]
        listed = ", ".join(f"{x},{y} ({r:,.0f} ev/s)" for x, y, _, r in hot[:10])
        more = f", and {len(hot) - 10:,} more" if len(hot) > 10 else ""
        text = (f"{len(hot):,} above {s['hot_pixel_rate']:g} ev/s, dropped" +
                (f": {listed}{more}" if hot else ""))
        for i, part in enumerate(textwrap.wrap(text, 64, break_on_hyphens=False)):
            row("hot pixels" if i == 0 else "", part)
    if s["counts"]:
        # The reader's counters: words skipped, events dropped, wraps and glitches of time.
        text = ", ".join(f"{k} {v:,}" for k, v in s["counts"].items())
        for i, part in enumerate(textwrap.wrap(text, 64, break_on_hyphens=False)):
            row("counters" if i == 0 else "", part)
    return "\n".join(lines)


def warn(text: str) -> None:
    say(f"{PROG}: warning: {text}")


def say(text: str) -> None:
    """A line on standard error; a terminal that has gone (after SIGHUP) is no failure."""
    try:
        print(" ".join(text.split()), file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


#: Words in the names of the readers' counters that say that the input is cut short or damaged.
DAMAGE_WORDS = ("truncated", "partial", "damaged", "corrupt")


def damaged(counts: dict) -> dict:
    """The counters that say that the input is cut short or damaged, those that are not zero."""
    return {str(k): int(v) for k, v in (counts or {}).items()
            if v and any(w in str(k) for w in DAMAGE_WORDS)}


def warn_damaged(path: str, counts: dict) -> None:
    found = damaged(counts)
    if found:
        text = ", ".join(f"{k} {v:,}" for k, v in found.items())
        warn(f"{path}: the file is cut short or damaged ({text}); what could be decoded was read")


def warn_dropped(path: str, dropped: dict) -> None:
    if dropped:
        text = ", ".join(f"{k} {v:,}" for k, v in dropped.items())
        warn(f"{path}: the reader dropped events ({text})")


def cmd_info(args) -> int:
    from ._info import summarize

    status = 0
    results = []
    for path in args.files:
        try:
            summary = summarize(path, filters=filters_of(args))
        except (KeyboardInterrupt, Terminated, FilterUsage):
            raise
        except Exception as exc:
            report(exc, path)
            status = 1
            continue
        if args.json:
            results.append(summary)
        else:
            if results:
                print()
            results.append(summary)
            print(text_summary(summary), flush=True)
        warn_damaged(path, summary["counts"])
        warn_dropped(path, {k: v for k, v in summary["counts"].items() if "dropped" in k and v})
    if args.json:
        print(json.dumps(results, indent=2))
    return status


def check_output(path: str) -> None:
    """Refuses, before any work, an output that cannot be made: a folder, or a name in a folder
    that does not exist."""
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.exists(folder):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    if not os.path.isdir(folder):
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), path)


def temporaries(output: str) -> set:
    """The names in the output's folder that are temporary files of `output`."""
    folder = os.path.dirname(os.path.abspath(output))
    try:
        names = os.listdir(folder)
    except OSError:
        return set()
    return {n for n in names if is_temporary_of(os.path.join(folder, n), output)}


@contextlib.contextmanager
def output_guard(output: str):
    """Removes, when the command ends by an error or a signal, the temporary files of
    `output` that appeared while it ran. The writers remove their own; this catches one made
    a moment before its writer could own it (a signal between the two)."""
    before = temporaries(output)
    try:
        yield
    except BaseException:
        folder = os.path.dirname(os.path.abspath(output))
        for name in temporaries(output) - before:
            try:
                os.unlink(os.path.join(folder, name))
            except OSError:
                pass
        raise


def first_time(path: str) -> Optional[int]:
    """The time of the first event of a file (None for a file without events)."""
    from ._sources import open_events

    with open_events(path) as source:
        for chunk in source.chunks(1024):
            if len(chunk):
                return int(chunk["t"][0])
    return None


def resolve_cut(args) -> Tuple[Optional[int], Optional[int]]:
    """--start and --duration in absolute microseconds; a start of +T counts from the input's
    first event."""
    start = args.start
    duration = args.duration.us if args.duration is not None else None
    if start is None:
        return None, duration
    if not start.relative:
        return start.us, duration
    first = first_time(args.input)
    if first is None:
        return start.us, duration  # no events: the cut selects nothing either way
    if first + start.us >= 2**64:
        raise CommandError(f"--start +{start.us} us from the first event at {first:,} us is "
                           f"past the largest time")
    return first + start.us, duration


def describe_cut(start: Optional[int], duration: Optional[int]) -> str:
    if start is None and duration is None:
        return "the input holds no event"
    lo = f"{start:,} us" if start is not None else "the first event"
    hi = f" for {duration:,} us" if duration is not None else ""
    return f"no event from {lo}{hi}"


STDIO = "-"


@contextlib.contextmanager
def stdout_target(name: str):
    """The path a command writes: `name` itself, or for '-' a temporary file that is copied to
    standard output once it is complete (and removed either way)."""
    if name != STDIO:
        yield name
        return
    out = sys.stdout
    if out is None or out.isatty():
        raise CommandError("standard output is a terminal: redirect it (> FILE or | COMMAND) "
                           "or name an output file")
    folder = tempfile.mkdtemp(prefix="ombrix-stdout-")
    try:
        path = os.path.join(folder, "stdout")
        yield path
        out.flush()
        with open(path, "rb") as f:
            shutil.copyfileobj(f, out.buffer, 1 << 20)
        out.buffer.flush()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def cmd_convert(args) -> int:
    from ._convert import convert

    if args.output == STDIO and args.format is None:
        raise UsageError(f"{PROG} convert", "argument OUT: standard output (-) needs --format")
    if args.output != STDIO:
        check_output(args.output)
    start, duration = resolve_cut(args)
    progress = Progress(args.quiet)
    progress.stage("convert", args.input)
    try:
        with stdout_target(args.output) as target, output_guard(target):
            result = convert(args.input, target, fmt=args.format, start=start,
                             duration=duration, sensor_size=args.sensor_size,
                             chunk_size=args.chunk_size, progress=progress,
                             filters=filters_of(args))
    finally:
        progress.close()
    if result.get("replaced_protected"):
        warn(f"{args.output}: replaced a write-protected file")
    if result.get("not_kept"):  # what the output's format cannot hold
        warn(f"{args.output}: {result['not_kept']}")
    if result["events"] == 0:
        warn(f"{args.output}: {describe_cut(start, duration)}; the output holds none")
    warn_damaged(args.input, result["counts"])
    warn_dropped(args.input, {k: v for k, v in result["counts"].items() if "dropped" in k and v})
    if not args.quiet:
        say(f"{args.output}: {result['events']:,} events, {result['format']}")
    return 0


def cmd_render(args) -> int:
    from ._render import (DEFAULT_FRAMES, MAX_FRAMES, MAX_VIDEO_FRAMES, check_plan, iter_frames,
                          make_plan, passes, picture_kind, write_picture)
    from ._sources import missing_extra

    if getattr(args, "represent", None):
        from ._represent import render_representation
        return render_representation(args, resolve_cut(args))
    if args.format is not None:
        kind = args.format
        if args.output != STDIO and os.path.splitext(args.output)[1].lower() not in ("", "." + kind):
            raise UsageError(f"{PROG} render", f"argument --format: {kind} does not match the name "
                             f"{args.output!r}")
    else:
        kind = "png" if args.output == STDIO else picture_kind(args.output)
    most = MAX_VIDEO_FRAMES if kind == "mp4" else MAX_FRAMES
    if args.frames is not None and args.frames > most:
        raise UsageError(f"{PROG} render", f"argument --frames: a .{kind} holds at most {most:,} "
                         f"frames, got {args.frames:,}")
    try:
        import PIL  # noqa: F401
    except ImportError:
        raise missing_extra("render", "viz", "Pillow") from None
    if kind == "mp4":
        try:
            import av  # noqa: F401
        except ImportError:
            raise missing_extra("render to video", "video", "av") from None
    for option, value, kinds, what in (("--fps", args.fps, ("mp4",), "a video (.mp4)"),
                                       ("--speed", args.speed, ("gif", "mp4"),
                                        "a GIF or a video"),
                                       ("--columns", args.columns, ("png",), "a PNG grid")):
        if value is not None and kind not in kinds:
            raise UsageError(f"{PROG} render", f"argument {option}: is for {what}, not a .{kind}")
    if args.fps is not None and args.speed is not None and (
            args.delta_t is not None or args.frames is not None):
        raise UsageError(f"{PROG} render",
                         "give at most two of --fps, --speed and --delta-t or --frames")
    if args.output != STDIO:
        check_output(args.output)
    start, duration = resolve_cut(args)
    delta_t = args.delta_t.us if args.delta_t is not None else None
    if delta_t == 0:
        raise UsageError(f"{PROG} render", "argument --delta-t: expected a time more than 0")
    decay = args.decay
    if decay is None and args.colormap is not None:
        decay = "window"
    if args.tau is not None and decay is None:
        raise UsageError(f"{PROG} render", "argument --tau: goes with --decay")
    if args.tau is not None and args.tau.us == 0:
        raise UsageError(f"{PROG} render", "argument --tau: expected a time more than 0")
    n_frames = args.frames
    if n_frames is None and delta_t is None and kind in DEFAULT_FRAMES:
        n_frames = DEFAULT_FRAMES[kind]
    progress = Progress(args.quiet)
    try:
        progress.stage("scan", args.input)
        plan = make_plan(args.input, kind, delta_t=delta_t, n_frames=n_frames, start=start,
                         duration=duration, sensor_size=args.sensor_size, scale=args.scale,
                         columns=args.columns, fps=args.fps, speed=args.speed,
                         chunk_size=args.chunk_size, progress=progress,
                         filters=filters_of(args), decay=decay,
                         tau=args.tau.us if args.tau is not None else None,
                         colormap=args.colormap)
        check_scale(plan)
        check_plan(plan, args.output)
        progress.stage("render", total=plan.read * passes(plan))
        counted: list = []
        frames = iter_frames(args.input, plan, chunk_size=args.chunk_size, progress=progress,
                             counted=counted)
        with stdout_target(args.output) as target, output_guard(target):
            if kind == "mp4":
                from ._video import write_video

                size = write_video(frames, target, plan, labels=not args.no_labels)
            else:
                size = write_picture(frames, target, plan, labels=not args.no_labels)
    finally:
        progress.close()
    drawn, in_span = counted if counted else (0, 0)
    if drawn == 0 and in_span:
        warn(f"{args.output}: the {in_span:,} events selected lie outside the "
             f"{plan.sensor[0]}x{plan.sensor[1]} sensor; the frames are blank")
    elif drawn == 0:
        warn(f"{args.output}: {describe_cut(start, duration)}; the frames are blank")
    warn_damaged(args.input, progress.counts())
    warn_dropped(args.input, progress.dropped())
    if kind == "gif" and plan.delta_t / 1000 / (args.speed or 1.0) > 655_350:
        warn(f"{args.output}: a frame of {plan.delta_t:,} us is shown for 655.35 s, the longest "
             f"a GIF holds; give --speed to play faster")
    if not args.quiet:
        rate = f", {plan.fps:.6g} frames/s" if kind == "mp4" else ""
        say(f"{args.output}: {plan.n} frame(s) of {plan.delta_t:,} us from t = {plan.t0:,} us, "
            f"{drawn:,} events, {size[0]}x{size[1]} pixels{rate}")
    return 0


def check_scale(plan) -> None:
    """Refuses a --scale that draws the whole sensor as one pixel."""
    w, h = plan.sensor
    side = max(w, h)
    if plan.scale > 1 and side > 1 and plan.scale >= side:
        raise UsageError(f"{PROG} render", f"argument --scale: {plan.scale} draws the whole {w}x{h} "
                         f"sensor as one pixel; give a scale below {side}")


class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived: the command stops as on Ctrl-C, removing its temporary
    output on the way out."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


#: Signals that end a command the way Ctrl-C does.
END_SIGNALS = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP")
                    if hasattr(signal, name))


@contextlib.contextmanager
def ending_signals():
    """SIGTERM and SIGHUP raise `Terminated` in the main thread while the command runs, so the
    with blocks that own temporary files remove them; a second signal during that cleanup is
    ignored."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def handler(signum, frame):
        for s in (*END_SIGNALS, signal.SIGINT):
            signal.signal(s, signal.SIG_IGN)
        raise Terminated(signum)

    previous = {s: signal.signal(s, handler) for s in END_SIGNALS}
    previous_int = signal.getsignal(signal.SIGINT)
    try:
        yield
    finally:
        for s, h in previous.items():
            signal.signal(s, h)
        signal.signal(signal.SIGINT, previous_int)


#: What the library's messages call its arguments, and the command's options that do the same.
OPTION_NAMES = (
    ("pass format='evt2', 'evt2.1' or 'evt3'", "give --input-format evt2, evt2.1 or evt3"),
    ("(pass format= to override)", "(give --input-format to override)"),
    ("give format='evt2', 'evt2.1' or 'evt3'", "give --format evt2, evt2.1 or evt3"),
    ("name its format with format=", "name its format with --input-format"),
    ("read it without format=", "read it without --input-format"),
    ("give another name or format=", "give another name or --format"),
    ("pass sensor_size=(width, height)", "give --sensor-size WxH"),
    ("option 'evt21_halves'", "--evt21-halves"),
    (" (give group= to name the group or dataset)", ""),
    ("; give format= (one of:", "; give --format (one of:"),
)


def cli_text(text: str) -> str:
    """A message of the library in the command's words: its options, not Python arguments."""
    for python, option in OPTION_NAMES:
        text = text.replace(python, option)
    return text


def report(exc: BaseException, path: Optional[str] = None, output: Optional[str] = None) -> None:
    """One line on standard error for a failure; a file named by the error that is the
    temporary name of `output` is reported as `output`."""
    if isinstance(exc, OSError) and exc.strerror:
        name = exc.filename if exc.filename is not None else path
        if name is not None and output is not None and is_temporary_of(os.fspath(name), output):
            name = output
        text = f"{name}: {exc.strerror}" if name else exc.strerror
    elif isinstance(exc, MemoryError):
        text = "out of memory" + (f" ({exc})" if str(exc) else "")
        if path:
            text = f"{path}: {text}"
    else:
        text = str(exc) or type(exc).__name__
        if not isinstance(exc, (CommandError, OSError, ValueError)):
            text = f"{type(exc).__name__}: {text}"
        if path and not isinstance(exc, CommandError) and path not in text:
            text = f"{path}: {text}"
    say(f"{PROG}: error: {cli_text(text)}")


def is_temporary_of(name: str, output: str) -> bool:
    """True for the name of a file written beside `output` until it is complete."""
    if os.path.dirname(os.path.abspath(name)) != os.path.dirname(os.path.abspath(output)):
        return False
    base = os.path.basename(output)
    own = os.path.basename(name)
    return own.startswith("." + base + ".")


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command with the arguments `argv` (the process's by default); returns the
    exit status: 0 on success, 1 for a failure, 2 for a usage error, 130 after Ctrl-C and
    128 + the signal's number after SIGTERM or SIGHUP."""
    parser = build_parser()
    with ending_signals():
        try:
            try:
                args = parser.parse_args(time_values(list(sys.argv[1:] if argv is None else argv)))
            except UsageError as exc:
                say(f"{exc.prog}: error: {exc} (see '{exc.prog} --help')")
                return 2
            from ._index import cmd_index
            from ._plot import cmd_plot
            commands = {"info": cmd_info, "convert": cmd_convert, "render": cmd_render,
                        "index": cmd_index, "plot": cmd_plot}
            try:
                # The session gives every opening of an input --input-format and
                # --evt21-halves, and reads a pipe once however many passes a command makes.
                with input_session(args):
                    return commands[args.command](args)
            except UsageError as exc:
                say(f"{exc.prog}: error: {exc} (see '{exc.prog} --help')")
                return 2
            except FilterUsage as exc:  # a filter value that does not fit the file
                prog = f"{PROG} {args.command}"
                say(f"{prog}: error: {exc} (see '{prog} --help')")
                return 2
            except BrokenPipeError:
                raise  # the reader of our output is gone; run() ends quietly
            except Exception as exc:
                report(exc, getattr(args, "input", None), getattr(args, "output", None))
                return 1
        except KeyboardInterrupt as exc:  # (after the output was complete: it is there)
            say(f"{PROG}: interrupted{after_writing(exc)}")
            return 130
        except Terminated as exc:
            say(f"{PROG}: terminated by {signal.Signals(exc.signum).name}{after_writing(exc)}")
            return 128 + exc.signum


def after_writing(exc: BaseException) -> str:
    written = getattr(exc, "written", None)
    return f" after writing {written}" if written else ""


def run() -> None:
    """The console script: main() with the process's arguments, as the exit status."""
    try:
        status = main()
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader of our output went away (`ombrix info f | head`): not an error of ours.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        status = 1
    sys.exit(status)
