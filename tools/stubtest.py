"""Checks the type stubs against the installed modules with mypy's stubtest.

The native modules are those of meson.build's `modules` list and, for each folder of
ombrix.io.files.FOLDERS, the modules whose stubs the folder holds.
"""

import ast
import importlib
import importlib.util
import pathlib
import re
import subprocess
import sys

root = pathlib.Path(__file__).resolve().parent.parent
meson = (root / "meson.build").read_text()
listed = ast.literal_eval(re.search(r"^modules = (\[.*?\])$", meson, re.M | re.S).group(1))
modules = [f"ombrix.io.{name}" for name in listed]
folders = importlib.import_module("ombrix.io.files").FOLDERS
for folder in folders:
    for stub in sorted((root / "src" / "ombrix" / "io" / "files" / folder).glob("*.pyi")):
        modules.append(f"ombrix.io.files.{folder}.{stub.stem}")
missing = [m for m in modules if importlib.util.find_spec(m) is None]
if missing:
    print("stubtest: FAILED, not built:", ", ".join(missing))
    sys.exit(1)
args = [sys.executable, "-m", "mypy.stubtest", "--concise", *modules]
allowlist = root / "tests" / "stubtest-allowlist.txt"
if allowlist.exists():
    args += ["--allowlist", str(allowlist)]
for extra in sorted((root / "tests").glob("stubtest-allowlist-*.txt")):
    args += ["--allowlist", str(extra)]
result = subprocess.run(args, cwd=root / "tests")
print("stubtest:", "ok" if result.returncode == 0 else "FAILED", ", ".join(modules))
sys.exit(result.returncode)
