"""The time arguments of EsReader's seek() and ranges, checked as every reader checks them,
then handed to the reader's keyframes."""

from __future__ import annotations

from ..._common import _BEYOND, _bound, _seek_time
from ...index import time_range


def seek(reader, t) -> None:
    reader._jump(_bound(_seek_time(t)), _BEYOND)


def move(reader, start, stop) -> None:
    start, stop = time_range(start, stop)
    reader._jump(_bound(start or 0), _bound(stop))
