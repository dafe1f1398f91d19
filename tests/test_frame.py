"""The module frame through streaming: boundary conversions, function objects, traceback
entries, module loading, and the native generator protocol. The boundary messages of every
module are in test_boundary.py."""

import collections.abc
import importlib
import inspect
import os
import pickle
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest

from ombrix.io import streaming
from ombrix.io.streaming import BufferedEventReader, EventBuffer, generate_random_events


@pytest.mark.parametrize("value, expected", [(10.9, 10), (-0.5, 0), (True, 1), (np.int16(3), 3), (np.array(4), 4)])
def test_int_parameters_take_the_host_integer_conversion(value, expected):
    assert len(generate_random_events(value)) == expected
    assert EventBuffer(value)._capacity == expected
    assert type(EventBuffer(value)._capacity) is int


@pytest.mark.parametrize("value, error", [(float("nan"), ValueError), (float("inf"), OverflowError), (1j, TypeError)])
def test_int_conversion_errors_propagate(value, error):
    with pytest.raises(error):
        generate_random_events(value)


def test_int_result_conversion():
    b = EventBuffer(4)
    b._size = 3.7
    assert len(b) == 3
    b._size = "many"
    with pytest.raises(TypeError, match=r"^Expected int, got str$"):
        len(b)


def test_function_objects():
    f = generate_random_events
    assert (f.__name__, f.__qualname__, f.__module__) == (
        "generate_random_events", "generate_random_events", "ombrix.io.streaming")
    assert f.__doc__.splitlines()[0] == (
        "generate_random_events(int n_events: int, tuple sensor_size: Tuple[int, int] = (640, 480), "
        "int duration_us: int = 1000000) -> np.ndarray")
    assert f.__defaults__ == ((640, 480), 1000000)
    assert f.__annotations__ == {"n_events": "int", "sensor_size": "Tuple[int, int]",
                                 "duration_us": "int", "return": "np.ndarray"}
    sig = inspect.signature(f)
    assert list(sig.parameters) == ["n_events", "sensor_size", "duration_us"]
    assert sig.parameters["sensor_size"].default == (640, 480)
    assert pickle.loads(pickle.dumps(f)) is f
    m = EventBuffer.append
    assert (m.__name__, m.__qualname__, m.__defaults__) == ("append", "EventBuffer.append", None)
    assert pickle.loads(pickle.dumps(m)) is m
    # binding through the descriptor protocol, as for the host's functions
    b = EventBuffer(2)
    assert b.append.__self__ is b and b.append.__func__ is m
    assert list(inspect.signature(b.append).parameters) == ["events"]


def test_traceback_entries_name_module_and_qualified_name():
    with pytest.raises(IndexError) as info:
        generate_random_events(3, (5,))
    last = traceback.extract_tb(info.tb)[-1]
    assert (last.name, last.filename) == ("ombrix.io.streaming.generate_random_events", "src/ombrix/io/streaming")

    with pytest.raises(TypeError) as info:
        EventBuffer(3).append(5)  # no length: the host's error, from inside the method
    assert traceback.extract_tb(info.tb)[-1].name == "ombrix.io.streaming.EventBuffer.append"

    # a failed exact type test adds no entry of its own
    with pytest.raises(TypeError) as info:
        generate_random_events(1, [1, 1])
    assert all(not e.name.startswith("ombrix.") for e in traceback.extract_tb(info.tb))


def test_module_globals_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.delattr(streaming, "np")
    with pytest.raises(NameError, match=r"^name 'np' is not defined$"):
        generate_random_events(1)
    monkeypatch.undo()
    other = np.dtype([("t", "<u8"), ("x", "<u2"), ("y", "<u2"), ("p", "u1"), ("w", "<f4")])
    monkeypatch.setattr(streaming, "EVENT_DTYPE", other)
    assert generate_random_events(3).dtype == other
    assert EventBuffer(3)._buffer.dtype == other


def test_module_attributes():
    assert streaming.__test__ == {}
    assert streaming.__builtins__ is __import__("builtins")
    assert streaming.__package__ == "ombrix.io"
    import typing
    assert (streaming.Generator, streaming.Optional, streaming.Tuple) == (
        typing.Generator, typing.Optional, typing.Tuple)
    assert streaming.np is np
    assert streaming.__doc__.startswith("Streaming event I/O.")
    assert "Event format (OMBRIX native):" in streaming.__doc__


def test_one_module_object_per_process():
    ns = streaming.__dict__
    sentinel = object()
    ns["_sentinel"] = sentinel
    try:
        del sys.modules["ombrix.io.streaming"]
        again = importlib.import_module("ombrix.io.streaming")
        assert again is streaming and again._sentinel is sentinel
        assert sys.modules["ombrix.io.streaming"] is streaming
    finally:
        ns.pop("_sentinel", None)
        sys.modules["ombrix.io.streaming"] = streaming


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


def test_second_interpreter_is_refused():
    out = run_python("""
        import ombrix.io.streaming
        import _interpreters
        interp = _interpreters.create("legacy")
        _interpreters.run_string(interp, SUB)
        """.replace("SUB", repr("try:\n    import ombrix.io.streaming\nexcept ImportError as e:\n    print('IE', e)\n")))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "IE Interpreter change detected - this module can only be loaded into one interpreter per process.",
    ]


def test_failed_load_is_forgotten_and_retried():
    out = run_python("""
        import sys, traceback
        import numpy
        sys.modules["numpy"] = None          # import numpy now fails
        try:
            import ombrix.io.streaming
        except ImportError as e:
            print("first", isinstance(e, ImportError), traceback.extract_tb(e.__traceback__)[-1].name)
        print("in table", "ombrix.io.streaming" in sys.modules)
        sys.modules["numpy"] = numpy
        import ombrix.io.streaming as s
        print("second", s.EVENT_DTYPE.itemsize, s.__test__)
        """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "first True init ombrix.io.streaming",
        "in table False",
        "second 13 {}",
    ]


def test_missing_typing_name_fails_the_load():
    out = run_python("""
        import typing
        del typing.Generator
        try:
            import ombrix.io.streaming
        except ImportError as e:
            print(e)
        """)
    assert out.stdout.strip() == "cannot import name Generator", out.stderr


# --- Native generators, through BufferedEventReader iteration ---------------------------------

@pytest.fixture
def event_file(tmp_path):
    path = tmp_path / "events.bin"
    path.write_bytes(generate_random_events(25).tobytes())
    return str(path)


def test_generator_protocol(event_file):
    gen = iter(BufferedEventReader(event_file, 10))
    assert isinstance(gen, collections.abc.Generator)
    assert (gen.__name__, gen.__qualname__) == ("__iter__", "BufferedEventReader.__iter__")
    assert len(gen.send(None)) == 10
    assert len(next(gen)) == 10
    assert len(next(gen)) == 5
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(gen)
    gen.close()  # closing a finished generator does nothing


def test_generator_throw_and_close(event_file):
    fresh = iter(BufferedEventReader(event_file, 10))
    fresh.close()  # never started: nothing runs
    with pytest.raises(StopIteration):
        next(fresh)

    gen = iter(BufferedEventReader(event_file, 10))
    next(gen)
    with pytest.raises(KeyError, match="boom"):
        gen.throw(KeyError("boom"))
    with pytest.raises(StopIteration):
        next(gen)

    gen = iter(BufferedEventReader(event_file, 10))
    next(gen)
    with pytest.warns(DeprecationWarning):
        with pytest.raises(KeyError):
            gen.throw(KeyError, "old form")

    with pytest.raises(TypeError, match="exceptions must be classes or instances deriving from BaseException"):
        iter(BufferedEventReader(event_file)).throw(5)


def test_generator_already_executing(event_file):
    class Reentrant(BufferedEventReader):
        """A reader whose chunk_size, read by the body on every pass, advances the generator."""

        gen = None
        errors = []

        @property
        def chunk_size(self):
            if self.gen is not None:
                try:
                    next(self.gen)
                except ValueError as e:
                    self.errors.append(str(e))
            return 10

        @chunk_size.setter
        def chunk_size(self, value):
            pass

    r = Reentrant(event_file)
    r.gen = iter(r)
    assert len(next(r.gen)) == 10
    assert r.errors == ["generator already executing"]


# --- the edge between the host and C++ ----------------------------------------------------

@pytest.mark.skipif("ASAN_OPTIONS" in os.environ or "asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer cannot work under an address-space limit")
@pytest.mark.parametrize("make", ["ethernet.udp_event_receiver()", "vendorcam.read_prophesee('x')",
                                  "iter(streaming.BufferedEventReader('x'))"])
def test_exhausted_memory_in_native_code_is_memory_error(make):
    # The address space is filled, then generator objects (whose native state is made with the
    # C++ allocator) are made until allocations fail: each failure is a MemoryError, and the
    # interpreter lives on instead of being terminated.
    script = textwrap.dedent(f"""
        import resource
        from ombrix.io import ethernet, streaming, vendorcam
        limit = 400_000_000
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        hold, made, failures = [], [], 0
        try:
            while True:
                hold.append(bytearray(1 << 16))
        except MemoryError:
            pass
        del hold[-8:]
        for _ in range(2_000_000):
            try:
                made.append({make})
            except MemoryError:
                failures += 1
                if failures == 100:
                    break
        hold.clear()
        made.clear()
        print(failures)
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split() == ["100"]


def test_generator_throw_with_too_many_arguments():
    gen = BufferedEventReader("never-opened.bin").__iter__()
    with pytest.raises(TypeError) as info:
        gen.throw(ValueError, None, None, None)
    assert str(info.value) == "throw expected at most 3 arguments, got 4"
    with pytest.raises(TypeError, match="throw expected at least 1 argument, got 0"):
        gen.throw()


def test_module_globals_fall_back_to_the_modules_builtins(monkeypatch):
    # A global missing from the module is looked up in the module's built-ins, not the caller's.
    monkeypatch.delattr(streaming, "np")
    caller = {"__builtins__": {"np": np, "EventBuffer": EventBuffer}}
    with pytest.raises(NameError, match="name 'np' is not defined"):
        exec("EventBuffer(4)", caller)


def test_function_after_tp_clear():
    # The cycle collector empties a function's fields with tp_clear; reading them or calling the
    # function afterwards must not touch a null pointer. Run apart, since the function stays so.
    script = textwrap.dedent("""
        import ctypes, inspect
        from ombrix.io import streaming
        fn = streaming.generate_random_events
        get_slot = ctypes.pythonapi.PyType_GetSlot
        get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
        clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(fn), 51))  # Py_tp_clear
        assert clear(fn) == 0
        print(fn.__doc__, fn.__module__, fn.__defaults__, fn.__annotations__)
        for args in [(3,), (3, (4, 4), 10)]:
            try:
                fn(*args)
            except (TypeError, SystemError) as e:
                print(type(e).__name__)
        print(len(inspect.signature(fn).parameters))
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split() == ["None", "None", "None", "{}", "TypeError", "SystemError", "3"]
