"""Writes the type stubs of the native modules from what their functions declare.

Every native function carries its signature, with its annotations, from its declaration in
C++; this walks each built module (the list of meson.build and the folders of the table of
formats, as tools/stubtest.py takes it, but the five of the original API) and writes the `.pyi` beside its source: the module's
first docstring line, its constants by type, its functions, and its classes with their
methods and properties in declaration order. `--check` writes nothing and fails when a stub
differs from what would be written (the stub check then runs stubtest over them).

Run with the environment's Python, where the package is installed:
    .venv/bin/python tools/stubgen.py [--check] [--ruff PATH] [module ...]
"""

from __future__ import annotations

import argparse
import ast
import importlib
import inspect
import pathlib
import re
import shutil
import subprocess
import sys
import types

root = pathlib.Path(__file__).resolve().parent.parent
package = root / "src" / "ombrix" / "io"

# Names that an annotation may use, and the import each needs.
IMPORTS = {
    "os": "import os",
    "np": "import numpy as np",
    "TracebackType": "from types import TracebackType",
}
# Attributes that instances get in __init__, which no declaration of a function shows.
INSTANCE_ATTRIBUTES = {
    "ombrix.io.streaming.BufferedEventReader": (("path", "str"), ("chunk_size", "int"),
                                                ("dtype", "np.dtype")),
}
TYPING = ("Any", "Callable", "Dict", "Generator", "Iterable", "Iterator", "List", "Literal",
          "Optional", "Sequence", "Tuple", "Union")


# The modules of the original API keep the stubs written for them: they hold objects beyond
# functions and classes of functions (a dataclass, re-exported names) that this does not write.
HAND_KEPT = ("streaming", "formats", "pixpack", "vendorcam", "ethernet")


def native_modules():
    """The native modules whose stubs are written: those of tools/stubtest.py's list but the
    original API's, as (module name, stub path)."""
    meson = (root / "meson.build").read_text()
    listed = ast.literal_eval(re.search(r"^modules = (\[.*?\])$", meson, re.M | re.S).group(1))
    found = [(f"ombrix.io.{name}", package / f"{name}.pyi") for name in listed if name not in HAND_KEPT]
    for folder in importlib.import_module("ombrix.io.files").FOLDERS:
        for stub in sorted((package / "files" / folder).glob("*.pyi")):
            found.append((f"ombrix.io.files.{folder}.{stub.stem}", stub))
    return found


def is_native(obj) -> bool:
    return type(obj).__name__ == "native_function"


def annotation(value) -> str:
    if value is inspect.Parameter.empty:
        return ""
    return value if isinstance(value, str) else inspect.formatannotation(value)


def parameters(sig: inspect.Signature) -> str:
    parts, star = [], False
    for p in sig.parameters.values():
        if p.kind == p.KEYWORD_ONLY and not star:
            parts.append("*")
            star = True
        if p.kind == p.VAR_POSITIONAL:
            star = True
            text = "*" + p.name
        elif p.kind == p.VAR_KEYWORD:
            text = "**" + p.name
        else:
            text = p.name
        ann = annotation(p.annotation)
        if ann:
            text += f": {ann}"
        if p.default is not inspect.Parameter.empty:
            text += (" = " if ann else "=") + default(p.default)
        parts.append(text)
        if p.kind == p.POSITIONAL_ONLY and (p is list(sig.parameters.values())[-1] or
                                            next_kind(sig, p) != p.POSITIONAL_ONLY):
            parts.append("/")
    return ", ".join(parts)


def next_kind(sig: inspect.Signature, p: inspect.Parameter):
    params = list(sig.parameters.values())
    i = params.index(p)
    return params[i + 1].kind if i + 1 < len(params) else None


def default(value) -> str:
    if value is None or isinstance(value, (bool, int, float)):
        return repr(value)
    if isinstance(value, tuple) and all(v is None or isinstance(v, (bool, int, float)) for v in value):
        return repr(value)
    if isinstance(value, (str, bytes)) and len(repr(value)) <= 40:
        return repr(value)
    return "..."


EXIT_PARAMS = ("exc_type: Optional[type[BaseException]], exc_value: Optional[BaseException], "
               "traceback: Optional[TracebackType]")


def function(name: str, fn, indent: str = "", method: bool = False) -> list:
    sig = inspect.signature(fn)
    params = parameters(sig)
    if name == "__exit__" and ":" not in params:
        params = ("self, " if params.startswith("self") else "") + EXIT_PARAMS
    if method and not params.startswith("self"):
        params = "self" + (", " + params if params else "")
    ret = annotation(sig.return_annotation)
    if name == "__init__" and not ret:
        ret = "None"
    return [f"{indent}def {name}({params}){f' -> {ret}' if ret else ''}: ..."]


def value_type(value) -> str:
    import numpy as np

    if isinstance(value, np.dtype):
        return "np.dtype"
    if isinstance(value, bool):
        return "bool"
    for kind in (int, float, str, bytes):
        if isinstance(value, kind):
            return kind.__name__
    if isinstance(value, tuple):
        kinds = {value_type(v) for v in value}
        return f"Tuple[{kinds.pop()}, ...]" if len(kinds) == 1 else "Tuple[Any, ...]"
    if isinstance(value, dict):
        keys = {value_type(k) for k in value}
        vals = {value_type(v) for v in value}
        k = keys.pop() if len(keys) == 1 else "Any"
        v = vals.pop() if len(vals) == 1 else "Any"
        return f"Dict[{k}, {v}]"
    if isinstance(value, (frozenset, set)):
        kinds = {value_type(v) for v in value}
        return f"{type(value).__name__}[{kinds.pop() if len(kinds) == 1 else 'Any'}]"
    return "Any"


def klass(name: str, cls, module) -> list:
    bases = [b for b in cls.__bases__ if b is not object]
    base_text = ", ".join(b.__name__ if b.__module__ in (module.__name__, "builtins") else
                          f"{b.__module__}.{b.__qualname__}" for b in bases)
    lines = [f"class {name}({base_text}):" if base_text else f"class {name}:"]
    # A native type with a layout of its own (state in the object) cannot share a subclass
    # with another such type; stubtest asks the stub to say so.
    if cls.__basicsize__ > cls.__base__.__basicsize__:
        lines.insert(0, "@disjoint_base")
    body = [f"    {attr}: {kind}" for attr, kind in
            INSTANCE_ATTRIBUTES.get(f"{module.__name__}.{name}", ())]
    for attr, value in vars(cls).items():
        if attr in ("__module__", "__doc__", "__dict__", "__weakref__", "__qualname__",
                    "__firstlineno__", "__static_attributes__"):
            continue
        if is_native(value):
            body += function(attr, value, "    ", method=True)
        elif isinstance(value, property):
            ret = annotation(inspect.signature(value.fget).return_annotation) if value.fget else ""
            body += ["    @property", f"    def {attr}(self){f' -> {ret}' if ret else ''}: ..."]
        elif isinstance(value, staticmethod) and is_native(value.__func__):
            body += ["    @staticmethod"] + function(attr, value.__func__, "    ")
        elif isinstance(value, classmethod) and is_native(value.__func__):
            body += ["    @classmethod"] + function(attr, value.__func__, "    ", method=False)
        elif not attr.startswith("__"):
            body.append(f"    {attr}: {value_type(value)}")
    return lines + (body or ["    ..."])


def stub_text(module) -> str:
    doc = (module.__doc__ or "").strip().split("\n\n", 1)[0].strip()
    out = [f'"""{doc}"""', ""] if doc else []
    body = []
    aliases = []
    for name, value in vars(module).items():
        if name.startswith("__") and name.endswith("__"):
            continue
        if isinstance(value, types.ModuleType):
            aliases.append((name, value))
            continue
        if name in TYPING and getattr(value, "__module__", "") == "typing":
            continue  # the annotations' names, imported below
        if is_native(value):
            body += function(name, value)
        elif isinstance(value, type) and value.__module__ == module.__name__:
            body += ["", *klass(name, value, module), ""]
        elif isinstance(value, type):
            body.append(f"{name} = {value.__module__}.{value.__qualname__}")
        else:
            body.append(f"{name}: {value_type(value)}")
    text = "\n".join(body)
    imports = set()
    for alias, mod in aliases:
        if (mod.__name__ == "numpy" and alias == "np") or not re.search(rf"\b{alias}\.", text):
            continue  # numpy comes below; a module no annotation names is the module's own use
        imports.add(f"import {mod.__name__}" if alias == mod.__name__ else f"import {mod.__name__} as {alias}")
    for key, line in IMPORTS.items():
        if re.search(rf"\b{key}\.", text) or (key == "TracebackType" and key in text) or \
                (key == "np" and any(a == "np" for a, _ in aliases)):
            imports.add(line)
    for name in re.findall(r"= (\w+)\.\w+$", text, re.M):
        if name not in ("np", "os"):
            imports.add(f"import {name}")
    used = sorted(t for t in TYPING if re.search(rf"\b{t}\b", text))
    if "@disjoint_base" in text:
        imports.add("from typing_extensions import disjoint_base")
    plain = sorted(i for i in imports if i.startswith("import "))
    froms = sorted(i for i in imports if i.startswith("from "))
    if used:
        froms.append(f"from typing import {', '.join(used)}")
        froms.sort()
    head = []
    std = [i for i in plain + froms if "numpy" not in i and "typing_extensions" not in i]
    third = sorted(i for i in plain + froms if "numpy" in i or "typing_extensions" in i)
    head += std
    if third:
        head += ([""] if std else []) + third
    out += head + ([""] if head else []) + [text.strip("\n"), ""]
    return "\n".join(out)


def formatted(text: str, ruff: str) -> str:
    """The stub with its imports sorted and its lines formatted as ruff does both."""
    sorted_imports = subprocess.run([ruff, "check", "--quiet", "--isolated", "--select", "I", "--fix-only",
                                     "--exit-zero", "--stdin-filename", "stub.pyi", "-"], input=text, text=True,
                                    capture_output=True, check=True).stdout
    result = subprocess.run([ruff, "format", "--quiet", "--isolated", "--line-length", "100",
                             "--stdin-filename", "stub.pyi", "-"], input=sorted_imports, text=True,
                            capture_output=True, check=True)
    return result.stdout


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("--check", action="store_true", help="fail when a stub is out of date")
    parser.add_argument("--ruff", default=shutil.which("ruff") or str(root / ".venv-tools" / "bin" / "ruff"))
    parser.add_argument("modules", nargs="*")
    args = parser.parse_args()
    stale = []
    for name, path in native_modules():
        if args.modules and name not in args.modules and name.rsplit(".", 1)[1] not in args.modules:
            continue
        text = formatted(stub_text(importlib.import_module(name)), args.ruff)
        old = path.read_text() if path.exists() else None
        if text != old:
            stale.append(path)
            if not args.check:
                path.write_text(text)
    for path in stale:
        print(f"stubgen: {'out of date' if args.check else 'wrote'} {path.relative_to(root)}")
    if args.check and stale:
        print("stubgen: run `.venv/bin/python tools/stubgen.py` and commit the stubs")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
