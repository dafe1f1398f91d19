"""Whole-array NumPy formulations of the ombrix.io.formats functions.

These are the plain NumPy steps that each native function must reproduce bit for bit (values,
order and dtype). The tests compare against them on seeded random inputs, and the benchmark
times them against the native functions.

One difference is deliberate: `frame_bins` here is the NumPy expression of the time binning,
whose product (t - t_min) * n is formed in the time field's own integer type and wraps for long
spans times many bins. The native binning computes that product exactly; `exact_bins` states
the exact rule with Python integers for the cases where the two part.
"""

import numpy as np


def ref_decode_evt2(raw_data, dtype):
    words = np.frombuffer(raw_data, dtype="<u4")
    if len(words) == 0:
        return np.array([], dtype=dtype)
    event_type = (words >> 28) & 15
    td_mask = event_type == 0
    td_words = words[td_mask]
    n = len(td_words)
    out = np.empty(n, dtype=dtype)
    out["p"] = (td_words & 1).astype(np.uint8)
    out["x"] = ((td_words >> 1) & 1023).astype(np.uint16)
    out["y"] = ((td_words >> 11) & 2047).astype(np.uint16)
    out["t"] = ((td_words >> 22) & 63).astype(np.uint64)
    return out


def ref_decode_evt3(raw_data, dtype):
    words = np.frombuffer(raw_data, dtype="<u2")
    if len(words) == 0:
        return np.array([], dtype=dtype)
    event_types = (words >> 12) & 15
    payloads = words & 4095

    # y state: position of the latest y word at or before each word
    y_update_mask = event_types == 10
    y_values = np.where(y_update_mask, payloads & 2047, 0).astype(np.int32)
    y_update_indices = np.where(y_update_mask, np.arange(len(words)), -1)
    np.maximum.accumulate(y_update_indices, out=y_update_indices)
    y_filled = np.where(
        y_update_indices >= 0, y_values[y_update_indices], 0
    ).astype(np.uint16)

    # time state: latest time-high word, and the word offset since it
    t_update_mask = event_types == 2
    t_high_values = np.where(t_update_mask, payloads.astype(np.uint64), np.uint64(0))
    t_update_indices = np.where(t_update_mask, np.arange(len(words)), -1).astype(np.int64)
    np.maximum.accumulate(t_update_indices, out=t_update_indices)
    t_high_filled = np.where(
        t_update_indices >= 0, t_high_values[t_update_indices], np.uint64(0)
    )
    word_offsets = np.arange(len(words), dtype=np.int64) - np.maximum(t_update_indices, 0)
    timestamps = (t_high_filled << np.uint64(12)) + word_offsets.astype(np.uint64)

    td_mask = (event_types == 0) | (event_types == 1)
    td_indices = np.flatnonzero(td_mask)
    n = len(td_indices)
    if n == 0:
        return np.array([], dtype=dtype)
    out = np.empty(n, dtype=dtype)
    out["x"] = (payloads[td_indices] & 2047).astype(np.uint16)
    out["p"] = event_types[td_indices].astype(np.uint8)
    out["y"] = y_filled[td_indices]
    out["t"] = timestamps[td_indices]
    return out


def frame_bins(t, n):
    """The time binning as NumPy computes it, in the field's own arithmetic."""
    t_min = t.min()
    t_max = t.max()
    t_range = max(t_max - t_min, 1)
    bin_idx = ((t - t_min) * n) // t_range
    return np.clip(bin_idx.astype(np.int64), 0, n - 1)


def exact_bins(t, n):
    """floor((t - t_min) * n / t_range) clipped, in Python integers (small inputs only)."""
    values = [int(v) for v in t]
    t_min, t_max = min(values), max(values)
    t_range = max(t_max - t_min, 1)
    return np.array([min((v - t_min) * n // t_range, n - 1) for v in values], dtype=np.int64)


def ref_events_to_frames(events, sensor_size, n_frames=1, accumulate=True, bins=frame_bins):
    width = int(sensor_size[0])
    height = int(sensor_size[1])
    frames = np.zeros((n_frames, height, width), dtype=np.float32)
    if len(events) == 0:
        return frames
    bin_idx = bins(events["t"], n_frames)
    x = events["x"].astype(np.int64)
    y = events["y"].astype(np.int64)
    valid = (x >= 0) & (x < width) & (y >= 0) & (y < height)
    bin_idx = bin_idx[valid]
    x = x[valid]
    y = y[valid]
    np.add.at(frames, (bin_idx, y, x), 1.0)
    if not accumulate:
        frames = np.where(frames > 0, 1.0, 0.0).astype(np.float32)
    return frames


def ref_events_to_raster(events, n_neurons, time_bins=100, bins=frame_bins):
    raster = np.zeros((time_bins, n_neurons), dtype=np.float32)
    if len(events) == 0:
        return raster
    bin_idx = bins(events["t"], time_bins)
    y_vals = events["y"].astype(np.int64)
    x_vals = events["x"].astype(np.int64)
    height = int(y_vals.max()) + 1
    neuron_ids = (x_vals * height + y_vals) % n_neurons
    np.add.at(raster, (bin_idx, neuron_ids), 1.0)
    return np.where(raster > 0, 1.0, 0.0).astype(np.float32)
