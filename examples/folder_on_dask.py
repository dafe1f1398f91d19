"""A folder of recordings on a Dask cluster: one summary and one frame stack per file.

    python examples/folder_on_dask.py FOLDER [--out DIR] [--frames N]
    python examples/folder_on_dask.py FOLDER --scheduler tcp://host:8786
    python examples/folder_on_dask.py FOLDER --serial

Every recording in FOLDER that ombrix.io reads (RAW, DAT, AEDAT 4.0, HDF5, CSV, .npy event
arrays and raw record files: told by their content, as `ombrix.io.open` tells them) becomes a
task on the cluster: its summary (the figures of `ombrix info`) and its frame stack
(`events_to_frames` with N frames over the file's time span). Without --scheduler the script
starts a LocalCluster of worker processes on this machine (loopback only, its HTTP server on a
free port); with --scheduler it connects to a running scheduler, whose workers must have
ombrix-io installed and see FOLDER under the same path. --serial runs the same functions in a plain loop in this
process. Either way the results are the same, to the last bit.

A recording larger than --split-above (default 512MiB) is not given to one worker whole: its
events are read through `ombrix.io.dask.read`, in partitions of about --blocksize bytes of the
file (default 64MiB: index intervals of a RAW file, time ranges of the formats read by time; a
CSV file is one partition), each binned into its own counts, and the counts are added up; its summary is one task that reads the file chunk by chunk. So a worker
holds one partition and one stack however large the file is, and the stack is the same as
`events_to_frames` of all the file's events. In --serial mode such a file is binned chunk by
chunk from the reader, in the same way.

With --out DIR the script writes DIR/summaries.json and DIR/frames.npz (one array a file, named
by the file name); it always prints one line a file. A file that cannot be read is skipped with
one line on standard error, the others go on, and the script then exits with status 1; a
missing folder, or one without recordings, is one line and status 1 too. A file whose name has
a recording's extension (.raw, .dat, .aedat4, .h5, .csv, .npy, .bin, ...) but whose content is
not one is such a skipped file; other files that are not recordings (notes, pictures) are left
alone. Needs the extra: pip
install 'ombrix-io[dask]'.
"""

import argparse
import json
import os
import sys

import numpy as np

import ombrix.io
from ombrix.io.cli import open_events, summarize
from ombrix.io.formats import events_to_frames
from ombrix.io.streaming import EVENT_DTYPE


def recording_extensions():
    """The extensions of the formats this build reads (.txt, which notes have too, aside)."""
    from ombrix.io._entrance import REGISTRY

    return tuple(sorted({ext for row in REGISTRY if row.reader and row.name in ombrix.io.FILE_FORMATS
                         for ext in row.extensions} - {".txt"}))

SPLIT_ABOVE = "512MiB"
BLOCKSIZE = "64MiB"


PROG = "folder_on_dask"


class FolderError(Exception):
    """A folder the script cannot work on."""


def is_recording(path, extensions):
    """True for a file whose content is a recording ombrix.io reads, or whose name says it is
    one (its task then reports what is wrong with it)."""
    if not os.path.isfile(path):
        return False
    if path.lower().endswith(extensions):
        return True
    try:
        ombrix.io.detect(path)
    except (OSError, ValueError):
        return False
    return True


def recordings(folder):
    """The recordings of a folder, sorted by name."""
    extensions = recording_extensions()
    try:
        names = sorted(os.listdir(folder))
    except OSError as exc:
        raise FolderError(f"{folder}: {exc.strerror}") from None
    paths = [os.path.join(folder, n) for n in names]
    paths = [p for p in paths if is_recording(p, extensions)]
    if not paths:
        raise FolderError(f"{folder}: no recordings in the folder (files of the formats "
                          f"{', '.join(ombrix.io.FILE_FORMATS)})")
    return paths


def frame_stack(path, n_frames, sensor_size=None):
    """events_to_frames over all the events of one file (the sensor size from the file, else
    the events' extent)."""
    with open_events(path) as source:
        parts = list(source.chunks())
        size = sensor_size or source.sensor_size
    events = np.concatenate(parts) if parts else np.zeros(0, EVENT_DTYPE)
    if size is None:
        size = (int(events["x"].max()) + 1, int(events["y"].max()) + 1) if len(events) else (1, 1)
    return events_to_frames(events, tuple(size), n_frames)


def partial_stack(t, x, y, n_frames, size, t_min, t_range):
    """The counts of a part of a file's events in its frame stack (int64, frames x height x
    width), binned as events_to_frames bins the whole file: bin ((t - t_min) * n_frames) //
    t_range of the whole file's span, the end point in the last bin, events outside the sensor
    dropped. Parts add up to the whole file's counts."""
    width, height = size
    t = np.asarray(t, np.uint64)
    bins = ((t - np.uint64(t_min)) * np.uint64(n_frames)) // np.uint64(t_range)
    bins = np.clip(bins.astype(np.int64), 0, n_frames - 1)
    x = np.asarray(x, np.int64)
    y = np.asarray(y, np.int64)
    valid = (x < width) & (y < height)
    flat = (bins[valid] * height + y[valid]) * width + x[valid]
    return np.bincount(flat, minlength=n_frames * height * width).reshape(n_frames, height, width)


def _partition_stack(part, n_frames, size, t_min, t_range):
    return partial_stack(part["t"].to_numpy(), part["x"].to_numpy(), part["y"].to_numpy(),
                         n_frames, size, t_min, t_range)


def _add(*stacks):
    total = stacks[0].copy()
    for s in stacks[1:]:
        total += s
    return total


def _span(summary):
    """(size, t_min, t_range) of a summary, as events_to_frames takes them."""
    size = tuple(summary["sensor_size"] or summary["extent"] or (1, 1))
    t_min = summary["t_min"] or 0
    return size, t_min, max((summary["t_max"] or 0) - t_min, 1)


def as_frames(counts):
    # float32 as events_to_frames gives them (exact up to 2^24 events a pixel and frame)
    return counts.astype(np.float32)


def split_stack(path, n_frames, summary, blocksize=BLOCKSIZE):
    """The frame stack of a large file as one dask.delayed value: one binning task per
    partition of ombrix.io.dask.read, added up in a tree of pairs."""
    import dask

    from ombrix.io.dask import read as dask_read

    size, t_min, t_range = _span(summary)
    if not summary["events"]:
        return dask.delayed(np.zeros)((n_frames, size[1], size[0]), np.float32)
    parts = [dask.delayed(_partition_stack)(p, n_frames, size, t_min, t_range)
             for p in dask_read(path, blocksize=blocksize).to_delayed()]
    while len(parts) > 1:
        parts = [dask.delayed(_add)(*parts[i:i + 2]) for i in range(0, len(parts), 2)]
    return dask.delayed(as_frames)(parts[0])


def chunked_stack(path, n_frames, summary):
    """The same stack as split_stack, binned chunk by chunk from the reader (no Dask)."""
    size, t_min, t_range = _span(summary)
    total = np.zeros((n_frames, size[1], size[0]), np.int64)
    with open_events(path) as source:
        for chunk in source.chunks():
            total += partial_stack(chunk["t"], chunk["x"], chunk["y"], n_frames, size, t_min, t_range)
    return as_frames(total)


def reason_of(path, exc):
    """One line for a file that failed (without the file's name, which the caller gives)."""
    text = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
    text = " ".join((text or type(exc).__name__).split())
    if text.startswith(path + ": "):  # the line names the file already
        text = text[len(path) + 2 :]
    return text


def is_large(path, split_above):
    try:
        return os.path.getsize(path) > split_above
    except OSError:
        return False  # the file's own task reports it


def process(path, n_frames):
    """One file's result: (summary, frame stack). This is what runs on a worker."""
    summary = summarize(path)
    size = summary["sensor_size"] or summary["extent"]
    return summary, frame_stack(path, n_frames, tuple(size) if size else None)


def process_or_reason(path, n_frames):
    """(summary, frames, None) for a file that reads, (None, None, reason) for one that does
    not: a bad file travels back as a line of text, so the other tasks go on."""
    try:
        summary, frames = process(path, n_frames)
    except Exception as exc:  # any failure of one file is that file's, reported by name
        return None, None, reason_of(path, exc)
    return summary, frames, None


def summary_or_reason(path):
    """(summary, None) or (None, reason): the first task of a large file."""
    try:
        return summarize(path), None
    except Exception as exc:
        return None, reason_of(path, exc)


def run_serial(paths, n_frames, split_above):
    outcomes = []
    for path in paths:
        if not is_large(path, split_above):
            outcomes.append(process_or_reason(path, n_frames))
            continue
        summary, reason = summary_or_reason(path)
        try:
            frames = chunked_stack(path, n_frames, summary) if reason is None else None
        except Exception as exc:
            summary, frames, reason = None, None, reason_of(path, exc)
        outcomes.append((summary, frames, reason))
    return outcomes


def run_dask(paths, n_frames, split_above, scheduler=None, n_workers=2, threads_per_worker=1,
             blocksize=BLOCKSIZE):
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError:
        sys.exit("folder_on_dask needs Dask: pip install 'ombrix-io[dask]'")
    if scheduler is None:
        cluster = LocalCluster(n_workers=n_workers, threads_per_worker=threads_per_worker,
                               processes=True, host="127.0.0.1",
                               # the scheduler's HTTP server on a free loopback port: a
                               # fixed one may be taken by another cluster
                               dashboard_address="127.0.0.1:0")
    else:
        cluster = None
    try:
        with Client(cluster if cluster is not None else scheduler) as client:
            large = [p for p in paths if is_large(p, split_above)]
            small = [p for p in paths if p not in large]
            whole = client.map(process_or_reason, small, n_frames=n_frames, pure=False)
            summaries = client.map(summary_or_reason, large, pure=False)
            outcomes = dict(zip(small, client.gather(whole)))
            for path, (summary, reason) in zip(large, client.gather(summaries)):
                frames = None
                if reason is None:
                    try:
                        frames = client.compute(split_stack(path, n_frames, summary, blocksize)).result()
                    except Exception as exc:
                        summary, reason = None, reason_of(path, exc)
                outcomes[path] = (summary, frames, reason)
            return [outcomes[p] for p in paths]
    finally:
        if cluster is not None:
            cluster.close()


def save(results, paths, out):
    """Writes the results of the files that were read."""
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "summaries.json"), "w") as f:
        json.dump([s for s, _ in results], f, indent=2)
    np.savez(os.path.join(out, "frames.npz"),
             **{os.path.basename(p): frames for p, (_, frames) in zip(paths, results)})


def byte_size(parser, option, text):
    """A size such as 512MiB, 1GB or 4096 in bytes; a usage error otherwise."""
    units = {"": 1, "b": 1, "kb": 10**3, "mb": 10**6, "gb": 10**9, "tb": 10**12,
             "kib": 2**10, "mib": 2**20, "gib": 2**30, "tib": 2**40}
    number = text.rstrip("bBkKmMgGtTiI")
    unit = text[len(number):].lower()
    try:
        value = float(number) * units[unit]
    except (KeyError, ValueError):
        parser.error(f"argument {option}: expected a size such as 512MiB, got {text!r}")
    if not value >= 1:
        parser.error(f"argument {option}: the size must be at least 1 byte, got {text!r}")
    return int(value)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running scheduler, e.g. tcp://10.0.0.5:8786 (default: a "
                        "LocalCluster of processes on this machine)")
    parser.add_argument("--workers", type=int, default=2, help="LocalCluster worker processes")
    parser.add_argument("--threads-per-worker", type=int, default=1)
    parser.add_argument("--frames", type=int, default=10, help="frames in each stack")
    parser.add_argument("--serial", action="store_true", help="a plain loop, no Dask")
    parser.add_argument("--out", metavar="DIR", help="write summaries.json and frames.npz here")
    parser.add_argument("--split-above", metavar="SIZE", default=SPLIT_ABOVE,
                        help=f"files larger than this are split into partitions (default {SPLIT_ABOVE})")
    parser.add_argument("--blocksize", metavar="SIZE", default=BLOCKSIZE,
                        help=f"the partitions' size in bytes of the file (default {BLOCKSIZE})")
    args = parser.parse_args(argv)
    split_above = byte_size(parser, "--split-above", args.split_above)
    byte_size(parser, "--blocksize", args.blocksize)

    try:
        paths = recordings(args.folder)
    except FolderError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 1
    if args.serial:
        outcomes = run_serial(paths, args.frames, split_above)
    else:
        outcomes = run_dask(paths, args.frames, split_above, args.scheduler, args.workers,
                            args.threads_per_worker, args.blocksize)
    done, results = [], []
    for path, (summary, frames, reason) in zip(paths, outcomes):
        if reason is not None:
            print(f"{PROG}: skipped {path}: {reason}", file=sys.stderr)
            continue
        print(f"{os.path.basename(path)}: {summary['format']}, {summary['events']:,} events, "
              f"{summary['duration_us'] or 0:,} us, frames {frames.shape}, "
              f"{int(frames.sum()):,} counted")
        done.append(path)
        results.append((summary, frames))
    if args.out:
        save(results, done, args.out)
    skipped = len(paths) - len(done)
    if skipped:
        print(f"{PROG}: {skipped} of {len(paths)} files skipped", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
