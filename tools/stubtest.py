"""Checks the type stubs against the installed modules with mypy's stubtest."""

import importlib.util
import pathlib
import subprocess
import sys

root = pathlib.Path(__file__).resolve().parent.parent
modules = [f"ombrix.io.{name}" for name in ("streaming", "formats", "pixpack", "vendorcam", "ethernet", "raw", "text", "dat", "aedat", "_rawindex", "_columns", "_learn", "_h5chunk", "_filters")]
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
