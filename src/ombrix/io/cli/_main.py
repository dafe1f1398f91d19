"""The `ombrix` command: argument parsing, progress bars, output and exit statuses."""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import sys
import textwrap
from typing import List, Optional

from ._sources import DEFAULT_CHUNK, CommandError

PROG = "ombrix"

FORMAT_NAMES = {
    "evt2": "EVT 2.0",
    "evt2.1": "EVT 2.1",
    "evt3": "EVT 3.0",
    "npy": "NumPy .npy event array",
    "bin": "raw record file, 13-byte event records",
}


class UsageError(Exception):
    def __init__(self, prog: str, message: str):
        super().__init__(message)
        self.prog = prog


class Parser(argparse.ArgumentParser):
    """An argument parser whose usage errors are one line, raised rather than printed."""

    def error(self, message):
        raise UsageError(self.prog, message)


def microseconds(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number of microseconds, got {text!r}")
    if not 0 <= value < 2**64:
        raise argparse.ArgumentTypeError(f"expected a time from 0 to 2**64 - 1, got {text!r}")
    return value


def positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}")
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a number >= 1, got {text!r}")
    return value


def sensor(text: str):
    try:
        w, h = (int(v) for v in text.lower().split("x"))
        if w < 1 or h < 1:
            raise ValueError
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT such as 1280x720, got {text!r}")
    return (w, h)


def package_version() -> str:
    """The installed distribution's version (meson.build's project version)."""
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("ombrix-io")
    except PackageNotFoundError:
        return "unknown (not installed)"


def build_parser() -> Parser:
    parser = Parser(
        prog=PROG,
        description="Event-camera recordings: information, conversion and pictures. Reads RAW "
        "recordings (EVT 2.0, 2.1, 3.0), .npy event arrays and raw record files (13-byte "
        "event records back to back). Times are microseconds, as in the file.",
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

    chunk_help = f"events per chunk (default {DEFAULT_CHUNK:,}); memory is bounded by a chunk"

    convert = sub.add_parser(
        "convert", help="convert or cut a recording",
        description="Copies the events of IN to OUT, chunk by chunk: RAW to RAW (re-encode, "
        "cut), RAW to .npy or to a raw record file, and back. The format follows OUT's name "
        "(.raw keeps a RAW input's encoding, .npy, .bin) unless --format is given. OUT "
        "appears only once it is complete.")
    convert.add_argument("input", metavar="IN")
    convert.add_argument("output", metavar="OUT")
    convert.add_argument("--format", choices=["evt2", "evt2.1", "evt3", "npy", "bin"],
                         help="output format")
    convert.add_argument("--start", type=microseconds, metavar="US",
                         help="keep the events from this time on (default: the first event's)")
    convert.add_argument("--duration", type=microseconds, metavar="US",
                         help="keep the events before start + duration")
    convert.add_argument("--sensor-size", type=sensor, metavar="WxH",
                         help="sensor size of a RAW output (default: the input's, else 1280x720)")
    convert.add_argument("--chunk-size", type=positive, default=DEFAULT_CHUNK, metavar="N",
                         help=chunk_help)
    convert.add_argument("-q", "--quiet", action="store_true", help="no progress bar")

    render = sub.add_parser(
        "render", help="draw event frames into a PNG or a GIF",
        description="Event frames, ON and OFF events in two colours on a dark background (a "
        "pixel takes the colour of the polarity with more events there). A .png holds one "
        "frame or a grid of frames, a .gif is an animation. Frame k covers [t0 + k*DT, t0 + "
        "(k+1)*DT), t0 being --start or the first event's time. With only --frames the span "
        "is divided into that many frames; with only --delta-t it is cut into frames of that "
        "length; with neither, a PNG has one frame and a GIF 40.")
    render.add_argument("input", metavar="IN")
    render.add_argument("output", metavar="OUT.png|OUT.gif")
    render.add_argument("--delta-t", type=positive, metavar="US", help="length of a frame")
    render.add_argument("--frames", type=positive, metavar="N", help="number of frames")
    render.add_argument("--start", type=microseconds, metavar="US", help="first time drawn")
    render.add_argument("--duration", type=microseconds, metavar="US",
                        help="draw the events before start + duration")
    render.add_argument("--sensor-size", type=sensor, metavar="WxH",
                        help="picture size (default: the file's sensor size, else the events' "
                        "extent)")
    render.add_argument("--chunk-size", type=positive, default=DEFAULT_CHUNK, metavar="N",
                        help=chunk_help)
    render.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    from ._index import add_parser as add_index_parser
    add_index_parser(sub)
    return parser


@contextlib.contextmanager
def progress_bar(quiet: bool, total: Optional[int], desc: str):
    """A tqdm bar on standard error when it is a terminal and --quiet is not given; yields a
    function that advances it by a number of events (or None when there is no bar)."""
    show = not quiet and sys.stderr is not None and sys.stderr.isatty()
    if not show:
        yield None
        return
    try:
        from tqdm import tqdm
    except ImportError:  # a progress bar is only a courtesy: the work goes on without it
        yield None
        return
    try:
        width, height = os.get_terminal_size(sys.stderr.fileno())
    except (OSError, ValueError):
        width = height = 0
    # A terminal that reports no size (a bare pseudo-terminal) would get no bar at all.
    sizing = {"dynamic_ncols": True} if width and height else {"ncols": 80, "nrows": 24}
    with tqdm(total=total, desc=desc, unit="ev", unit_scale=True, file=sys.stderr,
              leave=False, **sizing) as bar:
        yield bar.update


def events_in(path: str) -> Optional[int]:
    """The event count of a file where it can be known without reading it."""
    from ._sources import sniff_kind

    try:
        if sniff_kind(path) == "bin":
            return os.path.getsize(path) // 13
    except OSError:
        pass
    return None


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
    if s["counts"]:
        # The reader's counters: words skipped, events dropped, wraps and glitches of time.
        text = ", ".join(f"{k} {v:,}" for k, v in s["counts"].items())
        for i, part in enumerate(textwrap.wrap(text, 64, break_on_hyphens=False)):
            row("counters" if i == 0 else "", part)
    return "\n".join(lines)


def cmd_info(args) -> int:
    from ._info import summarize

    status = 0
    results = []
    for path in args.files:
        try:
            summary = summarize(path)
        except (CommandError, OSError, ValueError) as exc:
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
    if args.json:
        print(json.dumps(results, indent=2))
    return status


def cmd_convert(args) -> int:
    from ._convert import convert

    with progress_bar(args.quiet, events_in(args.input), "convert") as update:
        result = convert(args.input, args.output, fmt=args.format, start=args.start,
                         duration=args.duration, sensor_size=args.sensor_size,
                         chunk_size=args.chunk_size, progress=update)
    if not args.quiet:
        print(f"{args.output}: {result['events']:,} events, {result['format']}", file=sys.stderr)
    return 0


def cmd_render(args) -> int:
    from ._render import frame_stack, save_picture

    ext = os.path.splitext(args.output)[1].lower()
    if ext not in (".png", ".gif"):
        raise CommandError(f"{args.output}: the picture must be a .png or a .gif")
    try:
        import PIL  # noqa: F401
    except ImportError:
        from ._sources import missing_extra

        raise missing_extra("render", "viz", "Pillow") from None
    n_frames = args.frames
    if n_frames is None and args.delta_t is None:
        from ._render import DEFAULT_FRAMES

        n_frames = DEFAULT_FRAMES[ext[1:]]
    total = events_in(args.input)
    with progress_bar(args.quiet, 2 * total if total is not None else None, "render") as update:
        result = frame_stack(args.input, delta_t=args.delta_t, n_frames=n_frames,
                             start=args.start, duration=args.duration,
                             sensor_size=args.sensor_size, chunk_size=args.chunk_size,
                             progress=update)
    size = save_picture(result["frames"], args.output, delta_t=result["delta_t"])
    if not args.quiet:
        print(f"{args.output}: {len(result['frames'])} frame(s) of {result['delta_t']:,} us "
              f"from t = {result['t0']:,} us, {result['events']:,} events, "
              f"{size[0]}x{size[1]} pixels", file=sys.stderr)
    return 0


def report(exc: BaseException, path: Optional[str] = None) -> None:
    """One line on standard error for an expected failure."""
    if isinstance(exc, OSError) and exc.strerror:
        name = exc.filename if exc.filename is not None else path
        text = f"{name}: {exc.strerror}" if name else exc.strerror
    else:
        text = str(exc) or type(exc).__name__
        if path and not isinstance(exc, CommandError) and path not in text:
            text = f"{path}: {text}"
    text = " ".join(text.split())
    print(f"{PROG}: error: {text}", file=sys.stderr, flush=True)


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command with the arguments `argv` (the process's by default); returns the
    exit status: 0 on success, 1 for an expected failure, 2 for a usage error."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except UsageError as exc:
        print(f"{exc.prog}: error: {exc} (see '{exc.prog} --help')", file=sys.stderr)
        return 2
    from ._index import cmd_index
    commands = {"info": cmd_info, "convert": cmd_convert, "render": cmd_render, "index": cmd_index}
    try:
        return commands[args.command](args)
    except BrokenPipeError:
        raise  # the reader of our output is gone; run() ends quietly
    except (CommandError, OSError, ValueError) as exc:
        report(exc, getattr(args, "input", None))
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130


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
