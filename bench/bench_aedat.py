"""AEDAT 4.0 reading and writing against the `aedat` package and dv-processing, on camera-like
events written by dv-processing at 1280x720 (no compression, LZ4, ZSTD), all in one run:

    python bench/bench_aedat.py [--events N] [--threads N]

Rows: reading the whole file (ours, `aedat`'s packet loop joined, dv-processing's batch loop
joined), writing (ours and dv-processing's writer, with the file sizes), and a 100 ms window at
39 s through the data table against reading the whole file. Then frames (DAVIS346-like grey
frames at 30 a second, drifting gradients with noise and frames of noise alone) and IMU samples
(1 kHz) that dv-processing wrote with LZ4: read by each, and written by us and by it (--frames
N). Medians of several runs.
Compression goes through the system's liblz4/libzstd where the machine has them; with
OMBRIX_SYSTEM_CODECS=0 through the lz4 and zstandard packages. The files go to the temporary
folder (TMPDIR); on a disk, repeated writes of 150 MB meet the system's write-back throttling,
so point TMPDIR at a memory file system to compare the writers' own work.
"""

import argparse
import os

# NumPy's BLAS threads are not needed here, and their idle spinning takes cores from the
# reading and writing threads being measured.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import pathlib
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _camera import camera_events  # noqa: E402
from _timing import median_time  # noqa: E402

from ombrix.io import aedat as A  # noqa: E402

T0 = 1_700_000_000_000_000  # the files hold Unix time
COMPRESSIONS = [("NONE", "none"), ("LZ4", "lz4"), ("ZSTD", "zstd")]


def dv_stores(dv, path):
    """The event stores of a file, as dv-processing reads them (its packets of 10,000)."""
    rec = dv.io.MonoCameraRecording(path)
    stores = []
    while (b := rec.getNextEventBatch()) is not None:
        stores.append(b)
    return stores


def dv_write(dv, path, stores, comp):
    cfg = dv.io.MonoCameraWriter.Config("bench", getattr(dv.CompressionType, comp))
    cfg.addEventStream((1280, 720))
    w = dv.io.MonoCameraWriter(path, cfg)
    for s in stores:
        w.writeEvents(s)
    del w  # the writer completes the file when it goes


def dv_read(dv, path):
    rec = dv.io.MonoCameraRecording(path)
    parts = []
    while (b := rec.getNextEventBatch()) is not None:
        parts.append(b.numpy())
    return np.concatenate(parts)


def aedat_read(aedat, path):
    return np.concatenate([p["events"] for p in aedat.Decoder(path) if "events" in p])


def camera_frames(n, rng):
    """DAVIS346-like grey frames (346x260): a scene of smooth gradients that drifts, with
    sensor noise; every fourth frame is noise alone (what compresses worst)."""
    yy, xx = np.mgrid[0:260, 0:346].astype(np.float32)
    frames = []
    for k in range(n):
        if k % 4 == 3:
            frames.append(rng.integers(0, 256, (260, 346), dtype=np.uint8))
            continue
        scene = 128 + 60 * np.sin((xx + 3 * k) / 37) * np.cos((yy - 2 * k) / 23)
        frames.append(np.clip(scene + rng.normal(0, 4, scene.shape), 0, 255).astype(np.uint8))
    return frames


def frame_rows(dv, aedat, folder, n_frames):
    """Frames (30 per second) and IMU samples (1 kHz over the same time) that dv-processing
    wrote with LZ4: read by us, by dv-processing and by aedat; and written by us and by it."""
    rng = np.random.default_rng(3)
    images = camera_frames(n_frames, rng)
    times = [T0 + 33_333 * k for k in range(n_frames)]
    n_imu = n_frames * 33
    imu = np.zeros(n_imu, A.IMU_DTYPE)
    imu["t"] = T0 + 1000 * np.arange(n_imu)
    for f in ("accelerometer", "gyroscope", "magnetometer"):
        imu[f] = rng.normal(0, 1, (n_imu, 3))
    imu["temperature"] = 35
    samples = [dv.IMU(int(s["t"]), float(s["temperature"]), *map(float, s["accelerometer"]),
                      *map(float, s["gyroscope"]), *map(float, s["magnetometer"])) for s in imu]
    path = str(folder / "frames.aedat4")

    def dv_write_frames(out):
        cfg = dv.io.MonoCameraWriter.Config("bench", dv.CompressionType.LZ4)
        cfg.addFrameStream((346, 260))
        cfg.addImuStream()
        w = dv.io.MonoCameraWriter(out, cfg)
        for t, image in zip(times, images):
            w.writeFrame(dv.Frame(t, image))
        for s in samples:
            w.writeImu(s)
        del w

    def ours_write_frames(out):
        with A.AedatWriter(out, (346, 260), fsync=False) as w:
            for t, image in zip(times, images):
                w.write_frame(t, image)
            w.write_imu(imu)

    dv_write_frames(path)
    with A.AedatReader(path) as r:
        got = list(r.frames())
        assert [t for t, _ in got] == times and all(np.array_equal(a, b) for (_, a), b in zip(got, images))
        assert np.array_equal(r.imu(), imu)

    def ours_frames():
        with A.AedatReader(path) as r:
            return sum(image.size for _, image in r.frames())

    def dv_frames():
        rec = dv.io.MonoCameraRecording(path)
        total = 0
        while (f := rec.getNextFrame()) is not None:
            total += f.image.size
        return total

    def aedat_frames():
        return sum(p["frame"]["pixels"].size for p in aedat.Decoder(path) if "frame" in p)

    def ours_imu():
        with A.AedatReader(path) as r:
            return r.imu()

    def dv_imu():
        rec = dv.io.MonoCameraRecording(path)
        n = 0
        while (b := rec.getNextImuBatch()) is not None:
            n += len(b)
        return n

    def aedat_imu():
        return np.concatenate([p["imus"] for p in aedat.Decoder(path) if "imus" in p])

    rows = []
    t_ours = median_time(ours_frames, repeat=5)
    rows.append(("read frames 346x260 LZ4", n_frames, t_ours,
                 [("aedat", median_time(aedat_frames, repeat=3)), ("dv-processing", median_time(dv_frames, repeat=3))],
                 f"{os.path.getsize(path) / 2**20:.0f} MiB with the IMU"))
    t_ours = median_time(ours_imu, repeat=5)
    rows.append(("read IMU LZ4", n_imu, t_ours,
                 [("aedat (with the frames)", median_time(aedat_imu, repeat=3)),
                  ("dv-processing", median_time(dv_imu, repeat=3))], ""))
    out_ours, out_dv = str(folder / "frames_ours.aedat4"), str(folder / "frames_dv.aedat4")
    t_ours = median_time(lambda: ours_write_frames(out_ours), repeat=3)
    rows.append(("write frames and IMU LZ4", n_frames, t_ours,
                 [("dv-processing", median_time(lambda: dv_write_frames(out_dv), repeat=3))],
                 f"{os.path.getsize(out_ours) / 2**20:.0f} / {os.path.getsize(out_dv) / 2**20:.0f} MiB (ours / dv)"))
    for p in (path, out_ours, out_dv):
        os.unlink(p)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--events", type=int, default=10_000_000)
    ap.add_argument("--frames", type=int, default=600, help="frames of the frame rows (at 30 a second)")
    ap.add_argument("--threads", type=int, default=None,
                    help="the threads our reads decode on (default: the automatic count)")
    args = ap.parse_args()
    if args.threads is not None:
        import ombrix.io

        ombrix.io.set_threads(args.threads)
    import aedat
    import dv_processing as dv

    n = args.events
    events = camera_events(n)
    events["t"] += T0
    folder = pathlib.Path(tempfile.mkdtemp(prefix="bench_aedat_"))
    seed = str(folder / "seed.aedat4")
    A.write_aedat(seed, events, (1280, 720), compression="none", fsync=False)
    stores = dv_stores(dv, seed)
    os.unlink(seed)
    rows = []
    for dv_name, ours_name in COMPRESSIONS:
        path = str(folder / f"dv_{dv_name}.aedat4")
        dv_write(dv, path, stores, dv_name)
        got = A.read_aedat(path)
        assert np.array_equal(got, events), "our reading differs from the events written"
        ours = median_time(lambda: A.read_aedat(path), repeat=7)
        t_aedat = median_time(lambda: aedat_read(aedat, path), repeat=3)
        t_dv = median_time(lambda: dv_read(dv, path), repeat=3)
        rows.append((f"read {dv_name}", n, ours, [("aedat", t_aedat), ("dv-processing", t_dv)],
                     f"{os.path.getsize(path) / 2**20:.0f} MiB"))

        start = T0 + 39_000_000
        want = int(((events["t"] >= start) & (events["t"] < start + 100_000)).sum())

        def window():
            with A.AedatReader(path) as r:
                w = r.read_all(start=start, stop=start + 100_000)
            assert len(w) == want
            return w

        t_win = median_time(window, repeat=15)
        rows.append((f"100 ms window at 39 s, {dv_name}", want, t_win, [("whole file", ours)], ""))

        out_ours = str(folder / f"ours_{dv_name}.aedat4")
        out_dv = str(folder / f"dvw_{dv_name}.aedat4")
        t_w = median_time(lambda: A.write_aedat(out_ours, events, (1280, 720), compression=ours_name, fsync=False),
                          repeat=5)
        t_wdv = median_time(lambda: dv_write(dv, out_dv, stores, dv_name), repeat=3)
        assert np.array_equal(A.read_aedat(out_ours), events)
        sizes = f"{os.path.getsize(out_ours) / 2**20:.0f} / {os.path.getsize(out_dv) / 2**20:.0f} MiB (ours / dv)"
        rows.append((f"write {dv_name}", n, t_w, [("dv-processing", t_wdv)], sizes))
        for p in (path, out_ours, out_dv):
            os.unlink(p)
    rows += frame_rows(dv, aedat, folder, args.frames)
    folder.rmdir()

    print(f"AEDAT 4.0, {n:,} camera-like events at 1280x720 (median times; ratio = theirs / ours)")
    print(f"{'operation':36} {'events':>11} {'ours':>10}  against")
    for op, size, t, refs, note in rows:
        against = ", ".join(f"{name} {tt * 1e3:.1f} ms ({tt / t:.2f}x)" for name, tt in refs)
        rate = f"{size / t / 1e6:.0f} Mev/s" if size > 100_000 and "frames" not in op and "IMU" not in op else ""
        print(f"{op:36} {size:>11,} {t * 1e3:8.2f} ms  {against}  {rate} {note}")


if __name__ == "__main__":
    main()
