"""Loopback pieces shared by the UDP benchmarks: the end marker, a free port, and a stand-in for
the socket module whose sockets say when they are bound."""

import socket
import types

MARKER = b"\xff" * 13  # one record with every bit set ends a run


def is_marker(events):
    return len(events) == 1 and int(events["t"][0]) == 2**64 - 1


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def signalling_socket_module(go):
    """The socket module as the receiver uses it, its sockets setting `go` once bound
    (recvfrom is untouched)."""

    class Signalling(socket.socket):
        def bind(self, address):
            super().bind(address)
            go.set()

    return types.SimpleNamespace(socket=Signalling, AF_INET=socket.AF_INET, SOCK_DGRAM=socket.SOCK_DGRAM,
                                 SOL_SOCKET=socket.SOL_SOCKET, SO_RCVBUF=socket.SO_RCVBUF, timeout=socket.timeout)
