"""Encoders of AEDAT 3.x, AEDAT 2.0 and N-MNIST-style files for the tests, written from the
formats' documentation (no package writes them)."""

import struct

import numpy as np

from ombrix.io.streaming import EVENT_DTYPE

U64 = np.uint64


def events(n, seed=0, width=128, height=128, t0=0, span=10**6):
    rng = np.random.default_rng(seed)
    ev = np.zeros(n, EVENT_DTYPE)
    ev["t"] = t0 + np.sort(rng.integers(0, span, n))
    ev["x"] = rng.integers(0, width, n)
    ev["y"] = rng.integers(0, height, n)
    ev["p"] = rng.integers(0, 2, n)
    return ev


def packet(kind, body, size, n, overflow=0, capacity=None, number=None, source=1, ts_offset=4):
    cap = n if capacity is None else capacity
    num = n if number is None else number
    return struct.pack("<HHIIIIII", kind, source, size, ts_offset, overflow, cap, num, num) + body


def polarity_packets(ev, per=100, invalid=()):
    """Polarity packets of up to `per` events; a new packet wherever the time's overflow
    counter (t >> 31) changes. `invalid`: indices written without their valid bit."""
    out = []
    t = ev["t"].astype(U64)
    ov = (t >> U64(31)).astype(np.int64)
    bad = np.zeros(len(ev), bool)
    bad[list(invalid)] = True
    i = 0
    while i < len(ev):
        j = min(i + per, len(ev))
        j = i + int(np.searchsorted(ov[i:j], ov[i], "right"))
        b = ev[i:j]
        d = ((~bad[i:j]).astype(np.uint32) | (b["p"].astype(np.uint32) << 1) |
             (b["y"].astype(np.uint32) << 2) | (b["x"].astype(np.uint32) << 17))
        rec = np.zeros(len(b), [("d", "<u4"), ("t", "<u4")])
        rec["d"] = d
        rec["t"] = t[i:j] & U64(0x7FFFFFFF)
        out.append(packet(1, rec.tobytes(), 8, len(b), overflow=int(ov[i])))
        i = j
    return out


def special_packet(items, overflow=0):
    """A special-event packet of (type, ts) items."""
    rec = np.zeros(len(items), [("d", "<u4"), ("t", "<u4")])
    for k, (kind, ts) in enumerate(items):
        rec[k] = (1 | (kind << 1), ts)
    return packet(0, rec.tobytes(), 8, len(items), overflow=overflow)


def aedat3_header(version="3.1", source="DVS128"):
    head = f"#!AER-DAT{version}\r\n#Format: RAW\r\n#Source 1: {source}\r\n#Start-Time: 2017-01-01\r\n"
    if version == "3.1":
        head += "#!END-HEADER\r\n"
    return head.encode()


def aedat3(ev, per=100, version="3.1", source="DVS128", extra=()):
    """A file of `ev` in polarity packets; `extra` (index, packet bytes) pairs are put before
    the polarity packet of that index."""
    packets = polarity_packets(ev, per)
    for at, pk in sorted(extra, key=lambda e: -e[0]):
        packets.insert(at, pk)
    return aedat3_header(version, source) + b"".join(packets)


CHIP_CLASSES = {"dvs128": "ch.unizh.ini.jaer.chip.retina.DVS128",
                "davis240": "eu.seebetter.ini.chips.davis.DAVIS240C",
                "davis346": "eu.seebetter.ini.chips.davis.Davis346B",
                "davis640": "eu.seebetter.ini.chips.davis.Davis640"}
WIDTHS = {"dvs128": 128, "davis240": 240, "davis346": 346, "davis640": 640}
HEIGHTS = {"dvs128": 128, "davis240": 180, "davis346": 260, "davis640": 480}


def aedat2_addresses(ev, chip):
    x = ev["x"].astype(np.uint32)
    y = ev["y"].astype(np.uint32)
    p = ev["p"].astype(np.uint32)
    if chip == "dvs128":
        return p | ((127 - x) << 1) | (y << 8)
    return ((WIDTHS[chip] - 1 - x) << 12) | ((HEIGHTS[chip] - 1 - y) << 22) | (p << 11)


def aedat2(ev, chip="davis240", chip_class=None, extra=None):
    """`ev` as AEDAT 2.0 records; `extra`: (address, time) records appended after them."""
    rec = np.zeros(len(ev), [("a", ">u4"), ("t", ">u4")])
    rec["a"] = aedat2_addresses(ev, chip)
    rec["t"] = ev["t"].astype(U64) & U64(0xFFFFFFFF)
    name = CHIP_CLASSES.get(chip) if chip_class is None else chip_class
    head = "#!AER-DAT2.0\r\n# This is a raw AE data file created by a test\r\n"
    if name is not None:
        head += f"# AEChip: {name}\r\n"
    head += "# End Of ASCII Header\r\n"
    body = rec.tobytes()
    if extra is not None:
        more = np.zeros(len(extra), rec.dtype)
        more["a"] = [a for a, _ in extra]
        more["t"] = [t for _, t in extra]
        body += more.tobytes()
    return head.encode() + body


def nmnist(ev):
    """`ev` as 5-byte events without overflow markers (times below 2^23 us)."""
    return nmnist_records(ev["x"], ev["y"], ev["p"], ev["t"])


def nmnist_records(x, y, p, t):
    t = np.asarray(t, np.uint32)
    w = (np.asarray(p, np.uint32) << 23) | t
    rec = np.zeros((len(t), 5), np.uint8)
    rec[:, 0] = x
    rec[:, 1] = y
    rec[:, 2] = w >> 16
    rec[:, 3] = (w >> 8) & 255
    rec[:, 4] = w & 255
    return rec.tobytes()


def encode(fmt, ev, sensor_size=None):
    """The bytes of a file of `fmt` ("aedat3", "aedat2", "nmnist") holding `ev`, for the tests
    that make files of every format; ValueError when the format cannot hold them."""
    t = ev["t"].astype(U64)
    x, y = ev["x"], ev["y"]
    if fmt == "aedat3":
        if len(ev) and (int(t.max()) >= 2**63 or max(int(x.max()), int(y.max())) >= 2**15):
            raise ValueError("AEDAT 3.x holds times below 2^63 and coordinates below 2^15")
        source = {(128, 128): "DVS128", (240, 180): "DAVIS240C", (346, 260): "DAVIS346B",
                  (640, 480): "DAVIS640"}.get(tuple(sensor_size or ()), "a camera")
        return aedat3(ev, per=4096, source=source)
    if fmt == "aedat2":
        steps = np.diff(t.astype(np.int64)) if len(t) > 1 else np.zeros(0, np.int64)
        if len(ev) and (int(t[0]) >= 2**31 or (steps >= 2**31).any() or
                        int(x.max()) >= 640 or int(y.max()) >= 480):
            raise ValueError("AEDAT 2.0 holds DAVIS640 coordinates and times that start below "
                             "2^31 and step less than 2^31")
        return aedat2(ev, "davis640")
    if fmt == "nmnist":
        if len(ev) and (int(x.max()) > 255 or int(y.max()) > 239 or int(t.max()) >= 2**40):
            raise ValueError("N-MNIST holds coordinates below 240 and times below 2^40 here")
        # a marker (y = 240) before each event whose time needs one more 2^13 us
        need = (t >> U64(13)).astype(np.int64)
        markers = np.diff(np.concatenate(([0], need)))
        at = np.arange(len(ev)) + np.cumsum(markers)
        rec = np.zeros((len(ev) + int(markers.sum()), 5), np.uint8)
        rec[:, 1] = 240
        rec[at] = np.frombuffer(nmnist_records(x, y, ev["p"], t & U64(8191)), np.uint8).reshape(-1, 5)
        return rec.tobytes()
    raise KeyError(fmt)
