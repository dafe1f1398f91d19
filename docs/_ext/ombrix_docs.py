"""The site's own Sphinx directives and docstring handling.

- ``format-table``: the table of formats, made from ``ombrix.io._entrance.REGISTRY`` when the site
  is built (a row that this build's ``FILE_FORMATS`` lacks is a warning, so an error under -W);
  the optional extra of a format is the extra of pyproject.toml that installs the packages the
  row needs, or the extra named after the format's module.
- ``cli-help``: the ``--help`` text of ``ombrix`` and of each of its commands, from the parser.
- The native functions' docstrings begin with their signature line, which the API reference
  shows from ``__signature__``: that first line is dropped. The docstrings are plain text
  with Google-style sections: indented blocks become literal blocks, prose is escaped, and the
  sections become fields.
"""

from __future__ import annotations

import contextlib
import io
import os
import re
import tomllib
from pathlib import Path

from docutils import nodes
from docutils.parsers.rst import Directive, directives
from sphinx.util import logging

logger = logging.getLogger(__name__)
ROOT = Path(__file__).resolve().parents[2]

#: When an extra is needed, where that is narrower than "always" (keys must be registry names).
EXTRA_WHEN = {
    "aedat4": "compressed files, where the system has no liblz4/libzstd",
}


def _extras() -> dict:
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"].get("optional-dependencies", {})


def _requirement_name(req: str) -> str:
    return re.split(r"[\s<>=!~;\[]", req, maxsplit=1)[0].lower().replace("_", "-")


def extra_of(row, extras: dict):
    """The name of the extra that installs what `row` reads through, or None."""
    base = row.module.rsplit(".", 1)[-1].lstrip("_")
    if row.needs:
        needed = {n.lower().replace("_", "-") for n in row.needs}
        fits = [name for name, reqs in extras.items()
                if name not in ("test", "bench", "docs")
                and needed <= {_requirement_name(r) for r in reqs}]
        # The smallest extra that holds them all (hdf5 rather than test).
        fits.sort(key=lambda name: len(extras[name]))
        return fits[0] if fits else None
    return base if base in extras else None


def format_rows():
    """The table's rows: one a format of the registry, each a list of cells; a cell is a list
    of (text, is_code) pieces."""
    from ombrix.io import _entrance

    extras = _extras()
    available = set(_entrance.file_formats())
    rows = []
    for row in _entrance.REGISTRY:
        if row.name not in available:
            logger.warning(f"format table: {row.name!r} is in the registry but not in this "
                           f"build's FILE_FORMATS (its module or its packages are missing)")
        holds = []
        if row.triggers:
            holds.append("triggers")
        if row.sensor_size:
            holds.append("sensor size")
        if row.header_keys:
            holds.append("header keys")
        exts = [(e, True) for e in row.extensions]
        exts = [p for i, e in enumerate(exts) for p in ([(", ", False)] if i else []) + [e]]
        extra = extra_of(row, extras)
        if extra is None:
            extra_cell = [("none", False)]
        else:
            extra_cell = [(f"ombrix-io[{extra}]", True)]
            if row.name in EXTRA_WHEN:
                extra_cell.append((f" ({EXTRA_WHEN[row.name]})", False))
        if not row.headerless:
            found = [("content", False)]
        else:
            found = [("a ", False), (".bin", True), (" name, or ", False),
                     (f"format={row.name!r}", True)]
        does = [w for w, cls in (("read", row.reader), ("write", row.writer)) if cls]
        rows.append([
            [(row.name, True)],
            [(row.title, False)],
            [(", ".join(does), False)],
            [(", ".join(holds) if holds else "events only", False)],
            found,
            exts or [("(format= only)", False)],
            extra_cell,
        ])
    for key in EXTRA_WHEN:
        if key not in {r.name for r in _entrance.REGISTRY}:
            logger.warning(f"format table: EXTRA_WHEN names {key!r}, which is no format")
    return rows


HEADER = ["format=", "format", "does", "holds, besides events", "told by", "written for",
          "optional extra"]


def _cell(pieces):
    para = nodes.paragraph()
    for text, code in pieces:
        para += nodes.literal(text, text) if code else nodes.Text(text)
    entry = nodes.entry()
    entry += para
    return entry


def _table(header, rows, classes=()):
    table = nodes.table(classes=list(classes))
    group = nodes.tgroup(cols=len(header))
    table += group
    for _ in header:
        group += nodes.colspec(colwidth=1)
    head = nodes.thead()
    hrow = nodes.row()
    for h in header:
        hrow += _cell([(h, False)])
    head += hrow
    group += head
    body = nodes.tbody()
    for cells in rows:
        r = nodes.row()
        for c in cells:
            r += _cell(c)
        body += r
    group += body
    return table


class FormatTable(Directive):
    has_content = False

    def run(self):
        return [_table(HEADER, format_rows(), classes=["format-table"])]


def _parser(command):
    from ombrix.io.cli._main import build_parser

    parser = build_parser()
    sub = next(a for a in parser._actions if a.__class__.__name__ == "_SubParsersAction")
    return parser if command is None else sub.choices[command], list(sub.choices)


def cli_help(command: str | None) -> str:
    """The --help text of `ombrix` or of `ombrix COMMAND`, 88 columns wide."""
    old = os.environ.get("COLUMNS")
    os.environ["COLUMNS"] = "88"
    try:
        parser, _ = _parser(command)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            parser.print_help()
        return out.getvalue()
    finally:
        if old is None:
            del os.environ["COLUMNS"]
        else:
            os.environ["COLUMNS"] = old


class CliHelp(Directive):
    """The help of `ombrix`, then of each of its commands, each under a rubric."""

    has_content = False

    def run(self):
        _, commands = _parser(None)
        out = []
        for command in [None, *commands]:
            title = "ombrix" + (f" {command}" if command else "")
            out.append(nodes.rubric(title, title))
            text = cli_help(command)
            block = nodes.literal_block(text, text)
            block["language"] = "text"
            out.append(block)
        return out


SIGNATURE_LINE = re.compile(r"\s*([\w.]+)\(.*\)(\s*->.*)?\s*$")
#: The Google-style sections that napoleon turns into fields.
SECTION = re.compile(r"(Args|Arguments|Parameters|Returns|Return|Yields|Yield|Raises|"
                     r"Attributes|Example|Examples|Note|Notes|Warning|Warns|See Also):\s*$")
LIST_ITEM = re.compile(r"([-*+]|\d+[.)])\s")
CODE_SPAN = re.compile(r"(``.+?``|`[^`]+`)")


def _escape(text: str) -> str:
    """Prose with the characters reST would take for markup (emphasis, substitutions,
    references) escaped, code spans left as they are."""
    parts = CODE_SPAN.split(text)
    for i in range(0, len(parts), 2):
        s = parts[i].replace("\\", "\\\\")
        s = s.replace("*", "\\*").replace("|", "\\|")
        s = re.sub(r"(\w)_(?=\W|$)", r"\1\\_", s)
        parts[i] = s
    return "".join(parts)


def plain_to_rest(lines):
    """The package's docstrings are plain text with Google-style sections: indented blocks
    outside the sections and list items become literal blocks, and prose is escaped."""
    out = []
    section = False
    item = False
    literal = False
    for line in lines:
        stripped = line.strip()
        indented = bool(stripped) and line[:1] in (" ", "\t")
        if not stripped:
            out.append(line)
            continue
        if not indented:
            if literal:
                out.append("")
                literal = False
            section = bool(SECTION.fullmatch(stripped))
            item = bool(LIST_ITEM.match(stripped))
            if section:
                # a blank line before a section, as napoleon needs
                if out and out[-1].strip():
                    out.append("")
                out.append(line)
            else:
                out.append(_escape(line))
            continue
        if section or item:
            out.append(_escape(line))
            continue
        if not literal:
            if out and out[-1].strip():
                out.append("")
            out.extend(["::", ""])
            literal = True
        out.append(line)
    return out


def process_docstring(app, what, name, obj, options, lines):
    """Drops the docstring's first line when it is the object's own signature line (shown
    from __signature__), and turns the rest into reST."""
    if lines:
        m = SIGNATURE_LINE.match(lines[0])
        if m and m.group(1).rsplit(".", 1)[-1] == name.rsplit(".", 1)[-1]:
            del lines[0]
            while lines and not lines[0].strip():
                del lines[0]
    lines[:] = plain_to_rest(lines)
    # Google-style sections (Args:, Returns:, Raises:) become fields; a property's docstring
    # is prose (napoleon would take "X: y" in its first line for a type).
    if what not in ("attribute", "data", "property"):
        from sphinx.ext.napoleon import Config
        from sphinx.ext.napoleon.docstring import GoogleDocstring

        lines[:] = GoogleDocstring(lines, Config(napoleon_use_rtype=False), app, what, name,
                                   obj, options).lines()


#: Classes that users get from a function, not by calling them: shown without a constructor.
MADE_BY_FUNCTIONS = {"ombrix.io.EventReader"}


def hide_constructor(app, what, name, obj, options, signature, return_annotation):
    if what == "class" and name in MADE_BY_FUNCTIONS:
        return "", None
    return None


def _native_methods_are_methods():
    """autodoc takes a descriptor of a type it does not know for an attribute: the package's
    native functions (type ``ombrix.io.native_function``, bound like Python functions) are
    methods of their classes."""
    from sphinx.util import inspect as sphinx_inspect

    original = sphinx_inspect.isattributedescriptor
    if getattr(original, "_ombrix", False):
        return

    def isattributedescriptor(obj):
        if repr(type(obj)) == "<class 'ombrix.io.native_function'>":
            return False
        return original(obj)

    isattributedescriptor._ombrix = True
    sphinx_inspect.isattributedescriptor = isattributedescriptor


def setup(app):
    _native_methods_are_methods()
    directives.register_directive("format-table", FormatTable)
    directives.register_directive("cli-help", CliHelp)
    app.connect("autodoc-process-docstring", process_docstring, priority=100)
    app.connect("autodoc-process-signature", hide_constructor)
    return {"parallel_read_safe": True, "parallel_write_safe": True}


if __name__ == "__main__":
    # The extras the format table names for packages the formats read through: the site's
    # environment installs them, so that its FILE_FORMATS has every row (tools/docs.sh).
    from ombrix.io import _entrance

    extras = _extras()
    names = {extra_of(row, extras) for row in _entrance.REGISTRY if row.needs}
    print("\n".join(sorted(n for n in names if n)))
