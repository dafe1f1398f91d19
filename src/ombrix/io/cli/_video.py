"""H.264 video of event frames through PyAV, written one frame at a time."""

from __future__ import annotations

import errno
import os
from fractions import Fraction
from typing import Iterator, Optional, Tuple

import numpy as np

from ._render import Labeller, Plan
from ._sources import CommandError, missing_extra, temp_beside

#: The encoder's settings: constant quality (18 keeps the palette's colours close), a fast
#: preset, and no look-ahead or reordering, so the encoder holds no queue of frames (a frame
#: goes out as a packet as soon as it comes in).
ENCODER_OPTIONS = {"crf": "18", "preset": "veryfast", "tune": "zerolatency"}


def _av():
    try:
        import av
    except ImportError:
        raise missing_extra("render to video", "video", "av") from None
    return av


def frame_rate(fps: float) -> Fraction:
    """The frame rate as the fraction the container keeps (at least one frame in 10^6 s)."""
    rate = Fraction(fps).limit_denominator(1_000_000)
    return max(rate, Fraction(1, 1_000_000))


def write_video(frames: Iterator[np.ndarray], out_path: str, plan: Plan, *,
                labels: bool = True, encoded: Optional[list] = None) -> Tuple[int, int]:
    """Encodes the frames of the plan (palette codes, one at a time) into an MP4 file of H.264
    video at the plan's frame rate, under a temporary name renamed onto `out_path` once
    complete; returns the video's size. `encoded`, when given, gets the seconds spent in the
    encoder."""
    av = _av()
    import time

    lut = np.array(plan.palette, np.uint8)
    width, height = plan.picture
    fw, fh = plan.frame
    labeller = Labeller(plan.frame) if labels else None
    fd, temp = temp_beside(out_path)
    os.close(fd)
    spent = 0.0
    try:
        try:
            container = av.open(temp, mode="w", format="mp4")
        except (av.FFmpegError, OSError) as exc:
            raise OSError(getattr(exc, "errno", None) or 0, _text(exc), out_path) from None
        try:
            rate = frame_rate(plan.fps)
            stream = container.add_stream("libx264", rate=rate)
            codec = stream.codec_context
            codec.width, codec.height = width, height
            codec.pix_fmt = "yuv420p"
            codec.options = dict(ENCODER_OPTIONS)
            rgb = np.empty((height, width, 3), np.uint8)
            rgb[...] = lut[0]
            for k, codes in enumerate(frames):
                if labeller is not None:
                    labeller.draw(codes, plan.t0 + k * plan.delta_t, plan.label_code)
                np.take(lut, codes, axis=0, out=rgb[:fh, :fw])
                frame = av.VideoFrame.from_ndarray(rgb, format="rgb24")
                frame.pts = k
                began = time.perf_counter()
                for packet in stream.encode(frame):
                    container.mux(packet)
                spent += time.perf_counter() - began
            began = time.perf_counter()
            for packet in stream.encode(None):
                container.mux(packet)
            spent += time.perf_counter() - began
        finally:
            container.close()
        os.replace(temp, out_path)
    except av.FFmpegError as exc:
        _unlink(temp)
        code = getattr(exc, "errno", None)
        if isinstance(code, int) and code in errno.errorcode:  # the system's: a full disk...
            raise OSError(code, os.strerror(code), out_path) from None
        raise CommandError(f"{out_path}: the video encoder failed: {_text(exc)}") from None
    except OSError as exc:
        _unlink(temp)
        raise OSError(exc.errno, exc.strerror, out_path) from None
    except BaseException:
        _unlink(temp)
        raise
    if encoded is not None:
        encoded.append(spent)
    return width, height


def _text(exc: BaseException) -> str:
    return getattr(exc, "strerror", None) or str(exc) or type(exc).__name__


def _unlink(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
