"""Benchmark of `ombrix render` into H.264 video against the same frames into PNG files.

    python bench/bench_render.py [--events 10000000] [--frames 100] [--repeat 3]

Camera-like events (bench/_camera.py) on a 1280x720 sensor, written as an EVT 3.0 recording,
are drawn into 100 frames twice, in this process: into one MP4 (H.264 through PyAV) and into
100 PNG files, from the same plan and the same frame counting (the first pass over the file
included in both). The video's time is given whole and without the encoder's own time (the
seconds spent inside PyAV's encode calls), which the table reports apart; the aim is a video
without the encoder's cost within 2x the PNG files' time.

Then the command's peak resident memory (a subprocess, Linux), for the recording and for one
of 1/100 of its events drawn into the same frames: the difference is what the events add, to
be compared with one chunk of records (13 MB at the default 10^6 events) plus one frame, and
with what reading alone adds (`ombrix info` on the same two files).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from _camera import camera_events  # noqa: E402

from ombrix.io.cli._render import Labeller, _image, _pil, _save, check_plan, iter_frames, make_plan  # noqa: E402
from ombrix.io.cli._video import write_video  # noqa: E402

SIZE = (1280, 720)


def recording(folder, n):
    from ombrix.io import raw

    events = camera_events(n, sensor_size=SIZE, duration_us=10_000_000, seed=0)
    path = os.path.join(folder, f"camera_{n}.raw")
    raw.write_raw(path, events, format="evt3", sensor_size=SIZE)
    return path


def to_video(path, out, n_frames):
    plan = make_plan(path, "mp4", n_frames=n_frames)
    check_plan(plan, out)
    encoded = []
    write_video(iter_frames(path, plan), out, plan, encoded=encoded)
    return encoded[0]


def to_pngs(path, folder, n_frames):
    Image = _pil()
    plan = make_plan(path, "mp4", n_frames=n_frames)
    labeller = Labeller(plan.frame)
    for k, codes in enumerate(iter_frames(path, plan)):
        labeller.draw(codes, plan.t0 + k * plan.delta_t)
        _save(_image(Image, codes), os.path.join(folder, f"frame{k:04d}.png"), format="PNG")


def timed(fn, repeat):
    runs = []
    for _ in range(repeat):
        start = time.perf_counter()
        extra = fn()
        runs.append((time.perf_counter() - start, extra))
    runs.sort(key=lambda r: r[0])
    return runs[len(runs) // 2]


PEAK = """
import contextlib, io, sys
from ombrix.io.cli import main
with contextlib.redirect_stdout(io.StringIO()):
    status = main(sys.argv[1:])
with open("/proc/self/status") as f:
    print(next(line.split()[1] for line in f if line.startswith("VmHWM:")), status)
"""


def peak_rss_mib(args):
    """The command's peak resident memory, as its own process's high-water mark (VmHWM, which
    starts afresh at exec; the rusage figure would count this process's size at the fork)."""
    out = subprocess.run([sys.executable, "-c", PEAK, *args], capture_output=True, text=True,
                         check=True).stdout.split()
    assert out[1] == "0", args
    return int(out[0]) / 1024


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--events", type=int, default=10_000_000)
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    folder = tempfile.mkdtemp(prefix="bench_render_")
    try:
        path = recording(folder, args.events)
        small = recording(folder, max(1, args.events // 100))
        pngs = os.path.join(folder, "pngs")
        os.mkdir(pngs)
        video = os.path.join(folder, "out.mp4")
        png_s, _ = timed(lambda: to_pngs(path, pngs, args.frames), args.repeat)
        video_s, encoder_s = timed(lambda: to_video(path, video, args.frames), args.repeat)
        without = video_s - encoder_s
        print(f"{args.events:,} camera-like events, {args.frames} frames of "
              f"{SIZE[0]}x{SIZE[1]}, median of {args.repeat}")
        print(f"{'output':<34}{'time':>10}{'vs PNG files':>14}")
        print(f"{'100 PNG files':<34}{png_s:>9.3f}s{1.0:>13.2f}x")
        print(f"{'MP4 video, whole':<34}{video_s:>9.3f}s{video_s / png_s:>13.2f}x")
        print(f"{'  of which the H.264 encoder':<34}{encoder_s:>9.3f}s{encoder_s / png_s:>13.2f}x")
        print(f"{'MP4 video without the encoder':<34}{without:>9.3f}s{without / png_s:>13.2f}x"
              f"   (aim: at most 2x)")
        print(f"video: {os.path.getsize(video) / 2**20:.1f} MiB; PNG files: "
              f"{sum(os.path.getsize(os.path.join(pngs, n)) for n in os.listdir(pngs)) / 2**20:.1f}"
              f" MiB")
        if sys.platform.startswith("linux"):
            command = ["render", "--frames", str(args.frames), "-q", "--sensor-size", "1280x720"]
            big = peak_rss_mib([command[0], path, video, *command[1:]])
            base = peak_rss_mib([command[0], small, video, *command[1:]])
            frame_mib = SIZE[0] * SIZE[1] * (8 + 1 + 3) / 2**20  # counts, codes, RGB
            png = peak_rss_mib(["render", small, os.path.join(folder, "one.png"), "-q"])
            reading = peak_rss_mib(["info", path]) - peak_rss_mib(["info", small])
            print(f"peak resident memory of the video command: {big:.0f} MiB for "
                  f"{args.events:,} events, {base:.0f} MiB for {args.events // 100:,} "
                  f"({big - base:.0f} MiB more, against a chunk of 12.4 MiB and a frame of "
                  f"{frame_mib:.0f} MiB; reading alone, as `ombrix info` does, takes "
                  f"{reading:.0f} MiB more: the reader's chunk, the one it prepares ahead and "
                  f"its read-ahead); one PNG frame of the small file: {png:.0f} MiB (the "
                  f"interpreter and its libraries)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
