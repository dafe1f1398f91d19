"""A folder of recordings on a Dask cluster: one summary and one frame stack per file.

    python examples/folder_on_dask.py FOLDER [--out DIR] [--frames N]
    python examples/folder_on_dask.py FOLDER --scheduler tcp://host:8786
    python examples/folder_on_dask.py FOLDER --serial

Every RAW recording (.raw), .npy event array and raw record file (.bin) in FOLDER becomes a
task on the cluster: its summary (the figures of `ombrix info`) and its frame stack
(`events_to_frames` with N frames over the file's time span). Without --scheduler the script
starts a LocalCluster of worker processes on this machine (loopback only, no dashboard); with
--scheduler it connects to a running scheduler, whose workers must have ombrix-io installed and
see FOLDER under the same path. --serial runs the same functions in a plain loop in this
process. Either way the results are the same, to the last bit.

With --out DIR the script writes DIR/summaries.json and DIR/frames.npz (one array a file, named
by the file name); it always prints one line a file. A file that cannot be read is skipped with
one line on standard error, the others go on, and the script then exits with status 1; a
missing folder, or one without recordings, is one line and status 1 too. Needs the extra: pip
install 'ombrix-io[dask]'.
"""

import argparse
import json
import os
import sys

import numpy as np

from ombrix.io.cli import open_events, summarize
from ombrix.io.formats import events_to_frames
from ombrix.io.streaming import EVENT_DTYPE

EXTENSIONS = (".raw", ".npy", ".bin")


PROG = "folder_on_dask"


class FolderError(Exception):
    """A folder the script cannot work on."""


def recordings(folder):
    """The recordings of a folder, sorted by name."""
    try:
        names = sorted(n for n in os.listdir(folder) if n.lower().endswith(EXTENSIONS))
    except OSError as exc:
        raise FolderError(f"{folder}: {exc.strerror}") from None
    if not names:
        raise FolderError(f"{folder}: no recordings ({', '.join(EXTENSIONS)}) in the folder")
    return [os.path.join(folder, n) for n in names]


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
        text = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
        text = " ".join((text or type(exc).__name__).split())
        if text.startswith(path + ": "):  # the line names the file already
            text = text[len(path) + 2 :]
        return None, None, text
    return summary, frames, None


def run_serial(paths, n_frames):
    return [process_or_reason(p, n_frames) for p in paths]


def run_dask(paths, n_frames, scheduler=None, n_workers=2, threads_per_worker=1):
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError:
        sys.exit("folder_on_dask needs Dask: pip install 'ombrix-io[dask]'")
    if scheduler is None:
        cluster = LocalCluster(n_workers=n_workers, threads_per_worker=threads_per_worker,
                               processes=True, host="127.0.0.1", dashboard_address=None)
    else:
        cluster = None
    try:
        with Client(cluster if cluster is not None else scheduler) as client:
            futures = client.map(process_or_reason, paths, n_frames=n_frames, pure=False)
            return client.gather(futures)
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
    args = parser.parse_args(argv)

    try:
        paths = recordings(args.folder)
    except FolderError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 1
    if args.serial:
        outcomes = run_serial(paths, args.frames)
    else:
        outcomes = run_dask(paths, args.frames, args.scheduler, args.workers,
                            args.threads_per_worker)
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
