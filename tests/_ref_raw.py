"""Short Python/NumPy formulations of the EVT 2.0, 2.1 and 3.0 decoders, and small encoders.

- `ref_decode(fmt, data, halves=False)` decodes a whole word stream word by word, the plain
  way, and returns (events, triggers, counts) with the same rules as the native decoders.
- `encode_evt2`, `encode_evt21`, `encode_evt3` turn time-sorted events (and triggers) into
  word streams that decode back to exactly those events, with time-high words repeated across
  long gaps so that no wrap-around is ambiguous.
- `random_words(fmt, rng, n)` builds adversarial word streams: vectors, triggers,
  OTHERS/CONTINUED and reserved words, wrap-arounds, glitches, gaps of minutes and hours,
  master/slave bits in y words, events before the first time high.
- `raw_header(token, width, height)` is a RAW text header.

Formats are named "evt2", "evt2.1" and "evt3". EVT 2.1 words are one little-endian 64-bit
word each, or with halves=True two little-endian 32-bit halves, the upper half first.
"""

import numpy as np

EVENT_DTYPE = np.dtype([("t", "<u8"), ("x", "<u2"), ("y", "<u2"), ("p", "u1")])
TRIGGER_DTYPE = np.dtype([("t", "<u8"), ("id", "u1"), ("p", "u1")])

COUNT_KEYS = (
    "dropped_before_time_high",
    "dropped_unknown_base",
    "dropped_glitch",
    "glitches",
    "wraps",
    "time_falls",
    "reserved_words",
    "others_words",
    "continued_words",
    "partial_word",
)

WORD_BYTES = {"evt2": 4, "evt2.1": 8, "evt3": 2}


def raw_header(token="EVT3", width=1280, height=720, end=True, extra=()):
    """A RAW header: `% key value` lines for evt/format/geometry (width first, as one
    independent encoder writes), any `extra` (key, value) pairs, and `% end` if `end`."""
    evt = {"EVT2": "2.0", "EVT21": "2.1", "EVT3": "3.0"}[token]
    lines = [f"% evt {evt}", f"% format {token};width={width};height={height}", f"% geometry {width}x{height}"]
    lines += [f"% {k} {v}" for k, v in extra]
    if end:
        lines.append("% end")
    return ("\n".join(lines) + "\n").encode()


# ---------------------------------------------------------------------------------------------
# Reference decoders


def words_of(fmt, data, halves=False):
    """The whole words of `data` as Python ints, and the number of bytes left over."""
    size = WORD_BYTES[fmt]
    n = len(data) // size
    buf = bytes(data[: n * size])
    if fmt == "evt3":
        words = np.frombuffer(buf, "<u2").tolist()
    elif fmt == "evt2":
        words = np.frombuffer(buf, "<u4").tolist()
    elif halves:
        h = np.frombuffer(buf, "<u4").astype(np.uint64)
        words = ((h[0::2] << np.uint64(32)) | h[1::2]).tolist()
    else:
        words = np.frombuffer(buf, "<u8").tolist()
    return words, len(data) - n * size


class _Time:
    """The time-high rule. A small step (forward by at most 1/16 of the range R) from the
    time base is taken at once; any other value is a candidate, read as a jump (a rise, a
    fall of more than R/2 being a wrap, a smaller fall a fall) from the base, or from the
    candidate before it while both rise or wrap. Events under a rising or wrapping candidate
    get its time; under a falling one they are dropped. The next word decides: a small step
    from the base sets the candidate aside (a glitch), a small step from the candidate
    confirms it, anything else is the next candidate (once a candidate continues another, the
    base is no longer compared)."""

    def __init__(self, bits, counts):
        self.bits, self.counts = bits, counts
        self.R = 1 << bits
        self.small = self.R >> 4
        self.full = None  # full time-high count of the time base (epoch * R + value)
        self.base = None  # the base while a candidate waits
        self.cand = None  # (full count, fell)
        self.chain = False  # the candidate continues the one before it

    @property
    def have(self):
        return self.full is not None

    @property
    def epoch(self):
        return (self.full or 0) // self.R

    @property
    def h(self):
        return (self.full or 0) % self.R

    def _step(self, full, v):
        """The full count of a small step from `full` to value v."""
        return full + ((v - full) % self.R)

    def _jump(self, full, v):
        h = full % self.R
        if v >= h:
            return full + (v - h), False
        if h - v > self.R // 2:
            return full + (self.R - (h - v)), False
        return full - (h - v), True

    def _propose(self, full, v):
        self.cand = self._jump(full, v)
        if not self.cand[1]:
            self.full = self.cand[0]

    def high(self, v):
        def small(full):
            return (v - full) % self.R <= self.small

        if self.full is None:
            self.full = v
        elif self.cand is None:
            if small(self.full):
                new = self._step(self.full, v)
                self.counts["wraps"] += new // self.R - self.full // self.R
                self.full = new
            else:
                self.base, self.chain = self.full, False
                self._propose(self.base, v)
        elif not self.chain and small(self.base):
            self.counts["glitches"] += 1
            new = self._step(self.base, v)
            self.counts["wraps"] += new // self.R - self.base // self.R
            self.full, self.cand = new, None
        elif small(self.cand[0]):
            full = self.cand[0]
            if full < self.base:
                self.counts["time_falls"] += 1
            new = self._step(full, v)
            self.counts["wraps"] += max(0, full // self.R - self.base // self.R) + new // self.R - full // self.R
            self.full, self.cand = new, None
        else:
            self.chain = not self.cand[1]
            if self.chain:
                self._propose(self.cand[0], v)
                self.chain = not self.cand[1]
            if not self.chain:
                self.full = self.base
                self._propose(self.base, v)

    @property
    def live(self):
        return self.have and not (self.cand is not None and self.cand[1])

    def drop(self, n=1):
        key = "dropped_before_time_high" if not self.have else "dropped_glitch"
        self.counts[key] += n


def ref_decode(fmt, data, halves=False):
    """Decodes a whole EVT stream; returns (events, triggers, counts)."""
    counts = dict.fromkeys(COUNT_KEYS, 0)
    words, left = words_of(fmt, data, halves)
    if left:
        counts["partial_word"] = 1
    ev, tr = [], []
    if fmt == "evt3":
        _ref_evt3(words, ev, tr, counts)
    else:
        _ref_evt2x(fmt, words, ev, tr, counts)
    return np.array(ev, dtype=EVENT_DTYPE), np.array(tr, dtype=TRIGGER_DTYPE), counts


def _ref_evt2x(fmt, words, ev, tr, counts):
    clock = _Time(28, counts)
    wide = fmt == "evt2.1"
    shift = 32 if wide else 0
    for w in words:
        kind = w >> (60 if wide else 28)
        lsb = (w >> (54 if wide else 22)) & 63
        t = (clock.epoch << 34) | (clock.h << 6) | lsb
        if kind in (0, 1):
            x, y = (w >> (11 + shift)) & 0x7FF, (w >> shift) & 0x7FF
            offsets = [i for i in range(32) if (w >> i) & 1] if wide else [0]
            if not clock.live:
                clock.drop(len(offsets))
            else:
                ev.extend((t, x + i, y, kind) for i in offsets)
        elif kind == 8:
            clock.high((w >> shift) & 0x0FFFFFFF)
        elif kind == 10:
            if clock.live:
                tr.append((t, (w >> (8 + shift)) & 0x1F, (w >> shift) & 1))
            else:
                clock.drop()
        elif kind == 14:
            counts["others_words"] += 1
        elif kind == 15 and not wide:
            counts["continued_words"] += 1
        else:
            counts["reserved_words"] += 1


def _ref_evt3(words, ev, tr, counts):
    clock = _Time(12, counts)
    tl = y = base = pol = 0
    have_y = have_base = False

    def place(xs, p):
        if not clock.live:
            clock.drop(len(xs))
        elif not have_y:
            counts["dropped_unknown_base"] += len(xs)
        else:
            t = (clock.epoch << 24) | (clock.h << 12) | tl
            ev.extend((t, x, y, p) for x in xs)

    for w in words:
        kind, v = w >> 12, w & 0xFFF
        if kind == 0x0:
            y, have_y = v & 0x7FF, True
        elif kind == 0x2:
            place([v & 0x7FF], v >> 11)
        elif kind == 0x3:
            base, pol, have_base = v & 0x7FF, v >> 11, True
        elif kind in (0x4, 0x5):
            width = 12 if kind == 0x4 else 8
            xs = [base + i for i in range(width) if (v >> i) & 1]
            if have_base:
                place([x & 0xFFFF for x in xs], pol)
            elif not clock.live:
                clock.drop(len(xs))
            else:
                counts["dropped_unknown_base"] += len(xs)
            base += width
        elif kind == 0x6:
            tl = v
        elif kind == 0x8:
            clock.high(v)
        elif kind == 0xA:
            if clock.live:
                tr.append(((clock.epoch << 24) | (clock.h << 12) | tl, (v >> 8) & 0xF, v & 1))
            else:
                clock.drop()
        elif kind in (0x7, 0xF):
            counts["continued_words"] += 1
        elif kind == 0xE:
            counts["others_words"] += 1
        else:
            counts["reserved_words"] += 1


# ---------------------------------------------------------------------------------------------
# Encoders (events sorted by t)


def _with_time_highs(th, payload, step):
    """Interleaves time-high values before the payload words: one before the first word and
    before each word whose time high differs from the previous word's, with extra ones every
    `step` across long gaps. Returns (values, is_time_high) in stream order."""
    th = np.asarray(th, dtype=np.int64)
    n = len(th)
    if n == 0:
        return np.zeros(0, np.int64), np.zeros(0, bool)
    prev = np.concatenate(([th[0]], th[:-1]))
    gap = th - prev
    need = np.where(gap > 0, 1 + (gap - 1) // step, 0)
    need[0] = 1
    total = n + int(need.sum())
    pos = np.cumsum(need + 1) - 1  # where each payload word goes
    values = np.zeros(total, np.int64)
    is_th = np.zeros(total, bool)
    values[pos] = payload
    owner = np.repeat(np.arange(n), need)
    first = np.repeat(pos - need, need)
    m = np.arange(len(owner)) - np.repeat(np.cumsum(need) - need, need) + 1  # 1..need
    last = m == need[owner]
    values[first + m - 1] = np.where(last, th[owner], prev[owner] + step * m)
    is_th[first + m - 1] = True
    return values, is_th


def encode_evt2(events, triggers=None):
    """EVT 2.0 words for time-sorted events and (optionally) triggers, which are merged in
    time order after the events of the same time."""
    ev = np.asarray(events)
    t = ev["t"].astype(np.int64)
    w = (ev["p"].astype(np.int64) << 28) | ((t & 63) << 22) | (ev["x"].astype(np.int64) << 11) | ev["y"].astype(np.int64)
    if triggers is not None and len(triggers):
        tt = triggers["t"].astype(np.int64)
        tw = (10 << 28) | ((tt & 63) << 22) | (triggers["id"].astype(np.int64) << 8) | triggers["p"].astype(np.int64)
        order = np.argsort(np.concatenate((t, tt)), kind="stable")
        t, w = np.concatenate((t, tt))[order], np.concatenate((w, tw))[order]
    values, is_th = _with_time_highs(t >> 6, w, 1 << 26)
    values[is_th] = (8 << 28) | (values[is_th] & 0x0FFFFFFF)
    return values.astype("<u4").tobytes()


def encode_evt21(events, halves=False):
    """EVT 2.1 words for time-sorted events: neighbours of the same time, row, polarity and
    32-pixel group, with rising x, share one vector word."""
    ev = np.asarray(events)
    t = ev["t"].astype(np.int64)
    x = ev["x"].astype(np.int64)
    y = ev["y"].astype(np.int64)
    p = ev["p"].astype(np.int64)
    n = len(ev)
    same = np.zeros(n, bool)
    if n > 1:
        same[1:] = (t[1:] == t[:-1]) & (y[1:] == y[:-1]) & (p[1:] == p[:-1]) & (x[1:] >> 5 == x[:-1] >> 5) & (x[1:] > x[:-1])
    starts = np.flatnonzero(~same)
    mask = np.bitwise_or.reduceat(np.int64(1) << (x & 31), starts) if n else np.zeros(0, np.int64)
    t0, x0, y0, p0 = t[starts], x[starts] & ~31, y[starts], p[starts]
    w = (p0 << 60) | ((t0 & 63) << 54) | (x0 << 43) | (y0 << 32) | mask
    values, is_th = _with_time_highs(t0 >> 6, w, 1 << 26)
    values = values.astype(np.uint64)
    values[is_th] = np.uint64(8 << 60) | ((values[is_th] & np.uint64(0x0FFFFFFF)) << np.uint64(32))
    return words21_bytes(values, halves)


def words21_bytes(words, halves=False):
    """EVT 2.1 words (uint64) as bytes in the chosen word order."""
    words = np.asarray(words, dtype=np.uint64)
    if not halves:
        return words.astype("<u8").tobytes()
    out = np.empty(2 * len(words), "<u4")
    out[0::2] = words >> np.uint64(32)
    out[1::2] = words & np.uint64(0xFFFFFFFF)
    return out.tobytes()


def encode_evt3(events, triggers=None, vectors=True):
    """EVT 3.0 words for time-sorted events: a time-high word when t >> 12 changes (and every
    2^22 us across gaps), a time-low word when t changes, a y word when y changes, then runs
    of the same time, row and polarity with rising x as vectors (base, 12, 12, 8) where that
    is shorter, else single x words. Triggers go after the events of the same time."""
    out = []
    ev = list(zip(*(np.asarray(events)[f].tolist() for f in ("t", "x", "y", "p"))))
    items = [(e[0], 0, e) for e in ev]
    if triggers is not None:
        items += [(int(tg["t"]), 1, (int(tg["t"]), int(tg["id"]), int(tg["p"]))) for tg in triggers]
    items.sort(key=lambda it: (it[0], it[1]))
    state = {"th": None, "t": None, "y": None}

    def set_time(t):
        th = t >> 12
        if state["th"] is None:
            out.append(0x8000 | (th & 0xFFF))
        elif th != state["th"]:
            cur = state["th"]
            while th - cur > 1 << 10:
                cur += 1 << 10
                out.append(0x8000 | (cur & 0xFFF))
            out.append(0x8000 | (th & 0xFFF))
        if state["t"] != t:
            out.append(0x6000 | (t & 0xFFF))
        state["th"], state["t"] = th, t

    i = 0
    while i < len(items):
        t, kind, e = items[i]
        set_time(t)
        if kind == 1:
            out.append(0xA000 | (e[1] << 8) | e[2])
            i += 1
            continue
        j = i + 1
        while j < len(items) and items[j][1] == 0 and items[j][2][0] == t and items[j][2][2] == e[2] and items[j][2][3] == e[3] and items[j][2][1] > items[j - 1][2][1]:
            j += 1
        run = [it[2] for it in items[i:j]]
        if state["y"] != e[2]:
            out.append(0x0000 | e[2])
            state["y"] = e[2]
        xs = [r[1] for r in run]
        if vectors and len(xs) >= 3 and xs[-1] - xs[0] < 64:
            base = xs[0]
            out.append(0x3000 | (e[3] << 11) | base)
            pos = base
            widths = [12, 12, 8]
            k = 0
            while pos <= xs[-1]:
                width = widths[k % 3]
                mask = sum(1 << (x - pos) for x in xs if pos <= x < pos + width)
                out.append((0x4000 if width == 12 else 0x5000) | mask)
                pos += width
                k += 1
        else:
            out.extend(0x2000 | (e[3] << 11) | x for x in xs)
        i = j
    return np.array(out, dtype="<u2").tobytes()


# ---------------------------------------------------------------------------------------------
# Adversarial word streams


def _time_high_walk(rng, m, bits):
    """m time-high values: mostly small rises and repeats, with gaps (minutes and, for
    EVT 2.x, hours), wrap-arounds and small falls (glitches)."""
    top = 1 << bits
    h = int(rng.integers(0, top))
    out = []
    for _ in range(m):
        r = rng.random()
        if r < 0.6:
            h = (h + int(rng.integers(0, 3))) % top
        elif r < 0.75:
            h = (h + int(rng.integers(top // 64, top // 3))) % top  # a long gap, maybe across the wrap
        elif r < 0.85:
            h = (h - int(rng.integers(1, top // 8))) % top  # a glitch
        elif r < 0.9:
            h = (h + top - int(rng.integers(1, 16))) % top  # falls just short of the top: glitch-ish
        else:
            h = (h + int(rng.integers(3, 64))) % top
        out.append(h)
    return out


def random_words(fmt, rng, n, halves=False):
    """A seeded adversarial stream of n words of format `fmt`, as bytes."""
    if fmt == "evt3":
        kinds = np.array([0x0, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0x8, 0xA, 0xE, 0xF, 0x1, 0x9, 0xB, 0xC, 0xD])
        prob = np.array([8, 30, 5, 8, 6, 12, 2, 6, 3, 2, 2, 0.4, 0.4, 0.4, 0.4, 0.4])
        k = rng.choice(kinds, size=n, p=prob / prob.sum())
        v = rng.integers(0, 1 << 12, size=n)
        th = k == 0x8
        v[th] = _time_high_walk(rng, int(th.sum()), 12)
        words = (k << 12) | v
        return words.astype("<u2").tobytes()
    kinds = np.array([0, 1, 8, 10, 14, 15, 2, 3, 4, 5, 6, 7, 9, 11, 12, 13])
    prob = np.array([30, 30, 10, 4, 2, 2] + [0.3] * 10)
    k = rng.choice(kinds, size=n, p=prob / prob.sum())
    if fmt == "evt2":
        v = rng.integers(0, 1 << 28, size=n)
        th = k == 8
        v[th] = _time_high_walk(rng, int(th.sum()), 28)
        return ((k << 28) | v).astype("<u4").tobytes()
    hi = rng.integers(0, 1 << 28, size=n).astype(np.uint64)
    lo = rng.integers(0, 1 << 32, size=n, dtype=np.uint64)
    lo[rng.random(n) < 0.1] = 0  # empty masks
    th = k == 8
    hi[th] = np.array(_time_high_walk(rng, int(th.sum()), 28), dtype=np.uint64)
    lo[th] = 0
    words = (k.astype(np.uint64) << np.uint64(60)) | (hi << np.uint64(32)) | lo
    return words21_bytes(words, halves)
