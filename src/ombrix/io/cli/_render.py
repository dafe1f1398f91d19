"""Pictures of events: frames of ON and OFF events in two colours on a dark background, drawn
into a PNG (one frame or a grid), an animated GIF or an H.264 video.

Drawing is planned before anything is allocated: a first pass over the file finds the span,
the extent and the order of the selected events, the plan fixes the frames and the picture's
size, and `check_plan` refuses a picture over a limit of its format or of memory. A second
pass counts the frames one at a time when the events come in time order (a chunk and one frame
in memory); events out of order are counted in groups of frames that fit the memory limit, a
pass over the file for each group.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Callable, Iterator, List, Optional, Tuple

import numpy as np

from ._convert import check_times, select
from ._sources import DEFAULT_CHUNK, CommandError, missing_extra, open_events, temp_beside

#: Palette of the pictures: background, ON, OFF, a pixel with as many ON as OFF events, the
#: gap between the frames of a grid, and the time label.
BACKGROUND = (16, 16, 24)
ON_COLOUR = (255, 190, 40)
OFF_COLOUR = (40, 140, 255)
TIE_COLOUR = (200, 200, 200)
GAP_COLOUR = (72, 72, 80)
LABEL_COLOUR = (240, 240, 240)
PALETTE = (BACKGROUND, ON_COLOUR, OFF_COLOUR, TIE_COLOUR, GAP_COLOUR, LABEL_COLOUR)
LABEL = 5
GAP = 2

#: Frames drawn when neither --frames nor --delta-t is given (a video takes its frames from
#: the frame rate and the playback speed).
DEFAULT_FRAMES = {"png": 1, "gif": 40}
#: The largest number of frames a picture holds, and a video.
MAX_FRAMES = 1000
MAX_VIDEO_FRAMES = 1_000_000
#: Frames a second of a video unless given, and the rates it may have.
DEFAULT_FPS = 30.0
FPS_RANGE = (0.001, 1000.0)
#: The most pixels a PNG or GIF picture may have: Pillow refuses to open larger ones.
MAX_PIXELS = 89_478_485
#: GIF sizes are 16-bit numbers, and so are its frame delays (in hundredths of a second).
MAX_GIF_SIDE = 65_535
MAX_GIF_DELAY_MS = 655_350
MIN_GIF_DELAY_MS = 20
#: H.264 frames: at most 8192 pixels a side and 139,264 macroblocks of 16x16 (level 6.2).
MAX_VIDEO_SIDE = 8192
MAX_VIDEO_MACROBLOCKS = 139_264
#: The memory a drawing may take for its frames (counts, held frames, the picture).
MEMORY_LIMIT = 1 << 30
#: Events drawn in one step (the pixel indices and frame numbers of a block are made at once).
BLOCK = 1 << 16
#: Bytes a pixel of an open frame takes while it is counted (ON and OFF, 64 bits each).
COUNT_BYTES = 16

KINDS = {".png": "png", ".gif": "gif", ".mp4": "mp4"}


def picture_kind(out_path: str) -> str:
    ext = os.path.splitext(out_path)[1].lower()
    if ext not in KINDS:
        raise CommandError(f"{out_path}: the picture must be a .png, a .gif or a .mp4")
    return KINDS[ext]


def frame_codes(on: np.ndarray, off: np.ndarray) -> np.ndarray:
    """Palette indices of one frame from its ON and OFF counts: the polarity with more events
    at a pixel gives its colour, a tie the tie colour, no event the background."""
    more_on = np.greater(on, off)
    codes = more_on.view(np.uint8).copy()
    codes += np.less(on, off).view(np.uint8) * np.uint8(2)
    tie = np.equal(on, off)
    tie &= on > 0
    codes += tie.view(np.uint8) * np.uint8(3)
    return codes


def grid_shape(n: int, columns: Optional[int] = None) -> Tuple[int, int]:
    """(rows, columns) of a grid of n frames: ceil(sqrt(n)) columns unless given."""
    cols = min(columns, n) if columns else math.ceil(math.sqrt(n))
    return math.ceil(n / cols), cols


def grid_size(n: int, frame: Tuple[int, int], columns: Optional[int] = None) -> Tuple[int, int]:
    rows, cols = grid_shape(n, columns)
    w, h = frame
    return cols * w + (cols - 1) * GAP, rows * h + (rows - 1) * GAP


def grid(frames: List[np.ndarray], columns: Optional[int] = None) -> np.ndarray:
    """Frames side by side, `columns` to a row (ceil(sqrt(n)) by default), with a gap of GAP
    pixels between them."""
    h, w = frames[0].shape
    out = new_grid(len(frames), (w, h), columns)
    for i, frame in enumerate(frames):
        place(out, i, frame, columns, len(frames))
    return out


def new_grid(n: int, frame: Tuple[int, int], columns: Optional[int], gap: int = 4) -> np.ndarray:
    width, height = grid_size(n, frame, columns)
    out = np.full((height, width), gap, np.uint8)
    rows, cols = grid_shape(n, columns)
    w, h = frame
    for i in range(n, rows * cols):  # the unused places of the last row are background
        r, c = divmod(i, cols)
        out[r * (h + GAP) : r * (h + GAP) + h, c * (w + GAP) : c * (w + GAP) + w] = 0
    return out


def place(out: np.ndarray, i: int, frame: np.ndarray, columns: Optional[int], n: int) -> None:
    _, cols = grid_shape(n, columns)
    h, w = frame.shape
    r, c = divmod(i, cols)
    out[r * (h + GAP) : r * (h + GAP) + h, c * (w + GAP) : c * (w + GAP) + w] = frame


# ---------------------------------------------------------------------------------------------
# Time labels


def label_text(t: int) -> str:
    return f"t = {t / 1e6:.6f} s"


class Labeller:
    """Draws the time of a frame into its top left corner in the label colour, on the
    background; a frame too small for the text goes without."""

    def __init__(self, frame: Tuple[int, int]):
        self.width, self.height = frame
        self.font = None
        size = max(10, min(48, self.height // 20))
        if self.height < size + 4:
            return
        try:
            from PIL import ImageFont

            self.font = ImageFont.load_default(size=size)
        except (ImportError, OSError, TypeError, AttributeError):  # an old Pillow: bitmap font
            try:
                from PIL import ImageFont

                self.font = ImageFont.load_default()
            except (ImportError, OSError):
                self.font = None

    def mask(self, text: str) -> Optional[np.ndarray]:
        if self.font is None:
            return None
        from PIL import Image, ImageDraw

        left, top, right, bottom = self.font.getbbox(text)
        w, h = right + 4, bottom + 4
        if w > self.width or h > self.height:
            return None
        image = Image.new("L", (w, h), 0)
        ImageDraw.Draw(image).text((2, 2), text, fill=255, font=self.font)
        return np.asarray(image) > 96

    def draw(self, codes: np.ndarray, t: int, label: int = LABEL) -> np.ndarray:
        mask = self.mask(label_text(t))
        if mask is not None:
            h, w = mask.shape
            corner = codes[:h, :w]
            corner[...] = np.where(mask, label, 0)
        return codes


# ---------------------------------------------------------------------------------------------
# The plan


@dataclass
class Plan:
    kind: str  # png, gif or mp4
    t0: int
    delta_t: int
    n: int
    end: Optional[int]  # the drawing ends before this time (None: no end)
    sensor: Tuple[int, int]  # the size the events are drawn on, before scaling
    scale: int
    columns: Optional[int]
    ordered: bool
    read: int  # events read by the first pass
    selected: int  # events it selected
    fps: float = 0.0  # video frames a second
    gif_ms: int = 0  # GIF frame delay
    filters: object = None  # cli._filters.Filters applied to the events, or None
    decay: Optional[str] = None  # a decayed picture (cli._decay) instead of the polarities
    tau: int = 0  # its time constant (default: the frame length)
    colormap: str = "viridis"

    @property
    def palette(self) -> list:
        if self.decay is None:
            return list(PALETTE)
        from ._decay import palette

        return palette(self.colormap)

    @property
    def gap_code(self) -> int:
        from ._decay import GAP_CODE

        return 4 if self.decay is None else GAP_CODE

    @property
    def label_code(self) -> int:
        from ._decay import LABEL_CODE

        return LABEL if self.decay is None else LABEL_CODE

    @property
    def frame(self) -> Tuple[int, int]:
        w, h = self.sensor
        return -(-w // self.scale), -(-h // self.scale)

    @property
    def picture(self) -> Tuple[int, int]:
        if self.kind == "png" and self.n > 1:
            return grid_size(self.n, self.frame, self.columns)
        if self.kind == "mp4":
            w, h = self.frame
            return w + (w & 1), h + (h & 1)  # the encoder's 4:2:0 colours need even sizes
        return self.frame


def scan(source, lo: Optional[int], hi: Optional[int], chunk_size: int,
         progress: Optional[Callable], filters=None) -> dict:
    """First and last time, largest coordinates, order and count of the selected events."""
    t_min = t_max = None
    x_max = y_max = -1
    ordered, last = True, None
    read = selected = 0
    run = None
    if filters is not None:
        run = filters.run()
        run.times(lo, hi)
    for chunk in source.chunks(chunk_size):
        read += len(chunk)
        if progress is not None:
            progress(len(chunk), source)
        last_t = chunk["t"][-1] if len(chunk) else None
        part = select(chunk, lo, hi) if run is None else run(chunk)
        if len(part):
            t = part["t"]
            if ordered and ((last is not None and t[0] < last) or np.any(t[1:] < t[:-1])):
                ordered = False
            last = t[-1]
            t_min = int(t.min()) if t_min is None else min(t_min, int(t.min()))
            t_max = int(t.max()) if t_max is None else max(t_max, int(t.max()))
            x_max = max(x_max, int(part["x"].max()))
            y_max = max(y_max, int(part["y"].max()))
            selected += len(part)
        if source.monotonic and hi is not None and last_t is not None and last_t >= hi:
            break
        if run is not None and run.done:
            break
    if progress is not None:
        progress(0, source)  # the source of a file that gave no chunk, for its counters
    return {"t_min": t_min, "t_max": t_max, "x_max": x_max, "y_max": y_max,
            "ordered": ordered, "read": read, "selected": selected}


def make_plan(path: str, kind: str, *, delta_t: Optional[int] = None,
              n_frames: Optional[int] = None, start: Optional[int] = None,
              duration: Optional[int] = None, sensor_size: Optional[Tuple[int, int]] = None,
              scale: int = 1, columns: Optional[int] = None, fps: Optional[float] = None,
              speed: Optional[float] = None, chunk_size: int = DEFAULT_CHUNK,
              progress: Optional[Callable] = None, filters=None, decay: Optional[str] = None,
              tau: Optional[int] = None, colormap: Optional[str] = None) -> Plan:
    """The frames to draw, from a first pass over the file (see `frame_stack` for the times)."""
    check_times(start, duration)
    if delta_t is not None and delta_t < 1:
        raise CommandError(f"--delta-t must be >= 1, got {delta_t}")
    most = MAX_VIDEO_FRAMES if kind == "mp4" else MAX_FRAMES
    if n_frames is not None and not 1 <= n_frames <= most:
        raise CommandError(f"--frames must be between 1 and {most:,}, got {n_frames}")
    if scale < 1:
        raise CommandError(f"--scale must be >= 1, got {scale}")
    if speed is not None and not speed > 0:
        raise CommandError(f"--speed must be more than 0, got {speed}")
    if fps is not None and not fps > 0:
        raise CommandError(f"--fps must be more than 0, got {fps}")
    if kind == "mp4" and fps is not None and speed is not None and (
            delta_t is not None or n_frames is not None):
        raise CommandError("give at most two of --fps, --speed and --delta-t or --frames")
    with open_events(path) as source:
        hi = start + duration if start is not None and duration is not None else None
        if filters is not None:
            filters.prepare(path, source.sensor_size or sensor_size, chunk_size)
        found = scan(source, start, hi, chunk_size, progress, filters)
    if filters is not None and (filters.spatial or sensor_size is not None
                                or source.sensor_size is not None):
        sensor_size = filters.sensor_size(sensor_size or source.sensor_size)
    if sensor_size is None:
        sensor_size = source.sensor_size
    if sensor_size is None:
        if found["t_min"] is None:
            raise CommandError(f"{path}: no events to draw and no sensor size; give --sensor-size")
        sensor_size = (found["x_max"] + 1, found["y_max"] + 1)
    t_min, t_max = found["t_min"], found["t_max"]
    t0 = start if start is not None else (t_min if t_min is not None else 0)
    if duration is not None:
        t_end = t0 + duration
    elif t_max is not None:
        t_end = t_max + 1
    else:
        t_end = t0 + 1
    span = max(t_end - t0, 1)
    rate_given = fps is not None
    derived = None  # what made delta_t, when the user did not give it
    if kind == "mp4" and delta_t is None and n_frames is None:
        # A video's frames follow its frame rate and playback speed: a frame shows
        # speed / fps seconds of the recording.
        fps = fps or DEFAULT_FPS
        length = (speed or 1.0) * 1e6 / fps
        if not length < 2**63:
            raise CommandError(f"--speed {speed or 1.0:g} at {fps:g} frames a second makes "
                               f"frames of {length:.3g} us, longer than any recording")
        delta_t = max(1, round(length))
        rate_given = True
        derived = f"--speed {speed or 1.0:g} at {fps:g} frames a second"
    if delta_t is None:
        n = n_frames or 1
        delta_t = max(1, -(-span // n))
    elif derived is not None and n_frames is None:
        # Frames of the playback's length, as many as the span holds to the nearest one, so
        # that rounding the length to whole microseconds adds no sliver of a frame at the end
        # (4 s at 30 frames a second is 120 frames); they are stretched to cover the span.
        n = max(1, round(span / length))
        if n > most:
            raise CommandError(
                f"frames of {delta_t:,} us ({derived}) over {span:,} us make {n:,} frames, "
                f"more than {most:,}; give --duration or a higher --speed")
        delta_t = max(delta_t, -(-span // n))
    else:
        n = n_frames if n_frames is not None else max(1, -(-span // delta_t))
        if n > most:
            what = (f"--delta-t {delta_t}" if derived is None else
                    f"frames of {delta_t:,} us ({derived})")
            raise CommandError(
                f"{what} over {span:,} us makes {n:,} frames, more than {most:,}; give a longer "
                f"--delta-t, --frames or --duration" + (" or a higher --speed" if derived else ""))
    end = t0 + n * delta_t
    if duration is not None:
        end = min(end, t0 + duration)
    plan = Plan(kind=kind, t0=t0, delta_t=delta_t, n=n, end=end if end < 2**64 else None,
                sensor=(int(sensor_size[0]), int(sensor_size[1])), scale=scale, columns=columns,
                ordered=found["ordered"], read=found["read"], selected=found["selected"],
                filters=filters, decay=decay, tau=tau or 0, colormap=colormap or "viridis")
    if kind == "mp4":
        if not rate_given:
            fps = speed * 1e6 / delta_t if speed is not None else DEFAULT_FPS
        plan.fps = float(fps)
        if not FPS_RANGE[0] <= plan.fps <= FPS_RANGE[1]:
            raise CommandError(
                f"--speed {speed:g} with frames of {delta_t:,} us plays {plan.fps:.3g} frames a "
                f"second; a video takes {FPS_RANGE[0]:g} to {FPS_RANGE[1]:g}: give --fps")
    if kind == "gif":
        ms = min(delta_t / 1000 / (speed or 1.0), MAX_GIF_DELAY_MS)
        plan.gif_ms = int(max(MIN_GIF_DELAY_MS, round(ms / 10) * 10))
    return plan


def _memory(plan: Plan, frame: Tuple[int, int], picture: Tuple[int, int]) -> int:
    """Bytes the drawing takes beyond a chunk: the counts of an open frame and its codes, and
    what the format holds at once (a grid; every frame of a GIF, which Pillow keeps, twice)."""
    px = frame[0] * frame[1]
    counting = px * (COUNT_BYTES + 2)
    if plan.kind == "png":
        return counting + 2 * picture[0] * picture[1]
    if plan.kind == "gif":
        return counting + 2 * plan.n * px
    return counting + 8 * picture[0] * picture[1]  # a frame in RGB and in the encoder's form


def _limit(plan: Plan, scale: int) -> Optional[str]:
    """What of the plan, drawn at this scale, is over a limit (None when nothing is)."""
    w, h = plan.sensor
    frame = (-(-w // scale), -(-h // scale))
    if plan.kind == "png" and plan.n > 1:
        picture = grid_size(plan.n, frame, plan.columns)
    elif plan.kind == "mp4":
        picture = (frame[0] + (frame[0] & 1), frame[1] + (frame[1] & 1))
    else:
        picture = frame
    pw, ph = picture
    if plan.kind == "mp4":
        blocks = -(-pw // 16) * -(-ph // 16)
        if pw > MAX_VIDEO_SIDE or ph > MAX_VIDEO_SIDE or blocks > MAX_VIDEO_MACROBLOCKS:
            return (f"a video frame of {pw}x{ph} pixels is larger than H.264 holds (at most "
                    f"{MAX_VIDEO_SIDE} a side and {MAX_VIDEO_MACROBLOCKS * 256:,} pixels)")
    elif plan.kind == "gif" and (pw > MAX_GIF_SIDE or ph > MAX_GIF_SIDE):
        return f"a GIF frame of {pw}x{ph} pixels is larger than GIF holds ({MAX_GIF_SIDE} a side)"
    elif pw * ph > MAX_PIXELS:
        what = (f"a grid of {plan.n} frames of {frame[0]}x{frame[1]}"
                if plan.kind == "png" and plan.n > 1 else "a picture")
        return (f"{what} is {pw}x{ph} pixels, more than the {MAX_PIXELS:,} pixels a picture "
                f"may have")
    need = _memory(plan, frame, picture)
    if need > MEMORY_LIMIT:
        what = f"{plan.n} frames of {frame[0]}x{frame[1]}" if plan.kind == "gif" else \
            f"a picture of {pw}x{ph} pixels"
        return (f"{what} need {need / 2**20:,.0f} MiB, more than the {MEMORY_LIMIT >> 20:,} "
                f"MiB a drawing may take")
    return None


def check_plan(plan: Plan, out_path: str) -> None:
    """Refuses a plan whose picture is over a limit of its format or of memory, with its size
    and the options that make it smaller."""
    problem = _limit(plan, plan.scale)
    if problem is None:
        return
    fits = next((s for s in _scales(plan.scale) if _limit(plan, s) is None), None)
    hints = [f"--scale {fits}"] if fits is not None else []
    if plan.n > 1 and plan.kind in ("png", "gif"):
        hints.append("fewer --frames")
    raise CommandError(f"{out_path}: {problem}; give " + " or ".join(hints) if hints else
                       f"{out_path}: {problem}")


def _scales(start: int) -> Iterator[int]:
    s = start + 1
    while s <= 65_536:
        yield s
        s = s + 1 if s < 64 else s + max(1, s // 16)


# ---------------------------------------------------------------------------------------------
# Counting


def _pixel_index(part: np.ndarray, sensor: Tuple[int, int], scale: int):
    """The events inside the sensor and their counter: the picture pixel's linear index, plus
    the picture's pixel count for an ON event (OFF counters first, then ON)."""
    x = part["x"]
    y = part["y"]
    w, h = sensor
    inside = (x < w) & (y < h)
    if not inside.all():
        part = part[inside]
        x, y = part["x"], part["y"]
    fw = -(-w // scale)
    fh = -(-h // scale)
    if scale == 1:
        idx = y.astype(np.int64) * fw + x
    else:
        idx = (y.astype(np.int64) // scale) * fw + (x.astype(np.int64) // scale)
    idx += (part["p"] != 0).astype(np.int64) * (fw * fh)
    return part, idx


class _Counts:
    """The OFF and ON counts of one open frame."""

    def __init__(self, px: int):
        self.px = px
        self.c: Optional[np.ndarray] = None

    def add(self, codes: np.ndarray) -> None:
        if len(codes):
            counts = np.bincount(codes, minlength=2 * self.px)
            if self.c is None:
                self.c = counts
            else:
                self.c += counts

    def codes(self, frame: Tuple[int, int]) -> np.ndarray:
        if self.c is None:
            return np.zeros((frame[1], frame[0]), np.uint8)
        off, on = self.c[: self.px], self.c[self.px :]
        return frame_codes(on, off).reshape(frame[1], frame[0])


def group_size(plan: Plan) -> int:
    """Frames counted in one pass over the file: all of them for events in time order, else
    as many as half the memory limit holds."""
    if plan.ordered:
        return plan.n
    return max(1, MEMORY_LIMIT // (2 * COUNT_BYTES * plan.frame[0] * plan.frame[1]))


def passes(plan: Plan) -> int:
    """Passes over the file that drawing the plan takes."""
    return -(-plan.n // group_size(plan))


def iter_frames(path: str, plan: Plan, *, chunk_size: int = DEFAULT_CHUNK,
                progress: Optional[Callable] = None,
                counted: Optional[list] = None) -> Iterator[np.ndarray]:
    """The frames of the plan in order, as palette codes of shape (height, width); events in
    time order need one open frame, others a pass over the file for each group of frames that
    fits the memory limit. `counted`, when given, gets the number of events drawn, then the
    number in the plan's time span (drawn or outside the sensor)."""
    fw, fh = plan.frame
    px = fw * fh
    group = group_size(plan)
    blank = None
    drawn = in_span = 0
    decayer = None
    if plan.decay is not None:
        from ._decay import Decayer, FrameActivity

        decayer = Decayer(plan.decay, plan.tau or plan.delta_t, plan.frame, plan.t0, plan.delta_t)

    def hand_out(counts, k):
        nonlocal blank
        if decayer is not None:
            return decayer.codes(counts, k)
        if counts is None:
            if blank is None:
                blank = np.zeros((fh, fw), np.uint8)
            return blank.copy()
        return counts.codes(plan.frame)

    for first in range(0, plan.n, group):
        last = min(plan.n, first + group)
        lo = plan.t0 + first * plan.delta_t
        hi = plan.t0 + last * plan.delta_t
        if plan.end is not None:
            hi = min(hi, plan.end)
        hi_sel = hi if hi < 2**64 else None
        open_frames: dict = {}
        next_k = first  # the next frame to hand out
        run = None
        if plan.filters is not None:
            run = plan.filters.run()
            run.times(lo, hi_sel)
        with open_events(path) as source:
            for chunk in source.chunks(chunk_size):
                if progress is not None:
                    progress(len(chunk), source)
                last_t = chunk["t"][-1] if len(chunk) else None
                if run is not None:
                    part = run(chunk)
                elif source.monotonic:
                    # Time goes forward: the selection is a slice of the chunk, not a copy.
                    t = chunk["t"]
                    a = int(np.searchsorted(t, np.uint64(lo), "left"))
                    b = len(t) if hi_sel is None else int(
                        np.searchsorted(t, np.uint64(hi_sel), "left"))
                    part = chunk[a:b]
                else:
                    part = select(chunk, lo, hi_sel)
                # Blocks of events, so that what is derived from them stays small.
                for at in range(0, len(part), BLOCK):
                    block = part[at : at + BLOCK]
                    in_span += len(block)
                    block, codes = _pixel_index(block, plan.sensor, plan.scale)
                    if not len(block):  # all outside the sensor
                        continue
                    drawn += len(block)
                    times = block["t"]
                    k_all = ((times - np.uint64(plan.t0)) // np.uint64(plan.delta_t))
                    k_all = k_all.astype(np.int64)
                    if decayer is not None:
                        codes = codes % px  # the pixel, either polarity
                    if plan.ordered:
                        # Already in time order, so in frame order: one group after another.
                        cuts = np.flatnonzero(np.diff(k_all)) + 1
                        starts = np.r_[0, cuts]
                        stops = np.r_[cuts, len(k_all)]
                    else:
                        order = np.argsort(k_all, kind="stable")
                        k_all, codes = k_all[order], codes[order]
                        if decayer is not None:
                            times = times[order]
                        cuts = np.flatnonzero(np.diff(k_all)) + 1
                        starts = np.r_[0, cuts]
                        stops = np.r_[cuts, len(k_all)]
                    for a, b in zip(starts.tolist(), stops.tolist()):
                        k = int(k_all[a])
                        if plan.ordered:
                            # Every frame before k is complete: hand them out.
                            while next_k < k:
                                yield hand_out(open_frames.pop(next_k, None), next_k)
                                next_k += 1
                        counts = open_frames.get(k)
                        if counts is None:
                            counts = open_frames[k] = (_Counts(px) if decayer is None
                                                       else FrameActivity(px))
                        if decayer is None:
                            counts.add(codes[a:b])
                        else:
                            counts.add(codes[a:b], times[a:b])
                if (source.monotonic and hi_sel is not None and last_t is not None
                        and last_t >= hi_sel):
                    break
                if run is not None and run.done:
                    break
        while next_k < last:
            yield hand_out(open_frames.pop(next_k, None), next_k)
            next_k += 1
    if counted is not None:
        counted.extend((drawn, in_span))


def frame_stack(path: str, *, delta_t: Optional[int] = None, n_frames: Optional[int] = None,
                start: Optional[int] = None, duration: Optional[int] = None,
                sensor_size: Optional[Tuple[int, int]] = None, chunk_size: int = DEFAULT_CHUNK,
                progress: Optional[Callable[..., None]] = None) -> dict:
    """Frames of the events of a recording, as palette codes (see `PALETTE`).

    Frame k holds the events with t0 + k·delta_t <= t < t0 + (k+1)·delta_t, where t0 is
    `start` or the first event's time; `duration` ends the drawing at t0 + duration. With only
    `n_frames`, delta_t is the selected span divided into that many frames (rounded up); with
    only `delta_t`, there are as many frames as the span needs (at most 1000); with neither,
    one frame. A pixel takes the colour of the polarity with more events there.

    Returns a dict with "frames" (a list of uint8 arrays of shape (height, width)), "t0",
    "delta_t", "sensor_size" and "events" (the number drawn).
    """
    if progress is not None:
        count = progress
        progress = lambda n, source=None: count(n)  # noqa: E731 - the events read, once a pass
    plan = make_plan(path, "png", delta_t=delta_t, n_frames=n_frames, start=start,
                     duration=duration, sensor_size=sensor_size, chunk_size=chunk_size,
                     progress=progress)
    counted: list = []
    frames = list(iter_frames(path, plan, chunk_size=chunk_size, progress=progress,
                              counted=counted))
    return {"frames": frames, "t0": plan.t0, "delta_t": plan.delta_t,
            "sensor_size": list(plan.frame), "events": counted[0]}


# ---------------------------------------------------------------------------------------------
# Output


def _pil():
    try:
        from PIL import Image
    except ImportError:
        raise missing_extra("render", "viz", "Pillow") from None
    return Image


def _image(Image, codes: np.ndarray, palette=PALETTE):
    height, width = codes.shape
    image = Image.frombytes("P", (width, height), np.ascontiguousarray(codes).tobytes())
    image.putpalette([c for colour in palette for c in colour])
    return image


def gif_delays(frames: Iterator[np.ndarray], ms: int, out: List[int]):
    """The frames of a GIF, consecutive identical ones merged into one shown for their added
    time; the delay of each frame handed out is appended to `out` first, capped at what a GIF
    holds (a longer still stretch is shown for the longest delay)."""
    held = None
    total = 0
    for frame in frames:
        if held is not None and np.array_equal(frame, held):
            total += ms
            continue
        if held is not None:
            out.append(min(total, MAX_GIF_DELAY_MS))
            yield held
        held, total = frame, ms
    if held is not None:
        out.append(min(total, MAX_GIF_DELAY_MS))
        yield held


def write_picture(frames: Iterator[np.ndarray], out_path: str, plan: Plan,
                  labels: bool = True) -> Tuple[int, int]:
    """Writes the frames of the plan into a PNG (one frame or a grid) or a GIF, one frame at a
    time as they come; returns the picture's size."""
    Image = _pil()
    labeller = Labeller(plan.frame) if labels else None

    def labelled():
        for k, codes in enumerate(frames):
            if labeller is not None:
                labeller.draw(codes, plan.t0 + k * plan.delta_t, plan.label_code)
            yield codes

    colours = plan.palette
    if plan.kind == "png":
        if plan.n == 1:
            [codes] = list(labelled())
            image = _image(Image, codes, colours)
        else:
            out = new_grid(plan.n, plan.frame, plan.columns, plan.gap_code)
            for k, codes in enumerate(labelled()):
                place(out, k, codes, plan.columns, plan.n)
            image = _image(Image, out, colours)
            del out
        _save(image, out_path, format="PNG")
        return image.size
    delays: List[int] = []
    images = (_image(Image, codes, colours) for codes in gif_delays(labelled(), plan.gif_ms, delays))
    first = next(images)
    _save(first, out_path, format="GIF", save_all=True, append_images=images, duration=delays,
          loop=0, optimize=False, disposal=1)
    return first.size


def save_picture(frames: List[np.ndarray], out_path: str, *, delta_t: int,
                 t0: Optional[int] = None, columns: Optional[int] = None) -> Tuple[int, int]:
    """Writes a PNG (one frame, or a grid of them) or an animated GIF of frames of palette
    codes; with `t0`, each frame is labelled with its time. Returns the picture's size."""
    kind = picture_kind(out_path)
    if kind == "mp4":
        raise CommandError(f"{out_path}: save_picture writes a .png or a .gif")
    h, w = frames[0].shape
    plan = Plan(kind=kind, t0=t0 or 0, delta_t=delta_t, n=len(frames), end=None, sensor=(w, h),
                scale=1, columns=columns, ordered=True, read=0, selected=0,
                gif_ms=int(min(MAX_GIF_DELAY_MS, max(MIN_GIF_DELAY_MS,
                                                     round(delta_t / 10_000) * 10))))
    return write_picture((f.copy() for f in frames), out_path, plan, labels=t0 is not None)


def _unlink(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _save(image, out_path, **options):
    """Saves beside the target and renames, so a failed save leaves nothing under its name."""
    fd, temp = temp_beside(out_path)
    try:
        with os.fdopen(fd, "wb") as f:
            image.save(f, **options)
        os.replace(temp, out_path)
    except OSError as exc:
        _unlink(temp)
        raise OSError(exc.errno, exc.strerror, out_path) from None
    except BaseException:
        _unlink(temp)
        raise


# --- the command


def cmd_render(args) -> int:
    from ._args import PROG, UsageError, describe_cut, resolve_cut
    from ._errors import say, warn, warn_damaged, warn_dropped
    from ._filters import filters_of
    from ._output import STDIO, check_output, output_guard, stdout_target
    from ._progress import Progress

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
    from ._args import PROG, UsageError

    w, h = plan.sensor
    side = max(w, h)
    if plan.scale > 1 and side > 1 and plan.scale >= side:
        raise UsageError(f"{PROG} render", f"argument --scale: {plan.scale} draws the whole {w}x{h} "
                         f"sensor as one pixel; give a scale below {side}")
