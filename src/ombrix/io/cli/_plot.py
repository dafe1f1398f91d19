"""`ombrix plot rate FILE -o rate.png`: events a second against time, ON and OFF apart, with
their peaks marked, drawn with Pillow (the extra viz).

Two passes over the file: the first finds the span, the second counts the events of each bin
and polarity, so memory is a chunk and the bins whatever the file's length.
"""

from __future__ import annotations

import math
from typing import List, Optional, Tuple

import numpy as np

from ._sources import DEFAULT_CHUNK, CommandError, open_events

#: Bins of the curve unless --bin is given, and the most it may have.
DEFAULT_BINS = 500
MAX_BINS = 100_000
#: Peaks marked on each curve: the highest bins that stand at least this share of the bins
#: apart.
PEAKS = 3
PEAK_SPACING = 0.05
#: The picture: size, margins and colours (those of `ombrix render`).
WIDTH, HEIGHT = 1000, 420
LEFT, RIGHT, TOP, BOTTOM = 84, 20, 36, 44
BACKGROUND = (16, 16, 24)
AXES = (150, 150, 160)
GRID = (44, 44, 54)
TEXT = (230, 230, 230)
ON_COLOUR = (255, 190, 40)
OFF_COLOUR = (40, 140, 255)


def add_parser(sub) -> None:
    from ._args import PROG, Parser, add_cut, duration_time, positive
    from ._filters import add_filter_options
    from ._sources import add_input_options

    plot = sub.add_parser("plot", help="draw a curve of a recording (rate)",
                          description="Curves of a recording.")
    kinds = plot.add_subparsers(dest="curve", metavar="CURVE", parser_class=Parser)
    kinds.required = True
    rate = kinds.add_parser(
        "rate", help="events a second against time, ON and OFF apart, peaks marked",
        description="Events a second against time, one curve for ON events and one for OFF, "
        "counted in bins (--bin, default the span in 500 bins); the highest peaks of each "
        "curve are marked and printed. The picture is a PNG (Pillow, the extra viz); - writes "
        f"it to standard output. See '{PROG} convert --help' for the filters and times.")
    rate.add_argument("input", metavar="FILE")
    rate.add_argument("-o", "--output", required=True, metavar="OUT.png", help="the picture")
    rate.add_argument("--bin", type=duration_time, metavar="T", help="length of a bin")
    add_cut(rate)
    rate.add_argument("--chunk-size", type=positive, default=DEFAULT_CHUNK, metavar="N",
                      help="events per chunk")
    rate.add_argument("-q", "--quiet", action="store_true", help="no peaks printed")
    add_input_options(rate)
    add_filter_options(rate)


def rate_curve(path: str, *, bin_us: Optional[int] = None, start: Optional[int] = None,
               duration: Optional[int] = None, filters=None,
               chunk_size: int = DEFAULT_CHUNK) -> dict:
    """The rate of the events of `path` (start <= t < start + duration, after `filters`): "t0"
    and "bin" (us), "on" and "off" (events a second in each bin, float arrays), and "peaks"
    (per polarity, a list of (t, rate) of its highest bins, the highest first)."""
    from ._convert import select

    hi = start + duration if start is not None and duration is not None else None
    with open_events(path) as source:
        if filters is not None:
            filters.prepare(path, source.sensor_size, chunk_size)
        t_min = t_max = None
        run = _run(filters, start, hi)
        for chunk in source.chunks(chunk_size):
            part = select(chunk, start, hi) if run is None else run(chunk)
            if len(part):
                a, b = int(part["t"].min()), int(part["t"].max())
                t_min = a if t_min is None else min(t_min, a)
                t_max = b if t_max is None else max(t_max, b)
            if run is not None and run.done:
                break
    if t_min is None:
        raise CommandError(f"{path}: no events to plot" + (" in the range" if start is not None
                                                           or duration is not None else ""))
    t0 = start if start is not None else t_min
    end = (t0 + duration) if duration is not None else t_max + 1
    span = max(end - t0, 1)
    if bin_us is None:
        bin_us = _nice(span / DEFAULT_BINS)
    n = -(-span // bin_us)
    if n > MAX_BINS:
        raise CommandError(f"--bin {bin_us:,} us over {span:,} us makes {n:,} bins, more than "
                           f"{MAX_BINS:,}; give a longer --bin")
    counts = np.zeros((2, n), np.int64)
    with open_events(path) as source:
        run = _run(filters, start, hi)
        for chunk in source.chunks(chunk_size):
            part = select(chunk, start, hi) if run is None else run(chunk)
            t = part["t"]
            keep = t >= np.uint64(t0)
            if not keep.all():
                part, t = part[keep], t[keep]
            k = ((t - np.uint64(t0)) // np.uint64(bin_us)).astype(np.int64)
            inside = k < n
            k, p = k[inside], part["p"][inside] != 0
            counts += np.stack([np.bincount(k[~p], minlength=n), np.bincount(k[p], minlength=n)])
            if run is not None and run.done:
                break
    rates = counts * (1e6 / bin_us)
    return {"t0": t0, "bin": bin_us, "off": rates[0], "on": rates[1],
            "peaks": {"on": peaks(rates[1], t0, bin_us), "off": peaks(rates[0], t0, bin_us)}}


def _run(filters, lo, hi):
    if filters is None:
        return None
    run = filters.run()
    run.times(lo, hi)
    return run


def _nice(value: float) -> int:
    """1, 2 or 5 times a power of ten, at least `value` (and 1)."""
    if value <= 1:
        return 1
    power = 10 ** math.floor(math.log10(value))
    for step in (1, 2, 5, 10):
        if step * power >= value:
            return int(step * power)
    return int(10 * power)  # pragma: no cover - the loop ends at 10


def peaks(rate: np.ndarray, t0: int, bin_us: int, most: int = PEAKS) -> List[Tuple[int, float]]:
    """The highest bins of a curve that stand apart (by a share of the bins), as (the bin's
    middle time, rate), the highest first; bins with no events are no peaks."""
    apart = max(1, int(len(rate) * PEAK_SPACING))
    out: List[Tuple[int, float]] = []
    taken: List[int] = []
    for i in np.argsort(-rate, kind="stable"):
        if rate[i] <= 0 or len(out) == most:
            break
        if all(abs(int(i) - j) >= apart for j in taken):
            taken.append(int(i))
            out.append((t0 + int(i) * bin_us + bin_us // 2, float(rate[i])))
    return out


def _ticks(lo: float, hi: float, count: int = 5) -> List[float]:
    step = _nice_float((hi - lo) / count)
    first = math.ceil(lo / step) * step
    return [first + i * step for i in range(count + 2) if first + i * step <= hi + 1e-9 * step]


def _nice_float(value: float) -> float:
    if value <= 0:
        return 1.0
    power = 10 ** math.floor(math.log10(value))
    for step in (1, 2, 5, 10):
        if step * power >= value:
            return step * power
    return 10 * power  # pragma: no cover


def rate_label(rate: float) -> str:
    for scale, unit in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if rate >= scale:
            return f"{rate / scale:.3g} {unit}ev/s"
    return f"{rate:.3g} ev/s"


def draw(curve: dict, out_path: str, title: str) -> Tuple[int, int]:
    """The picture of a rate curve, saved as a PNG beside `out_path` and renamed onto it."""
    from ._render import _pil, _save

    Image = _pil()
    from PIL import ImageDraw, ImageFont

    image = Image.new("RGB", (WIDTH, HEIGHT), BACKGROUND)
    d = ImageDraw.Draw(image)
    try:
        font = ImageFont.load_default(size=13)
    except TypeError:  # an old Pillow: its bitmap font
        font = ImageFont.load_default()
    on, off = curve["on"], curve["off"]
    n, bin_us, t0 = len(on), curve["bin"], curve["t0"]
    top = max(float(on.max()), float(off.max()), 1.0) * 1.08
    x0, x1, y0, y1 = LEFT, WIDTH - RIGHT, HEIGHT - BOTTOM, TOP
    seconds = (t0 / 1e6, (t0 + n * bin_us) / 1e6)

    def px(i: float) -> float:
        return x0 + (x1 - x0) * i / max(n, 1)

    def py(r: float) -> float:
        return y0 - (y0 - y1) * r / top

    for r in _ticks(0.0, top):
        d.line([(x0, py(r)), (x1, py(r))], fill=GRID)
        d.text((x0 - 6, py(r)), rate_label(r) if r else "0", fill=TEXT, font=font, anchor="rm")
    for s in _ticks(*seconds):
        x = x0 + (x1 - x0) * (s - seconds[0]) / max(seconds[1] - seconds[0], 1e-12)
        d.line([(x, y0), (x, y0 + 4)], fill=AXES)
        d.text((x, y0 + 7), f"{s:.6g} s", fill=TEXT, font=font, anchor="ma")
    d.line([(x0, y1), (x0, y0), (x1, y0)], fill=AXES)
    for values, colour in ((off, OFF_COLOUR), (on, ON_COLOUR)):
        points = []
        for i, r in enumerate(values.tolist()):  # steps: each bin a flat stretch
            points += [(px(i), py(r)), (px(i + 1), py(r))]
        if len(points) > 1:
            d.line(points, fill=colour, width=2)
    legend_x = x0 + 10
    for name, colour in (("ON", ON_COLOUR), ("OFF", OFF_COLOUR)):
        peaks_of = curve["peaks"][name.lower()]
        for rank, (t, r) in enumerate(peaks_of):
            x, y = px((t - t0) / bin_us), py(r)
            d.polygon([(x, y - 3), (x - 6, y - 13), (x + 6, y - 13)], fill=colour)
            if rank == 0:
                d.text((x + 8, y - 14), f"{rate_label(r)}", fill=colour, font=font, anchor="ls")
        label = f"{name}" + (f"  peak {rate_label(peaks_of[0][1])} at {peaks_of[0][0] / 1e6:.6f} s"
                             if peaks_of else "")
        d.line([(legend_x, 18), (legend_x + 18, 18)], fill=colour, width=3)
        d.text((legend_x + 24, 18), label, fill=colour, font=font, anchor="lm")
        legend_x += 24 + int(d.textlength(label, font=font)) + 28
    d.text((x1, 18), title, fill=TEXT, font=font, anchor="rm")
    _save(image, out_path, format="PNG")
    return image.size


def cmd_plot(args) -> int:
    from ._args import resolve_cut
    from ._errors import say
    from ._filters import filters_of
    from ._output import STDIO, check_output, stdout_target

    if args.bin is not None and args.bin.us == 0:
        from ._args import UsageError

        raise UsageError("ombrix plot rate", "argument --bin: expected a time more than 0")
    _pil_or_fail()
    if args.output != STDIO:
        if not args.output.lower().endswith(".png"):
            raise CommandError(f"{args.output}: the picture is a .png")
        check_output(args.output)
    start, duration = resolve_cut(args)
    curve = rate_curve(args.input, bin_us=args.bin.us if args.bin is not None else None,
                       start=start, duration=duration, filters=filters_of(args),
                       chunk_size=args.chunk_size)
    name = "standard input" if args.input == STDIO else args.input
    with stdout_target(args.output) as target:
        size = draw(curve, target, f"{name}, bins of {curve['bin']:,} us")
    if not args.quiet:
        for polarity in ("on", "off"):
            for t, r in curve["peaks"][polarity]:
                say(f"{args.output}: {polarity.upper()} peak {rate_label(r)} at t = {t:,} us")
        say(f"{args.output}: {len(curve['on']):,} bins of {curve['bin']:,} us, "
            f"{size[0]}x{size[1]} pixels")
    return 0


def _pil_or_fail() -> None:
    from ._render import _pil

    _pil()
