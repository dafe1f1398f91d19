"""Pictures of events: frames of ON and OFF events in two colours on a dark background."""

from __future__ import annotations

import math
import os
from typing import Callable, List, Optional, Tuple

import numpy as np

from ._convert import check_times, select
from ._sources import DEFAULT_CHUNK, CommandError, missing_extra, open_events, temp_beside

#: Palette of the pictures: background, ON, OFF, a pixel with as many ON as OFF events, and the
#: gap between the frames of a grid.
BACKGROUND = (16, 16, 24)
ON_COLOUR = (255, 190, 40)
OFF_COLOUR = (40, 140, 255)
TIE_COLOUR = (200, 200, 200)
GAP_COLOUR = (72, 72, 80)
PALETTE = (BACKGROUND, ON_COLOUR, OFF_COLOUR, TIE_COLOUR, GAP_COLOUR)
GAP = 2

#: Frames drawn when neither --frames nor --delta-t is given.
DEFAULT_FRAMES = {"png": 1, "gif": 40}
#: The largest number of frames one picture holds.
MAX_FRAMES = 1000


def frame_codes(on: np.ndarray, off: np.ndarray) -> np.ndarray:
    """Palette indices of one frame from its ON and OFF counts: the polarity with more events
    at a pixel gives its colour, a tie the tie colour, no event the background."""
    codes = np.zeros(on.shape, np.uint8)
    codes[on > off] = 1
    codes[off > on] = 2
    codes[(on == off) & (on > 0)] = 3
    return codes


def grid(frames: List[np.ndarray]) -> np.ndarray:
    """Frames side by side, ceil(sqrt(n)) to a row, with a gap of GAP pixels between them."""
    n = len(frames)
    h, w = frames[0].shape
    cols = math.ceil(math.sqrt(n))
    rows = math.ceil(n / cols)
    out = np.full((rows * h + (rows - 1) * GAP, cols * w + (cols - 1) * GAP), 4, np.uint8)
    for i, frame in enumerate(frames):
        r, c = divmod(i, cols)
        out[r * (h + GAP) : r * (h + GAP) + h, c * (w + GAP) : c * (w + GAP) + w] = frame
    blank = np.zeros((h, w), np.uint8)
    for i in range(n, rows * cols):
        r, c = divmod(i, cols)
        out[r * (h + GAP) : r * (h + GAP) + h, c * (w + GAP) : c * (w + GAP) + w] = blank
    return out


def _scan(source, lo, hi, chunk_size, progress):
    """First and last time, largest coordinates and order of the selected events."""
    t_min = t_max = None
    x_max = y_max = -1
    ordered, last = True, None
    for chunk in source.chunks(chunk_size):
        if progress is not None:
            progress(len(chunk))
        part = select(chunk, lo, hi)
        if len(part):
            t = part["t"]
            if ordered and ((last is not None and t[0] < last) or np.any(t[1:] < t[:-1])):
                ordered = False
            last = t[-1]
            t_min = int(t.min()) if t_min is None else min(t_min, int(t.min()))
            t_max = int(t.max()) if t_max is None else max(t_max, int(t.max()))
            x_max = max(x_max, int(part["x"].max()))
            y_max = max(y_max, int(part["y"].max()))
        if source.monotonic and hi is not None and len(chunk) and chunk["t"][-1] >= hi:
            break
    return t_min, t_max, x_max, y_max, ordered


def frame_stack(path: str, *, delta_t: Optional[int] = None, n_frames: Optional[int] = None,
                start: Optional[int] = None, duration: Optional[int] = None,
                sensor_size: Optional[Tuple[int, int]] = None, chunk_size: int = DEFAULT_CHUNK,
                progress: Optional[Callable[[int], None]] = None, **source_options) -> dict:
    """Frames of the events of a recording, as palette codes (see `PALETTE`).

    Frame k holds the events with t0 + k·delta_t <= t < t0 + (k+1)·delta_t, where t0 is
    `start` or the first event's time; `duration` ends the drawing at t0 + duration. With only
    `n_frames`, delta_t is the selected span divided into that many frames (rounded up); with
    only `delta_t`, there are as many frames as the span needs; with neither, one frame. Each
    frame is counted through `events_to_frames` for the ON and the OFF events apart, and a
    pixel takes the colour of the polarity with more events there.

    Returns a dict with "frames" (a list of uint8 arrays of shape (height, width)), "t0",
    "delta_t", "sensor_size" and "events" (the number drawn). `source_options` go to
    `open_events` (format=, evt21_halves=).
    """
    from ombrix.io.formats import events_to_frames

    check_times(start, duration)
    if delta_t is not None and delta_t < 1:
        raise CommandError(f"--delta-t must be >= 1, got {delta_t}")
    if n_frames is not None and not 1 <= n_frames <= MAX_FRAMES:
        raise CommandError(f"--frames must be between 1 and {MAX_FRAMES}, got {n_frames}")
    with open_events(path, **source_options) as source:
        hi = start + duration if start is not None and duration is not None else None
        t_min, t_max, x_max, y_max, ordered = _scan(source, start, hi, chunk_size, progress)
    if sensor_size is None:
        sensor_size = source.sensor_size
    if sensor_size is None:
        if t_min is None:
            raise CommandError(f"{path}: no events to draw and no sensor size; give --sensor-size")
        sensor_size = (x_max + 1, y_max + 1)
    width, height = sensor_size
    t0 = start if start is not None else (t_min if t_min is not None else 0)
    if duration is not None:
        hi = t_end = t0 + duration
    elif t_max is not None:
        t_end = t_max + 1
    else:
        t_end = t0 + 1
    span = max(t_end - t0, 1)
    if delta_t is None:
        n = n_frames or 1
        delta_t = max(1, -(-span // n))
    else:
        n = n_frames if n_frames is not None else max(1, -(-span // delta_t))
        if n > MAX_FRAMES:
            raise CommandError(
                f"--delta-t {delta_t} over {span} us makes {n} frames, more than {MAX_FRAMES}; "
                f"give --frames or --duration")
    if n_frames is not None or hi is None:
        hi = min(t0 + n * delta_t, hi) if hi is not None else t0 + n * delta_t

    on = {}
    off = {}
    done: List[Optional[np.ndarray]] = [None] * n
    drawn = 0

    def settle(k):
        done[k] = frame_codes(on.pop(k), off.pop(k))

    with open_events(path, **source_options) as source:
        for chunk in source.chunks(chunk_size):
            if progress is not None:
                progress(len(chunk))
            part = select(chunk, t0, hi)
            if len(part):
                k_all = ((part["t"] - np.uint64(t0)) // np.uint64(delta_t)).astype(np.int64)
                order = np.argsort(k_all, kind="stable")
                part, k_all = part[order], k_all[order]
                keys = np.unique(k_all)
                bounds = np.searchsorted(k_all, np.r_[keys, keys[-1] + 1])
                for i, k in enumerate(keys.tolist()):
                    window = part[bounds[i] : bounds[i + 1]]
                    if k not in on:
                        on[k] = np.zeros((height, width), np.float32)
                        off[k] = np.zeros((height, width), np.float32)
                    polarity = window["p"] != 0
                    on[k] += events_to_frames(window[polarity], (width, height), 1)[0]
                    off[k] += events_to_frames(window[~polarity], (width, height), 1)[0]
                    drawn += len(window)
                if ordered:
                    for k in [k for k in on if k < keys[-1]]:
                        settle(k)
            if source.monotonic and len(chunk) and chunk["t"][-1] >= hi:
                break
    for k in list(on):
        settle(k)
    blank = np.zeros((height, width), np.uint8)
    frames = [f if f is not None else blank for f in done]
    return {"frames": frames, "t0": t0, "delta_t": delta_t, "sensor_size": [width, height],
            "events": drawn}


def _image(Image, codes: np.ndarray, palette):
    height, width = codes.shape
    image = Image.frombytes("P", (width, height), np.ascontiguousarray(codes).tobytes())
    image.putpalette(palette)
    return image


def save_picture(frames: List[np.ndarray], out_path: str, *, delta_t: int) -> Tuple[int, int]:
    """Writes a PNG (one frame, or a grid of them) or an animated GIF; returns its size."""
    try:
        from PIL import Image
    except ImportError:
        raise missing_extra("render", "viz", "Pillow") from None
    palette = [c for colour in PALETTE for c in colour]
    ext = os.path.splitext(out_path)[1].lower()
    if ext == ".png":
        image = _image(Image, grid(frames) if len(frames) > 1 else frames[0], palette)
        _save(image, out_path, format="PNG")
        return image.size
    if ext == ".gif":
        images = [_image(Image, frame, palette) for frame in frames]
        # GIF frame times are in units of 10 ms; viewers play faster frames at 20 ms or so.
        ms = max(20, round(delta_t / 1000))
        _save(images[0], out_path, format="GIF", save_all=True, append_images=images[1:],
              duration=ms, loop=0, optimize=False, disposal=1)
        return images[0].size
    raise CommandError(f"{out_path}: the picture must be a .png or a .gif")


def _save(image, out_path, **options):
    """Saves beside the target and renames, so a failed save leaves nothing under its name."""
    fd, temp = temp_beside(out_path)
    try:
        with os.fdopen(fd, "wb") as f:
            image.save(f, **options)
        os.replace(temp, out_path)
    except OSError as exc:
        try:
            os.unlink(temp)
        except FileNotFoundError:
            pass
        raise OSError(exc.errno, exc.strerror, out_path) from None
    except BaseException:
        try:
            os.unlink(temp)
        except FileNotFoundError:
            pass
        raise
