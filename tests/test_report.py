"""The performance report (bench/report.py) names what it could not measure instead of dropping it."""

import importlib.util
import pathlib
import sys

import pytest

REPORT = pathlib.Path(__file__).resolve().parent.parent / "bench" / "report.py"


@pytest.fixture
def report(monkeypatch):
    spec = importlib.util.spec_from_file_location("ombrix_bench_report", REPORT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    # No peer installed; every contender "takes" 1 ms without being timed.
    monkeypatch.setattr(module, "peer", lambda name: None)
    monkeypatch.setattr(module, "measure", lambda contenders, **kw: {name: 1e-3 for name in contenders})
    return module


def table(report, rows):
    info = {"cpu": "cpu", "cores": 1, "system": "os", "python": "3", "numpy": "2", "ombrix": "0",
            "peers": {p: "not installed" for p in report.PEERS}, "load_start": "0", "load_end": "0"}
    text = report.markdown(rows, info, "now", 1.0)
    header = next(line for line in text.splitlines() if line.startswith("| operation"))
    names = [c.strip() for c in header.strip("|").split("|")]
    return {cells[0]: dict(zip(names, cells))
            for line in text.splitlines()
            if line.startswith("| ") and not line.startswith(("| operation", "| ---", "| rate"))
            for cells in [[c.strip() for c in line.strip("|").split("|")]]}


def test_missing_peer_is_shown_as_not_installed(report):
    rows = table(report, report.case_binning(0.0005))
    frames = rows["events_to_frames, counts"]
    assert frames["tonic"] == "not installed"
    assert frames["NumPy formulation"] == "1 ms (1x)"
    assert rows["events_to_raster"]["tonic"] == "no equivalent"


def test_missing_module_and_peers_of_the_raw_rows(report, monkeypatch):
    for name in ("ombrix.io.raw", "bench_raw"):
        monkeypatch.setitem(sys.modules, name, None)  # import fails
    rows = table(report, report.case_raw(0.0005))
    reads = ["EVT 3.0 file (faery's)", "EVT 3.0 file (ours)", "EVT 2.0 file (faery's)", "EVT 2.1 file"]
    writes = ["EVT 3.0 file", "EVT 2.0 file", "EVT 2.1 file"]
    assert set(rows) == ({f"read RAW {r}, uniform" for r in reads} | {f"write RAW {w}, uniform" for w in writes}
                         | {f"write RAW {w}, unflushed, uniform" for w in writes})
    for name, cells in rows.items():
        assert cells["ours"] == "not available"
        assert cells["faery"] == ("no equivalent" if "2.1" in name else "not installed")
    assert rows["read RAW EVT 3.0 file (faery's), uniform"]["evt3"] == "not installed"
    assert rows["read RAW EVT 2.0 file (faery's), uniform"]["evt3"] == "no equivalent"


def test_raw_rows_time_our_reader(report):
    pytest.importorskip("ombrix.io.raw")
    rows = table(report, report.case_raw(0.0005))
    for kind in ("camera-like", "uniform"):
        assert rows[f"read RAW EVT 2.1 file, {kind}"]["ours"] == "1 ms"
        assert rows[f"read RAW EVT 3.0 file (ours), {kind}"]["ours"] == "1 ms"
