"""`ombrix index FILE [-o OUT]`: the resume points of a RAW recording, written on request."""

from __future__ import annotations

import argparse
import os
import sys

INDEX_SUFFIX = ".ombrix-index"


def add_parser(sub) -> None:
    """Adds the `index` command to the subcommand parsers `sub`."""
    from ..index import DEFAULT_INTERVAL

    p = sub.add_parser(
        "index", help="write the index of a RAW recording (time ranges, seeks, many threads)",
        description="Finds the resume points of a RAW recording (EVT 2.0, 2.1, 3.0): about every "
        "INTERVAL bytes, the decoder's whole state there. Readers given the index (index=) read "
        "a time range or a seek without decoding what comes before, and decode one file on "
        "many threads. Nothing is written unless this command is run: OUT defaults to FILE "
        f"with '{INDEX_SUFFIX}' added. An index that does not match its file (another file, or "
        "the file changed since) is refused by the readers. DAT, AEDAT 4.0, HDF5, NumPy and raw "
        "record files need none: their readers find a time without one.")
    p.add_argument("input", metavar="FILE")
    p.add_argument("-o", "--output", metavar="OUT", help=f"the index file (default FILE{INDEX_SUFFIX})")
    p.add_argument("--interval", type=_bytes, default=DEFAULT_INTERVAL, metavar="BYTES",
                   help=f"bytes of words between two points (default {DEFAULT_INTERVAL:,})")
    p.add_argument("--input-format", choices=["evt2", "evt2.1", "evt3"], metavar="FORMAT",
                   help="the recording's encoding (evt2, evt2.1 or evt3), instead of the one its "
                   "header names; readers given the index must be told the same")
    p.add_argument("--evt21-halves", choices=["0", "1"], default=None, metavar="0|1",
                   help="EVT 2.1 word order: 1 for 32-bit halves, 0 for whole 64-bit words")


def _bytes(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of bytes: {text!r}") from None
    if value < 64:
        raise argparse.ArgumentTypeError(f"must be >= 64 bytes, got {value}")
    return value


#: Why a file of these formats needs no saved index: how its readers find a time.
NO_INDEX = {
    "aedat4": "AEDAT 4.0 files carry their own packet table",
    "dat": "DAT files are read by time from their fixed-size records",
    "hdf5": "HDF5 files are read by time by bisection on their time column",
    "npy": "NumPy .npy files are read by time by bisection on their times",
    "records": "raw record files are read by time by bisection on their times",
}


def cmd_index(args) -> int:
    from ..index import RawIndex
    from ._sources import CommandError, open_events

    if args.input == "-":
        raise CommandError("an index belongs to a file it was made from; standard input (-) "
                           "cannot have one")
    with open_events(args.input) as source:
        fmt = source.format
    if fmt in NO_INDEX:
        raise CommandError(f"{args.input}: {NO_INDEX[fmt]}; they need no saved index (an index "
                           f"is for RAW recordings, EVT 2.0, 2.1 and 3.0), and none was written")
    if fmt not in ("evt2", "evt2.1", "evt3"):
        raise CommandError(f"{args.input}: an index is made for RAW recordings (EVT 2.0, 2.1 and "
                           f"3.0); {source.format} files are read in sequence from their start")
    out = args.output or os.fspath(args.input) + INDEX_SUFFIX
    halves = None if args.evt21_halves is None else args.evt21_halves == "1"
    index = RawIndex.build(args.input, interval=args.interval, format=args.input_format,
                           evt21_halves=halves)
    index.save(out)
    print(f"{args.input}: {index.n_events:,} events, {len(index.points):,} resume points; "
          f"index written to {out} ({os.path.getsize(out):,} bytes)", file=sys.stdout)
    return 0
