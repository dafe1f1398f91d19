"""Whole-array NumPy formulations of the packed-frame decoders.

They follow the decoding steps one NumPy operation at a time (strided writes of the four bit
pairs, a mask of codes 1 and 2, an index search, per-event arithmetic), with NumPy's own types
and casts, so the native module can be compared with them value for value and type for type.
The tests and the benchmark both use them.
"""

import numpy as np

EVENT_DTYPE = np.dtype([("t", "<u8"), ("x", "<u2"), ("y", "<u2"), ("p", "u1")])


def unpack_frame(data, width, height, timestamp, event_dtype=EVENT_DTYPE):
    raw = np.frombuffer(data, dtype=np.uint8)
    total_pixels = width * height
    expected_bytes = total_pixels // 4
    if len(raw) < expected_bytes:
        raise ValueError(
            f"Frame data too short: expected {expected_bytes} bytes for "
            f"{width}x{height} frame, got {len(data)}.  "
            "Possible causes: truncated read, wrong dimensions, or corrupt data."
        )
    raw = raw[:expected_bytes]
    pixels = np.empty(len(raw) * 4, dtype=np.uint8)
    pixels[0::4] = (raw >> 6) & 3
    pixels[1::4] = (raw >> 4) & 3
    pixels[2::4] = (raw >> 2) & 3
    pixels[3::4] = raw & 3
    mask = (pixels == 1) | (pixels == 2)
    indices = np.flatnonzero(mask)
    n_events = len(indices)
    if n_events == 0:
        return np.array([], dtype=event_dtype)
    pixel_indices = indices.astype(np.uint32)
    x = (pixel_indices % width).astype(np.uint16)
    y = (pixel_indices // width).astype(np.uint16)
    p = (pixels[indices] == 1).astype(np.uint8)
    t = np.full(n_events, timestamp, dtype=np.uint64)
    events = np.empty(n_events, dtype=event_dtype)
    events["t"] = t
    events["x"] = x
    events["y"] = y
    events["p"] = p
    return events


def unpack_frames(data, width, height, frame_interval_us=1000, start_frame=0,
                  event_dtype=EVENT_DTYPE):
    pixels_per_frame = width * height
    frame_size = pixels_per_frame // 4
    n_frames = len(data) // frame_size
    if n_frames == 0:
        return np.array([], dtype=event_dtype)
    raw = np.frombuffer(data, dtype=np.uint8, count=n_frames * frame_size)
    raw = raw.reshape(n_frames, frame_size)
    all_pixels = np.empty((n_frames, frame_size * 4), dtype=np.uint8)
    all_pixels[:, 0::4] = (raw >> 6) & 3
    all_pixels[:, 1::4] = (raw >> 4) & 3
    all_pixels[:, 2::4] = (raw >> 2) & 3
    all_pixels[:, 3::4] = raw & 3
    mask = (all_pixels == 1) | (all_pixels == 2)
    frame_indices, pixel_indices = np.nonzero(mask)
    n_events = len(frame_indices)
    if n_events == 0:
        return np.array([], dtype=event_dtype)
    events = np.empty(n_events, dtype=event_dtype)
    events["x"] = (pixel_indices % width).astype(np.uint16)
    events["y"] = (pixel_indices // width).astype(np.uint16)
    events["p"] = (all_pixels[frame_indices, pixel_indices] == 1).astype(np.uint8)
    events["t"] = ((start_frame + frame_indices) * frame_interval_us).astype(np.uint64)
    return events


def random_frames(rng, n_bytes, activity=None, unused=0.0):
    """Packed bytes: uniformly random (every byte value alike) when `activity` is None;
    otherwise each pixel is active with probability `activity` (half positive, half negative)
    and, with probability `unused`, carries the unused code 3; the rest are code 0."""
    if activity is None:
        return rng.integers(0, 256, n_bytes, dtype=np.uint8).tobytes()
    out = np.empty(n_bytes, dtype=np.uint8)
    block = 1 << 20
    for start in range(0, n_bytes, block):
        u = rng.random((min(block, n_bytes - start), 4), dtype=np.float32)
        codes = np.zeros(u.shape, dtype=np.uint8)
        codes[u < activity + unused] = 3
        codes[u < activity] = 2
        codes[u < activity / 2] = 1
        out[start:start + len(u)] = (
            (codes[:, 0] << 6) | (codes[:, 1] << 4) | (codes[:, 2] << 2) | codes[:, 3]
        )
    return out.tobytes()
