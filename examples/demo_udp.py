"""The typical road over UDP on loopback: a sender thread sends datagrams of bare 13-byte records
(as a hardware event source does), udp_event_receiver yields one array per datagram, an
EventBuffer accumulates them, and each time step is flushed into a frame stack.

    python examples/demo_udp.py
"""

import socket
import threading
import time

import numpy as np

from ombrix.io.ethernet import udp_event_receiver
from ombrix.io.streaming import EVENT_DTYPE, generate_random_events

try:
    from ombrix.io.streaming import EventBuffer
except ImportError:  # not built yet: a list of arrays stands in for the buffer
    EventBuffer = None
try:
    from ombrix.io.formats import events_to_frames
except ImportError:  # not built yet: a NumPy count of events per pixel stands in
    events_to_frames = None

SENSOR = (640, 480)
STEP_US = 10_000
STEPS = 4
EVENTS_PER_STEP = 3_000
RECORDS_PER_DATAGRAM = 500
END = np.array([(2**64 - 1, 0, 0, 0)], dtype=EVENT_DTYPE).tobytes()  # one record: "no more"


class ListBuffer:
    def __init__(self):
        self.parts = []

    def append(self, events):
        self.parts.append(events)

    def flush(self):
        out, self.parts = np.concatenate(self.parts or [np.zeros(0, EVENT_DTYPE)]), []
        return out


def count_frames(events, sensor_size, n_frames):
    frames = np.zeros((n_frames, sensor_size[1], sensor_size[0]), dtype=np.float32)
    if len(events):
        t = events["t"] - events["t"].min()
        bins = (t * np.uint64(n_frames) // (t.max() + np.uint64(1))).astype(np.intp)
        np.add.at(frames, (bins, events["y"], events["x"]), 1)
    return frames


def send(port, steps):
    """Sends each step's events in datagrams of bare records, then the end record."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
        tx.connect(("127.0.0.1", port))
        # Wait for the receiver's bind. Datagrams shorter than a record are dropped by the
        # receiver, so empty probes are harmless; until the port is bound, loopback refuses them.
        for _ in range(1000):
            try:
                tx.send(b"")
                time.sleep(0.002)
                tx.send(b"")
                break
            except ConnectionRefusedError:
                time.sleep(0.002)
        for events in steps:
            for i in range(0, len(events), RECORDS_PER_DATAGRAM):
                tx.send(events[i : i + RECORDS_PER_DATAGRAM].tobytes())
                time.sleep(0.0005)  # a paced source: the receive queue never overflows
        try:
            for _ in range(5):  # repeated in case one is lost; refused once the receiver is gone
                tx.send(END)
                time.sleep(0.01)
        except ConnectionRefusedError:
            pass


def main():
    np.random.seed(1)
    steps = []
    for k in range(STEPS):
        events = generate_random_events(EVENTS_PER_STEP, SENSOR, STEP_US)
        events["t"] += k * STEP_US
        steps.append(events)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    sender = threading.Thread(target=send, args=(port, steps), daemon=True)
    sender.start()

    to_frames = events_to_frames or count_frames
    buffer = EventBuffer(capacity=1024) if EventBuffer is not None else ListBuffer()
    print(f"UDP loopback demo on 127.0.0.1:{port}: {STEPS} steps of {STEP_US} us, "
          f"{EVENTS_PER_STEP} events each, at most {RECORDS_PER_DATAGRAM} records a datagram "
          f"({'EventBuffer' if EventBuffer else 'list stand-in'}, "
          f"{'events_to_frames' if events_to_frames else 'NumPy stand-in for events_to_frames'})")
    datagrams, step, received = 0, 0, []

    def flush_step():
        batch = buffer.flush()
        frames = to_frames(batch, SENSOR, n_frames=2)
        received.append(batch)
        print(f"  step {step}: {len(batch)} events -> frames {frames.shape} {frames.dtype}, "
              f"{int(frames.sum())} events counted")

    receiver = udp_event_receiver("127.0.0.1", port, timeout=0.5)
    for events in receiver:
        if len(events) == 1 and int(events["t"][0]) == 2**64 - 1:
            break
        if events["t"][0] >= (step + 1) * STEP_US:  # the first datagram of the next time step
            flush_step()
            step += 1
        buffer.append(events)
        datagrams += 1
    receiver.close()  # closes the socket
    flush_step()  # the last time step
    sender.join(5)

    total = sum(len(b) for b in received)
    intact = all(np.array_equal(b, s) for b, s in zip(received, steps))
    print(f"received {datagrams} datagrams, {total} of {STEPS * EVENTS_PER_STEP} events, "
          f"{'identical to what was sent' if intact and total == STEPS * EVENTS_PER_STEP else 'some lost'}")
    return {"datagrams": datagrams, "events": total, "intact": intact}


if __name__ == "__main__":
    main()
