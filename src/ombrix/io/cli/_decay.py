"""Decayed pictures of events for `ombrix render --decay`: each pixel's activity at the end of
its frame, drawn through a colour map.

- exp, linear, window: a time surface. A pixel holds the time of its latest event since the
  drawing's start; at the end t of a frame it shows exp(-(t - latest) / tau), max(0, 1 - (t -
  latest) / tau), or 1 while t - latest < tau (0 afterwards). tau defaults to the frame length.
- cumulative: a pixel shows how many events it had since the drawing's start, against the
  frame's busiest pixels (its 99th percentile of the pixels with events).

Both polarities count (--polarity keeps one). The value 0 (no event) is the map's low end.
"""

from __future__ import annotations

from typing import Dict, List, Optional, Tuple

import numpy as np

DECAYS = ("exp", "linear", "window", "cumulative")
#: Levels of a colour map in a picture's palette; the next two codes are the gap between the
#: frames of a grid and the time label.
LEVELS = 250
GAP_CODE = LEVELS
LABEL_CODE = LEVELS + 1

# Perceptually uniform maps, as ten evenly spaced stops from the low end to the high end,
# interpolated linearly in between. cividis is made to be read alike by readers with a red-green
# colour vision deficiency (and viridis nearly so); gray is plain.
_STOPS: Dict[str, Tuple[str, ...]] = {
    "viridis": ("440154", "482878", "3e4989", "31688e", "26828e", "1f9e89", "35b779", "6ece58",
                "b5de2b", "fde725"),
    "cividis": ("00204d", "00336f", "39486b", "575c6d", "707173", "8a8779", "a69d75", "c4b56c",
                "e4cf5b", "ffea46"),
    "magma": ("000004", "180f3d", "440f76", "721f81", "9e2f7f", "cd4071", "f1605d", "fd9668",
              "feca8d", "fcfdbf"),
    "inferno": ("000004", "1b0c41", "4a0c6b", "781c6d", "a52c60", "cf4446", "ed6925", "fb9b06",
                "f7d13d", "fcffa4"),
    "plasma": ("0d0887", "47039f", "7301a8", "9c179e", "bd3786", "d8576b", "ed7953", "fb9f3a",
               "fdca26", "f0f921"),
    "gray": ("000000", "ffffff"),
}
COLORMAPS = tuple(_STOPS)
#: The map of colour-blind-safe pictures.
COLOUR_BLIND_SAFE = "cividis"
DEFAULT_COLORMAP = "viridis"


def colormap(name: str, levels: int = LEVELS) -> np.ndarray:
    """`levels` RGB colours (uint8) of the map from its low end to its high end."""
    stops = np.array([[int(h[i:i + 2], 16) for i in (0, 2, 4)] for h in _STOPS[name]], float)
    at = np.linspace(0, len(stops) - 1, levels)
    out = np.empty((levels, 3))
    for c in range(3):
        out[:, c] = np.interp(at, np.arange(len(stops)), stops[:, c])
    return np.rint(out).astype(np.uint8)


def palette(name: str) -> List[Tuple[int, int, int]]:
    """The picture's palette: the map's levels, then the gap and the label colours."""
    from ._render import GAP_COLOUR, LABEL_COLOUR

    colours = [tuple(int(v) for v in c) for c in colormap(name)]
    return colours + [GAP_COLOUR, LABEL_COLOUR]


class FrameActivity:
    """What one open frame saw at each picture pixel: its latest event time + 1 (0: none) and
    its event count."""

    def __init__(self, px: int):
        self.latest = np.zeros(px, np.uint64)
        self.count = np.zeros(px, np.int64)

    def add(self, pixels: np.ndarray, t: np.ndarray) -> None:
        if len(pixels):
            np.maximum.at(self.latest, pixels, t + np.uint64(1))
            self.count += np.bincount(pixels, minlength=len(self.count))


class Decayer:
    """The frames' codes, in frame order: the activity since the drawing's start, carried from
    frame to frame, decayed at each frame's end."""

    def __init__(self, decay: str, tau: int, frame: Tuple[int, int], t0: int, delta_t: int):
        self.decay, self.tau = decay, max(1, int(tau))
        self.frame = frame
        px = frame[0] * frame[1]
        self.t0, self.delta_t = t0, delta_t
        self.latest = np.zeros(px, np.uint64)
        self.total = np.zeros(px, np.int64)

    def codes(self, activity: Optional[FrameActivity], k: int) -> np.ndarray:
        if activity is not None:
            np.maximum(self.latest, activity.latest, out=self.latest)
            self.total += activity.count
        end = self.t0 + (k + 1) * self.delta_t
        seen = self.latest > 0
        value = np.zeros(len(self.latest))
        if self.decay == "cumulative":
            counts = self.total[seen]
            if len(counts):
                top = max(float(np.percentile(counts, 99)), 1.0)
                value[seen] = np.minimum(counts / top, 1.0)
        else:
            age = (np.uint64(end) - (self.latest[seen] - np.uint64(1))).astype(np.float64)
            if self.decay == "exp":
                v = np.exp(-age / self.tau)
            elif self.decay == "linear":
                v = np.maximum(0.0, 1.0 - age / self.tau)
            else:
                v = (age < self.tau).astype(np.float64)
            value[seen] = v
        codes = np.rint(value * (LEVELS - 1)).astype(np.uint8)
        return codes.reshape(self.frame[1], self.frame[0])
