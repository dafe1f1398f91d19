"""Checks a built site: every local link and picture of every page resolves (a link's #anchor
included), every picture opens, and the format table holds one row per format of the
registry; with --screenshots, the front page's and the format table's screenshots are not
blank and the pages' DOM, as the browser built it, holds what they should.

    python docs/_tools/check_site.py build/docs/html [--dom NAME=FILE ...] [--screenshot FILE ...]

Prints one line per fault and exits 1 if there is any; links to other sites are counted, not
fetched (the build machine need not reach them).
"""

from __future__ import annotations

import argparse
import sys
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urlsplit


class Page(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.ids: set[str] = set()
        self.links: list[tuple[str, str]] = []  # (attribute, value)
        self.first_cells: list[str] = []
        self._table = 0
        self._row_cell = None
        self._cell_text: list[str] = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if a.get("id"):
            self.ids.add(a["id"])
        if tag == "a" and a.get("name"):
            self.ids.add(a["name"])
        if tag in ("a", "link") and a.get("href") is not None:
            self.links.append(("href", a["href"]))
        if tag in ("img", "script") and a.get("src") is not None:
            self.links.append(("src", a["src"]))
        if tag == "table" and "format-table" in (a.get("class") or "").split():
            self._table += 1
        if self._table and tag == "tr":
            self._row_cell = 0
        if self._table and tag in ("td", "th") and self._row_cell is not None:
            self._row_cell += 1
            if self._row_cell == 1:
                self._cell_text = []

    def handle_endtag(self, tag):
        if self._table and tag in ("td", "th") and self._row_cell == 1:
            self.first_cells.append("".join(self._cell_text).strip())
        if tag == "table" and self._table:
            self._table -= 1

    def handle_data(self, data):
        if self._table and self._row_cell == 1:
            self._cell_text.append(data)


def parse(path: Path) -> Page:
    page = Page()
    page.feed(path.read_text(encoding="utf-8"))
    return page


def check_links(root: Path) -> tuple[list[str], int]:
    faults, external = [], 0
    pages = {p: parse(p) for p in root.rglob("*.html")}
    for path, page in pages.items():
        for attr, value in page.links:
            parts = urlsplit(value)
            if parts.scheme in ("http", "https", "mailto") or value.startswith("//"):
                external += 1
                continue
            if parts.scheme:
                faults.append(f"{path.relative_to(root)}: unexpected link {value!r}")
                continue
            target = path if not parts.path else (path.parent / unquote(parts.path)).resolve()
            if target.is_dir():
                target = target / "index.html"
            if not target.exists():
                faults.append(f"{path.relative_to(root)}: broken {attr} {value!r}")
                continue
            if parts.fragment and target.suffix == ".html":
                other = pages.get(target) or parse(target)
                if unquote(parts.fragment) not in other.ids:
                    faults.append(f"{path.relative_to(root)}: no anchor #{parts.fragment} in "
                                  f"{target.relative_to(root)}")
            if attr == "src" and target.suffix.lower() in (".png", ".jpg", ".jpeg", ".gif"):
                faults += check_picture(target, f"{path.relative_to(root)}: picture {value!r}")
    return faults, external


def check_picture(path: Path, what: str) -> list[str]:
    try:
        from PIL import Image
    except ImportError:
        return []
    try:
        with Image.open(path) as im:
            im.load()
    except Exception as exc:
        return [f"{what} does not open: {exc}"]
    return []


def check_format_table(root: Path) -> list[str]:
    from ombrix.io import _entrance

    page = parse(root / "formats.html")
    cells = page.first_cells
    want = [row.name for row in _entrance.REGISTRY]
    if not cells:
        return ["formats.html: no format table"]
    if cells[1:] != want:
        return [f"formats.html: the table's formats are {cells[1:]}, the registry's {want}"]
    if set(want) != set(_entrance.file_formats()):
        return [f"formats.html: FILE_FORMATS of this build is {_entrance.file_formats()}"]
    return []


def check_screenshot(path: Path) -> list[str]:
    """A rendered page is not one colour: most of it background, but text and pictures on it."""
    try:
        from PIL import Image
    except ImportError:
        return []
    with Image.open(path) as im:
        hist = im.convert("L").histogram()
    top = max(hist) / sum(hist)
    dark = sum(hist[:128]) / sum(hist)
    if top > 0.985 or dark < 0.005:
        return [f"{path}: the screenshot looks blank (one shade on {top:.1%}, dark {dark:.2%})"]
    return []


def check_dom(name: str, dom: Path, root: Path) -> list[str]:
    text = dom.read_text(encoding="utf-8", errors="replace")
    if name == "index" and ("<h1" not in text or "ombrix.io" not in text or "<img" not in text):
        return [f"{dom}: the front page's DOM has no title or no picture"]
    if name == "formats":
        from ombrix.io import _entrance

        page = Page()
        page.feed(text)
        want = [row.name for row in _entrance.REGISTRY]
        if page.first_cells[1:] != want:
            return [f"{dom}: the browser's format table has {page.first_cells[1:]}"]
    return []


def main(argv=None) -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("root", type=Path)
    ap.add_argument("--dom", action="append", default=[], metavar="NAME=FILE")
    ap.add_argument("--screenshot", action="append", default=[], type=Path)
    args = ap.parse_args(argv)
    faults, external = check_links(args.root)
    faults += check_format_table(args.root)
    for item in args.dom:
        name, _, file = item.partition("=")
        faults += check_dom(name, Path(file), args.root)
    for shot in args.screenshot:
        faults += check_screenshot(shot)
    for fault in faults:
        print("docs:", fault, file=sys.stderr)
    n_pages = len(list(args.root.rglob("*.html")))
    print(f"docs: {n_pages} pages checked, {len(faults)} faults; {external} links to other sites "
          f"not fetched")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
