"""The file formats that live in folders of their own.

Each folder `files/<name>/` holds one format: its `__init__.py` declares the format's
`FormatSpec` row as `SPEC` (and nothing that is slow to import: the reader's module is
imported only when a file of the format is opened), beside the reader, the writer and their
native sources. Adding a format is adding its folder and its name to `FOLDERS`; the table of
formats, the command line's lists and the contract tests take it from there.
"""

from __future__ import annotations

import importlib
from typing import Tuple

#: The folders, in the order their rows join the table of formats.
FOLDERS: Tuple[str, ...] = ("es",)


def specs():
    """The `FormatSpec` rows of the folders, in the order of `FOLDERS`."""
    return tuple(importlib.import_module(f"{__name__}.{folder}").SPEC for folder in FOLDERS)
