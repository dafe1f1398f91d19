"""Camera-like events for the benchmarks and the tests (import by path: bench/ is no package).

    camera_events(n_events, sensor_size=(1280, 720), duration_us=40_000_000, seed=0)

gives `n_events` events of EVENT_DTYPE, sorted by time and, within one timestamp, by row,
polarity and column (the order every EVT encoder here writes back), with no pixel twice at one
timestamp. They look like what a sensor watching moving objects gives:

- discs of several radii move across the sensor (bouncing off its edges); at a moment, a
  stretch of a disc's outline fires a packet: one timestamp, several neighbouring rows, on each
  row a run of neighbouring pixels of one polarity (ON on the leading edge, OFF on the
  trailing one), 1 to 24 pixels long with holes (a pixel of a run misses now and then);
- about a quarter of the events is isolated noise, uniform over the sensor;
- the rate swings slowly (a few seconds per period) and has bursts of several times the mean.

`evt3_vector_share(events)` is the share of events that the EVT 3.0 encoder of ombrix puts into
vector words (about two thirds here), `evt3_vector_share_of(data)` the same share for EVT 3.0
words written by any encoder (the bytes of a RAW file, header included or not).

Everything is NumPy on whole arrays: 10^7 events take a few seconds.
"""

import numpy as np

EVENT_DTYPE = np.dtype([("t", "<u8"), ("x", "<u2"), ("y", "<u2"), ("p", "u1")])

NOISE_SHARE = 0.25
HOLE_RATE = 0.12  # the chance that a pixel of a run misses
MAX_RUN = 24


def _rate_profile(rng, duration_us, bin_us, burst_gain=(2.0, 6.0)):
    """The relative event rate in bins of `bin_us`: a slow swing of two periods plus bursts."""
    nbins = max(1, -(-duration_us // bin_us))
    t = (np.arange(nbins) + 0.5) * bin_us / 1e6  # seconds
    rate = 1.0 + 0.6 * np.sin(2 * np.pi * t / 7.3 + rng.uniform(0, 2 * np.pi))
    rate += 0.3 * np.sin(2 * np.pi * t / 1.9 + rng.uniform(0, 2 * np.pi))
    rate = np.maximum(rate, 0.15)
    # Bursts: about one every two seconds, 50 to 400 ms long, 2x to 6x the rate.
    nbursts = max(1, int(duration_us / 2e6))
    starts = rng.uniform(0, duration_us, nbursts)
    lengths = rng.uniform(50_000, 400_000, nbursts)
    gains = rng.uniform(burst_gain[0], burst_gain[1], nbursts)
    edges = (np.arange(nbins) + 0.5) * bin_us
    for s, length, g in zip(starts, lengths, gains):
        rate[(edges >= s) & (edges < s + length)] *= g
    return rate


def _times(rng, n, rate, bin_us, duration_us):
    """`n` sorted integer times in [0, duration_us) drawn with the relative `rate` per bin."""
    cdf = np.concatenate(([0.0], np.cumsum(rate)))
    cdf /= cdf[-1]
    u = np.sort(rng.random(n))
    pos = np.interp(u, cdf, np.arange(len(cdf)) * float(bin_us))
    return np.minimum(pos.astype(np.uint64), np.uint64(duration_us - 1))


def _bounce(start, speed, t, size):
    """Positions of points moving at `speed` from `start`, reflected at 0 and size - 1."""
    span = float(size - 1)
    q = np.mod(start + speed * t, 2 * span)
    return np.where(q > span, 2 * span - q, q)


def _packets(rng, n_packets, width, height, duration_us, rate, bin_us):
    """The outline packets: time, disc position on the outline, rows and runs."""
    n_discs = 8
    radius = rng.uniform(0.03, 0.18, n_discs) * min(width, height)
    cx0 = rng.uniform(0, width, n_discs)
    cy0 = rng.uniform(0, height, n_discs)
    speed = rng.uniform(40, 400, n_discs)  # pixels a second
    heading = rng.uniform(0, 2 * np.pi, n_discs)
    vx, vy = speed * np.cos(heading), speed * np.sin(heading)

    t = _times(rng, n_packets, rate, bin_us, duration_us)
    d = rng.integers(0, n_discs, n_packets)
    ts = t.astype(np.float64) / 1e6
    cx = _bounce(cx0[d], vx[d], ts, width)
    cy = _bounce(cy0[d], vy[d], ts, height)
    theta = rng.uniform(0, 2 * np.pi, n_packets)
    px = cx + radius[d] * np.cos(theta)
    py = cy + radius[d] * np.sin(theta)
    # The direction the disc moves at that time (reflections flip it).
    span_x, span_y = 2.0 * (width - 1), 2.0 * (height - 1)
    sx = np.where(np.mod(cx0[d] + vx[d] * ts, span_x) > span_x / 2, -1.0, 1.0)
    sy = np.where(np.mod(cy0[d] + vy[d] * ts, span_y) > span_y / 2, -1.0, 1.0)
    lead = np.cos(theta) * vx[d] * sx + np.sin(theta) * vy[d] * sy
    pol = (lead > 0).astype(np.uint8)
    return t, px, py, theta, pol


def _runs_of(rng, t, px, py, theta, pol, width, height, runs=(1, MAX_RUN), rows_per=(1, 5)):
    """Rows of each packet and the run on each row: where the outline is near horizontal (top
    and bottom of a disc) a row crosses it over many pixels, near vertical over few."""
    n = len(t)
    rows = rng.integers(rows_per[0], rows_per[1] + 1, n)  # neighbouring rows per packet
    total = int(rows.sum())
    pk = np.repeat(np.arange(n), rows)
    first = np.cumsum(rows) - rows
    j = np.arange(total) - np.repeat(first, rows)
    y = np.round(py[pk]).astype(np.int64) + j - rows[pk] // 2
    # Run lengths: long where the outline is flat, short where it is steep, and spread.
    flat = np.abs(np.sin(theta[pk]))
    u = rng.random(total)
    lo, hi = runs
    length = lo + np.floor((hi - lo) * u * u * (0.35 + 0.65 * flat) * 1.25).astype(np.int64)
    length = np.clip(length, lo, hi)
    x0 = np.round(px[pk]).astype(np.int64) - length // 2 + rng.integers(-2, 3, total)
    keep = (y >= 0) & (y < height)
    return t[pk][keep], x0[keep], y[keep], length[keep], pol[pk][keep]


def _expand(rng, t, x0, y, length, pol, width, hole_rate=HOLE_RATE, mixed=0.0):
    """The pixels of the runs, with holes, clipped to the sensor's columns; with `mixed`, that
    share of the pixels has the other polarity (flicker, textures: ON and OFF in one row)."""
    total = int(length.sum())
    first = np.cumsum(length) - length
    k = np.arange(total) - np.repeat(first, length)
    x = np.repeat(x0, length) + k
    keep = (x >= 0) & (x < width) & (rng.random(total) >= hole_rate)
    p = np.repeat(pol, length)
    if mixed:
        p = p ^ (rng.random(total) < mixed).astype(p.dtype)
    return np.repeat(t, length)[keep], x[keep], np.repeat(y, length)[keep], p[keep]


def _key(t, x, y, p):
    """The order key: time, then row, polarity and column (t < 2^40, x, y < 2^11)."""
    return (
        (t.astype(np.uint64) << np.uint64(23))
        | (y.astype(np.uint64) << np.uint64(12))
        | (p.astype(np.uint64) << np.uint64(11))
        | x.astype(np.uint64)
    )


def _unique(keys):
    """The sorted distinct keys (a sort and a neighbour test: faster here than np.unique)."""
    keys = np.sort(keys)
    if len(keys) > 1:
        keys = keys[np.concatenate(([True], keys[1:] != keys[:-1]))]
    return keys


# Other cameras and scenes, as parameters of camera_events: the default stream is the first.
KINDS = {
    "default": {},
    "short runs": {"runs": (2, 4)},
    "long runs": {"runs": (8, 64), "hole_rate": 0.04},
    "runs 2-64": {"runs": (2, 64)},
    "mixed polarity": {"mixed": 0.35},
    "no noise": {"noise": 0.0},
    "half noise": {"noise": 0.5},
    "bursts": {"rows_per": (4, 40), "burst_gain": (6.0, 20.0)},
}


def camera_events(n_events, sensor_size=(1280, 720), duration_us=40_000_000, seed=0, *, runs=(1, MAX_RUN),
                  rows_per=(1, 5), noise=NOISE_SHARE, hole_rate=HOLE_RATE, mixed=0.0, burst_gain=(2.0, 6.0)):
    """`n_events` camera-like events (EVENT_DTYPE, sorted by time, then row, polarity and
    column; no pixel twice at a timestamp) on a sensor of `sensor_size` (width, height) over
    `duration_us` microseconds, the same for the same seed.

    The keywords give other cameras and scenes (KINDS names a family): row runs of
    `runs` = (shortest, longest) pixels, `rows_per` neighbouring rows a packet, a `noise`
    share of isolated events, holes in runs at `hole_rate`, a `mixed` share of a run's pixels
    of the other polarity, and bursts of `burst_gain` times the rate."""
    width, height = int(sensor_size[0]), int(sensor_size[1])
    n_events, duration_us = int(n_events), int(duration_us)
    if width < 1 or height < 1 or width > 2048 or height > 2048:
        raise ValueError(f"sensor_size must be within 1..2048 each, got {sensor_size!r}")
    if n_events < 0 or duration_us < 1 or duration_us >= 1 << 40:
        raise ValueError("n_events must be >= 0 and duration_us within 1..2^40")
    rng = np.random.default_rng(seed)
    bin_us = max(1, duration_us // 40_000)
    rate = _rate_profile(rng, duration_us, bin_us, burst_gain)

    want_runs = n_events - int(round(noise * n_events))
    keys = np.empty(0, dtype=np.uint64)
    # Events per packet, for a first guess of the packets needed; topped up below.
    # (the default stream's first guess, 3 * 6 * (1 - HOLE_RATE), kept as it was)
    run_guess = 6.0 if tuple(runs) == (1, MAX_RUN) else sum(runs) / 4
    per_packet = (rows_per[0] + rows_per[1]) / 2 * run_guess * (1 - hole_rate)
    while len(keys) < want_runs:
        missing = want_runs - len(keys)
        n_packets = max(16, int(missing / per_packet * 1.05) + 16)
        t, px, py, theta, pol = _packets(rng, n_packets, width, height, duration_us, rate, bin_us)
        t, x0, y, length, pol = _runs_of(rng, t, px, py, theta, pol, width, height, runs, rows_per)
        t, x, y, pol = _expand(rng, t, x0, y, length, pol, width, hole_rate, mixed)
        got = len(t)
        if got:
            per_packet = max(1.0, got / n_packets)
        new = _key(t, x, y, pol)
        if len(new) > missing:
            # Whole packets are kept in time order; the excess goes from random places.
            drop = rng.choice(len(new), len(new) - missing, replace=False)
            new = np.delete(new, drop)
        keys = _unique(np.concatenate((keys, new)))

    # Isolated noise, uniform over the sensor and in time; topped up past any collision.
    while len(keys) < n_events:
        m = n_events - len(keys)
        t = rng.integers(0, duration_us, m, dtype=np.uint64)
        x = rng.integers(0, width, m)
        y = rng.integers(0, height, m)
        p = rng.integers(0, 2, m)
        keys = _unique(np.concatenate((keys, _key(t, x, y, p))))

    ev = np.empty(n_events, dtype=EVENT_DTYPE)
    ev["t"] = keys >> np.uint64(23)
    ev["y"] = (keys >> np.uint64(12)) & np.uint64(0x7FF)
    ev["p"] = (keys >> np.uint64(11)) & np.uint64(1)
    ev["x"] = keys & np.uint64(0x7FF)
    return ev


def _evt3_payload(data):
    """The EVT 3.0 words of `data` (bytes of a RAW file, the header skipped if present)."""
    buf = memoryview(data).cast("B")
    pos = 0
    while pos < len(buf) and buf[pos] == ord("%"):
        nl = bytes(buf[pos : pos + 4096]).find(b"\n")
        if nl < 0:
            break
        pos += nl + 1
    body = buf[pos:]
    return np.frombuffer(body[: len(body) // 2 * 2], dtype="<u2")


def evt3_vector_share_of(data):
    """The share of the events of EVT 3.0 `data` (RAW file bytes or bare words) that vector
    words (VECT_12, VECT_8) carry."""
    w = _evt3_payload(data)
    kind = w >> 12
    single = np.count_nonzero(kind == 0x2)
    m12 = (w[kind == 0x4] & 0xFFF).astype(np.uint16)
    m8 = (w[kind == 0x5] & 0xFF).astype(np.uint16)
    popcount = np.array([bin(i).count("1") for i in range(4096)], dtype=np.int64)
    vec = int(popcount[m12].sum() + popcount[m8].sum())
    return vec / max(1, vec + single)


def evt3_vector_share(events):
    """The share of `events` that the EVT 3.0 encoder of ombrix puts into vector words."""
    from ombrix.io import raw

    enc = raw.EvtEncoder("evt3")
    return evt3_vector_share_of(enc.encode(np.asarray(events)) + enc.finish())


if __name__ == "__main__":
    import sys
    import time

    n = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10_000_000
    start = time.perf_counter()
    ev = camera_events(n)
    took = time.perf_counter() - start
    t = ev["t"].astype(np.int64)
    per_s = np.bincount(t // 1_000_000)
    print(f"{n} events in {took:.2f} s; rate per second {per_s.min()}..{per_s.max()} (mean {per_s.mean():.0f})")
    print(f"EVT 3.0 vector share (ombrix encoder): {evt3_vector_share(ev):.3f}")
