"""Python formulations of the UDP packer and receiver, one statement per step. The tests and the
benchmark both use them."""

import struct

import numpy as np

EVENT_DTYPE = np.dtype([("t", "<u8"), ("x", "<u2"), ("y", "<u2"), ("p", "u1")])


def pack_reference(events, max_per_packet=1000):
    """The packer's steps in Python: slice, struct.pack of the count, tobytes, concatenation."""
    packets = []
    for i in range(0, len(events), max_per_packet):
        chunk = events[i : i + max_per_packet]
        packets.append(struct.pack("<I", len(chunk)) + chunk.tobytes())
    return packets


def datagram_records(data, event_size=13, dtype=EVENT_DTYPE):
    """The whole records of one datagram from byte 0, as a new array; None for one shorter than a record."""
    if len(data) < event_size:
        return None
    n = len(data) // event_size
    return np.frombuffer(data[: n * event_size], dtype=dtype).copy()


def receive_reference(datagrams, event_size=13, dtype=EVENT_DTYPE):
    """What the receiver yields for a run of datagrams: whole records from byte 0, short ones dropped."""
    records = (datagram_records(d, event_size, dtype) for d in datagrams)
    return [r for r in records if r is not None]
