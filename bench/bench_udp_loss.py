"""Loss of paced UDP datagrams: udp_event_receiver against plain recvfrom loops.

    python bench/bench_udp_loss.py [--rates 5000 20000 50000] [--seconds 2] [--runs 3]

A sender process paces datagrams of 1000 bare records (13,000 bytes) over 127.0.0.1 at each
rate for a few seconds, then sends end markers. Three receivers take them in turn, in the same
conditions: the native receiver (which asks for an 8 MiB receive buffer before it binds), a
plain Python loop (recvfrom + numpy.frombuffer(...).copy()) with the system's default receive
buffer, and the same loop with an 8 MiB one. Each row gives the median loss over the runs: the
datagrams the kernel dropped because the receive queue was full. The system caps the buffer a
socket may ask for (on Linux net.core.rmem_max, printed first).
"""

import argparse
import multiprocessing
import socket
import statistics
import time

import numpy as np
from _udp import MARKER, free_port, is_marker, signalling_socket_module

from ombrix.io import ethernet
from ombrix.io.ethernet import udp_event_receiver
from ombrix.io.streaming import EVENT_DTYPE, generate_random_events

RECORDS_PER_DATAGRAM = 1000
LARGE_BUFFER = 8 << 20


def paced_sender(port, go, rate, seconds, payload, sent):
    """Sends `rate` datagrams a second for `seconds`, in 1 ms slices, then end markers."""
    go.wait(30)
    count = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
        address = ("127.0.0.1", port)
        start = time.perf_counter()
        total = int(rate * seconds)
        while count < total:
            due = min(total, int((time.perf_counter() - start) * rate) + 1)
            while count < due:
                try:
                    tx.sendto(payload, address)
                except OSError:
                    pass
                count += 1
            # wait for the next slice without spinning the whole time
            time.sleep(0.0005)
        sent.value = count
        for _ in range(200):
            tx.sendto(MARKER, address)
            time.sleep(0.005)


def plain_loop(port, go, rcvbuf):
    received = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.bind(("127.0.0.1", port))
        sock.settimeout(1.0)
        go.set()
        size = EVENT_DTYPE.itemsize
        while True:
            try:
                data, _ = sock.recvfrom(65536)
            except socket.timeout:
                continue
            if len(data) < size:
                continue
            n = len(data) // size
            events = np.frombuffer(data[: n * size], dtype=EVENT_DTYPE).copy()
            if is_marker(events):
                return received
            received += 1


def native_loop(port, go, _rcvbuf):
    shim = signalling_socket_module(go)
    saved = ethernet.socket
    ethernet.socket = shim
    try:
        received = 0
        gen = udp_event_receiver("127.0.0.1", port, 65536, 1.0)
        for events in gen:
            if is_marker(events):
                gen.close()
                return received
            received += 1
    finally:
        ethernet.socket = saved


def one_run(ctx, loop, rcvbuf, rate, seconds, payload):
    port = free_port()
    go = ctx.Event()
    sent = ctx.Value("q", 0)
    proc = ctx.Process(target=paced_sender, args=(port, go, rate, seconds, payload, sent))
    proc.start()
    received = loop(port, go, rcvbuf)
    proc.join(30)
    return received, sent.value


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rates", type=int, nargs="+", default=[5000, 20000, 50000])
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    try:
        with open("/proc/sys/net/core/rmem_max") as f:
            print(f"net.core.rmem_max: {int(f.read())} bytes")
    except OSError:
        pass
    ctx = multiprocessing.get_context("spawn")
    payload = generate_random_events(RECORDS_PER_DATAGRAM).tobytes()
    receivers = [("udp_event_receiver", native_loop, None),
                 ("plain loop, default buffer", plain_loop, None),
                 ("plain loop, 8 MiB buffer", plain_loop, LARGE_BUFFER)]
    print(f"{'receiver':<30} {'datagrams/s':>12} {'sent':>8} {'loss (median)':>14} {'loss (max)':>11}")
    for rate in args.rates:
        for name, loop, rcvbuf in receivers:
            losses, sent_counts = [], []
            for _ in range(args.runs):
                received, sent = one_run(ctx, loop, rcvbuf, rate, args.seconds, payload)
                losses.append(1 - received / sent if sent else float("nan"))
                sent_counts.append(sent)
            print(f"{name:<30} {rate:>12} {statistics.median(sent_counts):>8.0f} "
                  f"{100 * statistics.median(losses):>13.2f}% {100 * max(losses):>10.2f}%")


if __name__ == "__main__":
    main()
