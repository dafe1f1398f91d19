"""Conversion between any two event file formats of the entrance, in chunks."""

from __future__ import annotations

import os
import stat
import tempfile
from typing import Callable, Optional, Tuple

import numpy as np

from ombrix.io.streaming import EVENT_DTYPE

from ._sources import (
    DEFAULT_CHUNK,
    RAW_FORMATS,
    CommandError,
    EventSource,
    entrance,
    format_name,
    open_events,
    temp_beside,
)

#: Header keys of a RAW or DAT file that describe its encoding; every output writes its own.
ENCODING_KEYS = ("evt", "format", "geometry", "width", "height", "evt21_halves", "t0", "end",
                 "Data", "Version", "Width", "Height", "T0")


def output_formats() -> Tuple[str, ...]:
    e = entrance()
    return tuple(n for n in e.file_formats() if e._BY_NAME[n].writer is not None)


def output_format(out_path: str, asked: Optional[str], source: EventSource) -> str:
    """The format to write: the one asked for, else the one the output's name says (.raw
    keeps a RAW input's encoding and is EVT 3.0 otherwise)."""
    if asked is not None:
        return format_name(asked)
    ext = os.path.splitext(out_path)[1].lower()
    if ext == ".raw":
        return source.format if source.format in RAW_FORMATS else "evt3"
    fmt = entrance().format_for_name(out_path)
    foreign = entrance()._detect.foreign_name(out_path)
    if fmt is None and foreign is not None:
        raise CommandError(f"{out_path}: {foreign} are not written; give another name or "
                           f"--format ({', '.join(output_formats())})")
    if fmt is None:
        raise CommandError(
            f"cannot tell the output format from the name {out_path!r}; "
            f"give --format ({', '.join(output_formats())})"
        )
    return fmt


def kept_header(source: EventSource) -> dict:
    """The input header's keys that a RAW output keeps (those that do not describe the
    encoding, which the writer writes anew)."""
    return {k: v for k, v in source.header.items() if k not in ENCODING_KEYS}


def make_writer(path: str, fmt: str, sensor_size: Tuple[int, int], header: Optional[dict] = None):
    """The entrance's writer of `fmt`, whether the output keeps `header` (the extra header
    keys of a RAW output), and the name of a body file that put_header() must finish into
    `path` (None when the writer writes `path` itself). A RAW writer that takes extra keys
    gets them; otherwise the recording is written beside `path` and its header is written
    anew with the keys when it is complete."""
    e = entrance()
    try:
        if header and fmt in RAW_FORMATS:
            try:
                return e.open(path, "w", format=fmt, sensor_size=sensor_size, header=header), True, None
            except TypeError:
                pass  # a RAW writer without extra header keys
            fd, body = temp_beside(path) if not is_stream(path) else tempfile.mkstemp(suffix=".raw")
            os.close(fd)
            try:
                return e.open(body, "w", format=fmt, sensor_size=sensor_size), True, body
            except BaseException:
                os.unlink(body)
                raise
        return e.open(path, "w", format=fmt, sensor_size=sensor_size), False, None
    except ImportError as exc:
        raise CommandError(str(exc)) from None
    except ValueError as exc:  # the geometry asked for: a fault of the output, not the input
        text = str(exc)
        raise CommandError(text if text.startswith(path) else f"{path}: {text}") from None


def is_stream(path: str) -> bool:
    """Whether `path` is a character device or a FIFO (written into, not replaced)."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return stat.S_ISCHR(mode) or stat.S_ISFIFO(mode)


def write_protected(path: str) -> bool:
    """Whether `path` is a regular file that its permission bits keep from being written."""
    try:
        st = os.stat(path)
    except OSError:
        return False
    return stat.S_ISREG(st.st_mode) and (not st.st_mode & 0o222 or not os.access(path, os.W_OK))


def put_header(body: str, path: str, keys: dict) -> None:
    """Writes the RAW file `body` to `path` with `keys` in its header: the writer's own lines
    (the encoding, the time origin) stay, and its date gives way to the input's."""
    from ombrix.io._pyformat import HeldSignals, TempOutput

    with open(body, "rb") as f:
        lines = []
        while True:
            line = f.readline(1 << 20)
            if not line.startswith(b"% "):
                raise CommandError(f"{path}: the RAW writer's header has no end line")
            key = line[2:].rstrip(b"\r\n").split(b" ", 1)[0].decode("latin1")
            if key == "end":
                break
            if key not in keys:
                lines.append(line)
        extra = [f"% {k} {v}\n".encode("latin1", "replace") for k, v in keys.items()]
        out = TempOutput(path, seeks=False)
        try:
            out.write(b"".join(lines + extra) + b"% end\n")
            while True:
                data = f.read(1 << 22)
                if not data:
                    break
                out.write(data)
        except BaseException:
            out.abort()
            raise
        with HeldSignals() as held:
            out.commit()
    held.deliver(path)


def not_kept(source: EventSource, fmt: str, n_triggers: int, header_kept: bool,
             n_frames: int = 0) -> Optional[str]:
    """What the output of format `fmt` could not hold, in a few words, or None."""
    e = entrance()
    row = e._BY_NAME[fmt]
    lost = []
    if n_triggers and not row.triggers:
        lost.append(f"{n_triggers:,} trigger{'s' if n_triggers != 1 else ''}")
    # Only RAW and DAT headers are keys of the file; the other readers' headers describe how
    # the file was read.
    keys = kept_header(source) if (source.format in e._BY_NAME and
                                   e._BY_NAME[source.format].header_keys) else {}
    if keys and not header_kept:
        lost.append("the header keys " + ", ".join(sorted(keys)))
    if n_frames:  # frames of the whole sensor, which a crop or a turn does not fit
        lost.append(f"{n_frames:,} frame{'s' if n_frames != 1 else ''} (the crop or the turn "
                    f"changes the geometry)")
    if not lost:
        return None
    return f"not kept in the {row.title} output: " + " and ".join(lost)


def copy_frames_and_imu(source: EventSource, writer, start: Optional[int], end: Optional[int],
                        frames: bool = True) -> int:
    """The frames (unless not `frames`) and IMU samples with start <= t < end of an input that
    has them (AEDAT 4.0), into an output that holds them (AEDAT 4.0); returns the number of
    frames left out."""
    reader = getattr(source._reader, "_inner", source._reader)
    if not (hasattr(reader, "frames") and hasattr(writer, "write_frame")):
        return 0
    left = 0
    for t, image in reader.frames(start=start, stop=end):
        if frames:
            writer.write_frame(t, image)
        else:
            left += 1
    imu = reader.imu(start=start, stop=end)
    if len(imu):
        writer.write_imu(imu)
    return left


def select(chunk: np.ndarray, start: Optional[int], end: Optional[int]) -> np.ndarray:
    """The events of a chunk with start <= t < end (either bound may be None)."""
    if end is not None and end >= 2**64:
        end = None  # past the largest time: no end
    if start is None and end is None:
        return chunk
    t = chunk["t"]
    keep = np.ones(len(chunk), bool)
    if start is not None:
        keep &= t >= np.uint64(start)
    if end is not None:
        keep &= t < np.uint64(end)
    return chunk if keep.all() else chunk[keep]


def check_times(start: Optional[int], duration: Optional[int]) -> None:
    if start is not None and start < 0:
        raise CommandError(f"--start must be >= 0, got {start}")
    if duration is not None and duration < 0:
        raise CommandError(f"--duration must be >= 0, got {duration}")


def convert(in_path: str, out_path: str, *, fmt: Optional[str] = None,
            start: Optional[int] = None, duration: Optional[int] = None,
            sensor_size: Optional[Tuple[int, int]] = None, chunk_size: int = DEFAULT_CHUNK,
            progress: Optional[Callable[..., None]] = None, input_format: Optional[str] = None,
            evt21_halves: Optional[bool] = None, filters=None) -> dict:
    """Copies the events of `in_path` with start <= t < start + duration into `out_path` in
    the format `fmt` (any format the entrance writes; "bin" is the raw record file), chunk by
    chunk; `start` defaults to the first event's time. Triggers go to an output that holds
    them, and a RAW output keeps a RAW input's header keys other than those of the encoding.
    The output appears under its name only once it is complete. The result's "not_kept" says
    what the output could not hold (None when nothing was lost), "replaced_protected"
    whether it replaced a write-protected file, and "counts" the reader's counters. `progress`,
    when given, is called after each chunk read with its number of events and the source it
    came from. A signal that comes while the output is completed waits until it is done; the
    exception its handler raises then has the attribute `written`, the output's path.
    `filters` (cli._filters.Filters) are applied to the events, and give the output its
    sensor size where they change it."""
    from ombrix.io._pyformat import HeldSignals

    from ._sources import read_options

    fmt = format_name(fmt)
    if fmt is not None and fmt not in output_formats():
        raise CommandError(f"unknown output format {fmt!r}; supported: {', '.join(output_formats())}")
    check_times(start, duration)
    lo = start
    hi = start + duration if start is not None and duration is not None else None
    if os.path.exists(out_path) and os.path.exists(in_path) and os.path.samefile(in_path, out_path):
        raise CommandError(f"{out_path}: the output is the input file")
    with open_events(in_path, **read_options(input_format, evt21_halves)) as source:
        fmt = output_format(out_path, fmt, source)
        holds_triggers = entrance()._BY_NAME[fmt].triggers
        size = sensor_size or source.sensor_size or (1280, 720)
        run = None
        if filters is not None:
            filters.prepare(in_path, source.sensor_size or sensor_size, chunk_size)
            if filters.spatial:  # a crop or a turn: the output's size is theirs
                size = filters.sensor_size(source.sensor_size or sensor_size) or size
            run = filters.run()
            run.times(lo, hi)
        header = kept_header(source) if source.format in RAW_FORMATS else {}
        written = 0
        pending = None
        seen_triggers = 0
        protected = write_protected(out_path)
        frames_left = 0
        writer, header_kept, body = make_writer(out_path, fmt, size, header)
        held = HeldSignals()
        try:
            with writer:
                for chunk in source.chunks(chunk_size):
                    if progress is not None:
                        progress(len(chunk), source)
                    if duration is not None and hi is None and len(chunk):
                        hi = int(chunk["t"][0]) + duration
                        if run is not None:
                            run.times(lo, hi)
                    last_t = chunk["t"][-1] if len(chunk) else None
                    part = select(chunk, lo, hi) if run is None else run(chunk)
                    triggers = source.new_triggers()
                    if triggers is not None:
                        if pending is not None and len(pending):
                            triggers = np.concatenate([pending, triggers])
                        triggers = select(triggers, lo, hi)
                        # Triggers decoded past this chunk's last event wait for the next write, so
                        # the writer always sees time going forward.
                        if last_t is not None:
                            later = triggers["t"] > last_t
                            pending, triggers = triggers[later], triggers[~later]
                        if not holds_triggers:
                            seen_triggers += len(triggers)
                            triggers = None
                    if len(part) or (triggers is not None and len(triggers)):
                        writer.write(part, triggers)
                        written += len(part)
                    if source.monotonic and hi is not None and last_t is not None and last_t >= hi:
                        break
                    if run is not None and run.done:
                        break
                rest = source.new_triggers()
                parts = [a for a in (pending, rest) if a is not None and len(a)]
                if parts:
                    rest = select(np.concatenate(parts), lo, hi)
                    if len(rest):
                        if holds_triggers:
                            writer.write(np.zeros(0, EVENT_DTYPE), rest)
                        else:
                            seen_triggers += len(rest)
                # Frames of the whole sensor do not fit a crop or a turn.
                frames_left = copy_frames_and_imu(source, writer, lo, hi,
                                                  frames=filters is None or not filters.spatial)
                with held:
                    writer.close()
            held.deliver(out_path if body is None else None)
            if body is not None:
                put_header(body, out_path, header)
        finally:
            if body is not None and os.path.exists(body):
                os.unlink(body)
    return {"events": written, "format": fmt, "sensor_size": list(size),
            "not_kept": not_kept(source, fmt, seen_triggers, header_kept, frames_left),
            "replaced_protected": protected, "counts": dict(source.counts)}


def cmd_convert(args) -> int:
    from ._args import PROG, UsageError, describe_cut, resolve_cut
    from ._errors import say, warn, warn_damaged, warn_dropped
    from ._filters import filters_of
    from ._output import STDIO, check_output, output_guard, stdout_target
    from ._progress import Progress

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
