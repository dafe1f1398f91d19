"""A second family of camera-like events, made independently of bench/_camera.py (import by path).

    scene_events(n_events, kind="bars", seed=0)

gives `n_events` events of EVENT_DTYPE sorted by time and, within one timestamp, by row,
polarity and column, with no pixel twice at one timestamp. Where bench/_camera.py moves discs
and fires stretches of their outlines, this one models the sensor's readout:

- straight edges (bars of several widths and angles) sweep the sensor; the readout takes the
  pixels that fired in one row and one time slice as one burst, whose length follows the
  edge's slope: a geometric law of mean `burst_mean`, clipped to `burst` = (shortest, longest);
- within a burst, the polarity comes in runs (`pol_run` = mean run length: 1 gives an ON/OFF
  alternation, a large value one polarity a burst, as at a clean edge);
- a `noise` share of events is background activity: half of it uniform, half from a few
  hundred hot pixels that fire again and again;
- the readout quantises times to `tick_us` and takes several rows in one slice (`rows` rows
  a slice on average), so many rows share a timestamp;
- the rate follows storms (`storm_gain` times the mean, `storm_ms` long) over a flat base.

KINDS names the scenes of the benchmarks: sensors of 640x480 to 1920x1080, bursts of 2 to 64,
noise from 0 to 50 %, polarity runs from alternating to whole bursts.

Everything is NumPy on whole arrays.
"""

import numpy as np

EVENT_DTYPE = np.dtype([("t", "<u8"), ("x", "<u2"), ("y", "<u2"), ("p", "u1")])

DEFAULT = {
    "sensor": (1280, 720),
    "duration_us": 40_000_000,
    "burst": (2, 64),
    "burst_mean": 9.0,
    "pol_run": 6.0,
    "noise": 0.15,
    "tick_us": 1,
    "rows": 3.0,
    "storm_gain": 8.0,
    "storm_ms": (20, 150),
}

KINDS = {
    "bars": {},
    "vga short": {"sensor": (640, 480), "burst": (2, 6), "burst_mean": 3.0, "noise": 0.3, "pol_run": 2.0},
    "hd alternating": {"burst": (2, 32), "burst_mean": 7.0, "pol_run": 1.0, "noise": 0.05},
    "fhd long": {"sensor": (1920, 1080), "burst": (16, 64), "burst_mean": 30.0, "noise": 0.0, "pol_run": 40.0},
    "half noise": {"noise": 0.5, "burst_mean": 5.0, "tick_us": 4},
    "storm": {"rows": 12.0, "storm_gain": 25.0, "storm_ms": (5, 40), "tick_us": 8, "noise": 0.08},
}


def _rate(rng, duration_us, nbins, gain, storm_ms):
    rate = np.full(nbins, 1.0)
    edges = (np.arange(nbins) + 0.5) * (duration_us / nbins)
    n_storms = max(1, int(duration_us / 1.5e6))
    for s, length in zip(rng.uniform(0, duration_us, n_storms),
                         rng.uniform(storm_ms[0] * 1e3, storm_ms[1] * 1e3, n_storms)):
        rate[(edges >= s) & (edges < s + length)] *= gain
    return rate


def _slice_times(rng, n, rate, duration_us, tick_us):
    cdf = np.concatenate(([0.0], np.cumsum(rate)))
    cdf /= cdf[-1]
    t = np.interp(rng.random(n), cdf, np.linspace(0.0, float(duration_us), len(cdf)))
    t = (t.astype(np.uint64) // np.uint64(tick_us)) * np.uint64(tick_us)
    return np.minimum(t, np.uint64(duration_us - 1))


def _bursts(rng, n_slices, p, width, height, rate):
    """Readout slices: a time, a start row, a row count; each row a burst of an edge."""
    t = _slice_times(rng, n_slices, rate, p["duration_us"], p["tick_us"])
    rows = 1 + rng.poisson(max(p["rows"] - 1.0, 0.0), n_slices)
    n_edges = 12
    angle = rng.uniform(0, np.pi, n_edges)
    speed = rng.uniform(60, 900, n_edges)
    off0 = rng.uniform(0, width, n_edges)
    e = rng.integers(0, n_edges, n_slices)
    # The edge's column on its first row at that time, and the rows of the slice.
    x_edge = np.mod(off0[e] + speed[e] * t.astype(np.float64) / 1e6, float(width))
    y0 = rng.integers(0, height, n_slices)
    total = int(rows.sum())
    sl = np.repeat(np.arange(n_slices), rows)
    j = np.arange(total) - np.repeat(np.cumsum(rows) - rows, rows)
    y = y0[sl] + j
    slope = np.abs(np.cos(angle[e[sl]])) + 0.05  # steep edges: short bursts
    lo, hi = p["burst"]
    length = lo + rng.geometric(1.0 / np.maximum(1.0, (p["burst_mean"] - lo + 1) * slope), total) - 1
    length = np.clip(length, lo, hi)
    x0 = np.round(x_edge[sl] + j / np.tan(angle[e[sl]] + 1e-3) * 0.5).astype(np.int64) % width
    keep = y < height
    return t[sl][keep], x0[keep], y[keep], length[keep]


def _pixels(rng, t, x0, y, length, width, pol_run):
    total = int(length.sum())
    first = np.cumsum(length) - length
    k = np.arange(total) - np.repeat(first, length)
    x = np.repeat(x0, length) + k
    # Polarity runs: a flip before a pixel with chance 1 / pol_run, from a random first one.
    flips = (rng.random(total) < 1.0 / max(pol_run, 1.0)).astype(np.int64)
    flips[first] = 0
    start = np.repeat(rng.integers(0, 2, len(length)), length)
    run_id = np.cumsum(flips) - np.repeat(np.cumsum(flips)[first], length)
    pol = (start + run_id) & 1
    keep = x < width
    return np.repeat(t, length)[keep], x[keep], np.repeat(y, length)[keep], pol[keep]


def _key(t, x, y, p):
    return ((t.astype(np.uint64) << np.uint64(23)) | (y.astype(np.uint64) << np.uint64(12))
            | (p.astype(np.uint64) << np.uint64(11)) | x.astype(np.uint64))


def _unique(keys):
    keys = np.sort(keys)
    if len(keys) > 1:
        keys = keys[np.concatenate(([True], keys[1:] != keys[:-1]))]
    return keys


def scene_events(n_events, kind="bars", seed=0, **overrides):
    """`n_events` events of the scene `kind` (a key of KINDS), the same for the same seed;
    keywords override the scene's parameters (see DEFAULT)."""
    p = {**DEFAULT, **KINDS[kind], **overrides}
    width, height = p["sensor"]
    n_events = int(n_events)
    rng = np.random.default_rng([seed, sorted(KINDS).index(kind)])
    nbins = 20_000
    rate = _rate(rng, p["duration_us"], nbins, p["storm_gain"], p["storm_ms"])
    want = n_events - int(round(p["noise"] * n_events))
    keys = np.empty(0, dtype=np.uint64)
    per_slice = p["rows"] * min(p["burst_mean"], p["burst"][1]) * 0.9
    while len(keys) < want:
        missing = want - len(keys)
        n_slices = max(16, int(missing / per_slice * 1.05) + 16)
        t, x0, y, length = _bursts(rng, n_slices, p, width, height, rate)
        t, x, y, pol = _pixels(rng, t, x0, y, length, width, p["pol_run"])
        per_slice = max(1.0, len(t) / n_slices)
        new = _key(t, x, y, pol)
        if len(new) > missing:
            new = np.delete(new, rng.choice(len(new), len(new) - missing, replace=False))
        keys = _unique(np.concatenate((keys, new)))
    hot_x = rng.integers(0, width, 300)
    hot_y = rng.integers(0, height, 300)
    while len(keys) < n_events:
        m = n_events - len(keys)
        t = _slice_times(rng, m, rate, p["duration_us"], p["tick_us"])
        hot = rng.random(m) < 0.5
        h = rng.integers(0, 300, m)
        x = np.where(hot, hot_x[h], rng.integers(0, width, m))
        y = np.where(hot, hot_y[h], rng.integers(0, height, m))
        keys = _unique(np.concatenate((keys, _key(t, x, y, rng.integers(0, 2, m)))))
    ev = np.empty(n_events, dtype=EVENT_DTYPE)
    ev["t"] = keys >> np.uint64(23)
    ev["y"] = (keys >> np.uint64(12)) & np.uint64(0x7FF)
    ev["p"] = (keys >> np.uint64(11)) & np.uint64(1)
    ev["x"] = keys & np.uint64(0x7FF)
    return ev


def sensor_of(kind):
    """The (width, height) of the scene `kind`."""
    return tuple({**DEFAULT, **KINDS[kind]}["sensor"])


if __name__ == "__main__":
    import sys
    import time

    n = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10_000_000
    for kind in KINDS:
        start = time.perf_counter()
        ev = scene_events(n, kind)
        took = time.perf_counter() - start
        same_t = np.count_nonzero(ev["t"][1:] == ev["t"][:-1]) / max(1, n - 1)
        print(f"{kind:16} {n} events in {took:.2f} s; {same_t:.2f} of neighbours share a timestamp")
