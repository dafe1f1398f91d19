"""The `ombrix` command: its subcommands, run with the exit statuses.

The parts live beside their work: the arguments in _args, the progress bars in _progress, what
the command says on failure in _errors, its outputs in _output, and each `cmd_*` with the work
it runs (cmd_info in _info, cmd_convert in _convert, cmd_render in _render, cmd_index in _index,
cmd_plot in _plot).
"""

from __future__ import annotations

import os
import signal
import sys
from typing import List, Optional

from ._args import PROG, UsageError, build_parser, time_values
from ._errors import Terminated, after_writing, ending_signals, report, say
from ._filters import FilterUsage
from ._sources import input_session


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command with the arguments `argv` (the process's by default); returns the
    exit status: 0 on success, 1 for a failure, 2 for a usage error, 130 after Ctrl-C and
    128 + the signal's number after SIGTERM or SIGHUP."""
    parser = build_parser()
    with ending_signals():
        try:
            try:
                args = parser.parse_args(time_values(list(sys.argv[1:] if argv is None else argv)))
            except UsageError as exc:
                say(f"{exc.prog}: error: {exc} (see '{exc.prog} --help')")
                return 2
            from ._convert import cmd_convert
            from ._index import cmd_index
            from ._info import cmd_info
            from ._plot import cmd_plot
            from ._render import cmd_render
            commands = {"info": cmd_info, "convert": cmd_convert, "render": cmd_render,
                        "index": cmd_index, "plot": cmd_plot}
            try:
                # The session gives every opening of an input --input-format and
                # --evt21-halves, and reads a pipe once however many passes a command makes.
                with input_session(args):
                    return commands[args.command](args)
            except UsageError as exc:
                say(f"{exc.prog}: error: {exc} (see '{exc.prog} --help')")
                return 2
            except FilterUsage as exc:  # a filter value that does not fit the file
                prog = f"{PROG} {args.command}"
                say(f"{prog}: error: {exc} (see '{prog} --help')")
                return 2
            except BrokenPipeError:
                raise  # the reader of our output is gone; run() ends quietly
            except Exception as exc:
                report(exc, getattr(args, "input", None), getattr(args, "output", None))
                return 1
        except KeyboardInterrupt as exc:  # (after the output was complete: it is there)
            say(f"{PROG}: interrupted{after_writing(exc)}")
            return 130
        except Terminated as exc:
            say(f"{PROG}: terminated by {signal.Signals(exc.signum).name}{after_writing(exc)}")
            return 128 + exc.signum


def run() -> None:
    """The console script: main() with the process's arguments, as the exit status."""
    try:
        status = main()
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader of our output went away (`ombrix info f | head`): not an error of ours.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        status = 1
    sys.exit(status)
