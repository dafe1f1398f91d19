// ombrix.io.streaming: the event record, random events, the event buffer and the buffered
// file reader. The file reads top to bottom like the module's load: its functions and classes,
// then the exec step that defines them in order.
#include "frame/frame.hpp"

namespace {

using ombrix::frame::Call;
using ombrix::frame::FuncDef;
using ombrix::frame::Kind;
using ombrix::frame::ModuleBuilder;
using ombrix::frame::Ref;
using ombrix::frame::call;
using ombrix::frame::call_method;
using ombrix::frame::getattr;

// `obj[key] = value`
bool set_item(PyObject* obj, const char* key, PyObject* value) {
    Ref k = Ref::steal(PyUnicode_FromString(key));
    return k && PyObject_SetItem(obj, k.get(), value) == 0;
}

// ---------------------------------------------------------------------------------------------
// generate_random_events

// Draws through the module's `np.random.randint`, looked up anew, with a NumPy integer type.
Ref draw(const Call& c, PyObject* high, PyObject* size, const char* dtype) {
    Ref np = c.global("np");
    Ref random = np ? getattr(np.get(), "random") : Ref();
    Ref randint = random ? getattr(random.get(), "randint") : Ref();
    Ref type = randint ? getattr(np.get(), dtype) : Ref();
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!type || !zero) {
        return {};
    }
    return call(randint.get(), {zero.get(), high}, {{"size", size}, {"dtype", type.get()}});
}

PyObject* generate_random_events(Call& c) {
    PyObject* n_events = c.arg(0);
    PyObject* sensor_size = c.arg(1);
    PyObject* duration_us = c.arg(2);

    Ref np = c.global("np");
    Ref dtype = np ? c.global("EVENT_DTYPE") : Ref();
    Ref empty = dtype ? getattr(np.get(), "empty") : Ref();
    Ref events = empty ? call(empty.get(), {n_events}, {{"dtype", dtype.get()}}) : Ref();
    if (!events) {
        return nullptr;
    }

    Ref t = draw(c, duration_us, n_events, "uint64");
    np = t ? c.global("np") : Ref();
    Ref sorted = np ? call_method(np.get(), "sort", {t.get()}) : Ref();
    if (!sorted || !set_item(events.get(), "t", sorted.get())) {
        return nullptr;
    }
    // Items 0 and 1 are read just before their draws, so a short tuple fails after the
    // earlier draws have consumed the generator.
    static const char* const fields[] = {"x", "y"};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* high = PyTuple_GetItem(sensor_size, i);  // borrowed; IndexError when short
        if (!high) {
            return nullptr;
        }
        Ref col = draw(c, high, n_events, "uint16");
        if (!col || !set_item(events.get(), fields[i], col.get())) {
            return nullptr;
        }
    }
    Ref two = Ref::steal(PyLong_FromLong(2));
    Ref p = two ? draw(c, two.get(), n_events, "uint8") : Ref();
    if (!p || !set_item(events.get(), "p", p.get())) {
        return nullptr;
    }
    return events.release();
}

const FuncDef generate_random_events_def = {
    "generate_random_events",
    "generate_random_events",
    "generate_random_events(int n_events: int, tuple sensor_size: Tuple[int, int] = (640, 480), "
    "int duration_us: int = 1000000) -> np.ndarray\n"
    "\n"
    "Generate random events for testing.\n"
    "\n"
    "Args:\n"
    "    n_events: Number of events\n"
    "    sensor_size: (width, height) of the sensor\n"
    "    duration_us: Duration in microseconds\n"
    "\n"
    "Returns:\n"
    "    NumPy structured array of random events, sorted by timestamp\n",
    {
        {"n_events", Kind::Int, "int"},
        {"sensor_size", Kind::Tuple, "Tuple[int, int]"},
        {"duration_us", Kind::Int, "int"},
    },
    "np.ndarray",
    generate_random_events,
    false,
    40,
};

// ---------------------------------------------------------------------------------------------
// The module

const char module_doc[] =
    "Streaming event I/O.\n"
    "\n"
    "Buffered, zero-copy event reading from files and generators. All operations use NumPy\n"
    "structured arrays for vectorised processing.\n"
    "\n"
    "Event format (OMBRIX native):\n"
    "    t: timestamp in microseconds (uint64)\n"
    "    x: x coordinate (uint16)\n"
    "    y: y coordinate (uint16)\n"
    "    p: polarity, 0 or 1 (uint8)\n";

bool exec_streaming(ModuleBuilder& b) {
    b.statement(1);
    if (!b.import_from("typing", {"Generator", "Optional", "Tuple"})) {
        return false;
    }
    b.statement(2);
    if (!b.import_as("numpy", "np")) {
        return false;
    }
    b.statement(3);
    {
        Ref np = b.global("np");
        Ref fields = Ref::steal(Py_BuildValue("[(ss)(ss)(ss)(ss)]", "t", "<u8", "x", "<u2", "y", "<u2", "p", "u1"));
        Ref dtype_type = np && fields ? getattr(np.get(), "dtype") : Ref();
        if (!dtype_type || !b.bind("EVENT_DTYPE", call(dtype_type.get(), {fields.get()}))) {
            return false;
        }
    }
    b.statement(40);
    return b.def(generate_random_events_def, Ref::steal(Py_BuildValue("((ii)i)", 640, 480, 1000000)));
}

const ombrix::frame::ModuleSpec spec = {
    "streaming",
    "ombrix.io.streaming",
    "src/ombrix/io/streaming",
    module_doc,
    {"property", "open"},
    exec_streaming,
};

}  // namespace

PyMODINIT_FUNC PyInit_streaming(void) { return ombrix::frame::init_module(spec); }
