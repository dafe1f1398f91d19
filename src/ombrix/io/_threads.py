"""How many threads a read decodes on: one rule for every format that decodes in parallel.

``threads=None`` (every reader's default) leaves the count to the process default: the one
``ombrix.io.set_threads(n)`` set, else the environment variable ``OMBRIX_NUM_THREADS``, else
automatic. Automatic is one thread for less than 64 MiB to decode, otherwise up to 8, never
more than the cores this process may run on (its CPU affinity and, where one is set, its
cgroup's CPU quota). Inside a Dask worker or a torch DataLoader worker, where the work is
already spread over processes or threads, automatic is one thread; an explicit count (the
argument, ``set_threads`` or the variable) is used as asked there too. ``threads=1`` is exact
one-thread reading. The result of a read is the same for every count.
"""

from __future__ import annotations

import math
import numbers
import operator
import os
import sys
import threading
from typing import Any, Optional

__all__ = ["set_threads", "get_threads", "resolve", "usable_cores", "in_worker", "AUTO_MIN_BYTES", "AUTO_MAX"]

AUTO_MIN_BYTES = 64 << 20  # less to decode than this: one thread (starting more costs more than they gain)
AUTO_MAX = 8  # the copy out of the file cache and the fresh result's pages gain little past 8
ENV = "OMBRIX_NUM_THREADS"

_default: Optional[int] = None  # set_threads
_local = threading.local()  # the count the calling thread's last read used; see used()


def _checked(value: Any, source: str) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{source} must be an int thread count or None, got {type(value).__name__}")
    value = operator.index(value)
    if value < 1:
        raise ValueError(f"{source} must be a thread count >= 1, got {value}")
    return value


def set_threads(n: Optional[int]) -> None:
    """Sets the thread count that reads use when they are not given one (``threads=None``);
    None returns to ``OMBRIX_NUM_THREADS`` or, without it, the automatic count."""
    global _default
    _default = None if n is None else _checked(n, "set_threads(n)")


def _env() -> Optional[int]:
    text = os.environ.get(ENV)
    if text is None or not text.strip():
        return None
    try:
        value = int(text.strip())
    except ValueError:
        raise ValueError(f"the environment variable {ENV}={text!r} is not a thread count (an int >= 1)") from None
    if value < 1:
        raise ValueError(f"the environment variable {ENV}={text!r} must be a thread count >= 1")
    return value


def get_threads() -> Optional[int]:
    """The process default: set_threads's count, else OMBRIX_NUM_THREADS's, else None
    (automatic)."""
    return _default if _default is not None else _env()


def _cgroup_quota() -> Optional[float]:
    """The CPUs the cgroup quota of this process allows (cgroup v2 cpu.max or v1
    cfs_quota_us/cfs_period_us, on its own group and those above it), or None."""
    try:
        with open("/proc/self/cgroup") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    best: Optional[float] = None
    for line in lines:
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        _, controllers, path = parts
        if controllers == "":
            root, files = "/sys/fs/cgroup", ("cpu.max",)
        elif "cpu" in controllers.split(","):
            root = "/sys/fs/cgroup/" + controllers
            if not os.path.isdir(root):
                root = "/sys/fs/cgroup/cpu"
            files = ("cpu.cfs_quota_us", "cpu.cfs_period_us")
        else:
            continue
        rel = path.strip("/")
        while True:
            folder = os.path.join(root, rel) if rel else root
            q = _quota_of(folder, files)
            if q is not None:
                best = q if best is None else min(best, q)
            if not rel:
                break
            rel = os.path.dirname(rel)
    return best


def _quota_of(folder: str, files: tuple) -> Optional[float]:
    try:
        if len(files) == 1:
            with open(os.path.join(folder, files[0])) as f:
                quota, _, period = f.read().strip().partition(" ")
            if quota == "max":
                return None
            q, p = int(quota), int(period or 100000)
        else:
            with open(os.path.join(folder, files[0])) as f:
                q = int(f.read().strip())
            with open(os.path.join(folder, files[1])) as f:
                p = int(f.read().strip())
    except (OSError, ValueError):
        return None
    return q / p if q > 0 and p > 0 else None


def usable_cores() -> int:
    """The cores this process may run on: its CPU affinity, less where a cgroup quota allows
    fewer CPUs' time (rounded up)."""
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    quota = _cgroup_quota()
    if quota is not None:
        cores = min(cores, max(1, math.ceil(quota)))
    return max(1, cores)


def in_worker() -> bool:
    """Whether this thread runs a task of a Dask worker or of a torch DataLoader worker."""
    dist = sys.modules.get("distributed")
    if dist is not None:
        try:
            dist.get_worker()
            return True
        except Exception:  # ValueError outside a worker
            pass
    data = sys.modules.get("torch.utils.data")
    if data is not None:
        try:
            return data.get_worker_info() is not None
        except Exception:
            pass
    return False


def resolve(threads: Any, nbytes: int, source: str = "threads") -> int:
    """The thread count for decoding `nbytes` of a file when the caller gave `threads`."""
    if threads is not None:
        return _checked(threads, source)
    asked = get_threads()
    if asked is not None:
        return asked
    if nbytes < AUTO_MIN_BYTES or in_worker():
        return 1
    return min(AUTO_MAX, usable_cores())


def note_used(n: int) -> None:
    _local.used = int(n)


def used() -> Optional[int]:
    """The threads the calling thread's last read of this package decoded on (None before
    one)."""
    return getattr(_local, "used", None)


def _native_count(nbytes: int, cap: int) -> int:
    """The count a native reader decodes `nbytes` on, at most `cap` (its own limit of useful
    threads): the calling thread's asked count (see asking) or the rule above. Noted as used."""
    asked = getattr(_local, "asked", None)
    n = max(1, min(resolve(asked, nbytes), max(1, int(cap))))
    note_used(n)
    return n


class asking:
    """`with asking(threads):` the native readers this thread calls take `threads` (None:
    the process default or automatic)."""

    def __init__(self, threads: Any) -> None:
        self.threads = None if threads is None else _checked(threads, "threads")

    def __enter__(self) -> "asking":
        self.before = getattr(_local, "asked", None)
        _local.asked = self.threads
        return self

    def __exit__(self, *exc: Any) -> None:
        _local.asked = self.before
