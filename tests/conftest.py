"""Fixtures shared by the test modules."""

import signal
import types

import pytest


@pytest.fixture
def alarm():
    """SIGALRM raising KeyboardInterrupt (as Ctrl-C does) while `armed`: `start(seconds)` arms
    it and sets the timer. Setting `armed` to False is a plain store, in which no signal
    handler runs, so a signal that comes later raises nothing."""
    state = types.SimpleNamespace(armed=False)

    def handler(signum, frame):
        if state.armed:
            raise KeyboardInterrupt

    def start(seconds):
        state.armed = True
        signal.setitimer(signal.ITIMER_REAL, seconds)

    state.start = start
    old = signal.signal(signal.SIGALRM, handler)
    yield state
    state.armed = False
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


@pytest.fixture
def camera_events():
    """The camera-like generator of the benchmarks: camera_events(n, (w, h), ...) as
    bench/_camera.py's camera_events."""
    from _events import camera

    return camera.camera_events


@pytest.fixture
def random_events():
    """random_events(n, sensor=(640, 480), seed=0, duration_us=10**6): sorted random events."""
    from _events import random_events

    return random_events


@pytest.fixture(scope="session", autouse=True)
def ctrl_c_raises():
    """Ctrl-C raises KeyboardInterrupt here, as in an interactive session, even when the suite
    was started with SIGINT ignored (a background job of a shell without job control): the
    signal tests raise it, and the commands they start inherit the disposition."""
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
