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
        "the file changed since) is refused by the readers.")
    p.add_argument("input", metavar="FILE")
    p.add_argument("-o", "--output", metavar="OUT", help=f"the index file (default FILE{INDEX_SUFFIX})")
    p.add_argument("--interval", type=_bytes, default=DEFAULT_INTERVAL, metavar="BYTES",
                   help=f"bytes of words between two points (default {DEFAULT_INTERVAL:,})")


def _bytes(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of bytes: {text!r}") from None
    if value < 64:
        raise argparse.ArgumentTypeError(f"must be >= 64 bytes, got {value}")
    return value


def cmd_index(args) -> int:
    from ..index import RawIndex

    out = args.output or os.fspath(args.input) + INDEX_SUFFIX
    index = RawIndex.build(args.input, interval=args.interval)
    index.save(out)
    print(f"{args.input}: {index.n_events:,} events, {len(index.points):,} resume points; "
          f"index written to {out} ({os.path.getsize(out):,} bytes)", file=sys.stdout)
    return 0
