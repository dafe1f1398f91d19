"""Benchmarks of ombrix.io.ethernet: pack_events_udp and udp_event_receiver.

    python bench/bench_ethernet.py [--events 1000000] [--datagrams 100000]

Packing: the packer's steps written in Python (slice, struct.pack, tobytes, concatenation)
against the native packer, and numpy.copy of the same bytes as a stand-in for memory
bandwidth. Receiving: a sender process blasts datagrams of 1000 bare records over 127.0.0.1,
first to a plain Python loop (recvfrom + numpy.frombuffer(...).copy()), then to the native
receiver, in the same conditions; each reports datagrams per second and the loss (datagrams
the kernel dropped because the receiver fell behind). A third row times the per-datagram work
alone, against an in-memory socket. Times are medians of several runs in one process; the
ratio is reference time / native time (above 1: native is faster).
"""

import argparse
import multiprocessing
import pathlib
import socket
import statistics
import sys
import threading
import time
import types

import numpy as np
from _timing import median_time
from _udp import MARKER, free_port, is_marker, signalling_socket_module

from ombrix.io import ethernet
from ombrix.io.ethernet import pack_events_udp, udp_event_receiver
from ombrix.io.streaming import EVENT_DTYPE, generate_random_events

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from _ref_ethernet import datagram_records, pack_reference  # noqa: E402

RECORDS_PER_DATAGRAM = 1000


def compare(ref, native, repeat=15):
    """Medians of both, their runs interleaved so that both see the same machine load."""
    ref(), native()  # warm allocator and caches
    ref_times, native_times = [], []
    for _ in range(repeat):
        ref_times.append(median_time(ref, 1))
        native_times.append(median_time(native, 1))
    return statistics.median(ref_times), statistics.median(native_times)


def row(op, size, ref, native, unit="ms"):
    print(f"{op:<44} {size:>12} {ref * 1e3:>9.2f} {unit} {native * 1e3:>9.2f} {unit} {ref / native:>7.2f}x")


def bench_pack(n):
    events = generate_random_events(n)
    strided = generate_random_events(2 * n)[::2]
    assert pack_events_udp(events) == pack_reference(events)
    assert pack_events_udp(strided, 100) == pack_reference(strided, 100)
    print(f"{'operation':<44} {'size':>12} {'Python steps':>12} {'native':>12} {'ratio':>8}")
    for label, arr, m in [("pack, default 1000 a packet", events, 1000),
                          ("pack, 100 a packet (under the MTU)", events, 100),
                          ("pack, every second event, 100 a packet", strided, 100)]:
        row(label, f"{n} ev", *compare(lambda: pack_reference(arr, m), lambda: pack_events_udp(arr, m)))
    copy, native = compare(lambda: np.copy(events), lambda: pack_events_udp(events))
    print(f"    native packing at default takes {native / copy:.2f}x the time of numpy.copy of the same "
          f"{events.nbytes / 1e6:.0f} MB")


# ---------------------------------------------------------------------------------------------
# Receiving on loopback


def sender(port, go, count, payload):
    """Blasts `count` datagrams at the port once the receiver is bound, then end markers."""
    go.wait(30)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
        address = ("127.0.0.1", port)
        for _ in range(count):
            try:
                tx.sendto(payload, address)
            except OSError:  # a full send queue, seen on some kernels
                pass
        for _ in range(100):
            tx.sendto(MARKER, address)
            time.sleep(0.005)


def python_loop(port, go):
    """The plain Python receiver: recvfrom, whole records, frombuffer, copy."""
    received, first = 0, None
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", port))
        sock.settimeout(1.0)
        go.set()
        while True:
            try:
                data, _ = sock.recvfrom(65536)
            except socket.timeout:
                continue
            events = datagram_records(data, EVENT_DTYPE.itemsize, EVENT_DTYPE)
            if events is None:
                continue
            if is_marker(events):
                return received, time.perf_counter() - first
            if first is None:
                first = time.perf_counter()
            received += 1


def native_loop(port, go):
    """The native receiver; its socket signals the sender once bound (recvfrom is untouched)."""

    shim = signalling_socket_module(go)
    saved = ethernet.socket
    ethernet.socket = shim
    try:
        received, first = 0, None
        gen = udp_event_receiver("127.0.0.1", port, 65536, 1.0)
        for events in gen:
            if is_marker(events):
                gen.close()
                return received, time.perf_counter() - first
            if first is None:
                first = time.perf_counter()
            received += 1
    finally:
        ethernet.socket = saved


def one_run(loop, count, payload, ctx):
    port = free_port()
    go = ctx.Event()
    proc = ctx.Process(target=sender, args=(port, go, count, payload))
    proc.start()
    # If the sender dies, markers from here end the run instead of a wait without end.
    watchdog = threading.Timer(120, sender, (port, go, 0, payload))
    watchdog.daemon = True
    watchdog.start()
    try:
        received, elapsed = loop(port, go)
    finally:
        watchdog.cancel()
        proc.join(30)
    return received, elapsed


def bench_receive(count, runs=3):
    ctx = multiprocessing.get_context("spawn")
    payload = generate_random_events(RECORDS_PER_DATAGRAM).tobytes()
    print(f"\nloopback, a sender process blasting {count} datagrams of {RECORDS_PER_DATAGRAM} records "
          f"({len(payload)} bytes); median of {runs} runs each")
    results = {}
    for name, loop in [("Python recvfrom + frombuffer().copy()", python_loop), ("udp_event_receiver", native_loop)]:
        rates, losses = [], []
        for _ in range(runs):
            received, elapsed = one_run(loop, count, payload, ctx)
            rates.append(received / elapsed if elapsed > 0 else float("nan"))
            losses.append(1 - received / count)
        results[name] = statistics.median(rates)
        print(f"    {name:<40} {statistics.median(rates):>10.0f} datagrams/s "
              f"({statistics.median(rates) * len(payload) / 1e9:.2f} GB/s), "
              f"loss {100 * statistics.median(losses):.1f}%")
    ref, nat = results.values()
    print(f"    native / Python datagram rate: {nat / ref:.2f}x")


class MemorySocket:
    """A socket that always has the same datagram ready: the receive loop's own cost alone."""

    def __init__(self, *args):
        self.data = b""

    def bind(self, address):
        pass

    def settimeout(self, value):
        pass

    def recvfrom(self, size):
        return self.data, ("127.0.0.1", 1)

    def close(self):
        pass


def bench_receive_work(count):
    payload = generate_random_events(RECORDS_PER_DATAGRAM).tobytes()
    sock = MemorySocket()
    sock.data = payload

    def python():
        for _ in range(count):
            try:
                data, _ = sock.recvfrom(65536)
            except socket.timeout:
                continue
            datagram_records(data, EVENT_DTYPE.itemsize, EVENT_DTYPE)

    def make():
        s = MemorySocket()
        s.data = payload
        return s

    shim = types.SimpleNamespace(socket=lambda *a: make(), AF_INET=0, SOCK_DGRAM=0, timeout=socket.timeout)

    def native():
        gen = udp_event_receiver()
        for _ in range(count):
            next(gen)
        gen.close()

    saved = ethernet.socket
    ethernet.socket = shim
    try:
        ref, nat = compare(python, native, 7)
    finally:
        ethernet.socket = saved
    print()
    row("receive work per datagram (in-memory socket)", f"{count} dg", ref / count * 1e3, nat / count * 1e3, "us")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=1_000_000)
    parser.add_argument("--datagrams", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    bench_pack(args.events)
    bench_receive_work(20_000)
    bench_receive(args.datagrams, args.runs)


if __name__ == "__main__":
    main()
