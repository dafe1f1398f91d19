"""`ombrix render --represent NAME`: pictures of what a network is given, the representations of
ombrix.io.learn drawn in the colours of the event frames (ON warm, OFF cold, on the dark
background), one frame per voxel-grid bin, time surface, histogram bin or cell grid, into a PNG
(one frame or a grid) or an animated GIF.

The events of the selected span are read into memory at once (the representations are made of
the whole span), so a long recording is drawn a slice at a time with --start and --duration.
"""

from __future__ import annotations

import argparse
from typing import List, Optional, Tuple

import numpy as np

from ._render import BACKGROUND, GAP_COLOUR, MAX_PIXELS, OFF_COLOUR, ON_COLOUR, grid_shape, picture_kind
from ._sources import CommandError, input_options, missing_extra

NAMES = ("voxel_grid", "timesurface", "stacked_histogram", "mean_timestamp", "averaged_timesurface")


def _count(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        v = 0
    if v < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 1, got {text!r}")
    return v


def add_options(parser) -> None:
    """The options of the representations on the render command."""
    parser.add_argument("--represent", choices=NAMES, metavar="NAME",
                        help="draw a representation instead of event frames: " + ", ".join(NAMES) +
                        " (a voxel grid or stacked histogram gives one frame per bin, time surfaces "
                        "one per --delta-t or --frames)")
    parser.add_argument("--bins", type=_count, default=None, metavar="N",
                        help="time bins of a voxel grid or stacked histogram (default 5)")
    # (--tau, the decay of a time surface or averaged time surface, is render's own option,
    # shared with --decay.)


def _colour(on: np.ndarray, off: np.ndarray) -> np.ndarray:
    """RGB (uint8) of ON and OFF strengths in [0, 1] over the background."""
    bg = np.asarray(BACKGROUND, np.float32)
    rgb = (bg + on[..., None] * (np.asarray(ON_COLOUR, np.float32) - bg)
           + off[..., None] * (np.asarray(OFF_COLOUR, np.float32) - bg))
    return np.clip(np.rint(rgb), 0, 255).astype(np.uint8)


def _scaled(a: np.ndarray) -> np.ndarray:
    top = float(np.abs(a).max()) if a.size else 0.0
    return a / top if top > 0 else np.zeros_like(a, np.float32)


def _channels(img: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """(ON, OFF) strengths of a (P, H, W) image."""
    return (img[1], img[0]) if img.shape[0] == 2 else (img[0], np.zeros_like(img[0]))


def frames_of(name: str, events: np.ndarray, sensor, *, bins: Optional[int], tau: Optional[float],
              delta_t: Optional[int], n_frames: Optional[int]) -> List[np.ndarray]:
    """The RGB frames (H, W, 3) of representation `name` of the events."""
    from .. import learn

    w, h = sensor
    size = (w, h, 2)
    tau = 50_000.0 if tau is None else tau
    if name == "voxel_grid":
        grid = _scaled(learn.to_voxel_grid(events, size, bins or 5)[:, 0])
        return [_colour(np.clip(g, 0, None), np.clip(-g, 0, None)) for g in grid]
    if name == "stacked_histogram":
        hist = _scaled(learn.to_stacked_histogram(events, size, bins or 5).astype(np.float32))
        return [_colour(*_channels(b)) for b in hist]
    if name == "mean_timestamp":
        return [_colour(*_channels(_scaled(learn.to_mean_timestamp(events, size))))]
    if name == "averaged_timesurface":
        cell, surface = 10, 5
        hats = learn.to_averaged_timesurface(events, size, cell, surface, time_window=4 * tau, tau=tau)
        gw, gh = -(-w // cell), -(-h // cell)
        tiles = _scaled(hats).reshape(gh, gw, 2, surface, surface).transpose(2, 0, 3, 1, 4)
        return [_colour(*_channels(tiles.reshape(2, gh * surface, gw * surface)))]
    # Time surfaces, at the ends of windows of delta_t (or of n_frames windows over the span).
    if not len(events):
        return [_colour(np.zeros((h, w), np.float32), np.zeros((h, w), np.float32))]
    span = float(events["t"][-1]) - float(events["t"][0])
    dt = delta_t if delta_t is not None else max(span / (n_frames or 1), 1.0)
    surfaces = learn.to_timesurface(events, size, dt, tau, include_incomplete=True)
    return [_colour(*_channels(s)) for s in surfaces]


def _grid(frames: List[np.ndarray], columns: Optional[int]) -> np.ndarray:
    rows, cols = grid_shape(len(frames), columns)
    h, w = frames[0].shape[:2]
    gap = 2
    out = np.empty((rows * h + (rows - 1) * gap, cols * w + (cols - 1) * gap, 3), np.uint8)
    out[...] = GAP_COLOUR
    for k, f in enumerate(frames):
        r, c = divmod(k, cols)
        out[r * (h + gap):r * (h + gap) + h, c * (w + gap):c * (w + gap) + w] = f
    return out


def render_representation(args, cut: Tuple[Optional[int], Optional[int]]) -> int:
    """Draws args.represent of the selected events into args.output (a .png or a .gif)."""
    from .. import read
    from ._main import UsageError, check_output, say
    from ._render import _save

    kind = picture_kind(args.output)
    if kind not in ("png", "gif"):
        raise UsageError("ombrix render", f"argument --represent: draws a .png or a .gif, not a .{kind}")
    for option, value, default in (("--scale", args.scale, 1), ("--fps", args.fps, None)):
        if value != default:
            raise UsageError("ombrix render", f"argument {option}: is for event frames, not --represent")
    try:
        from PIL import Image
    except ImportError:
        raise missing_extra("render", "viz", "Pillow") from None
    check_output(args.output)
    start, duration = cut
    stop = None if start is None or duration is None else start + duration
    options = input_options(args)
    events = read(args.input, start=start, stop=stop, **options)
    if start is None and duration is not None and len(events):
        events = events[events["t"] < events["t"][0] + duration]
    sensor = args.sensor_size
    if sensor is None:
        from .. import open as open_file

        with open_file(args.input, **options) as reader:
            sensor = reader.sensor_size
    if sensor is None:
        sensor = (int(events["x"].max()) + 1, int(events["y"].max()) + 1) if len(events) else (1, 1)
    sensor = (int(sensor[0]), int(sensor[1]))
    if len(events):
        inside = (events["x"] < sensor[0]) & (events["y"] < sensor[1])
        if not inside.all():
            events = events[inside]
    delta_t = args.delta_t.us if args.delta_t is not None else None
    if delta_t == 0:
        raise UsageError("ombrix render", "argument --delta-t: expected a time more than 0")
    tau = args.tau.us if args.tau is not None else None
    if tau == 0:
        raise UsageError("ombrix render", "argument --tau: expected a time more than 0")
    try:
        frames = frames_of(args.represent, events, sensor, bins=args.bins, tau=tau, delta_t=delta_t,
                           n_frames=args.frames)
    except ValueError as exc:
        raise CommandError(f"{args.input}: {exc}") from None
    if len(frames) * frames[0].shape[0] * frames[0].shape[1] > MAX_PIXELS:
        raise CommandError(f"{args.output}: {len(frames)} frames of {frames[0].shape[1]}x{frames[0].shape[0]} "
                           f"pixels are more than a picture holds; give --frames, --delta-t or --bins")
    if kind == "png":
        image = Image.fromarray(_grid(frames, args.columns) if len(frames) > 1 else frames[0], "RGB")
        _save(image, args.output, format="PNG")
    else:
        images = [Image.fromarray(f, "RGB") for f in frames]
        ms = max(20, int(round(1000 / max(1, min(len(images), 50)) / 10)) * 10)
        _save(images[0], args.output, format="GIF", save_all=True, append_images=images[1:], duration=ms, loop=0)
    if not args.quiet:
        say(f"{args.output}: {args.represent}, {len(frames)} frame(s) of {sensor[0]}x{sensor[1]}, "
            f"{len(events):,} events")
    return 0


__all__ = ["NAMES", "add_options", "frames_of", "render_representation"]
