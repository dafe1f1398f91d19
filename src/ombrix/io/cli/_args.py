"""The `ombrix` command's arguments: the parser, the values its options take (times with a
unit, sizes, counts) and the cut (--start, --duration) in absolute microseconds."""

from __future__ import annotations

import argparse
import math
import re
from decimal import Decimal
from typing import List, NamedTuple, Optional, Tuple

from ._filters import add_filter_options
from ._sources import DEFAULT_CHUNK, CommandError, add_input_options

PROG = "ombrix"

def _titles() -> dict:
    """The title of every format of the table, and of the command's aliases ("bin")."""
    from ._sources import ALIASES, entrance

    titles = {row.name: row.title for row in entrance().REGISTRY}
    titles.update({alias: titles[name] for alias, name in ALIASES.items() if name in titles})
    return titles


#: The formats' titles as the command shows them (from the table of formats).
FORMAT_NAMES = _titles()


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


def written_names() -> List[str]:
    """The first extension of every format this build writes, RAW's (.raw) aside: the names
    that choose an output's format."""
    from ._sources import RAW_FORMATS, entrance

    e = entrance()
    return [e._BY_NAME[n].extensions[0] for n in e.file_formats()
            if e._BY_NAME[n].writer is not None and e._BY_NAME[n].extensions and n not in RAW_FORMATS]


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
        "peak rate (the peak over 10 ms windows), trigger count, the reader's header and its "
        "counts of what was skipped or rounded.")
    info.add_argument("files", nargs="+", metavar="FILE")
    info.add_argument("--json", action="store_true", help="print a JSON list, one object a file")
    add_input_options(info)
    add_filter_options(info)

    chunk_help = f"events per chunk (default {DEFAULT_CHUNK:,}); memory is bounded by a chunk"

    convert = sub.add_parser(
        "convert", help="convert or cut a recording",
        description="Copies the events of IN to OUT, chunk by chunk, between any two formats "
        "(and RAW to RAW to re-encode or cut), through the filters given. The format follows "
        f"OUT's name (.raw keeps a RAW input's encoding; {', '.join(written_names())}) "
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
