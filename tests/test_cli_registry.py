"""The command's knowledge of the formats comes from the table of formats and the readers: its
titles and lists from the registry's rows, `info`'s header and counters from the reader, and the
progress by bytes from the reader's tell()."""

import numpy as np
import pytest

import ombrix.io as oio
from ombrix.io import _entrance
from ombrix.io.cli import _main, _progress, _sources
from ombrix.io.streaming import EVENT_DTYPE


def events(n=5000):
    ev = np.zeros(n, EVENT_DTYPE)
    ev["t"] = np.arange(n) * 3
    ev["x"], ev["y"], ev["p"] = np.arange(n) % 64, np.arange(n) % 48, np.arange(n) % 2
    return ev


def test_help_lists_every_readable_row_with_its_title(capsys):
    with pytest.raises(SystemExit):
        _main.main(["--help"])
    text = " ".join(capsys.readouterr().out.split())
    for row in _entrance.REGISTRY:
        if row.name in oio.FILE_FORMATS:
            assert f"{row.name} ({row.title})" in text


def test_the_raw_encodings_come_from_the_rows():
    raw = {row.name for row in _entrance.REGISTRY if row.time_access == "index"}
    assert set(_sources.RAW_FORMATS) == set(_sources.MONOTONIC) == raw == {"evt2", "evt2.1", "evt3"}


def test_info_shows_the_readers_header_and_counts(tmp_path, capsys):
    path = tmp_path / "events.txt"
    path.write_text("0.0000005 1 2 1\n0.003811000 96 133 0\n")
    assert _main.main(["info", str(path)]) == 0
    out = capsys.readouterr().out
    lines = [ln.split(None, 1) for ln in out.splitlines()[1:]]
    shown = {ln[0]: ln[1] for ln in lines if len(ln) == 2}
    assert shown["format"] == f"{_entrance._BY_NAME['csv'].title} (csv)"
    assert "header       time_unit: s" in out
    assert "rounded 1" in out and "blank_lines 0" in out


def test_progress_by_bytes_follows_the_readers_tell(tmp_path):
    pytest.importorskip("tqdm")
    path = tmp_path / "a.csv"
    oio.write(path, events())
    progress = _progress.Progress(quiet=True)
    progress.show = True  # as on a terminal
    progress.stage("convert", str(path))
    assert progress.by_bytes and progress.bar.total == path.stat().st_size
    seen = []
    with _sources.open_events(str(path)) as source:
        for chunk in source.chunks(1000):
            progress(len(chunk), source)
            seen.append((progress.bar.n, source._reader.tell()))
    progress.close()
    assert all(n == min(told, path.stat().st_size) for n, told in seen)
    assert seen[-1][0] == path.stat().st_size and progress.events == 5000


def test_time_unit_option(tmp_path, capsys):
    path = tmp_path / "ms.csv"
    path.write_text("t,x,y,p\n1.5,1,2,1\n2.25,3,4,0\n")
    out = tmp_path / "out.npy"
    assert _main.main(["convert", str(path), str(out), "-q", "--time-unit", "ms"]) == 0
    assert np.load(out)["t"].tolist() == [1500, 2250]
    assert _main.main(["convert", str(path), str(out), "-q"]) == 0  # the guess: seconds
    assert np.load(out)["t"].tolist() == [1500000, 2250000]
    raw = tmp_path / "a.npy"
    np.save(raw, events(10))
    assert _main.main(["info", str(raw), "--time-unit", "ms"]) == 2
    assert "argument --time-unit: " in capsys.readouterr().err
