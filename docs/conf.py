"""Sphinx configuration of the ombrix.io site.

Pages are Markdown (MyST). The API reference is autodoc over the installed package: the native
functions carry `__doc__` and `__signature__`, which `inspect.signature` honours. The format
table and the command-line reference are generated at build time from the registry and from
the parser, so they cannot drift from the code.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "_ext"))
# autodoc reads the native modules themselves (their __doc__ and __signature__), not the type
# stubs beside them, which hold no docstrings.
os.environ["SPHINX_AUTODOC_IGNORE_NATIVE_MODULE_TYPE_STUBS"] = "1"

from importlib.metadata import version as _version  # noqa: E402

project = "ombrix.io"
author = "The ombrix developers"
copyright = "the ombrix developers"
release = _version("ombrix-io")
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "ombrix_docs",
]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "_tools", "Thumbs.db", ".DS_Store"]
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

# Signatures come from inspect.signature (the native functions' __signature__); the
# signature line at the head of their docstrings is dropped by ombrix_docs.
autodoc_docstring_signature = False
# `name` in a docstring is code.
default_role = "literal"
# Literal blocks of docstrings are plain text.
highlight_language = "text"
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_preserve_defaults = False
autodoc_default_options = {"members": True, "undoc-members": False}

html_theme = "furo"
html_title = f"ombrix.io {release}"
html_static_path = []
html_show_sourcelink = False
