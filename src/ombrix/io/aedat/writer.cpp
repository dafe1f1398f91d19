// ombrix.io.aedat: write_aedat and the AedatWriter class: their bodies over the writer's steps
// (writing.hpp) and their declarations.
#include "aedat/module.hpp"
#include "aedat/writing.hpp"
#include "filelayer/reader.hpp"

namespace ombrix::aedat {

// Binds the AEDAT writing steps to Python as one function and the methods of a class, each body
// paired with a FuncDef that gives its parameters and defaults. Both routes drive the same
// WriterState, owned by a capsule whose destructor deletes it: the function keeps the capsule in a
// local, the class in the instance attribute `_state`. The order is open_writer, then write_batch
// as often as needed, then commit, which writes the events still held back. A state ends as closed
// after a commit or as failed after a discard, and the methods test these two flags before they go
// on.
#define AEDAT_WRITER_DOC                                                                          \
    "The file holds an event stream (id 0, 'events') and a trigger stream (id 1, 'triggers')\n"   \
    "in packets cut by a number of events or by time, the info node with the sensor size (the\n"  \
    "given one, or the largest x and y written plus one), and the data table at the end. It is\n" \
    "written under a temporary name beside the target and renamed onto it when complete.\n"       \
    "A trigger's id is written as its type (p is not stored).\n"                                  \
    "\n"                                                                                          \
    "Args:\n"                                                                                     \
    "    path: the file\n"                                                                        \
    "    sensor_size: (width, height), or None for the extent of the events\n"                    \
    "    compression: 'lz4' (iniVation's default), 'zstd' or 'none'\n"                            \
    "    packet_events: events a packet\n"                                                        \
    "    packet_duration: None, or a packet's time span in microseconds (then it cuts; a\n"       \
    "        window of more than 2**26 events takes several packets)\n"                           \
    "    fsync: flush the file and its folder entry to stable storage before close returns\n"

// Runs the whole life of a writer in one call. write_batch keeps back the last, unfinished packet,
// so commit is needed for the data as well as for the table: 25000 events at 10000 a packet give
// two packets in write_batch, and commit writes the last 5000.
PyObject* write_aedat(Call& c) {
    // The camera name is AedatWriter's option (a declaration holds at most eight parameters).
    Ref source = fl::str("ombrix");
    // Indices 1 and 3, the events and triggers, are left out here and go to write_batch. If the
    // string could not be made, the call is skipped and its error stays set.
    Ref cap = source ? open_writer(c.arg(0), c.arg(2), c.arg(4), c.arg(5), c.arg(6), source.get(), c.arg(7)) : Ref();
    if (!cap) {
        return nullptr;
    }
    // Borrowed from `cap`, which deletes the state on return; the pointer must not outlive it.
    auto* w = static_cast<WriterState*>(PyCapsule_GetPointer(cap.get(), writer_capsule));
    if (!write_batch(*w, c.arg(1), c.arg(3)) || !commit(*w)) {
        // A batch refused by the checks returns false with the file still open, so it has to be
        // dropped here. After a failure that went through fail_writer this is a second discard.
        w->discard();
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The order of the parameters fixes the indices that the body passes to c.arg; moving one means
// changing both.
const FuncDef write_aedat_def = {
    .name = "write_aedat",
    .qualname = "write_aedat",
    .params =
        {
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "events", .annotation = "np.ndarray"},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "triggers", .annotation = "Optional[np.ndarray]", .value = Default::none()},
            {.name = "compression", .kind = Kind::Str, .annotation = "str", .value = Default::str("lz4")},
            {.name = "packet_events", .kind = Kind::Int, .annotation = "int", .value = Default::integer(10000)},
            {.name = "packet_duration", .annotation = "Optional[int]", .value = Default::none()},
            {.name = "fsync", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(true)},
        },
    .returns = "None",
    .body = write_aedat,
    .doc =
        "Write events (EVENT_DTYPE, time non-decreasing) and triggers (TRIGGER_DTYPE) to an\n"
        "AEDAT 4.0 file.\n"
        "\n" AEDAT_WRITER_DOC
        "    events, triggers: the records\n"
        "\n"
        "Raises:\n"
        "    ValueError: If the events or triggers cannot be written (nothing is left behind)\n",
    .line = 200,
    .positional = 3,
};

// Refuses a second initialisation, since replacing `_state` would release the capsule and delete a
// writer that may be in use. A closed or failed writer still has its capsule, so it is refused
// too.
PyObject* writer_init(Call& c) {
    PyObject* self = c.arg(0);
    if (PyObject* old = PyObject_GetAttrString(self, "_state")) {
        Ref held = Ref::steal(old);
        if (PyCapsule_IsValid(old, writer_capsule)) {
            PyErr_SetString(PyExc_RuntimeError, "AedatWriter is already initialised");
            return nullptr;
        }
    } else {
        // The failed lookup is the normal case for a new object. Its error must go before other
        // Python calls are made and before None is returned, as a result with an exception set is
        // an error in CPython.
        PyErr_Clear();
    }
    Ref cap = open_writer(c.arg(1), c.arg(2), c.arg(3), c.arg(4), c.arg(5), c.arg(6), c.arg(7));
    // From here the attribute keeps the state alive. If it cannot be set, `cap` holds the last
    // reference and the new state is deleted on return.
    if (!cap || PyObject_SetAttrString(self, "_state", cap.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The three positional parameters include self, so path and sensor_size may be given by position
// and the rest by keyword.
const FuncDef writer_init_def = {
    .name = "__init__",
    .qualname = "AedatWriter.__init__",
    .params =
        {
            {.name = "self"},
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "compression", .kind = Kind::Str, .annotation = "str", .value = Default::str("lz4")},
            {.name = "packet_events", .kind = Kind::Int, .annotation = "int", .value = Default::integer(10000)},
            {.name = "packet_duration", .annotation = "Optional[int]", .value = Default::none()},
            {.name = "source", .kind = Kind::Str, .annotation = "str", .value = Default::str("ombrix")},
            {.name = "fsync", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(true)},
        },
    .body = writer_init,
    .doc = "Open an AEDAT 4.0 file for writing.\n\n" AEDAT_WRITER_DOC
           "    source: the camera name written into the info node\n",
    .line = 220,
    .positional = 3,
};

// Events carry over between calls: with 10000 a packet, a first batch of 6000 is only held, and a
// second of 6000 makes 12000, of which one packet goes out and 2000 stay.
PyObject* writer_write(Call& c) {
    // Declared before `w` so that it is released after it. write_batch gives up the interpreter
    // lock, and without this reference another thread could delete `_state` and free the writer
    // during the write.
    Ref keep;
    fl::Held<WriterState> w(writer_state(c.arg(0), true, keep), keep, "AedatWriter");
    // A batch refused by the checks leaves the writer open and its last time unchanged: after an
    // event at 500, a batch starting at 499 is refused, and one starting at 500 is still accepted.
    // An error while writing packets fails the writer for good.
    if (!w || !write_batch(*w, c.arg(1), c.arg(2))) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_write_def = {
    .name = "write",
    .qualname = "AedatWriter.write",
    .params =
        {
            {.name = "self"},
            {.name = "events", .annotation = "np.ndarray"},
            {.name = "triggers", .annotation = "Optional[np.ndarray]", .value = Default::none()},
        },
    .returns = "None",
    .body = writer_write,
    .doc =
        "Write a batch of events (time non-decreasing, continuing the batches before) and\n"
        "optionally triggers. A refused batch raises ValueError and writes nothing.\n",
    .line = 230,
};

PyObject* writer_close(Call& c) {
    Ref keep;
    // An ended writer is accepted here, unlike in write, so that closing twice is no error.
    fl::Held<WriterState> w(writer_state(c.arg(0), false, keep), keep, "AedatWriter");
    if (!w) {
        return nullptr;
    }
    // After a commit the file has its name, and after a failure it is gone; a second commit would
    // write the table again.
    if (w->closed || w->failed) {
        Py_RETURN_NONE;
    }
    // A failed commit marks the writer failed, so the error is raised once and a later close
    // returns None.
    if (!commit(*w)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

const FuncDef writer_close_def = {
    .name = "close",
    .qualname = "AedatWriter.close",
    .params = {{.name = "self"}},
    .returns = "None",
    .body = writer_close,
    .doc = "Write the rest, the data table and the header, and rename the file onto its target.\n",
    .line = 240,
};

PyObject* writer_enter(Call& c) {
    // Only the check matters, so the reference ends with the condition. A closed or failed writer
    // raises ValueError before the block is entered.
    if (Ref keep; !writer_state(c.arg(0), true, keep)) {
        return nullptr;
    }
    return Py_NewRef(c.arg(0));
}

const FuncDef writer_enter_def = {
    .name = "__enter__",
    .qualname = "AedatWriter.__enter__",
    .params = {{.name = "self"}},
    .returns = "AedatWriter",
    .body = writer_enter,
    .doc = "The writer itself.\n",
    .line = 245,
};

// Leaving the block by an exception drops the file; otherwise it is completed.
PyObject* writer_exit(Call& c) {
    Ref keep;
    fl::Held<WriterState> w(writer_state(c.arg(0), false, keep), keep, "AedatWriter");
    if (!w) {
        return nullptr;
    }
    if (c.arg(1) != Py_None) {
        // Makes a later write raise that the writer failed, and a later close do nothing.
        w->failed = true;
        w->discard();
        // False lets the exception of the block go on to the caller.
        Py_RETURN_FALSE;
    }
    // The block may have called close itself, or caught the error of a failed write; in the second
    // case it ends quietly although no file was made.
    if (!w->closed && !w->failed && !commit(*w)) {
        return nullptr;
    }
    Py_RETURN_FALSE;
}

// Only exc_type is read, and it is None when the block ended normally.
const FuncDef writer_exit_def = {
    .name = "__exit__",
    .qualname = "AedatWriter.__exit__",
    .params = {{.name = "self"}, {.name = "exc_type"}, {.name = "exc_value"}, {.name = "traceback"}},
    .returns = "bool",
    .body = writer_exit,
    .doc = "Complete the file, or drop it when the block ends by an exception.\n",
    .line = 250,
};

PyObject* writer_closed(Call& c) {
    Ref keep;
    WriterState* w = writer_state(c.arg(0), false, keep);
    // True after a failure as well, so it does not show that the file exists. For an object never
    // initialised, the null passes on the ValueError set by writer_state.
    return w ? Py_NewRef(w->closed || w->failed ? Py_True : Py_False) : nullptr;
}

AEDAT_GETTER(writer_closed_def, "closed", "AedatWriter.closed", "Whether the writer is closed (or failed).\n", "bool",
             writer_closed, 255)

const char writer_doc[] =
    "AedatWriter(path, sensor_size=None, *, compression='lz4', packet_events=10000,\n"
    "            packet_duration=None, source='ombrix', fsync=True)\n"
    "\n"
    "An AEDAT 4.0 file being written: events and triggers by write(), frames by\n"
    "write_frame(), IMU samples by write_imu(). A writer dropped without close() leaves\n"
    "nothing; a write that fails or is interrupted fails the writer, and its file goes.\n"
    "\n" AEDAT_WRITER_DOC "    source: the camera name written into the info node\n";

}  // namespace ombrix::aedat
