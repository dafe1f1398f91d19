"""The how-tos of the documentation site and the README's first steps, run as a reader runs
them: every ```python block of a page in order in one namespace, and every `$ ` line of its
```console blocks in a shell, in a folder of small synthetic recordings named as the pages name
them. Blocks in other languages (text, sh) are shown, not run; `$ pip` lines are not run."""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from ombrix.io.streaming import EVENT_DTYPE

ROOT = Path(__file__).resolve().parent.parent
PAGES = sorted((ROOT / "docs" / "howto").glob("*.md")) + [ROOT / "docs" / "index.md", ROOT / "README.md"]
FENCE = re.compile(r"^```(\w+)[^\n]*\n(.*?)^```", re.S | re.M)


def blocks(page: Path):
    """(language, first line number, code) of each fenced block of a page."""
    text = page.read_text()
    for m in FENCE.finditer(text):
        yield m.group(1), text.count("\n", 0, m.start(2)) + 1, m.group(2)


def needs(page: Path):
    """The optional packages a page's commands use (skipped without them, as in an
    environment without the extras)."""
    text = page.read_text()
    out = []
    if "ombrix render" in text:
        out.append("PIL")
    if "ombrix.io.dask" in text or "folder_on_dask" in text:
        out += ["dask", "distributed"]
    if ".h5" in text:
        out.append("h5py")
    return out


def camera_events(n, size, duration, seed):
    """Sorted random events with a burst, so that a busiest window exists."""
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, EVENT_DTYPE)
    t = rng.integers(0, duration, n)
    t[: n // 5] = rng.integers(duration // 2, duration // 2 + duration // 40, n // 5)
    ev["t"] = np.sort(t)
    ev["x"] = rng.integers(0, size[0], n)
    ev["y"] = rng.integers(0, size[1], n)
    ev["p"] = rng.integers(0, 2, n)
    return ev


def write_dsec(path, events):
    """A file of DSEC's layout: /events/{p,t,x,y}, /t_offset, /ms_to_idx; Blosc-compressed
    as DSEC's are where hdf5plugin is installed."""
    import h5py

    try:
        import hdf5plugin

        comp = dict(hdf5plugin.Blosc(cname="zstd"))
    except ImportError:
        comp = {"compression": "gzip"}
    with h5py.File(path, "w") as f:
        g = f.create_group("events")
        for name, dtype in (("p", "u1"), ("t", "u4"), ("x", "u2"), ("y", "u2")):
            g.create_dataset(name, data=events[name].astype(dtype), chunks=True, **comp)
        f["t_offset"] = np.int64(0)
        ms = np.arange(int(events["t"][-1]) // 1000 + 2) * 1000
        f["ms_to_idx"] = np.searchsorted(events["t"], ms).astype(np.uint64)


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """The files the pages name, made once: the folder is copied for each page."""
    from ombrix.io.aedat import write_aedat
    from ombrix.io.raw import write_raw
    from ombrix.io.text import write_csv

    d = tmp_path_factory.mktemp("files")
    raw = camera_events(60_000, (320, 240), 4_000_000, 1)
    davis = camera_events(30_000, (346, 260), 2_000_000, 2)
    dsec = camera_events(30_000, (640, 480), 2_000_000, 3)
    write_raw(d / "recording.raw", raw, "evt3", (320, 240), fsync=False)
    write_aedat(d / "davis.aedat4", davis, (346, 260))
    write_csv(d / "events.csv", davis[:2000])
    if importlib.util.find_spec("h5py"):
        write_dsec(d / "events.h5", dsec)
    (d / "notes.txt").write_text("Recorded on the roof, 14:00, sunny.\n")
    folder = d / "recordings"
    folder.mkdir()
    write_raw(folder / "a.raw", raw[:20_000], "evt3", (320, 240), fsync=False)
    write_aedat(folder / "b.aedat4", davis[:5000], (346, 260))
    write_csv(folder / "c.csv", davis[:500])
    np.save(folder / "d.npy", raw[:3000])
    (folder / "notes.txt").write_text("not a recording\n")
    return d


def run_console(code, where, cwd, env):
    for i, line in enumerate(code.splitlines()):
        if not line.startswith("$ ") or line.startswith("$ pip "):
            continue
        result = subprocess.run(["bash", "-c", line[2:]], cwd=cwd, env=env, capture_output=True,
                                text=True, timeout=300)
        assert result.returncode == 0, (f"{where}+{i}: {line}\nexit {result.returncode}\n"
                                        f"{result.stdout}\n{result.stderr}")
        assert "Traceback" not in result.stderr, f"{where}+{i}: {line}\n{result.stderr}"


@pytest.mark.parametrize("page", PAGES, ids=[str(p.relative_to(ROOT)) for p in PAGES])
def test_page_runs(page, recordings, tmp_path, monkeypatch, capsys):
    for module in needs(page):
        pytest.importorskip(module)
    import shutil

    work = tmp_path / "work"
    shutil.copytree(recordings, work)
    (work / "examples").symlink_to(ROOT / "examples")
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep +
               os.environ.get("PATH", ""))
    monkeypatch.chdir(work)
    namespace = {"__name__": "__howto__"}
    ran = 0
    for lang, line, code in blocks(page):
        where = f"{page.relative_to(ROOT)}:{line}"
        if lang == "python":
            exec(compile(code, where, "exec"), namespace)
            ran += 1
        elif lang == "console":
            run_console(code, where, work, env)
            ran += 1
    assert ran, f"{page.name} has no block to run"



def test_readme_links_resolve():
    """The README is read on its own (on the package index, in a clone): every file it links
    to or shows must exist."""
    text = (ROOT / "README.md").read_text()
    targets = re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", text)
    assert targets
    missing = [t for t in targets if "://" not in t and not (ROOT / t).exists()]
    assert missing == []
